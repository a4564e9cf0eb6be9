#pragma once

#include <QObject>
#include <QUrl>

#include <functional>

class QWidget;

// The platform movie player that the SDK's controls sit on, as a small
// interface of our own: a URL, play/pause/seek, position, duration, state
// and volume, and the widget that shows the picture. KVRQtMoviePlayer plays
// through Qt Multimedia; KVRFakeMoviePlayer stands in for it in tests.
// Main-thread object.
class KVRMoviePlayer : public QObject {
    Q_OBJECT
public:
    // Playback states.
    enum PlaybackState : int { Stopped = 0, Playing = 1, Paused = 2, Interrupted = 3, SeekingForward = 4,
                               SeekingBackward = 5 };
    // Load-state bits.
    enum LoadState : int { LoadStateUnknown = 0, LoadStatePlayable = 1, LoadStatePlaythroughOK = 2,
                           LoadStateStalled = 4 };

    using QObject::QObject;
    ~KVRMoviePlayer() override = default;

    virtual void setURL(const QUrl& url) = 0;
    virtual QUrl url() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void setCurrentPlaybackTime(double seconds) = 0;
    virtual double currentPlaybackTime() const = 0;
    // Seconds; 0 while unknown.
    virtual double duration() const = 0;
    virtual int playbackState() const = 0;
    virtual int loadState() const = 0;
    // 0..1.
    virtual float volume() const = 0;
    virtual void setVolume(float volume) = 0;
    virtual void beginSeekingForward() = 0;
    virtual void beginSeekingBackward() = 0;
    virtual void endSeeking() = 0;
    virtual void setFullscreenAnimated(bool fullscreen, bool animated) = 0;
    virtual bool isFullscreen() const = 0;
    // The widget that shows the picture (owned by the player).
    virtual QWidget* view() const = 0;

    // The play-on-TV button the player hands to its controls. The SDK's cast
    // button is supplied through setCastButtonProvider (its library installs
    // the provider); without one there is no button.
    QWidget* kelvoroTVButton() const;
    static void setCastButtonProvider(std::function<QWidget*()> provider);

signals:
    void playbackStateChanged();
    void loadStateChanged();
};
