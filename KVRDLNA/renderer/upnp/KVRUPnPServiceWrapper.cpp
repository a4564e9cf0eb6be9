#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRPortScanner.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include "platform/settings/Defaults.h"

#include <QCoreApplication>

#include <algorithm>

#include <mutex>

namespace {

void log(const QString& line) { KVRLogWithSender(KVRSender("KVRUPnPServiceWrapper"), line); }

// Forwards scan results while the service lives; scanners hold it weakly,
// and it reaches the service only through the gate.
class ScanDelegate : public KVRPortScannerDelegate {
public:
    explicit ScanDelegate(std::shared_ptr<KVRUPnPServiceWrapper::ServiceGate> gate) : gate_(std::move(gate)) {}
    void inspectDeviceFromPortScannerWithUUIDUrl(const QString& uuid, const QString& url) override
    {
        std::lock_guard l(gate_->mutex);
        if (!gate_->service) return;
        log(QStringLiteral("INSPECTING DEVICE WITH UUID %1 on %2 IN USW").arg(uuid, url));
        gate_->service->inspectDevice(url, uuid, KVRUPnPDiscoveryVia::Scan);
    }

private:
    std::shared_ptr<KVRUPnPServiceWrapper::ServiceGate> gate_;
};

void registerDefaults()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Defaults::standard().registerDefaults(
            {{KVRKnownUPnPDevicesKey, QVariantMap()}, {KVRKnownUPnPDevicesLastSeenKey, QVariantMap()}});
    });
}

std::mutex gClockMutex;
std::function<QDateTime()> gClock;  // guarded by gClockMutex; none: the wall clock

QDateTime now()
{
    std::lock_guard l(gClockMutex);
    return gClock ? gClock() : QDateTime::currentDateTimeUtc();
}

// Every remembered renderer is inspected at start: the inspection queue has
// room for all of them.
static_assert(KVRUPnPServiceWrapper::kMaxRememberedDevices < KVRUPnPControlPoint::kMaxWaitingInspections);

// A stamp is renewed at most once a day unless the entry itself changed.
constexpr qint64 kRestampAfterSeconds = 24 * 3600;

} // namespace

namespace {

std::mutex gSharedMutex;
KVRUPnPServiceWrapper* gShared = nullptr;  // guarded by gSharedMutex

// Nothing stops the services at quit; the remembered renderers of the
// process's wrapper are written then all the same. One hook per process,
// for whichever wrapper is the process's at that moment.
void hookQuitLocked()
{
    static bool hooked = false;
    if (hooked) return;
    auto* app = QCoreApplication::instance();
    if (!app) return;
    hooked = true;
    QObject::connect(
        app, &QCoreApplication::aboutToQuit, app,
        [] {
            std::lock_guard l(gSharedMutex);
            if (gShared) gShared->saveRememberedDevices();
        },
        Qt::DirectConnection);
}

} // namespace

KVRUPnPServiceWrapper& KVRUPnPServiceWrapper::sharedUPnPServiceWrapper()
{
    std::lock_guard l(gSharedMutex);
    if (!gShared) gShared = new KVRUPnPServiceWrapper();  // lives as long as the process
    hookQuitLocked();
    return *gShared;
}

bool KVRUPnPServiceWrapper::adoptAsShared(KVRUPnPServiceWrapper& wrapper)
{
    std::lock_guard l(gSharedMutex);
    if (gShared && gShared != &wrapper) return false;
    gShared = &wrapper;
    hookQuitLocked();
    return true;
}

KVRUPnPServiceWrapper::KVRUPnPServiceWrapper(Scheduler* searchScheduler)
    : upnpManager_(std::make_unique<KVRUPnPService>(searchScheduler)), scheduler_(searchScheduler)
{
    registerDefaults();
    auto& defaults = Defaults::standard();
    rememberedDevices_ = defaults.dictionaryForKey(KVRKnownUPnPDevicesKey).value_or(QVariantMap());
    const QVariantMap seen = defaults.dictionaryForKey(KVRKnownUPnPDevicesLastSeenKey).value_or(QVariantMap());
    const QDateTime loaded = now();
    for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it) {
        QDateTime when = QDateTime::fromString(seen.value(it.key()).toString(), Qt::ISODate);
        lastSeen_.insert(it.key(), when.isValid() ? when.toUTC() : loaded);
    }
    if (pruneRememberedDevices()) dirty_ = true;
    gate_->service = upnpManager_.get();
    scanDelegate_ = std::make_shared<ScanDelegate>(gate_);
}

KVRUPnPServiceWrapper::~KVRUPnPServiceWrapper()
{
    {
        std::lock_guard l(gSharedMutex);
        if (gShared == this) gShared = nullptr;
    }
    // Blocks on the media controller's queue call back into this wrapper and
    // its service (a reload searches again): let a running one finish and
    // drop the others while both are whole. Stopping it only in the
    // controller's destructor let a block run on a service being torn down.
    if (upnpManager_) upnpManager_->mediaController().queue().stop(SerialQueue::StopMode::Drop);
    {
        std::lock_guard l(gate_->mutex);
        gate_->service = nullptr;
    }
    scanDelegate_.reset();
    queue_.sync([this] { interface_.reset(); });
    stopScanners();
    queue_.sync([this] {
        saveTimer_.cancel();
        scanners_.clear();
        retired_.clear();
    });
    queue_.stop(SerialQueue::StopMode::Drop);
    upnpManager_.reset();
}

bool KVRUPnPServiceWrapper::start(QString* error)
{
    auto& networking = KVRNetworking::instance();
    networking.wifiIPAddress();  // looks again when none was found yet
    const auto iface = networking.wifiInterface();
    if (networking.wifiAvailable() && iface && iface->address) return startOnInterface(*iface, error);
    if (error) *error = QStringLiteral("no network interface with an IPv4 address");
    return false;
}

bool KVRUPnPServiceWrapper::startOnInterface(const KVRNetworkInterface& interface, QString* error)
{
    initialized_ = true;
    if (!upnpManager_->start(interface, error)) return false;
    queue_.sync([&] { interface_ = interface; });
    log(QStringLiteral("[UPnPManager] started."));
    queue_.async([this] {
        inspectRememberedDevices();
        searchForRenderers();
    });
    return true;
}

void KVRUPnPServiceWrapper::stop()
{
    upnpManager_->stop();
    // No new scan from here on. A running one would go on probing the old
    // network, and its description fetches, dropped by the engine's stop,
    // would never let it end.
    queue_.sync([this] { interface_.reset(); });
    stopScanners();
    saveRememberedDevices();
    log(QStringLiteral("[UPnPManager] stopped."));
}

void KVRUPnPServiceWrapper::stopScanners()
{
    std::vector<std::shared_ptr<KVRPortScanner>> running;
    queue_.sync([&] { running = scanners_; });
    // Each stop waits for its probes to end (at most one round of 0.1 s) and
    // runs the finished handler, which retires the scanner on the queue.
    for (const auto& scanner : running) scanner->stop();
    queue_.sync([] {});
}

std::optional<KVRNetworkInterface> KVRUPnPServiceWrapper::runningInterface() const
{
    std::optional<KVRNetworkInterface> copy;
    const_cast<SerialQueue&>(queue_).sync([&] { copy = interface_; });
    return copy;
}

size_t KVRUPnPServiceWrapper::runningScanCount() const
{
    size_t count = 0;
    const_cast<SerialQueue&>(queue_).sync([&] { count = scanners_.size(); });
    return count;
}

void KVRUPnPServiceWrapper::lookForKnownDevices()
{
    queue_.async([this] { inspectRememberedDevices(); });
}

void KVRUPnPServiceWrapper::inspectRememberedDevices()
{
    // The most recently seen first: the set in use is the likeliest there.
    QStringList order = rememberedDevices_.keys();
    std::stable_sort(order.begin(), order.end(),
                     [this](const QString& a, const QString& b) { return lastSeen_.value(a) > lastSeen_.value(b); });
    for (const QString& uuid : order) {
        const QVariant value = rememberedDevices_.value(uuid);
        if (value.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap entry = value.toMap();
        const QString location = entry.value(QStringLiteral("Location")).toString();
        if (location.isEmpty() || !KVRUPnPValues::isValidUuid(uuid)) continue;
        log(QStringLiteral("[UPnPManager] inspecting a known device with UUID:%1 (modelName = \"%2\", friendlyName = "
                           "\"%3\") at %4. ")
                .arg(uuid, entry.value(QStringLiteral("ModelName")).toString(),
                     entry.value(QStringLiteral("FriendlyName")).toString(), location));
        upnpManager_->inspectDevice(location, uuid, KVRUPnPDiscoveryVia::Remembered);
    }
}

bool KVRUPnPServiceWrapper::pruneRememberedDevices(const QString& keep)
{
    const QDateTime cutoff = now().addDays(-kForgetUnseenAfterDays);
    QStringList gone;
    for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it)
        if (it.key() != keep && lastSeen_.value(it.key()) < cutoff) gone << it.key();
    if (rememberedDevices_.size() - gone.size() > kMaxRememberedDevices) {
        QStringList rest;
        for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it)
            if (it.key() != keep && !gone.contains(it.key())) rest << it.key();
        std::stable_sort(rest.begin(), rest.end(),
                         [this](const QString& a, const QString& b) { return lastSeen_.value(a) < lastSeen_.value(b); });
        const qsizetype excess = rememberedDevices_.size() - gone.size() - kMaxRememberedDevices;
        gone += rest.mid(0, excess);
    }
    for (const QString& uuid : gone) {
        rememberedDevices_.remove(uuid);
        lastSeen_.remove(uuid);
    }
    if (!gone.isEmpty())
        log(QStringLiteral("[UPnPManager] forgot %1 remembered renderers (unseen for %2 days, or beyond %3)")
                .arg(gone.size())
                .arg(kForgetUnseenAfterDays)
                .arg(kMaxRememberedDevices));
    return !gone.isEmpty();
}

void KVRUPnPServiceWrapper::setClockForTesting(std::function<QDateTime()> clock)
{
    std::lock_guard l(gClockMutex);
    gClock = std::move(clock);
}

void KVRUPnPServiceWrapper::searchForRenderers()
{
    log(QStringLiteral("[UPnPManager] searching for Media Renderers..."));
    upnpManager_->searchForMediaRenderers();
    queue_.async([this] {
        if (!interface_) return;
        // Scanners that ended are let go here, never on their own queue.
        retired_.clear();
        auto scanner = KVRPortScanner::create(*interface_, scanDelegate_,
                                              [gate = gate_](const QString& url, auto done) {
                                                  std::unique_lock l(gate->mutex);
                                                  if (gate->service) {
                                                      gate->service->fetchDescription(url, std::move(done));
                                                      return;
                                                  }
                                                  l.unlock();
                                                  done(std::nullopt);
                                              });
        if (scanHooks_) scanner->setProbeHooksForTesting(*scanHooks_);
        std::weak_ptr<KVRPortScanner> weak = scanner;
        scanner->setFinishedHandler([this, weak] {
            queue_.async([this, weak] {
                if (scanFinished_) scanFinished_();
                // Retire it: dropped at the next scan or with the wrapper.
                auto self = weak.lock();
                std::erase_if(scanners_, [&](const auto& s) { return s == self; });
                if (self) retired_.push_back(std::move(self));
            });
        });
        scanners_.push_back(scanner);
        scanner->scanNetwork();
    });
}

void KVRUPnPServiceWrapper::inspectDeviceFromPortScannerWithUUIDUrl(const QString& uuid, const QString& url)
{
    scanDelegate_->inspectDeviceFromPortScannerWithUUIDUrl(uuid, url);
}

void KVRUPnPServiceWrapper::rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName(const QString& uuid,
                                                                                    const QString& location,
                                                                                    const QString& modelName,
                                                                                    const QString& friendlyName)
{
    queue_.async([=, this] {
        // Only what can be inspected again is kept: a valid UUID (it becomes
        // a settings key) and a location.
        if (!KVRUPnPValues::isValidUuid(uuid) || location.isEmpty()) return;
        QVariantMap entry{{QStringLiteral("Location"), location}};
        if (!modelName.isNull()) {
            entry.insert(QStringLiteral("ModelName"), modelName);
            if (!friendlyName.isNull()) entry.insert(QStringLiteral("FriendlyName"), friendlyName);
        }
        const QDateTime seen = now();
        const QDateTime before = lastSeen_.value(uuid);
        lastSeen_.insert(uuid, seen);
        if (rememberedDevices_.value(uuid) == QVariant(entry) && before.isValid() &&
            before.secsTo(seen) < kRestampAfterSeconds)
            return;
        rememberedDevices_.insert(uuid, entry);
        pruneRememberedDevices(uuid);
        scheduleSave();
    });
}

void KVRUPnPServiceWrapper::scheduleSave()
{
    dirty_ = true;
    saveTimer_.cancel();
    const auto delay = std::chrono::milliseconds(kSaveDelayMs);
    if (scheduler_) saveTimer_ = scheduler_->after(delay, [this] { saveRememberedDevices(); });
    else saveTimer_ = queue_.after(delay, [this] { saveRememberedDevices(); });
}

void KVRUPnPServiceWrapper::saveRememberedDevices()
{
    queue_.sync([this] {
        saveTimer_.cancel();
        // The renderers listed now are seen now (a session may last longer
        // than the forgetting time).
        const QDateTime seen = now();
        for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it)
            if (upnpManager_ && upnpManager_->mediaController().findRendererDevice(it.key())) lastSeen_.insert(it.key(), seen);
        QVariantMap toSave;
        QVariantMap seenToSave;
        for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it) {
            if (it.value().typeId() == QMetaType::QVariantMap &&
                it.value().toMap().value(QStringLiteral("Location")).toString().isEmpty())
                continue;
            toSave.insert(it.key(), it.value());
            seenToSave.insert(it.key(), lastSeen_.value(it.key(), seen).toString(Qt::ISODate));
        }
        auto& defaults = Defaults::standard();
        defaults.setObject(KVRKnownUPnPDevicesKey, toSave);
        defaults.setObject(KVRKnownUPnPDevicesLastSeenKey, seenToSave);
        defaults.synchronize();
        dirty_ = false;
    });
}

QVariantMap KVRUPnPServiceWrapper::rememberedDevices() const
{
    QVariantMap copy;
    const_cast<SerialQueue&>(queue_).sync([&] { copy = rememberedDevices_; });
    return copy;
}

KVRMediaController& KVRUPnPServiceWrapper::mediaController() { return upnpManager_->mediaController(); }

KVRUPnPService& KVRUPnPServiceWrapper::upnpService() { return *upnpManager_; }

void KVRUPnPServiceWrapper::setScanFinishedHandler(std::function<void()> handler)
{
    queue_.sync([&] { scanFinished_ = std::move(handler); });
}

void KVRUPnPServiceWrapper::setScanHooksForTesting(std::optional<KVRPortScanner::ProbeHooks> hooks)
{
    queue_.sync([&] { scanHooks_ = std::move(hooks); });
}
