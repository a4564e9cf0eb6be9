#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRPortScanner.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include "platform/settings/Defaults.h"

#include <QCoreApplication>

#include <mutex>

namespace {

void log(const QString& line) { KVRLogWithSender(KVRSender("KVRUPnPServiceWrapper"), line); }

// Forwards scan results while the wrapper lives; scanners hold it weakly.
class ScanDelegate : public KVRPortScannerDelegate {
public:
    explicit ScanDelegate(KVRUPnPServiceWrapper* wrapper) : wrapper_(wrapper) {}
    void inspectDeviceFromPortScannerWithUUIDUrl(const QString& uuid, const QString& url) override
    {
        wrapper_->inspectDeviceFromPortScannerWithUUIDUrl(uuid, url);
    }

private:
    KVRUPnPServiceWrapper* wrapper_;
};

void registerDefaults()
{
    static std::once_flag once;
    std::call_once(once, [] { Defaults::standard().registerDefaults({{KVRKnownUPnPDevicesKey, QVariantMap()}}); });
}

} // namespace

KVRUPnPServiceWrapper& KVRUPnPServiceWrapper::sharedUPnPServiceWrapper()
{
    static KVRUPnPServiceWrapper* instance = [] {
        auto* wrapper = new KVRUPnPServiceWrapper();  // lives as long as the process
        // Nothing stops the service at quit; the remembered renderers are
        // written then all the same.
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [wrapper] { wrapper->saveRememberedDevices(); });
        return wrapper;
    }();
    return *instance;
}

KVRUPnPServiceWrapper::KVRUPnPServiceWrapper(Scheduler* searchScheduler)
    : upnpManager_(std::make_unique<KVRUPnPService>(searchScheduler)), scheduler_(searchScheduler)
{
    registerDefaults();
    rememberedDevices_ = Defaults::standard().dictionaryForKey(KVRKnownUPnPDevicesKey).value_or(QVariantMap());
    scanDelegate_ = std::make_shared<ScanDelegate>(this);
}

KVRUPnPServiceWrapper::~KVRUPnPServiceWrapper()
{
    // Blocks on the media controller's queue call back into this wrapper and
    // its service (a reload searches again): let a running one finish and
    // drop the others while both are whole. Stopping it only in the
    // controller's destructor let a block run on a service being torn down.
    if (upnpManager_) upnpManager_->mediaController().queue().stop(SerialQueue::StopMode::Drop);
    scanDelegate_.reset();
    queue_.sync([this] {
        saveTimer_.cancel();
        scanners_.clear();
    });
    queue_.stop(SerialQueue::StopMode::Drop);
    upnpManager_.reset();
}

bool KVRUPnPServiceWrapper::start(QString* error)
{
    auto& networking = KVRNetworking::instance();
    const auto address = networking.wifiIPAddress();
    const auto name = networking.wifiInterfaceName();
    if (address && name) {
        for (const auto& iface : KVRNetworkInterfaces::list()) {
            if (iface.name == *name && iface.address && KVRNetworkInterfaces::addressText(*iface.address) == *address)
                return startOnInterface(iface, error);
        }
    }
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
    saveRememberedDevices();
    log(QStringLiteral("[UPnPManager] stopped."));
}

void KVRUPnPServiceWrapper::lookForKnownDevices()
{
    queue_.async([this] { inspectRememberedDevices(); });
}

void KVRUPnPServiceWrapper::inspectRememberedDevices()
{
    for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap entry = it.value().toMap();
        const QString location = entry.value(QStringLiteral("Location")).toString();
        if (location.isEmpty() || !KVRUPnPValues::isValidUuid(it.key())) continue;
        log(QStringLiteral("[UPnPManager] inspecting a known device with UUID:%1 (modelName = \"%2\", friendlyName = "
                           "\"%3\") at %4. ")
                .arg(it.key(), entry.value(QStringLiteral("ModelName")).toString(),
                     entry.value(QStringLiteral("FriendlyName")).toString(), location));
        upnpManager_->inspectDevice(location, it.key(), KVRUPnPDiscoveryVia::Remembered);
    }
}

void KVRUPnPServiceWrapper::searchForRenderers()
{
    log(QStringLiteral("[UPnPManager] searching for Media Renderers..."));
    upnpManager_->searchForMediaRenderers();
    queue_.async([this] {
        if (!interface_) return;
        // Scanners that ended are let go here, never on their own queue.
        retired_.clear();
        KVRUPnPService* service = upnpManager_.get();
        auto scanner = KVRPortScanner::create(*interface_, scanDelegate_,
                                              [service](const QString& url, auto done) {
                                                  service->fetchDescription(url, std::move(done));
                                              });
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
    log(QStringLiteral("INSPECTING DEVICE WITH UUID %1 on %2 IN USW").arg(uuid, url));
    upnpManager_->inspectDevice(url, uuid, KVRUPnPDiscoveryVia::Scan);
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
        if (rememberedDevices_.value(uuid) == QVariant(entry)) return;
        rememberedDevices_.insert(uuid, entry);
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
        QVariantMap toSave;
        for (auto it = rememberedDevices_.cbegin(); it != rememberedDevices_.cend(); ++it) {
            if (it.value().typeId() == QMetaType::QVariantMap &&
                it.value().toMap().value(QStringLiteral("Location")).toString().isEmpty())
                continue;
            toSave.insert(it.key(), it.value());
        }
        auto& defaults = Defaults::standard();
        defaults.setObject(KVRKnownUPnPDevicesKey, toSave);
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
