#pragma once

#include "KVRViews/MoviePlayer/KVRMoviePlayer.h"

#include <QPointer>

#include <memory>

class QAudioOutput;
class QMediaPlayer;
class KVRVideoView;

// The movie player over Qt Multimedia (its GStreamer backend on Linux). The
// picture goes into a KVRVideoView, a widget that paints the frames itself.
// Without withAudio no audio output is attached (tests, silent previews).
// Seeking forward or backward is not continuous scanning here: it steps 10 s
// and ends at once. Main-thread object.
class KVRQtMoviePlayer final : public KVRMoviePlayer {
    Q_OBJECT
public:
    explicit KVRQtMoviePlayer(bool withAudio = true, QObject* parent = nullptr);
    ~KVRQtMoviePlayer() override;

    void setURL(const QUrl& url) override;
    QUrl url() const override;
    void play() override;
    void pause() override;
    void stop() override;
    void setCurrentPlaybackTime(double seconds) override;
    double currentPlaybackTime() const override;
    double duration() const override;
    int playbackState() const override;
    int loadState() const override;
    float volume() const override;
    void setVolume(float volume) override;
    void beginSeekingForward() override;
    void beginSeekingBackward() override;
    void endSeeking() override;
    void setFullscreenAnimated(bool fullscreen, bool animated) override;
    bool isFullscreen() const override;
    QWidget* view() const override;

    KVRVideoView* videoView() const { return view_; }
    // The backend's error text, empty without an error.
    QString errorString() const;

private:
    QMediaPlayer* player_;
    QAudioOutput* audio_ = nullptr;
    QPointer<KVRVideoView> view_;
    float volume_ = 1;
};
