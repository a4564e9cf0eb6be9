/*
 * Keeps one process-wide cast-button factory behind a mutex. kelvoroTVButton copies it under the
 * lock and calls the copy outside the lock, so a provider may call setCastButtonProvider without
 * deadlocking.
 */
#include "KVRViews/MoviePlayer/KVRMoviePlayer.h"

#include <mutex>

namespace {
std::mutex gProviderMutex;
std::function<QWidget*()> gCastButtonProvider;
}  // namespace

QWidget* KVRMoviePlayer::kelvoroTVButton() const
{
    std::function<QWidget*()> provider;
    {
        std::lock_guard lock(gProviderMutex);
        provider = gCastButtonProvider;
    }
    return provider ? provider() : nullptr;
}

void KVRMoviePlayer::setCastButtonProvider(std::function<QWidget*()> provider)
{
    std::lock_guard lock(gProviderMutex);
    gCastButtonProvider = std::move(provider);
}
