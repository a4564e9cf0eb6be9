/*
 * Holds the process's one set of web-view hooks behind a mutex; install replaces the whole set,
 * and readers copy it out.
 */
#include "KVRDLNA/facade/KVRWebViewHooks.h"

#include <mutex>

namespace {
std::mutex gLock;
KVRWebViewHooks gHooks;
bool gInstalled = false;
} // namespace

void KVRWebViewHooks::install(KVRWebViewHooks hooks)
{
    std::lock_guard<std::mutex> guard(gLock);
    gHooks = std::move(hooks);
    gInstalled = true;
}

bool KVRWebViewHooks::registerURLProtocolHandler()
{
    std::function<bool()> registerProtocol;
    {
        std::lock_guard<std::mutex> guard(gLock);
        registerProtocol = gHooks.registerURLProtocol;
    }
    // Called outside the lock, so the hook may call back in here; an unset hook answers false.
    return registerProtocol && registerProtocol();
}

bool KVRWebViewHooks::installed()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gInstalled;
}

KVRWebViewHooks KVRWebViewHooks::current()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gHooks;
}
