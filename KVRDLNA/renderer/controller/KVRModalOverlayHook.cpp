/*
 * Stores one overlay pair in a mutex-guarded global and forwards show and hide to whichever
 * callbacks are set; an empty callback makes the call do nothing.
 */
#include "KVRDLNA/renderer/controller/KVRModalOverlayHook.h"

#include <mutex>

namespace {

std::mutex gMutex;
KVRModalOverlayHook::Overlay gOverlay;

KVRModalOverlayHook::Overlay installed()
{
    std::lock_guard lock(gMutex);
    return gOverlay;
}

}  // namespace

void KVRModalOverlayHook::install(Overlay overlay)
{
    std::lock_guard lock(gMutex);
    gOverlay = std::move(overlay);
}

void KVRModalOverlayHook::uninstall()
{
    install({});
}

void KVRModalOverlayHook::showModalLoadingViewInterval(const QString& text, double seconds)
{
    // installed() returns a copy, so the callback runs after the lock is released.
    if (const auto overlay = installed(); overlay.show) overlay.show(text, seconds);
}

void KVRModalOverlayHook::hideModalLoadingView()
{
    if (const auto overlay = installed(); overlay.hide) overlay.hide();
}
