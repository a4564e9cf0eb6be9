#pragma once

#include "KVRDLNA/Common/KVRNetworkInterfaces.h"
#include "KVRDLNA/renderer/upnp/KVRPortScanner.h"
#include "KVRDLNA/renderer/upnp/KVRPortScannerDelegate.h"

#include "platform/dispatch/SerialQueue.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class KVRMediaController;
class KVRUPnPService;
class Scheduler;

inline const QString KVRKnownUPnPDevicesKey = QStringLiteral("KnownUPnPDevices");
// When each remembered renderer was last seen (UUID -> UTC date, ISO 8601).
inline const QString KVRKnownUPnPDevicesLastSeenKey = QStringLiteral("KnownUPnPDevicesLastSeen");

// The SDK's discovery service: owns the UPnP service, starts and stops it,
// runs a port scan with each explicit search, and remembers every renderer
// the registry added (user default "KnownUPnPDevices") so it can inspect them
// directly at the next start, the most recently seen first. The remembered
// renderers are saved shortly after each change and at stop.
//
// They are bounded: a renderer unseen for kForgetUnseenAfterDays is
// forgotten, and of more than kMaxRememberedDevices the least recently seen
// go. When each was last seen is kept beside them
// ("KnownUPnPDevicesLastSeen"); an entry without a date counts as seen when
// it is first read.
class KVRUPnPServiceWrapper : public KVRPortScannerDelegate {
public:
    // The process's instance: the one the service manager made (adopted
    // below), or else one made on first use. Its remembered renderers are
    // written when the application quits.
    static KVRUPnPServiceWrapper& sharedUPnPServiceWrapper();
    // Makes this wrapper the process's instance unless there is one already
    // (false then). It stops being it when it is destroyed.
    static bool adoptAsShared(KVRUPnPServiceWrapper& wrapper);

    // Tests and tools may make their own; the scheduler drives the search
    // schedule and the delayed save (the service's and the wrapper's own
    // queues when none).
    explicit KVRUPnPServiceWrapper(Scheduler* searchScheduler = nullptr);
    ~KVRUPnPServiceWrapper() override;
    KVRUPnPServiceWrapper(const KVRUPnPServiceWrapper&) = delete;
    KVRUPnPServiceWrapper& operator=(const KVRUPnPServiceWrapper&) = delete;

    // Starts on the SDK's chosen interface (KVRNetworking), or on the one
    // given. false with a reason when it has no IPv4 address.
    bool start(QString* error = nullptr);
    bool startOnInterface(const KVRNetworkInterface& interface, QString* error = nullptr);
    // Stops the engine and the port scans still running (each ends at once,
    // its finished handler runs), then saves the remembered renderers.
    void stop();
    // The interface discovery runs on, none while stopped.
    std::optional<KVRNetworkInterface> runningInterface() const;
    // Port scans that have not ended yet (tests, tools).
    size_t runningScanCount() const;
    void lookForKnownDevices();
    void searchForRenderers();
    void inspectDeviceFromPortScannerWithUUIDUrl(const QString& uuid, const QString& url) override;
    void rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName(const QString& uuid, const QString& location,
                                                                 const QString& modelName,
                                                                 const QString& friendlyName);
    // Writes the remembered renderers now (also done at stop and shortly
    // after each change).
    void saveRememberedDevices();
    QVariantMap rememberedDevices() const;

    KVRMediaController& mediaController();
    KVRUPnPService& upnpService();
    // Tests and tools: told when a port scan has ended.
    void setScanFinishedHandler(std::function<void()> handler);
    // Tests: what the port scans probe (see KVRPortScanner::ProbeHooks).
    void setScanHooksForTesting(std::optional<KVRPortScanner::ProbeHooks> hooks);

    static constexpr int kSaveDelayMs = 2000;
    static constexpr int kMaxRememberedDevices = 200;
    static constexpr int kForgetUnseenAfterDays = 90;
    // Tests: the wall clock the remembered renderers are dated by.
    static void setClockForTesting(std::function<QDateTime()> clock);

    // Where the scanners reach the service: closed before the service goes,
    // so a scan or a fetch ending late never touches a service torn down.
    struct ServiceGate {
        std::mutex mutex;
        KVRUPnPService* service = nullptr;  // guarded by mutex
    };

private:
    void inspectRememberedDevices();
    // Drops what is unseen for too long and the least recently seen beyond
    // the bound (never `keep`); true when something went.
    bool pruneRememberedDevices(const QString& keep = QString());
    void scheduleSave();
    void stopScanners();

    std::unique_ptr<KVRUPnPService> upnpManager_;
    std::shared_ptr<ServiceGate> gate_ = std::make_shared<ServiceGate>();
    QVariantMap rememberedDevices_;  // guarded by the queue
    QMap<QString, QDateTime> lastSeen_;  // by UUID; guarded by the queue
    SerialQueue queue_{"com.kelvorotv.upnpmanager"};
    std::atomic<bool> initialized_{false};
    std::optional<KVRNetworkInterface> interface_;  // guarded by the queue
    std::vector<std::shared_ptr<KVRPortScanner>> scanners_;  // guarded by the queue
    std::vector<std::shared_ptr<KVRPortScanner>> retired_;   // finished; guarded by the queue
    std::shared_ptr<KVRPortScannerDelegate> scanDelegate_;
    std::function<void()> scanFinished_;  // guarded by the queue
    std::optional<KVRPortScanner::ProbeHooks> scanHooks_;  // guarded by the queue
    Scheduler* scheduler_ = nullptr;
    TimerHandle saveTimer_;
    bool dirty_ = false;  // guarded by the queue
};
