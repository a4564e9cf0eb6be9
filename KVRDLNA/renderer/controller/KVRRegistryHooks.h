#pragma once

// The hooks through which the layers below the device registry reach it:
// the television's alias for the player capability cache, the current
// renderer's workarounds for the metadata writer, the renderer at a peer
// address for the HTTP server, the current device and its name, and the
// recheck of unsupported devices after a capabilities download. Each hook
// asks the program's registry (KVRMediaControllerWrapper::defaultWrapper)
// at the time of the call, so installing them before the registry exists is
// fine; without a registry they answer "none".
//
// The programs and tools call install() once at start.
class KVRRegistryHooks {
public:
    static void install();
    // Tests only: removes every hook again.
    static void uninstallForTesting();

    KVRRegistryHooks() = delete;
};
