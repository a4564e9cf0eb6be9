#pragma once

#include "platform/dispatch/SerialQueue.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KVRHTTPServer;
class KVRMediaController;
class KVRMediaControllerWrapper;
class KVRProxyService;
class KVRRegistryBackend;
class KVRUPnPServiceWrapper;
class Scheduler;

// Owns the SDK's long-lived local services and starts them in a fixed order:
// the HTTP media server (port 8080), the media proxy (first free port of
// 8081-8090) and the renderer discovery. It also holds the device registry,
// which it makes the program's registry (KVRMediaControllerWrapper::
// defaultWrapper), and installs the task engine's hooks onto the real
// services while they run: the server's base URL for the live-screen and
// HLS URLs, the proxy for items a television cannot fetch, and URL probing.
//
// Discovery that cannot start (no network yet, the SSDP sockets refused) is
// tried again on the scheduler after 1 s, then after twice the last pause,
// up to 30 s between attempts, each attempt logged, until it runs; a new
// network tries at once and starts the pauses afresh.
//
// start and stop are serialised by the manager's lock; the SDK calls start
// on the main thread, and the scheduler's work (the refresh timer, the
// attempts to start discovery) runs on the main thread unless a test
// gives a scheduler of its own.
class KVRServiceManager {
public:
    // Life-cycle states.
    enum State : qint32 { Stopped = 0, Foreground = 1, PreparedForBackground = 3, Background = 4 };

    struct Environment {
        Scheduler* scheduler = nullptr;  // the refresh timer and discovery's retries; nullptr: the main loop
        int httpPort = 8080;             // the HTTP media server's port (tests: 0 or a busy one)
        bool startDiscovery = true;      // tests without a network namespace leave it off
        // Tests: stands in for the discovery service's start (true when it runs).
        std::function<bool(QString* error)> discoveryStart;
    };

    static constexpr std::chrono::seconds kFirstDiscoveryRetry{1};
    static constexpr std::chrono::seconds kLongestDiscoveryRetry{30};

    // The process's manager, made on first use.
    static KVRServiceManager& defaultManager();
    // Tests: the manager defaultManager answers (nullptr: the process's).
    static void setDefaultManagerForTesting(KVRServiceManager* manager);

    // The owned objects are made here; nothing is started.
    explicit KVRServiceManager(Environment environment);
    ~KVRServiceManager();
    KVRServiceManager(const KVRServiceManager&) = delete;
    KVRServiceManager& operator=(const KVRServiceManager&) = delete;

    void start();
    void stop();
    bool started() const;

    KVRUPnPServiceWrapper& upnpManagerWrapper() { return *upnpManagerWrapper_; }
    std::shared_ptr<KVRMediaControllerWrapper> mediaControllerWrapper() const { return mediaControllerWrapper_; }
    KVRProxyService& proxyService() { return *proxyService_; }
    // The running HTTP server, or none while the services are stopped.
    std::shared_ptr<KVRHTTPServer> httpServer() const;
    // Why the HTTP server did not start at the last start of the services.
    std::optional<QString> httpServerError() const;
    // Whether discovery is running (it waits for a network when there was
    // none at the start).
    bool discoveryRunning() const;
    // Whether discovery did not start and another attempt is due.
    bool discoveryRetrying() const;
    qint32 state() const;
    std::optional<QString> applicationName() const;
    void setApplicationName(const std::optional<QString>& name);
    KVRMediaController& mediaController();

    void lookForKnownDevices();
    void refreshDevices();

    void prepareForBackgroundMode();
    void enterBackgroundMode();
    void applicationWillEnterForeground();
    void applicationDidBecomeActive() {}
    void applicationWillResignActive() {}
    void applicationDidEnterBackground() {}
    void scheduleTimeRemainingWarning() {}

private:
    void startServicesLocked();
    void stopServicesLocked();
    // fresh: the first attempt of a start or of a new network (the pauses
    // begin again at 1 s).
    void startDiscoveryLocked(bool fresh);
    void installTaskHooks();
    void removeTaskHooks();
    void wifiAvailabilityChanged();
    void wifiAddressChanged();
    void log(const QString& message) const;

    Environment environment_;
    Scheduler* scheduler_;
    std::unique_ptr<Scheduler> ownScheduler_;

    mutable std::recursive_mutex lock_;  // the manager's lock
    qint32 state_ = Stopped;
    bool started_ = false;
    bool discoveryRunning_ = false;
    int discoveryAttempt_ = 0;                // attempts since the last fresh one
    std::chrono::seconds discoveryRetryDelay_{0};  // the last pause, 0 before the first
    TimerHandle discoveryRetry_;
    std::unique_ptr<KVRUPnPServiceWrapper> upnpManagerWrapper_;
    std::unique_ptr<KVRRegistryBackend> registryBackend_;
    std::shared_ptr<KVRMediaControllerWrapper> mediaControllerWrapper_;
    std::shared_ptr<KVRProxyService> proxyService_;
    std::shared_ptr<KVRHTTPServer> httpServer_;
    std::optional<QString> httpServerError_;
    std::optional<QString> applicationName_;
    std::shared_ptr<int> observerToken_ = std::make_shared<int>(0);
};
