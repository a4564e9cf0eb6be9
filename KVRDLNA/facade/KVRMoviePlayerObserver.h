#pragma once

#include "KVRModel/MediaItems/KVRMediaPlayList.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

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
    bool controlsVisible() const;
    // The URL of the video found in the bound web view.
    std::optional<QUrl> webViewPlayerURL() const;
    void setWebViewPlayerURL(const std::optional<QUrl>& url);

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

    // Tests: the next sharedInstance is made afresh.
    static void resetForTesting();

    KVRMoviePlayerObserver(const KVRMoviePlayerObserver&) = delete;
    KVRMoviePlayerObserver& operator=(const KVRMoviePlayerObserver&) = delete;

private:
    KVRMoviePlayerObserver();
    void log(const QString& message) const;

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
};
