/*
 * Adapts QMediaPlayer to the KVRMoviePlayer interface. Frames go to the video view's sink, and the
 * backend's state and media-status signals are forwarded as the base class's playbackStateChanged
 * and loadStateChanged. Times convert between the backend's milliseconds and seconds. The view
 * starts without a parent and is deleted here only if no widget tree has adopted it. Volume is
 * kept in a field for when there is no audio output, and fullscreen acts on the view's top-level
 * window.
 */
#include "KVRViews/MoviePlayer/KVRQtMoviePlayer.h"

#include "KVRViews/MoviePlayer/KVRVideoView.h"

#include <QAudioOutput>
#include <QMediaPlayer>

#include <algorithm>
#include <cmath>

KVRQtMoviePlayer::KVRQtMoviePlayer(bool withAudio, QObject* parent)
    : KVRMoviePlayer(parent), player_(new QMediaPlayer(this)), view_(new KVRVideoView)
{
    view_->setObjectName(QStringLiteral("moviePlayer"));
    player_->setVideoSink(view_->videoSink());
    if (withAudio) {
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
    }
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &KVRMoviePlayer::playbackStateChanged);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, &KVRMoviePlayer::loadStateChanged);
}

KVRQtMoviePlayer::~KVRQtMoviePlayer()
{
    // The backend is stopped and its sink detached before the view may be deleted below.
    player_->stop();
    player_->setVideoSink(nullptr);
    // The view belongs to the widget tree it was placed in, or to us.
    if (view_ && !view_->parentWidget()) delete view_.data();
}

void KVRQtMoviePlayer::setURL(const QUrl& url)
{
    player_->setSource(url);
}

QUrl KVRQtMoviePlayer::url() const
{
    return player_->source();
}

void KVRQtMoviePlayer::play()
{
    player_->play();
}

void KVRQtMoviePlayer::pause()
{
    player_->pause();
}

void KVRQtMoviePlayer::stop()
{
    player_->stop();
}

void KVRQtMoviePlayer::setCurrentPlaybackTime(double seconds)
{
    if (!std::isfinite(seconds)) return;
    // With duration 0, unknown or not yet loaded, only the lower bound of 0 applies. Example:
    // duration 60 and seconds 75 give 60000 ms, and seconds -3 give 0.
    const double limit = duration() > 0 ? duration() : seconds;
    player_->setPosition(qint64(std::clamp(seconds, 0.0, std::max(0.0, limit)) * 1000.0));
}

double KVRQtMoviePlayer::currentPlaybackTime() const
{
    return double(player_->position()) / 1000.0;
}

double KVRQtMoviePlayer::duration() const
{
    // The max guards against a negative backend duration, so the result is never below 0.
    return double(std::max<qint64>(0, player_->duration())) / 1000.0;
}

int KVRQtMoviePlayer::playbackState() const
{
    switch (player_->playbackState()) {
    case QMediaPlayer::PlayingState: return Playing;
    case QMediaPlayer::PausedState: return Paused;
    case QMediaPlayer::StoppedState: break;
    }
    return Stopped;
}

int KVRQtMoviePlayer::loadState() const
{
    // Loaded, buffering and end-of-media count as playable, and only buffered also adds
    // playthrough. Every status not listed falls through to unknown.
    switch (player_->mediaStatus()) {
    case QMediaPlayer::LoadedMedia: return LoadStatePlayable;
    case QMediaPlayer::BufferingMedia: return LoadStatePlayable;
    case QMediaPlayer::BufferedMedia: return LoadStatePlayable | LoadStatePlaythroughOK;
    case QMediaPlayer::StalledMedia: return LoadStateStalled;
    case QMediaPlayer::EndOfMedia: return LoadStatePlayable;
    default: break;
    }
    return LoadStateUnknown;
}

float KVRQtMoviePlayer::volume() const
{
    // Without an audio output, the last value set is returned, 1 by default.
    return audio_ ? audio_->volume() : volume_;
}

void KVRQtMoviePlayer::setVolume(float volume)
{
    // Clamped to 0..1, so 1.5 is stored as 1.
    volume_ = std::clamp(volume, 0.0f, 1.0f);
    if (audio_) audio_->setVolume(volume_);
}

void KVRQtMoviePlayer::beginSeekingForward()
{
    // A single 10 s jump, bounded by setCurrentPlaybackTime; stepping back near the start lands on
    // 0.
    setCurrentPlaybackTime(currentPlaybackTime() + 10);
}

void KVRQtMoviePlayer::beginSeekingBackward()
{
    setCurrentPlaybackTime(currentPlaybackTime() - 10);
}

void KVRQtMoviePlayer::endSeeking() {}

void KVRQtMoviePlayer::setFullscreenAnimated(bool fullscreen, bool)
{
    // window() of a view with no parent is the view itself, so the view alone goes fullscreen. The
    // animated flag is not read.
    QWidget* w = view_ ? view_->window() : nullptr;
    if (!w) return;
    if (fullscreen) w->showFullScreen();
    else w->showNormal();
}

bool KVRQtMoviePlayer::isFullscreen() const
{
    const QWidget* w = view_ ? view_->window() : nullptr;
    return w && w->isFullScreen();
}

QWidget* KVRQtMoviePlayer::view() const
{
    return view_;
}

QString KVRQtMoviePlayer::errorString() const
{
    return player_->errorString();
}
