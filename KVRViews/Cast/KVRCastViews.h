#pragma once

#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"

#include <QPointer>

class KVRNowPlayingVC;
class KVRNowPlayingView;
class KVRTestPlayVC;

// The movie-player observer's views on Qt widgets: KVRButton cast buttons
// with the shipped play-to-TV icon (also the movie-player controls' button),
// the device picker's sheet shown as a dialog over the host's picker view
// (the delegate's viewForDevicePicker, when it is a widget), the now-playing
// panel over the host's now-playing view (the delegate's viewForNowPlaying)
// and the test-play view. Main thread only.
class KVRCastViews final : public KVRMoviePlayerObserverViews {
public:
    // Installs these views in the observer and the observer's button as the
    // movie players' cast button; installApplicationUserInterface calls it.
    static void install();
    // The observer's hooks for the panel's Close and the information HUD
    // (hideNowPlayingView, showInfoView:inView:, hideInfoView). Call once the
    // SDK has started (the observer reads the delegate when it is made);
    // showing the now-playing panel installs them as well.
    static void installObserverHooks();

    ~KVRCastViews() override;

    QObject* createCastButton(const QRect& frame, bool standalone) override;
    bool showActionSheet(QObject* sheet) override;
    // Builds the panel (the plain layout of KVRNowPlayingLayout) the first
    // time and again when the host's view changed, fills the host's view with
    // it, makes it follow the renderer and fades it in. Without a host view
    // (or without widgets) nothing is shown.
    void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer) override;
    // Hides the test-play controller's view, when it has one.
    void hideTestPlayView() override;

    // The web view's binding: the panel over the host's view with its close
    // button off and no item; views are widgets (anything else is left).
    void showNowPlayingInView(QObject* hostView) override;
    void removeNowPlayingFromSuperview() override;
    QObject* superviewOf(QObject* view) override;
    std::optional<QRect> frameOf(QObject* view) override;
    bool addSubviewAtOrigin(QObject* superview, QObject* view, const QPoint& origin) override;
    void removeFromSuperview(QObject* view) override;
    void makeFirstResponder(QObject* view) override;

    // The panel, once shown (else none), and the controllers.
    KVRNowPlayingView* nowPlayingView() const;
    KVRNowPlayingVC* nowPlayingVC();
    KVRTestPlayVC* testPlayVC();

private:
    // The controller's panel filling the host's view: the one it has when
    // it is already there, else a new one (an old one elsewhere goes).
    KVRNowPlayingView* panelInView(QWidget* host);

    QPointer<KVRNowPlayingVC> nowPlayingVC_;
    QPointer<KVRTestPlayVC> testPlayVC_;
};
