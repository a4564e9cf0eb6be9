/*
 * Records every request in calls as a short line of text (for example "seek 12.5" or "volume 0.5")
 * and moves straight to the matching state, so tests can check what the controls asked for without
 * any media. State changes go through setPlaybackState, which signals only on a real change.
 */
#include "KVRViews/MoviePlayer/KVRFakeMoviePlayer.h"

// The view is an empty widget owned here and named so that tests can find it.
KVRFakeMoviePlayer::KVRFakeMoviePlayer(QObject* parent) : KVRMoviePlayer(parent), view_(std::make_unique<QWidget>())
{
    view_->setObjectName(QStringLiteral("moviePlayer"));
}

KVRFakeMoviePlayer::~KVRFakeMoviePlayer() = default;

void KVRFakeMoviePlayer::setURL(const QUrl& url)
{
    calls << QStringLiteral("url %1").arg(url.toString());
    url_ = url;
}

void KVRFakeMoviePlayer::play()
{
    calls << QStringLiteral("play");
    // Calling play while already Playing is still recorded in calls, but no playbackStateChanged
    // is emitted.
    setPlaybackState(Playing);
}

void KVRFakeMoviePlayer::pause()
{
    calls << QStringLiteral("pause");
    setPlaybackState(Paused);
}

void KVRFakeMoviePlayer::stop()
{
    calls << QStringLiteral("stop");
    setPlaybackState(Stopped);
}

void KVRFakeMoviePlayer::setCurrentPlaybackTime(double seconds)
{
    calls << QStringLiteral("seek %1").arg(seconds);
    time_ = seconds;
}

void KVRFakeMoviePlayer::setVolume(float volume)
{
    calls << QStringLiteral("volume %1").arg(volume);
    volume_ = volume;
}

void KVRFakeMoviePlayer::beginSeekingForward()
{
    calls << QStringLiteral("seekForward");
    setPlaybackState(SeekingForward);
}

void KVRFakeMoviePlayer::beginSeekingBackward()
{
    calls << QStringLiteral("seekBackward");
    setPlaybackState(SeekingBackward);
}

void KVRFakeMoviePlayer::endSeeking()
{
    calls << QStringLiteral("endSeeking");
    // Ending a seek always leaves the fake Paused, whatever state it was in before the seek.
    setPlaybackState(Paused);
}

void KVRFakeMoviePlayer::setFullscreenAnimated(bool fullscreen, bool animated)
{
    calls << QStringLiteral("fullscreen %1 %2").arg(fullscreen).arg(animated);
    // The animated flag is recorded in calls but not kept.
    fullscreen_ = fullscreen;
}

void KVRFakeMoviePlayer::setLoadState(int state)
{
    loadState_ = state;
    // Unlike setPlaybackState, this emits on every call, even when the value is the same.
    emit loadStateChanged();
}

void KVRFakeMoviePlayer::setPlaybackState(int state)
{
    if (state_ == state) return;
    state_ = state;
    emit playbackStateChanged();
}
