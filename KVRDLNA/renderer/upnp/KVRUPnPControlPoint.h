#pragma once

#include "KVRDLNA/renderer/upnp/KVRUPnPActionOutcome.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPDeviceRecord.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class KVRUPnPLibraryThread;

// The control point over GUPnP/GSSDP, private to this folder: the device
// tracker (renderer UUID -> immutable record, with the GUPnP proxies beside
// it), short-lived search browsers, a root-device browser for byebye and
// expiry, inspection by description URL and the SOAP actions. Every member
// function runs on the UPnP library thread; so do the callbacks.
class KVRUPnPControlPoint {
public:
    enum class Service { AVTransport, RenderingControl, ConnectionManager };

    using ActionOutcome = KVRUPnPActionOutcome;

    struct Listener {
        // A MediaRenderer with ConnectionManager and RenderingControl that the
        // tracker did not know, after its RenderingControl was introspected.
        std::function<void(std::shared_ptr<const KVRUPnPDeviceRecord>)> deviceAdded;
        std::function<void(std::shared_ptr<const KVRUPnPDeviceRecord>)> deviceRemoved;
    };

    static constexpr qsizetype kMaxDescriptionBytes = 64 * 1024;
    static constexpr int kDefaultHttpTimeoutSeconds = 30;

    KVRUPnPControlPoint(KVRUPnPLibraryThread& thread, Listener listener);
    ~KVRUPnPControlPoint();
    KVRUPnPControlPoint(const KVRUPnPControlPoint&) = delete;
    KVRUPnPControlPoint& operator=(const KVRUPnPControlPoint&) = delete;

    // Binds to the interface (IPv4 only). false with a reason when the
    // library cannot use it.
    bool start(const QString& interfaceName, uint32_t address, uint32_t netmask, QString* error);
    // Forgets every device without notice, cancels what is in flight.
    void stop();
    bool isStarted() const;
    void setHttpTimeoutSeconds(int seconds);

    // One M-SEARCH per target, each by its own browser that lives for MX + 1 s.
    void search(const QStringList& targets, int mx);
    // Fetches the description at the URL and adds its renderer. The UUID
    // (root UDN without "uuid:", may be empty) skips known devices early.
    void inspect(const QString& url, const QString& uuid, KVRUPnPDiscoveryVia via);
    // A plain GET with the description caps (size, time-out, no redirects).
    void fetchDescription(const QString& url, std::function<void(std::optional<QByteArray> body, QString error)> done);

    void callAction(const QString& uuid, Service service, const QString& action,
                    const QList<QPair<QString, QString>>& in, const QStringList& outNames,
                    std::function<void(ActionOutcome)> done);

    std::shared_ptr<const KVRUPnPDeviceRecord> find(const QString& uuid) const;
    // The three removals. 0 or -1.
    int removeDevice(const QString& uuid);
    int removeDeviceByUUID(const QString& uuid);
    int removeAllMediaRenderers();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
