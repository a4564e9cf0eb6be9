#pragma once

#include "KVRModel/MediaItems/KVRMediaPlayList.h"

#include "platform/dispatch/SerialQueue.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class KVRMediaRenderer;
class Scheduler;
struct KVRNotification;

// The observer's views, which live in the views layer above the facade: the
// cast buttons, the presentation of the device picker's sheet, the
// now-playing panel and the test-play view. The user-interface start-up
// (installApplicationUserInterface) installs them; without them the observer
// has no buttons and the picker cannot be shown. Main thread.
class KVRMoviePlayerObserverViews {
public:
    virtual ~KVRMoviePlayerObserverViews() = default;
    // A cast button (KVRButton) with the frame; the observer keeps a weak
    // reference, the caller of the views decides where it goes.
    virtual QObject* createCastButton(const QRect& frame, bool standalone) = 0;
    // Shows the device picker's sheet so that its button taps reach the
    // device manager. False when it cannot be shown.
    virtual bool showActionSheet(QObject* sheet) = 0;
    virtual void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer) = 0;
    virtual void hideTestPlayView() = 0;

    // The web view's binding. Views without widgets do nothing here.
    // The now-playing panel over the host's view for a web view: its close
    // button off, showing no item, filling the view, faded in.
    virtual void showNowPlayingInView(QObject* /*hostView*/) {}
    // Takes the now-playing panel out of the view it is in.
    virtual void removeNowPlayingFromSuperview() {}
    // A view's parent view (none for a window) and its frame there.
    virtual QObject* superviewOf(QObject* /*view*/) { return nullptr; }
    virtual std::optional<QRect> frameOf(QObject* /*view*/) { return std::nullopt; }
    // Puts the view into the superview at the origin, in front. False when
    // it cannot.
    virtual bool addSubviewAtOrigin(QObject* /*superview*/, QObject* /*view*/, const QPoint& /*origin*/)
    {
        return false;
    }
    // Takes the view out of its parent view; it stays alive and unseen.
    virtual void removeFromSuperview(QObject* /*view*/) {}
    // Gives the view the keyboard focus, when it takes focus at all.
    virtual void makeFirstResponder(QObject* /*view*/) {}
};

// Hands playback to the current television: whatever the source, the URL is
// wrapped into a one-item playlist and posted under
// "KVR_SET_RENDERER_PLAYLIST", which the current renderer controller takes
// up and plays. It also keeps the playback context and the player state of
// the device-picking flow. Main-thread object.
class KVRMoviePlayerObserver {
public:
    // Playback contexts.
    static constexpr int32_t KVRMoviePlayerContextNone = -1;
    static constexpr int32_t KVRMoviePlayerContextMoviePlayer = 0;
    static constexpr int32_t KVRMoviePlayerContextWebView = 1;
    // Player states of the picking flow (3 is not used).
    static constexpr int32_t KVRMoviePlayerStateIdle = 0;
    static constexpr int32_t KVRMoviePlayerStatePickerShown = 1;
    static constexpr int32_t KVRMoviePlayerStateMoreInformation = 2;
    static constexpr int32_t KVRMoviePlayerStateNowPlaying = 4;

    // The setting that names the test play's video (http or https); unset,
    // the test play does nothing unless a test URL was given at run time.
    static inline const QString kTestVideoURLKey = QStringLiteral("KVRTestVideoURL");

    static KVRMoviePlayerObserver& sharedInstance();

    // URLs are taken as text so that they reach the television exactly as
    // given ("mirror://OurScreen" keeps its case).
    void transferPlaybackToCurrentRendererPlaybackTimeDuration(const QString& url, double playbackTime,
                                                               double duration);
    void transferNextPlaybackToCurrentRendererPlaybackTimeDuration(const QString& url, double playbackTime,
                                                                   double duration);
    // The hand-off from the device picker.
    void transferPlaybackToCurrentRenderer();
    void playTest();

    // The one-item playlist for a URL.
    static KVRMediaPlayListPtr mediaPlayListWithURLPlaybackTimeDurationTitle(const QString& url, double playbackTime,
                                                                             double duration, const QString& title);

    int32_t context() const;
    void setContext(int32_t context);
    int32_t oldContext() const;
    int32_t playerState() const;
    void setNewPlayerState(int32_t state);
    bool automaticDevicePicker() const { return automaticDevicePicker_; }
    bool standalone() const;
    void setStandalone(bool standalone);
    std::optional<QString> testURL() const;
    void setTestURL(const std::optional<QString>& url);
    KVRMediaPlayListPtr standalonePlaylist() const;
    // A host that plays from the standalone button before anything was
    // handed off gives it the playlist to play.
    void setStandalonePlaylist(const KVRMediaPlayListPtr& playlist);
    bool controlsVisible() const;
    // The URL of the video found in the bound web view.
    std::optional<QUrl> webViewPlayerURL() const;
    // Web-view binding: remembers the view (not owned), context 1. Without
    // a now-playing view from the delegate nothing is shown.
    void enableKelvoroTVForWebView(QObject* webView);
    // The same with the embedding cast button, moved to (0, 0) and returned:
    // the host places it.
    QObject* kelvoroTVButtonForWebView(QObject* webView);
    QObject* webView() const { return webView_.data(); }
    bool kvrButtonInCustomView() const { return kvrButtonInCustomView_; }
    void setWebViewPlayerURL(const std::optional<QUrl>& url);

    // The views of the observer (see KVRMoviePlayerObserverViews).
    static void setViews(std::shared_ptr<KVRMoviePlayerObserverViews> views);
    static std::shared_ptr<KVRMoviePlayerObserverViews> views();
    // The cast buttons, made at creation when the views are installed (on
    // the main thread), else at the first call that finds them installed.
    // A button that was destroyed (its holder took it down with a view) is
    // made again at the next call.
    QObject* kelvoroTVButton();
    QObject* standaloneKelvoroTVButton();
    // The three steps the device manager asks of the observer.
    bool showActionSheet(QObject* sheet);
    void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer);
    void hideTestPlayView();

    // The icons the cast buttons and the picker show (shipped images); the
    // message box image and the now-playing logo are the SDK's mark.
    QImage play2TVIcon() const { return play2TVIcon_; }
    QImage playIcon() const { return playIcon_; }
    QImage helpIcon() const { return helpIcon_; }
    QImage messageBoxImage() const { return messageBoxImage_; }
    QImage nowPlayingLogo() const { return nowPlayingLogo_; }

    // Called around the picker and by the now-playing panel; nothing to do.
    void play() {}
    void pause() {}
    // The now-playing panel's Close hands over the set's position; there is
    // no host player to give it to, so both do nothing.
    void setMoviePlayerCurrentTime(double seconds) { setMoviePlayerCurrentTimeURL(seconds, std::nullopt); }
    void setMoviePlayerCurrentTimeURL(double, const std::optional<QUrl>&) {}

    // The information view: a property with accessors only (held weakly).
    QObject* infoView() const { return infoView_.data(); }
    void setInfoView(QObject* view) { infoView_ = view; }

    // --- The web view's cast button and panel (main thread) -----------------------
    // Operations a host may call; nothing in the SDK calls them itself.
    //
    // The web view's players are gone: idle again; without a now-playing
    // view from the delegate the panel leaves its view and the cast button
    // is taken down; the web-view members are cleared.
    void removeWebViewControls();
    // Takes the cast button down and clears the web-view members.
    void disableKelvoroTVButtonForWebView();
    // In the web-view context only: takes the cast button down, then, with
    // the controls visible, no automatic picker, a view, a player state of
    // 0 or 1 and an http(s) URL, remembers the URL and places the button:
    // fullscreen at (15, 70) in the view, else at (15, 40) from the view's
    // origin in the view's parent, or posts "KVRButtonNeedsLayoutNotification"
    // (object: the button) when the host lays the button out itself. The
    // button gets the focus, and the page's player is paused (web-view hook)
    // unless the player state is 0.
    void enableKelvoroTVButtonForURLInViewFullscreen(const std::optional<QUrl>& url, QObject* view, bool fullscreen);
    // Depth first among the view's subviews (widgets, not the view itself):
    // the first whose class name (metaObject()->className()) is the name.
    static QObject* findClassInViewHierarchyName(QObject* view, const QString& className);
    // A one-shot 15 s timer that marks an automatic reload of the bound web
    // view while it runs; its time-out logs and clears the mark.
    static constexpr double kWebViewReloadSeconds = 15.0;
    void startWebViewReloadTimer();
    void stopWebViewReloadTimer();
    void webViewReloadTimerTimeout();
    bool willReloadWebViewAutomatically(QObject* webView) const;
    // A timer that fires at once and only stops itself.
    void startPauseTimer();
    void stopPauseTimer();
    void pauseTimerTimeout();
    bool pauseTimerRunning() const { return pauseTimer_.isValid(); }
    // The picking was cancelled: no reload, and the page's player resumes
    // (web-view hook).
    void kelvoroTVDidCancelDeviceSelection(const KVRNotification& notification);
    // The screen turned (QScreen::orientationChanged): with the controls
    // visible and a known orientation, the views are laid out again and the
    // cast button goes back over its view after 0.5 s.
    static constexpr double kShowButtonAfterRotateSeconds = 0.5;
    void deviceOrientationDidChange(Qt::ScreenOrientation orientation);
    void setFramesAfterRotate() {}

    // The scheduler of the observer's timers (the main loop by default);
    // tests put a fake one in.
    void setScheduler(Scheduler* scheduler);

    // What the SDK's views do for the observer. The facade knows no view, so
    // the view libraries install these at start-up; an operation without
    // its hook does nothing. Main thread.
    struct ViewHooks {
        std::function<void()> hideNowPlayingView;
        std::function<void(const QString& text, QObject* view)> showInfoViewInView;
        std::function<void()> hideInfoView;
    };
    // Replaces only the hooks that are set in `hooks`.
    void installViewHooks(const ViewHooks& hooks);
    // Hides the now-playing panel (its close button asks for this).
    void hideNowPlayingView();
    // Shows the information view with the text over the view, replacing one
    // already shown; hideInfoView removes it.
    void showInfoViewInView(const QString& text, QObject* view);
    void hideInfoView();

    // The host's movie player as the picker's hand-off sees it in the
    // movie-player context (not standalone): what it plays, where it is and
    // how long the item is. Without it that hand-off has no URL, and a
    // duration of 0 leaves the now-playing panel without its time row.
    struct MoviePlayerSnapshot {
        QString url;
        double position = 0;
        double duration = 0;
    };
    using MoviePlayerSource = std::function<std::optional<MoviePlayerSnapshot>()>;
    // Every player's controller sets its own source; the hand-off takes the
    // newest. Clearing removes only the owner's own, so the one before it
    // is used again.
    void setMoviePlayerSource(const void* owner, MoviePlayerSource source);
    void clearMoviePlayerSource(const void* owner);

    // Tests: the next sharedInstance is made afresh.
    static void resetForTesting();

    KVRMoviePlayerObserver(const KVRMoviePlayerObserver&) = delete;
    KVRMoviePlayerObserver& operator=(const KVRMoviePlayerObserver&) = delete;

    ~KVRMoviePlayerObserver();

private:
    KVRMoviePlayerObserver();
    void log(const QString& message) const;
    void makeButtons();
    void clearWebViewMembers();
    // Where the cast button goes for the view: fullscreen in the view, else
    // in the view's parent; false when the view has no parent to take it.
    bool placeCastButton(QObject* button, QObject* view, bool fullscreen);
    void showCastButtonAfterRotate();

    QImage play2TVIcon_;
    QImage playIcon_;
    QImage helpIcon_;
    QImage messageBoxImage_;
    QImage nowPlayingLogo_;
    QPointer<QObject> webView_;                  // main thread
    bool kvrButtonInCustomView_ = false;         // main thread
    QPointer<QObject> kelvoroTVButton_;          // main thread
    QPointer<QObject> standaloneKelvoroTVButton_;  // main thread
    QPointer<QObject> infoView_;                  // main thread
    // Main thread: the timers and where the cast button was last placed.
    Scheduler* scheduler_;
    TimerHandle webViewReloadTimer_;
    TimerHandle pauseTimer_;
    TimerHandle showButtonTimer_;
    struct ButtonPlacement {
        QPointer<QObject> view;
        bool fullscreen = false;
    };
    std::optional<ButtonPlacement> buttonPlacement_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    mutable std::mutex mutex_;  // guards the members below
    bool controlsVisible_ = true;
    std::optional<QUrl> webViewPlayerURL_;
    bool standalone_ = false;
    KVRMediaPlayListPtr standalonePlaylist_;
    bool automaticDevicePicker_ = false;
    int32_t context_ = KVRMoviePlayerContextNone;
    int32_t oldContext_ = 0;
    int32_t playerState_ = KVRMoviePlayerStateIdle;
    std::optional<QString> testURL_;
    ViewHooks viewHooks_;
    std::vector<std::pair<const void*, MoviePlayerSource>> moviePlayerSources_;  // oldest first
};
