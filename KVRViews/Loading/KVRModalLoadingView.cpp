/*
 * Keeps at most one KVRLoadingView for a holder built on a Scheduler, with one shared holder for
 * the process. The show, progress and hide calls post blocks through onMain, and each block checks
 * a weak token first. showImpl and showProgressImpl replace any current overlay and start timers
 * tagged with a fresh generation. hideNow removes the overlay, cancels both timers and bumps the
 * generation, so a timer that fires later finds a mismatch. The progress overlay passes its Cancel
 * presses and a repeating tick on to the delegate.
 */
#include "KVRViews/Loading/KVRModalLoadingView.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/controller/KVRModalOverlayHook.h"
#include "KVRViews/Loading/KVRLoadingView.h"
#include "KVRViews/Loading/ProgressViewDelegate.h"
#include "platform/dispatch/Scheduler.h"

#include <QApplication>
#include <QPushButton>

#include <chrono>
#include <mutex>

namespace {

std::chrono::nanoseconds seconds(double s)
{
    // Fractional seconds become whole nanoseconds, truncated toward zero; 20 gives 20,000,000,000
    // ns.
    return std::chrono::nanoseconds(int64_t(s * 1e9));
}

}  // namespace

KVRModalLoadingView& KVRModalLoadingView::sharedKVRModalLoadingView()
{
    // Made once under a lock; it lives for the process.
    static std::mutex mutex;
    static KVRModalLoadingView* instance = nullptr;
    std::lock_guard lock(mutex);
    if (!instance) instance = new KVRModalLoadingView(MainThreadScheduler::shared());
    return *instance;
}

void KVRModalLoadingView::installAsOverlayHook()
{
    // Overlays are widgets: a program without a widget application has none.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // Both callbacks look up the shared holder on every call, and both queue their work like any
    // other caller.
    KVRModalOverlayHook::install({
        [](const QString& text, double seconds) {
            sharedKVRModalLoadingView().showModalLoadingViewInterval(text, seconds);
        },
        [] { sharedKVRModalLoadingView().hideModalLoadingView(); },
    });
}

KVRModalLoadingView::KVRModalLoadingView(Scheduler& scheduler) : scheduler_(scheduler) {}

KVRModalLoadingView::~KVRModalLoadingView()
{
    // Cancelling the timers keeps their callbacks from running once the holder is gone; alive_ is
    // destroyed with the holder, so any block still queued returns without acting.
    hideTimer_.cancel();
    progressTimer_.cancel();
    // Deletes the current overlay at once; the QPointer is null if the overlay's parent already
    // deleted it.
    if (modalLoadingView_) delete modalLoadingView_.data();
}

template <class F>
void KVRModalLoadingView::onMain(F&& block)
{
    std::weak_ptr<Alive> alive = alive_;
    // The block is moved into the posted lambda, and the weak copy of alive_ is checked when the
    // lambda runs, so a block queued before the holder's destruction does nothing.
    scheduler_.post([alive, block = std::forward<F>(block)]() mutable {
        if (alive.lock()) block();
    });
}

void KVRModalLoadingView::showModalLoadingViewIntervalInViewCenterPoint(const QString& text, double interval,
                                                                        QWidget* view, QPointF center)
{
    showImpl(text, interval, QPointer<QWidget>(view), center);
}

void KVRModalLoadingView::showModalLoadingViewIntervalInView(const QString& text, double interval, QWidget* view)
{
    showImpl(text, interval, QPointer<QWidget>(view), {});
}

void KVRModalLoadingView::showModalLoadingViewIntervalCenterPoint(const QString& text, double interval,
                                                                  QPointF center)
{
    showImpl(text, interval, std::nullopt, center);
}

void KVRModalLoadingView::showModalLoadingViewInterval(const QString& text, double interval)
{
    showImpl(text, interval, std::nullopt, {});
}

void KVRModalLoadingView::showModalLoadingView()
{
    showImpl(kWaitingText, kDefaultInterval, std::nullopt, {});
}

void KVRModalLoadingView::showImpl(const QString& text, double interval, std::optional<QPointer<QWidget>> view,
                                   QPointF center)
{
    onMain([this, text, interval, view, center] {
        // Decided here, not at the call: whatever overlay is current when
        // this block runs goes, with its timers.
        if (modalLoadingView_) hideNow();
        // An explicit view that has since been destroyed gives a null parent and a hidden overlay;
        // it does not fall back to showLoadingViewInView_.
        QWidget* parent = view ? view->data() : showLoadingViewInView_.data();
        modalLoadingView_ = new KVRLoadingView(parent, text, KVRLoadingView::kClearColor, false, center);
        // The pre-increment tags this overlay. For example, generation_ goes from 4 to 5, and the
        // hide timer acts only while it is still 5.
        const uint64_t generation = ++generation_;
        // An interval of zero or less leaves the overlay up until a hide or another show.
        if (interval > 0) {
            std::weak_ptr<Alive> alive = alive_;
            hideTimer_ = scheduler_.after(seconds(interval), [this, alive, generation] {
                if (!alive.lock() || generation != generation_) return;
                hideNow();
            });
        }
    });
}

void KVRModalLoadingView::hideModalLoadingView()
{
    onMain([this] { hideNow(); });
}

void KVRModalLoadingView::hideNow()
{
    if (KVRLoadingView* view = modalLoadingView_) {
        view->removeView();
        // One built without a parent is the holder's to delete.
        if (modalLoadingView_) modalLoadingView_->deleteLater();
    }
    modalLoadingView_ = nullptr;
    hideTimer_.cancel();
    hideTimer_ = TimerHandle();
    progressTimer_.cancel();
    progressTimer_ = TimerHandle();
    modalProgressDelegate_ = nullptr;
    // Bumping the generation turns every pending timer callback of the removed overlay into a
    // no-op, even one already queued.
    ++generation_;
}

void KVRModalLoadingView::showModalProgressViewDelegate(const QString& text, QObject* delegate)
{
    showModalProgressViewDelegateCenterPoint(text, delegate, {});
}

void KVRModalLoadingView::showModalProgressViewDelegateCenterPoint(const QString& text, QObject* delegate,
                                                                   QPointF center)
{
    // Checked on the calling thread before anything is queued, so the throw happens there.
    if (!dynamic_cast<ProgressViewDelegate*>(delegate)) throw ProgressDelegateError();
    showProgressImpl(text, QPointer<QObject>(delegate), center);
}

void KVRModalLoadingView::showProgressImpl(const QString& text, QPointer<QObject> delegate, QPointF center)
{
    onMain([this, text, delegate, center] {
        if (modalLoadingView_) hideNow();
        // The progress overlay always goes into defaultIPodView_, whatever showLoadingViewInView_
        // holds; without that view it is built hidden.
        auto* view = new KVRLoadingView(defaultIPodView_.data(), text, KVRLoadingView::kClearColor, true, center);
        modalLoadingView_ = view;
        modalProgressDelegate_ = delegate;
        view->addProgressBarWithFrame({});
        std::weak_ptr<Alive> alive = alive_;
        // progressCancel tells the delegate first and only then queues the hide.
        view->addCancellButtonWithFrameAndSelectorToTargetObject({}, [this, alive] {
            if (alive.lock()) progressCancel();
        });
        const uint64_t generation = ++generation_;
        scheduleProgressTick(generation);
    });
}

void KVRModalLoadingView::scheduleProgressTick(uint64_t generation)
{
    std::weak_ptr<Alive> alive = alive_;
    // Each tick reschedules itself before calling the delegate, so the handle the delegate
    // receives is already the next tick's. At 0.1 s this makes ten calls a second.
    progressTimer_ = scheduler_.after(seconds(kProgressTick), [this, alive, generation] {
        if (!alive.lock() || generation != generation_) return;
        scheduleProgressTick(generation);  // repeating, until the overlay goes
        progressTimer();
    });
}

void KVRModalLoadingView::updateModalProgress(float value)
{
    onMain([this, value] {
        // Queued like the show, so an update made right after a show reaches the overlay that show
        // builds. With no overlay, or one without a bar, the update is dropped.
        if (modalLoadingView_) modalLoadingView_->updateProgress(value);
    });
}

void KVRModalLoadingView::progressCancel()
{
    if (auto* delegate = dynamic_cast<ProgressViewDelegate*>(modalProgressDelegate_.data())) delegate->progressCancel();
    hideModalLoadingView();
}

void KVRModalLoadingView::progressTimer()
{
    if (auto* delegate = dynamic_cast<ProgressViewDelegate*>(modalProgressDelegate_.data()))
        delegate->progressTimer(progressTimer_);
}

void KVRModalLoadingView::searchingDevicesInfo()
{
    // Runs at once on the caller's thread, not through onMain, and does nothing while any overlay
    // of either kind is up.
    if (modalLoadingView_) return;
    modalLoadingView_ =
        new KVRLoadingView(defaultIPadView_.data(), kSearchingText, KVRLoadingView::kClearColor, false, {});
    const uint64_t generation = ++generation_;
    std::weak_ptr<Alive> alive = alive_;
    // Unless the overlay is replaced or hidden first, showNoDeviceInfo runs after 5.1 s; all it
    // does here is remove the overlay.
    hideTimer_ = scheduler_.after(seconds(kSearchTimeout), [this, alive, generation] {
        if (!alive.lock() || generation != generation_) return;
        showNoDeviceInfo();
    });
}

void KVRModalLoadingView::showNoDeviceInfo()
{
    hideNow();
}
