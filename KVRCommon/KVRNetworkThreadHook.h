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

    // Ends every request of the access manager (each reply is aborted) and
    // drops its idle connections, on the network thread, waiting at most
    // `waitMs` for that. The thread lives for the whole process, so without
    // this a request still out when the application object goes (a pending
    // upload at quit) would go on talking to the network, and reconnecting,
    // while the process tears its libraries down. Registered to run when the
    // application object is destroyed; safe to call more than once.
    static void abortRequestsForExit(int waitMs = 1000);

    KVRNetworkThreadHook() = delete;
};
