/*
 * Owns and wires together the SDK's discovery, media-controller registry, proxy and HTTP services,
 * and starts or stops them as a unit. The constructor builds the UPnP wrapper, the registry
 * backend over it and the media-controller wrapper, publishes that wrapper as the default and
 * hooks a registry listener to it. start then brings up the HTTP server, the proxy, the task
 * hooks, the network observers and discovery, all under lock_. When discovery fails to start, it
 * is retried on the scheduler with a growing delay, and network changes restart it. The background
 * and foreground handlers stop and restart the services and track state_.
 */
#include "KVRDLNA/facade/KVRServiceManager.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRDLNA/facade/KVRNetworkIndicator.h"
#include "KVRDLNA/facade/KVRRedirectURLProbe.h"
#include "KVRDLNA/facade/KVRServiceTaskProxy.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRRegistryListener.h"
#include "KVRDLNA/renderer/controller/KVRUPnPRegistryBackend.h"
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"
#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"
#include "KVRDLNA/renderer/tasks/KVRURLProbe.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {
// How long one refresh keeps the network activity counted.
constexpr auto kRefreshIndicatorDelay = std::chrono::milliseconds(5000);

// The proxy serves any renderer the registry lists.
class RegistryRendererHosts final : public KVRProxyRendererHostProvider {
public:
    // An address counts as a renderer host only while a default wrapper exists and lists a device
    // with that host.
    bool isRendererHost(const QString& address) const override
    {
        const auto registry = KVRMediaControllerWrapper::defaultWrapper();
        return registry && registry->rendererDeviceWithHost(address);
    }
};
}  // namespace

namespace {
// When set, defaultManager returns this manager instead of the process-wide one; it is not owned
// here.
std::atomic<KVRServiceManager*> gManagerForTesting{nullptr};
}

void KVRServiceManager::setDefaultManagerForTesting(KVRServiceManager* manager)
{
    gManagerForTesting = manager;
}

KVRServiceManager& KVRServiceManager::defaultManager()
{
    if (KVRServiceManager* m = gManagerForTesting.load()) return *m;
    // Lives until the process ends, like the services it owns.
    static KVRServiceManager* manager = new KVRServiceManager(Environment{});
    return *manager;
}

KVRServiceManager::KVRServiceManager(Environment environment)
    : environment_(environment), scheduler_(environment.scheduler)
{
    // Without an injected scheduler the manager creates and owns a main-thread one, and scheduler_
    // points into ownScheduler_.
    if (!scheduler_) {
        ownScheduler_ = std::make_unique<MainThreadScheduler>();
        scheduler_ = ownScheduler_.get();
    }
    // Starts the SDK network thread.
    KVRNetworking::instance();
    upnpManagerWrapper_ = std::make_unique<KVRUPnPServiceWrapper>();
    // The process's discovery service is this one (its remembered renderers
    // are written at quit).
    KVRUPnPServiceWrapper::adoptAsShared(*upnpManagerWrapper_);
    // The backend is built over the UPnP wrapper, so the wrapper has to exist first.
    registryBackend_ = std::make_unique<KVRUPnPRegistryBackend>(*upnpManagerWrapper_);
    mediaControllerWrapper_ =
        std::make_shared<KVRMediaControllerWrapper>(registryBackend_.get(), KVRMediaControllerWrapper::Environment{});
    // Other code reaches the registry through defaultWrapper(); the destructor clears it only if
    // it is still this one.
    KVRMediaControllerWrapper::setDefaultWrapper(mediaControllerWrapper_);
    // The listener is given a plain pointer to mediaControllerWrapper_, which is why the
    // destructor detaches it before the wrapper can go.
    upnpManagerWrapper_->mediaController().setListener(std::make_shared<KVRRegistryListener>(mediaControllerWrapper_.get()));
    proxyService_ = std::make_shared<KVRProxyService>();
}

KVRServiceManager::~KVRServiceManager()
{
    // stop takes the services down under the lock before the observers and the listener are
    // detached.
    stop();
    KVRNotificationCenter::defaultCenter().removeObserver(observerToken_.get());
    upnpManagerWrapper_->mediaController().setListener(nullptr);
    // Blocks queued on the controller's bridge queue (a reload after the
    // stop) hold the registry backend, which goes before the UPnP wrapper
    // that owns the queue: let a running one finish and drop the others now.
    upnpManagerWrapper_->mediaController().queue().stop(SerialQueue::StopMode::Drop);
    if (KVRMediaControllerWrapper::defaultWrapper() == mediaControllerWrapper_)
        KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
}

void KVRServiceManager::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRServiceManager", this), message);
}

void KVRServiceManager::start()
{
    std::lock_guard lock(lock_);
    // Repeated calls do nothing until stop clears started_.
    if (started_) return;
    log(QStringLiteral("start"));
    // The desktop has no application life-cycle notifications to follow; the
    // handlers exist for callers that drive them.
    startServicesLocked();
    started_ = true;
}

void KVRServiceManager::stop()
{
    std::lock_guard lock(lock_);
    if (!started_) return;
    log(QStringLiteral("stop"));
    stopServicesLocked();
    started_ = false;
    // stop always leaves state_ at Stopped, whatever background state came before.
    state_ = Stopped;
}

bool KVRServiceManager::started() const
{
    std::lock_guard lock(lock_);
    return started_;
}

void KVRServiceManager::startServicesLocked()
{
    auto server = std::make_shared<KVRHTTPServer>();
    server->setPort(environment_.httpPort);
    QString error;
    // A failed server start does not halt the rest of the start. The error is kept for
    // httpServerError(), with a fallback text when the server gave none.
    if (server->start(&error)) {
        httpServerError_.reset();
    } else {
        // The start goes on; KelvoroTVPrivate tells the application.
        httpServerError_ = error.isEmpty() ? QStringLiteral("the HTTP server did not start") : error;
        log(QStringLiteral("HTTP server not started: %1").arg(*httpServerError_));
    }
    // httpServer_ is set even when the server did not start: its presence, not whether it runs, is
    // what lets discovery retries and network reactions proceed.
    httpServer_ = server;

    // The SDK network thread publishes itself as soon as it runs.
    KVRNetworking::networkThread();

    proxyService_->start();
    // The task hooks capture the server just stored, so they are installed after it.
    installTaskHooks();

    // Discovery needs an address; without a network it starts when the
    // network comes.
    std::weak_ptr<int> token = observerToken_;
    // Observers from an earlier start are removed first, so a restart does not register them
    // twice.
    KVRNotificationCenter::defaultCenter().removeObserver(observerToken_.get());
    KVRNotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(observerToken_), KVRNetworkingWiFiAvailabilityChangedNotification,
        [this, token](const KVRNotification&) {
            // The handler is posted to the main thread and runs only while observerToken_ is still
            // alive, that is, while the manager exists.
            MainThread::async([this, token] {
                if (token.lock()) wifiAvailabilityChanged();
            });
        });
    // A new address, netmask or interface (roaming, a new lease): discovery
    // is bound to the old one and would refuse every set of the new subnet.
    KVRNotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(observerToken_), KVRNetworkingWiFiIPAddressChangedNotification,
        [this, token](const KVRNotification&) {
            MainThread::async([this, token] {
                if (token.lock()) wifiAddressChanged();
            });
        });
    // fresh resets the attempt count and the retry delay.
    startDiscoveryLocked(true);
}

void KVRServiceManager::startDiscoveryLocked(bool fresh)
{
    // Does nothing while discovery runs or when the environment switches discovery off.
    if (discoveryRunning_ || !environment_.startDiscovery) return;
    // Any pending retry is cancelled before a new attempt, so a failure below schedules the only
    // outstanding retry.
    discoveryRetry_.cancel();
    if (fresh) {
        discoveryAttempt_ = 0;
        discoveryRetryDelay_ = std::chrono::seconds(0);
    }
    ++discoveryAttempt_;
    log(QStringLiteral("discovery start, attempt %1").arg(discoveryAttempt_));
    QString error;
    // An injected discoveryStart takes the place of the UPnP wrapper's start.
    discoveryRunning_ =
        environment_.discoveryStart ? environment_.discoveryStart(&error) : upnpManagerWrapper_->start(&error);
    if (discoveryRunning_) {
        log(QStringLiteral("discovery started (attempt %1)").arg(discoveryAttempt_));
        return;
    }
    // Whatever kept it from starting (no network yet, a socket refused), it
    // is tried again: a later attempt draws new sockets.
    discoveryRetryDelay_ = discoveryRetryDelay_.count() == 0
                               ? kFirstDiscoveryRetry
                               : std::min(discoveryRetryDelay_ * 2, kLongestDiscoveryRetry);
    log(QStringLiteral("discovery did not start: %1; next attempt in %2 s")
            .arg(error.isEmpty() ? QStringLiteral("no reason given") : error)
            .arg(discoveryRetryDelay_.count()));
    std::weak_ptr<int> token = observerToken_;
    // The retry runs only while the manager exists and the services are started (httpServer_ set),
    // and it continues the attempt count instead of starting fresh.
    discoveryRetry_ = scheduler_->after(discoveryRetryDelay_, [this, token] {
        if (!token.lock()) return;
        std::lock_guard lock(lock_);
        if (httpServer_) startDiscoveryLocked(false);
    });
}

void KVRServiceManager::wifiAvailabilityChanged()
{
    std::lock_guard lock(lock_);
    // Reacts only while started and with discovery stopped; a running discovery is left to
    // wifiAddressChanged.
    if (!httpServer_ || discoveryRunning_) return;
    if (KVRNetworking::instance().wifiAvailable()) startDiscoveryLocked(true);
}

void KVRServiceManager::wifiAddressChanged()
{
    std::lock_guard lock(lock_);
    if (!httpServer_ || !environment_.startDiscovery) return;
    auto& networking = KVRNetworking::instance();
    // While discovery is not running, a new address is only a chance to start it.
    if (!discoveryRunning_) {
        if (networking.wifiAvailable()) startDiscoveryLocked(true);
        return;
    }
    const auto now = networking.wifiInterface();
    const auto running = upnpManagerWrapper_->runningInterface();
    // With no usable interface yet, the old discovery is kept until a later notification.
    if (!now || !now->address || !networking.wifiAvailable()) return;  // wait for the next network
    // The same name, address and netmask mean discovery's binding is still valid.
    if (running && running->name == now->name && running->address == now->address &&
        running->netmask == now->netmask)
        return;
    log(QStringLiteral("network changed (%1 %2/%3): restarting discovery")
            .arg(now->name, KVRNetworkInterfaces::addressText(*now->address),
                 KVRNetworkInterfaces::addressText(now->netmask)));
    // The sets of the old network leave the registry (a current one is
    // finished); those still reachable come back with the new search.
    mediaControllerWrapper_->removePlatinumRendererDevicesAndReloadSynchronized(false, true);
    // Discovery is stopped and marked not running, because startDiscoveryLocked returns early
    // while it runs.
    upnpManagerWrapper_->stop();
    discoveryRunning_ = false;
    startDiscoveryLocked(true);
}

void KVRServiceManager::stopServicesLocked()
{
    // Removing the observers first keeps network notifications from restarting discovery during
    // the stop.
    KVRNotificationCenter::defaultCenter().removeObserver(observerToken_.get());
    removeTaskHooks();
    if (httpServer_) httpServer_->stop();
    // Clearing httpServer_ makes pending retries and network handlers do nothing.
    httpServer_.reset();
    discoveryRetry_.cancel();
    // The handle is left empty, so discoveryRetrying() reports false.
    discoveryRetry_ = TimerHandle();
    // The UPnP wrapper is stopped only when its own start was used, not an injected
    // discoveryStart.
    if (discoveryRunning_ && !environment_.discoveryStart) upnpManagerWrapper_->stop();
    discoveryRunning_ = false;
    proxyService_->stop();
}

void KVRServiceManager::installTaskHooks()
{
    // The weak reference keeps the provider from holding the server alive after stop; it yields no
    // URL once the server is gone or not running.
    std::weak_ptr<KVRHTTPServer> server = httpServer_;
    KVRLocalStreams::setServerURLProvider([server]() -> std::optional<QUrl> {
        const auto s = server.lock();
        if (!s || !s->isRunning()) return std::nullopt;
        return s->serverURL();
    });
    // Each hook installed here is reset by removeTaskHooks.
    KVRTaskProxy::setShared(std::make_shared<KVRServiceTaskProxy>(proxyService_));
    KVRURLProbe::setFactory(&KVRRedirectURLProbe::create);
    KVRProxyRendererHostProvider::setProvider(std::make_shared<RegistryRendererHosts>());
}

void KVRServiceManager::removeTaskHooks()
{
    KVRLocalStreams::setServerURLProvider(nullptr);
    KVRTaskProxy::setShared(nullptr);
    KVRURLProbe::setFactory(nullptr);
    KVRProxyRendererHostProvider::setProvider(nullptr);
}

std::shared_ptr<KVRHTTPServer> KVRServiceManager::httpServer() const
{
    std::lock_guard lock(lock_);
    return httpServer_;
}

std::optional<QString> KVRServiceManager::httpServerError() const
{
    std::lock_guard lock(lock_);
    return httpServerError_;
}

bool KVRServiceManager::discoveryRunning() const
{
    std::lock_guard lock(lock_);
    return discoveryRunning_;
}

bool KVRServiceManager::discoveryRetrying() const
{
    std::lock_guard lock(lock_);
    // True only while a retry is scheduled and discovery is not running.
    return !discoveryRunning_ && discoveryRetry_.isValid() && !discoveryRetry_.isCancelled();
}

qint32 KVRServiceManager::state() const
{
    std::lock_guard lock(lock_);
    return state_;
}

std::optional<QString> KVRServiceManager::applicationName() const
{
    std::lock_guard lock(lock_);
    return applicationName_;
}

void KVRServiceManager::setApplicationName(const std::optional<QString>& name)
{
    std::lock_guard lock(lock_);
    applicationName_ = name;
}

KVRMediaController& KVRServiceManager::mediaController()
{
    return upnpManagerWrapper_->mediaController();
}

void KVRServiceManager::lookForKnownDevices()
{
    upnpManagerWrapper_->lookForKnownDevices();
}

void KVRServiceManager::refreshDevices()
{
    log(QStringLiteral("Refreshing device list\n"));
    mediaControllerWrapper_->removePlatinumRendererDevicesAndReload(true);
    KVRNetworkIndicator::Show();
    // Counts one network activity and uncounts it after 5 s; the returned timer handle is not
    // kept.
    scheduler_->after(kRefreshIndicatorDelay, [] { KVRNetworkIndicator::Hide(); });
}

void KVRServiceManager::prepareForBackgroundMode()
{
    log(QStringLiteral("-- Preparing for background"));
    // The current renderer's last URI and item are copied to the wrapper before playback is
    // halted.
    if (const auto renderer = mediaControllerWrapper_->currentMediaRenderer()) {
        mediaControllerWrapper_->setLastRequestedURI(renderer->lastRequestedURI());
        mediaControllerWrapper_->setLastRequestedMediaItem(renderer->lastRequestedMediaItem());
    }
    mediaControllerWrapper_->haltPlaybackInBackgroundMode();
    std::lock_guard lock(lock_);
    state_ = PreparedForBackground;
}

void KVRServiceManager::enterBackgroundMode()
{
    log(QStringLiteral("-------- ENTERING BACKGROUND MODE ----------"));
    // Renderers leave the registry before the services stop.
    mediaControllerWrapper_->removePlatinumRendererDevicesAndReloadSynchronized(false, true);
    std::lock_guard lock(lock_);
    // started_ is left set, so a later start() does nothing; the foreground handler is what brings
    // the services back.
    stopServicesLocked();
    state_ = Background;
}

void KVRServiceManager::applicationWillEnterForeground()
{
    bool restart = false;
    {
        std::lock_guard lock(lock_);
        // Only the state is read under the lock; restoring playback and refreshing run outside it.
        restart = state_ == PreparedForBackground || state_ == Background;
    }
    if (restart) {
        mediaControllerWrapper_->restoreHaltedPlayback();
        {
            std::lock_guard lock(lock_);
            // Starts the services only if they were stopped; from PreparedForBackground they are
            // still running.
            if (!httpServer_) startServicesLocked();
        }
        // The refresh is posted to the main thread, and only when Wi-Fi is available.
        if (KVRNetworking::instance().wifiAvailable()) MainThread::async([this] { refreshDevices(); });
    }
    // state_ becomes Foreground in every case, including from Stopped.
    std::lock_guard lock(lock_);
    state_ = Foreground;
}
