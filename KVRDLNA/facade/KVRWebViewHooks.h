#pragma once

#include <functional>

// The facade's reach into the web-view library, which sits above it and is
// linked only by hosts that show web views. Installed once by that library
// (KVRWebViewSupport::install); without it the web-view steps do nothing.
struct KVRWebViewHooks {
    std::function<void()> registerURLProtocol;

    static void install(KVRWebViewHooks hooks);
    // The facade's start-up step: registers the web-view URL protocol when
    // the hook is installed; logs and does nothing otherwise.
    static void registerURLProtocolHandler();
    static bool installed();
};
