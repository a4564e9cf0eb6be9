#pragma once

#include "KVRViews/MoviePlayer/KVRMoviePlayer.h"

#include <QStringList>
#include <QWidget>

#include <memory>

// A movie player that plays nothing: it records what it was asked and moves
// to the asked state at once, so tests drive the controls without a media
// backend. setLoadState and setDuration/ setCurrentPlaybackTime stand for
// what a real player would learn from its media.
class KVRFakeMoviePlayer final : public KVRMoviePlayer {
    Q_OBJECT
public:
    explicit KVRFakeMoviePlayer(QObject* parent = nullptr);
    ~KVRFakeMoviePlayer() override;

    void setURL(const QUrl& url) override;
    QUrl url() const override { return url_; }
    void play() override;
    void pause() override;
    void stop() override;
    void setCurrentPlaybackTime(double seconds) override;
    double currentPlaybackTime() const override { return time_; }
    double duration() const override { return duration_; }
    int playbackState() const override { return state_; }
    int loadState() const override { return loadState_; }
    float volume() const override { return volume_; }
    void setVolume(float volume) override;
    void beginSeekingForward() override;
    void beginSeekingBackward() override;
    void endSeeking() override;
    void setFullscreenAnimated(bool fullscreen, bool animated) override;
    bool isFullscreen() const override { return fullscreen_; }
    QWidget* view() const override { return view_.get(); }

    void setDuration(double seconds) { duration_ = seconds; }
    void setLoadState(int state);
    // Moves to a state as the media would (a stall, the end).
    void setPlaybackState(int state);

    QStringList calls;

private:
    QUrl url_;
    double time_ = 0;
    double duration_ = 0;
    int state_ = Stopped;
    int loadState_ = LoadStateUnknown;
    float volume_ = 1;
    bool fullscreen_ = false;
    std::unique_ptr<QWidget> view_;
};
