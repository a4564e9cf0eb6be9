#pragma once

#include "KVRViews/Loading/KVRLoadingView.h"
#include "platform/dispatch/SerialQueue.h"

#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <stdexcept>

class Scheduler;

// The SDK's single holder of at most one loading overlay at a time (the
// modal overlay). Show, progress show and hide may be called from any
// thread; their work runs on the main queue (the holder's scheduler) in the
// order of the calls, and everything the holder keeps is touched only there.
//
// Each show decides inside its own queued block whether an overlay is
// current, and removes it there, so two shows made before the main queue
// runs leave exactly the second overlay up. Each overlay's hide timer and
// progress timer belong to it: removing the overlay cancels them, and a
// timer that fires for an overlay already replaced does nothing.
//
// Parents and the progress delegate are held weakly (QPointer): one that is
// destroyed while its overlay is up is simply no longer reached.
//
// With no parent set (the programs set none) the overlays are built without
// one: they are never shown, but the holder's states and timers run all the
// same.
class KVRModalLoadingView {
public:
    static inline const QString kWaitingText = QStringLiteral("Waiting for Device...");
    static inline const QString kSearchingText = QStringLiteral("Searching for\n devices...");
    static constexpr double kDefaultInterval = 20.0;
    static constexpr double kProgressTick = 0.1;
    static constexpr double kSearchTimeout = 5.1;

    // The error of a progress delegate that does not implement
    // ProgressViewDelegate.
    class ProgressDelegateError : public std::invalid_argument {
    public:
        ProgressDelegateError()
            : std::invalid_argument("KelvoroTVAppDelegate:showModalProgressView: progressDelegate not conforms to "
                                    "protocol ProgressViewDelegate")
        {
        }
    };

    // The process's holder, on the main loop.
    static KVRModalLoadingView& sharedKVRModalLoadingView();
    // Makes the shared holder the one the lower layers show and hide
    // (KVRModalOverlayHook). installApplicationUserInterface calls it; in a
    // program without a widget application it installs nothing.
    static void installAsOverlayHook();

    // A holder on the given scheduler (tests use a FakeScheduler).
    explicit KVRModalLoadingView(Scheduler& scheduler);
    ~KVRModalLoadingView();
    KVRModalLoadingView(const KVRModalLoadingView&) = delete;
    KVRModalLoadingView& operator=(const KVRModalLoadingView&) = delete;

    void showModalLoadingViewIntervalInViewCenterPoint(const QString& text, double interval, QWidget* view,
                                                       QPointF center);
    void showModalLoadingViewIntervalInView(const QString& text, double interval, QWidget* view);
    void showModalLoadingViewIntervalCenterPoint(const QString& text, double interval, QPointF center);
    void showModalLoadingViewInterval(const QString& text, double interval);
    void showModalLoadingView();

    void hideModalLoadingView();
    void hideProgressLoadingView() { hideModalLoadingView(); }

    // The delegate must be a QObject implementing ProgressViewDelegate;
    // otherwise ProgressDelegateError is thrown and the current overlay stays.
    void showModalProgressViewDelegate(const QString& text, QObject* delegate);
    void showModalProgressViewDelegateCenterPoint(const QString& text, QObject* delegate, QPointF center);
    void updateModalProgress(float value);

    // Targets of the progress overlay's Cancel button and of its timer.
    void progressCancel();
    void progressTimer();

    // The device-search overlay, built on the caller's (main) thread.
    void searchingDevicesInfo();
    void showNoDeviceInfo();

    // Main thread.
    KVRLoadingView* modalLoadingView() const { return modalLoadingView_; }
    bool hasHideTimer() const { return hideTimer_.isValid() && !hideTimer_.isCancelled(); }
    bool hasProgressTimer() const { return progressTimer_.isValid() && !progressTimer_.isCancelled(); }

    bool loadingViewEnabled() const { return loadingViewEnabled_; }
    void setLoadingViewEnabled(bool enabled) { loadingViewEnabled_ = enabled; }
    QWidget* defaultIPodView() const { return defaultIPodView_; }
    void setDefaultIPodView(QWidget* view) { defaultIPodView_ = view; }
    QWidget* defaultIPadView() const { return defaultIPadView_; }
    void setDefaultIPadView(QWidget* view) { defaultIPadView_ = view; }
    QWidget* showLoadingViewInView() const { return showLoadingViewInView_; }
    void setShowLoadingViewInView(QWidget* view) { showLoadingViewInView_ = view; }

private:
    struct Alive {};
    void hideNow();
    // view: none means showLoadingViewInView, read on the main queue.
    void showImpl(const QString& text, double interval, std::optional<QPointer<QWidget>> view, QPointF center);
    void showProgressImpl(const QString& text, QPointer<QObject> delegate, QPointF center);
    void scheduleProgressTick(uint64_t generation);
    template <class F>
    void onMain(F&& block);

    Scheduler& scheduler_;
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
    QPointer<KVRLoadingView> modalLoadingView_;
    TimerHandle hideTimer_;
    QPointer<QObject> modalProgressDelegate_;
    TimerHandle progressTimer_;
    uint64_t generation_ = 0;  // which overlay the timers belong to
    bool loadingViewEnabled_ = false;
    QPointer<QWidget> defaultIPodView_;
    QPointer<QWidget> defaultIPadView_;
    QPointer<QWidget> showLoadingViewInView_;
};
