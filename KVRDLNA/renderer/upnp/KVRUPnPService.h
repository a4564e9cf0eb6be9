#pragma once

#include "KVRDLNA/Common/KVRNetworkInterfaces.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPDeviceRecord.h"

#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SerialQueue.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class KVRMediaController;
class KVRUPnPControlPoint;
class KVRUPnPLibraryThread;
class KVRUPnPSearchSchedule;

// One UPnP engine: the UPnP library thread, the control point on it and the
// media controller, searched for renderers on a fixed schedule.
class KVRUPnPService {
public:
    static inline const QString kMediaRendererTarget = QStringLiteral("urn:schemas-upnp-org:device:MediaRenderer:1");
    static inline const QString kMediaServerTarget = QStringLiteral("urn:schemas-upnp-org:device:MediaServer:1");
    static inline const QString kRootDeviceTarget = QStringLiteral("upnp:rootdevice");
    static constexpr int kSearchMX = 5;

    // The schedule runs on the given scheduler, or on the service's own
    // queue ("com.kelvorotv.KVRUPnPService") when there is none.
    explicit KVRUPnPService(Scheduler* scheduler = nullptr);
    ~KVRUPnPService();
    KVRUPnPService(const KVRUPnPService&) = delete;
    KVRUPnPService& operator=(const KVRUPnPService&) = delete;

    // Starts the engine on the interface, then the search schedule. false
    // (with the reason) when the interface cannot be used.
    bool start(const KVRNetworkInterface& interface, QString* error = nullptr);
    void stop();
    bool isStarted() const;

    // One search tick: M-SEARCH for MediaRenderer:1 and for upnp:rootdevice, MX 5.
    void searchForMediaRenderers();
    void searchForMediaServers();
    // Fetches the description at the URL; its MediaRenderer reaches OnMRAdded.
    void inspectDevice(const QString& location, const QString& uuid,
                       KVRUPnPDiscoveryVia via = KVRUPnPDiscoveryVia::Remembered);
    // A description body (capped, time-out, no redirects), for the port scanner.
    void fetchDescription(const QString& url, std::function<void(std::optional<QByteArray> body)> done);
    // How long an HTTP request (action, description) may wait for its
    // answer; 30 s unless a developer tool says otherwise.
    void setHttpTimeoutSeconds(int seconds);
    // How long a renderer stays listed without a sign of life before its
    // description is checked again (1800 s unless a developer tool says
    // otherwise); takes effect at the next start.
    void setDeviceLeaseSeconds(int seconds);

    KVRMediaController& mediaController();

private:
    std::unique_ptr<KVRUPnPLibraryThread> thread_;
    std::unique_ptr<KVRUPnPControlPoint> controlPoint_;
    std::unique_ptr<KVRMediaController> mediaController_;
    SerialQueue queue_{"com.kelvorotv.KVRUPnPService"};
    std::unique_ptr<Scheduler> ownScheduler_;
    std::unique_ptr<KVRUPnPSearchSchedule> schedule_;
};
