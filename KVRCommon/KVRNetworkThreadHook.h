#pragma once

#include <functional>

class QThread;
class QNetworkAccessManager;

// How SDK foundation code reaches the SDK network thread: the thread whose
// event loop carries the URL connections, and a QNetworkAccessManager that
// lives on it. The networking service installs its own thread at start;
// until then (and in tests) a default thread named
// "KelvoroTV Network Thread" is created on first use.
class KVRNetworkThreadHook {
public:
    struct Provider {
        QThread* thread = nullptr;
        QNetworkAccessManager* accessManager = nullptr;  // must live on `thread`
    };
    // Replaces the thread used from now on (calls already started stay on
    // the old one).
    static void setProvider(const Provider& provider);

    static QThread* networkThread();
    // Only to be used on the network thread.
    static QNetworkAccessManager* networkAccessManager();

    // Queues the block on the network thread and returns at once.
    static void async(std::function<void()> block);
    // Runs the block on the network thread and waits for it; inline when
    // called there already.
    static void sync(const std::function<void()>& block);

    KVRNetworkThreadHook() = delete;
};
