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

// The control point over GSSDP (SSDP only: it serves nothing, so it has no
// HTTP server and binds no TCP port) and GUPnP's service reader, private to
// this folder: the device tracker (renderer UUID -> immutable record, with
// its service endpoints beside it), short-lived search browsers, a
// root-device browser for announcements, byebye and expiry, inspection by
// description URL and the SOAP actions. Every member function runs on the
// UPnP library thread; so do the callbacks.
//
// Everything it requests from a set goes through one path
// (KVRRendererHTTPSession): the URL is judged by the renderer-URL policy
// first, redirects are never followed, the body is read up to the cap of
// its kind (KVRRendererURLPolicy) and the whole request, headers to last
// byte, ends at the HTTP time-out counted from when it is sent. The
// RenderingControl SCPD is fetched that way and handed to GUPnP's reader;
// SOAP actions are sent and read that way too.
//
// Inspections of sets not listed yet (and the port scanner's description
// fetches) wait their turn in a bounded queue (KVRDescriptionFetchQueue: a few at
// once, one per host and port, hosts that flood give way) and run on
// connections of their own; actions and lease checks to listed sets never
// wait behind them.
//
// Leases: every renderer holds one (kDefaultLeaseSeconds), renewed when it
// answers a search, is announced, or is reported by the port scan. At its
// end the description is fetched once more: a set that answers with the
// same UDN is kept, one that does not is removed. Root devices that are not
// renderers (and renderers we may not use) are remembered by UUID and
// location for a lease, so a search tick does not fetch them again.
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

    static constexpr int kDefaultHttpTimeoutSeconds = 30;
    // The lease a renderer gets when its set names none we can read (SSDP
    // max-age is not passed on by GSSDP): the UPnP default of 1800 s.
    static constexpr int kDefaultLeaseSeconds = 1800;
    // At most this many non-renderers are remembered (oldest dropped first).
    static constexpr int kMaxRememberedNonRenderers = 256;
    // Inspections at once (one per host and port, two per host), waiting at
    // most (room for every remembered renderer), and how many a host may
    // want in a row before it counts as flooding (a set announces one root
    // device, or a few).
    static constexpr int kMaxInspections = 4;
    static constexpr int kMaxInspectionsPerHost = 2;
    static constexpr int kMaxWaitingInspections = 256;
    static constexpr int kFloodBacklog = 4;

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
    // The lease of a renderer (kDefaultLeaseSeconds unless a developer tool
    // asks for a shorter one); set before start.
    void setDeviceLeaseSeconds(int seconds);

    // One M-SEARCH per target, each by its own browser that lives for MX + 1 s.
    void search(const QStringList& targets, int mx);
    // Fetches the description at the URL and adds its renderer. The UUID
    // (root UDN without "uuid:", may be empty) skips known devices early.
    void inspect(const QString& url, const QString& uuid, KVRUPnPDiscoveryVia via);
    // A plain GET with the description caps (policy, size, time-out, no redirects).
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
