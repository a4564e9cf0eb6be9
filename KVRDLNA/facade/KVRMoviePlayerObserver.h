#pragma once

#include "KVRModel/MediaItems/KVRMediaPlayList.h"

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

class KVRMediaRenderer;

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
    QObject* kelvoroTVButton();
    QObject* standaloneKelvoroTVButton();
    // The three steps the device manager asks of the observer.
    bool showActionSheet(QObject* sheet);
    void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer);
    void hideTestPlayView();

    // The icons the cast buttons and the picker show (shipped images).
    QImage play2TVIcon() const { return play2TVIcon_; }
    QImage playIcon() const { return playIcon_; }
    QImage helpIcon() const { return helpIcon_; }

    // Called around the picker and by the now-playing panel; nothing to do.
    void play() {}
    void pause() {}
    void setMoviePlayerCurrentTime(double) {}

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
    // The source of `owner` replaces any other; clearing only removes the
    // owner's own.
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

    QImage play2TVIcon_;
    QImage playIcon_;
    QImage helpIcon_;
    QPointer<QObject> webView_;                  // main thread
    bool kvrButtonInCustomView_ = false;         // main thread
    QPointer<QObject> kelvoroTVButton_;          // main thread
    QPointer<QObject> standaloneKelvoroTVButton_;  // main thread
    bool buttonsMade_ = false;                    // main thread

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
    const void* moviePlayerSourceOwner_ = nullptr;
    MoviePlayerSource moviePlayerSource_;
};
