// GLib's headers first: Qt's keyword macros (signals, slots) break them.
#include <libgssdp/gssdp.h>
#include <libgupnp/gupnp.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/upnp/KVRDescriptionFetchQueue.h"
#include "KVRDLNA/renderer/upnp/KVRRendererHTTPSession.h"
#include "KVRDLNA/renderer/upnp/KVRRendererURLPolicy.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPDescriptionParser.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPSOAPMessage.h"

#include <QUrl>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace {

// removeAllMediaRenderers reports a removed entry only when its deviceType starts with this
// prefix, so a renderer of any version number matches.
constexpr char kRendererTypePrefix[] = "urn:schemas-upnp-org:device:MediaRenderer:";
// Given to gssdp_client_set_server_id in start, it names this client in the SSDP messages it
// sends. kUserAgent goes to both HTTP sessions.
constexpr char kServerId[] = "Linux/6 UPnP/1.0 DLNADOC/1.50 Skyvane/1.0";
constexpr char kUserAgent[] = "Linux/6 UPnP/1.0 DLNADOC/1.50 Skyvane/1.0";
// Upper bound of the housekeeping period. start clamps leaseSeconds / 2 into 1..60: a lease of
// 1800 gives 60, a lease of 30 gives 15, and a lease of 1 gives 0, raised to 1.
constexpr guint kHousekeepingSeconds = 60;

// Every line of this file is logged under the same sender name.
void log(const QString& line) { KVRLogWithSender(KVRSender("KVRUPnPControlPoint"), line); }

// Trims the text and drops a leading "uuid:" in any case: " UUID:abc " gives "abc". Text without
// the prefix comes back only trimmed.
QString stripUuid(QString udn)
{
    udn = udn.trimmed();
    if (udn.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) udn = udn.mid(5);
    return udn;
}

// "uuid:X::urn:..." or "uuid:X" -> X
QString uuidFromUsn(const QString& usn)
{
    // "uuid:abc::upnp:rootdevice" gives "abc" after stripping and cutting at the first "::";
    // "uuid:abc" gives "abc" unchanged.
    QString u = stripUuid(usn);
    const qsizetype sep = u.indexOf(QLatin1String("::"));
    return sep >= 0 ? u.left(sep) : u;
}

// A deadline on the monotonic clock, in microseconds. seconds is widened to gint64 before the
// multiplication, so 1800 s becomes 1,800,000,000 without int overflow.
gint64 leaseEnd(int seconds) { return g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC; }

// The top of a numeric variable's range; none when the SCPD gives no
// allowedValueRange (the library then fills in the type's own limits).
std::optional<double> rangeMaximum(const GUPnPServiceStateVariableInfo* info)
{
    // A missing variable, a non-numeric one, or one with no maximum set gives nothing.
    if (!info || !info->is_numeric || !G_IS_VALUE(&info->maximum)) return std::nullopt;
    // The maximum is converted to double, so signed and unsigned integer types can be compared
    // against one list.
    GValue d = G_VALUE_INIT;
    g_value_init(&d, G_TYPE_DOUBLE);
    if (!g_value_transform(&info->maximum, &d)) return std::nullopt;
    const double max = g_value_get_double(&d);
    g_value_unset(&d);
    // A maximum equal to the top of an unsigned or signed 8-, 16- or 32-bit integer is taken as
    // the type's own limit, not an allowedValueRange. A ui2 Volume with no range gives 65535, so
    // nothing is returned; a range of 0..100 gives 100.
    for (double typeLimit : {255.0, 65535.0, 4294967295.0, 127.0, 32767.0, 2147483647.0})
        if (max == typeLimit) return std::nullopt;
    // NaN, infinity, zero and negative maxima also give nothing.
    if (!std::isfinite(max) || max <= 0) return std::nullopt;
    return max;
}

} // namespace

// All state of a started control point lives here. GLib signal and timer callbacks get the Impl
// pointer as user data, and async HTTP completions capture this together with the current Session.
struct KVRUPnPControlPoint::Impl {
    using Service = KVRUPnPDescriptionParser::Service;
    using Request = KVRRendererHTTPSession::Request;
    using Reply = KVRRendererHTTPSession::Reply;
    using JobId = KVRDescriptionFetchQueue::Id;
    // A listed renderer: its shared record, the three services parsed from its description, and
    // the monotonic deadline after which housekeeping fetches the description again.
    struct Entry {
        std::shared_ptr<const KVRUPnPDeviceRecord> record;
        std::optional<Service> avTransport;
        std::optional<Service> renderingControl;
        std::optional<Service> connectionManager;
        gint64 leaseEnd = 0;
    };
    // A root device that is not a renderer we use, not fetched again while
    // its lease runs and its location is unchanged.
    struct Skipped {
        // The URL the set was skipped at. The same UUID at another location is inspected again,
        // because isSkipped compares both.
        QString location;
        gint64 leaseEnd = 0;
    };
    // Bumped at every start and stop; async callbacks of an older session
    // drop their results.
    struct Session {
        // stop sets this to false. Every async callback holds a shared_ptr to the session it was
        // started under and returns at once when that session is dead.
        bool alive = true;
    };
    // An inspection of a set not listed yet (its description, then its
    // RenderingControl SCPD), or a description fetch of the port scanner,
    // run when the inspection queue lets it.
    struct Job {
        QString url;
        QString uuid;
        // Copied onto the record when the renderer is added. Remembered, without fetched set,
        // makes the queue treat the job as a Guess.
        KVRUPnPDiscoveryVia via = KVRUPnPDiscoveryVia::Search;
        std::function<void(Reply)> fetched;  // set for a port scanner's fetch
        // The running request's handle, so that giveUp and stop can cancel it. It is set only
        // after send returns.
        std::shared_ptr<KVRRendererHTTPSession::Pending> pending;
    };

    // The timers for housekeeping and search expiry are attached to this thread's context.
    KVRUPnPLibraryThread& thread;
    // Its deviceAdded and deviceRemoved callbacks are each called only when set.
    Listener listener;
    // Non-null exactly while started. isStarted, inspect, search and fetchDescription test it.
    GSSDPClient* client = nullptr;
    GSSDPResourceBrowser* rootBrowser = nullptr;
    // One browser per target of each search call. Each is dropped by its own timer mx + 1 seconds
    // later, or by stop.
    std::vector<GSSDPResourceBrowser*> searchBrowsers;
    GSource* housekeeping = nullptr;
    std::shared_ptr<Session> session;
    // Sets not listed yet (and the port scanner's fetches) ...
    std::unique_ptr<KVRRendererHTTPSession> inspectionHttp;
    // ... and listed sets (actions, lease checks): connections of their own.
    std::unique_ptr<KVRRendererHTTPSession> controlHttp;
    KVRDescriptionFetchQueue queue;
    std::map<JobId, Job> jobs;  // waiting and running
    // Each enqueue takes the next value, so a job's id is not taken again by a later job.
    JobId lastJob = 0;
    // Counts how many inspections of each host were given up, for the log. It is cleared only by
    // stop.
    std::map<QString, int> dropped;  // inspections given up, by host (for the log)
    std::vector<Entry> devices;     // in the order they were added
    std::map<QString, Skipped> skipped;  // by the UUID the set announced
    // Both the URL and the UUID go in, so a set found at two locations, or answering and
    // announcing at once, is inspected once. Port scanner fetches never enter this set.
    std::set<QString> inFlight;     // UUIDs and URLs being inspected or waiting to be
    // Keeps housekeeping from starting a second recheck of a renderer while one is running.
    std::set<QString> rechecking;   // renderers whose lease ended, being fetched again
    // Default-constructed until start builds it from the interface's address and netmask.
    KVRRendererURLPolicy policy;
    // Replaced by the setters; a value of zero or below restores the default.
    int httpTimeout = kDefaultHttpTimeoutSeconds;
    int leaseSeconds = kDefaultLeaseSeconds;

    // The queue's three hooks run, in order: a job's turn to start, a running job whose slot went
    // to another set, and a waiting job dropped because too many wait.
    Impl(KVRUPnPLibraryThread& t, Listener l)
        : thread(t), listener(std::move(l)),
          queue(KVRDescriptionFetchQueue::Limits{kMaxInspections, kMaxInspectionsPerHost, kMaxWaitingInspections,
                                           kFloodBacklog},
                KVRDescriptionFetchQueue::Hooks{[this](JobId id) { startJob(id); },
                                          [this](JobId id) { giveUp(id, QStringLiteral("taken by another set")); },
                                          [this](JobId id) { giveUp(id, QStringLiteral("too many waiting")); }})
    {
    }

    // Matches a renderer's own UUID or its root device's UUID, so news of the root counts for its
    // embedded renderers. An empty UUID never matches, so inspections that have only a URL go
    // ahead.
    bool knows(const QString& uuid) const
    {
        if (uuid.isEmpty()) return false;
        for (const auto& e : devices)
            if (e.record->uuid == uuid || e.record->rootUuid == uuid) return true;
        return false;
    }

    // The set was seen alive: its renderers' leases start again.
    void renew(const QString& uuid)
    {
        // Every renderer under that root has its lease restarted.
        for (auto& e : devices)
            if (e.record->uuid == uuid || e.record->rootUuid == uuid) e.leaseEnd = leaseEnd(leaseSeconds);
    }

    // True only while the remembered lease runs and the location is the same.
    bool isSkipped(const QString& uuid, const QString& url) const
    {
        auto it = skipped.find(uuid);
        return it != skipped.end() && it->second.location == url && it->second.leaseEnd > g_get_monotonic_time();
    }

    void skip(const QString& uuid, const QString& url)
    {
        // Without a UUID there is no key to remember the set by.
        if (uuid.isEmpty()) return;
        // Full and the UUID is new: the entry whose lease ends first is evicted. Skipping a UUID
        // already remembered only refreshes its location and lease.
        if (!skipped.count(uuid) && skipped.size() >= size_t(kMaxRememberedNonRenderers)) {
            auto oldest = skipped.begin();
            for (auto it = skipped.begin(); it != skipped.end(); ++it)
                if (it->second.leaseEnd < oldest->second.leaseEnd) oldest = it;
            skipped.erase(oldest);
        }
        skipped[uuid] = Skipped{url, leaseEnd(leaseSeconds)};
    }

    void notifyRemoved(const Entry& e)
    {
        if (listener.deviceRemoved) listener.deviceRemoved(e.record);
    }

    // Matches are collected and erased first and reported afterwards, so a listener that calls
    // back into the control point already sees the list without them, and the loop is not
    // disturbed.
    void removeWhere(const std::function<bool(const Entry&)>& pred)
    {
        std::vector<Entry> gone;
        for (auto it = devices.begin(); it != devices.end();) {
            if (pred(*it)) {
                gone.push_back(*it);
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& e : gone) notifyRemoved(e);
    }

    // --- SSDP ---------------------------------------------------------------
    static void onSearchResult(GSSDPResourceBrowser*, const char* usn, GList* locations, gpointer data)
    {
        // Serves both the root browser's resource-available signal and every search browser. Only
        // the first location given is fetched.
        auto* self = static_cast<Impl*>(data);
        const QString uuid = uuidFromUsn(QString::fromUtf8(usn));
        // With no location there is nothing to fetch.
        if (!locations) return;
        // A set already listed only shows it is alive: its lease is restarted and it is not
        // inspected again.
        if (self->knows(uuid)) {
            self->renew(uuid);
            return;
        }
        self->inspect(QString::fromUtf8(static_cast<const char*>(locations->data)), uuid,
                      KVRUPnPDiscoveryVia::Search);
    }

    static void onRootUnavailable(GSSDPResourceBrowser*, const char* usn, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        // The skip record is dropped as well, so the set is inspected afresh when it returns, even
        // at the same location.
        const QString root = uuidFromUsn(QString::fromUtf8(usn));
        self->skipped.erase(root);
        if (!self->knows(root)) return;
        log(QStringLiteral("root device uuid:%1 left (byebye or expiry)").arg(root));
        // Removes the root and any renderer embedded in it.
        self->removeWhere([&](const Entry& e) { return e.record->rootUuid == root || e.record->uuid == root; });
    }

    // --- leases ---------------------------------------------------------------
    static gboolean onHousekeeping(gpointer data)
    {
        // Continuing keeps the timer repeating; only stop destroys the source.
        static_cast<Impl*>(data)->housekeep();
        return G_SOURCE_CONTINUE;
    }

    void housekeep()
    {
        const gint64 now = g_get_monotonic_time();
        // Skip records whose lease ended are forgotten, so those sets may be inspected again.
        for (auto it = skipped.begin(); it != skipped.end();) {
            if (it->second.leaseEnd <= now) it = skipped.erase(it);
            else ++it;
        }
        // Ended leases are collected first, because recheck's completion can run inside send and
        // erase from devices while it is being walked.
        std::vector<std::pair<QString, QString>> ended;
        for (const auto& e : devices)
            if (e.leaseEnd <= now && !rechecking.count(e.record->uuid))
                ended.emplace_back(e.record->uuid, e.record->location);
        for (const auto& [uuid, location] : ended) recheck(uuid, location);
    }

    // The lease ended without a sign of life: one more look at the
    // description decides. The set is listed: it is asked on the listed
    // sets' connections.
    void recheck(const QString& uuid, const QString& location)
    {
        // Inserted before send, since a refused URL's completion may run inside send and erase it.
        rechecking.insert(uuid);
        auto s = session;
        Request r;
        r.url = location;
        r.cap = KVRRendererURLPolicy::kMaxDescriptionBytes;
        controlHttp->send(std::move(r), [this, s, uuid, location](Reply reply) {
            // A dead session returns without touching rechecking; stop has cleared it already.
            if (!s->alive) return;
            rechecking.erase(uuid);
            bool alive = false;
            if (reply.ok()) {
                const auto parsed = KVRUPnPDescriptionParser::parse(reply.body, location, policy);
                // Alive only if the location still describes a renderer with the same UUID.
                // Another set now at that URL counts as this one gone.
                alive = parsed.kind == KVRUPnPDescriptionParser::Result::Kind::Renderer && parsed.record &&
                        parsed.record->uuid == uuid;
            }
            if (alive) {
                renew(uuid);
                return;
            }
            log(QStringLiteral("renderer uuid:%1 at %2 left (lease ended, %3)")
                    .arg(uuid, location, reply.ok() ? QStringLiteral("description changed") : reply.error));
            // Only this UUID's entry goes; other renderers of the same root stay listed.
            removeWhere([&](const Entry& e) { return e.record->uuid == uuid; });
        });
    }

    // --- inspection queue -------------------------------------------------------
    void enqueue(Job job)
    {
        const JobId id = ++lastJob;
        const QUrl url(job.url);
        const QString host = url.host();
        const QString endpoint = QStringLiteral("%1:%2").arg(host).arg(url.port(80));
        // A remembered set may be off; one that answered or announced itself,
        // or whose port is open, is there.
        const auto kind = !job.fetched && job.via == KVRUPnPDiscoveryVia::Remembered ? KVRDescriptionFetchQueue::Kind::Guess
                                                                                     : KVRDescriptionFetchQueue::Kind::SignOfLife;
        // The job is stored before submit, since startJob finds nothing for an id missing from
        // jobs.
        jobs.emplace(id, std::move(job));
        queue.submit(id, host, endpoint, kind);
    }

    // Forgets a job (waiting or running) and lets its URL and UUID be
    // inspected again later.
    Job forget(JobId id)
    {
        // Precondition: the id is in jobs. Every caller checks this first.
        auto it = jobs.find(id);
        Job job = std::move(it->second);
        jobs.erase(it);
        // Port scanner fetches never entered inFlight, so only inspections release their URL and
        // UUID.
        if (!job.fetched) {
            inFlight.erase(job.url);
            if (!job.uuid.isEmpty()) inFlight.erase(job.uuid);
        }
        return job;
    }

    // A job ended on its own: its slot goes to the next one.
    void endJob(JobId id)
    {
        // Unknown ids are ignored. The job is forgotten before the queue frees its slot for the
        // next one.
        if (!jobs.count(id)) return;
        forget(id);
        queue.finished(id);
    }

    // The queue gave the job up: dropped while waiting, or its slot taken.
    // A running request ends at once; its late completion finds no job.
    void giveUp(JobId id, const QString& why)
    {
        // A job already forgotten is ignored.
        if (!jobs.count(id)) return;
        Job job = forget(id);
        // After cancel, the late completion finds no job and returns.
        if (job.pending) job.pending->cancel();
        const QString host = QUrl(job.url).host();
        const int n = ++dropped[host];
        // 1, 10, 100, ... so that a flood does not flood the log too.
        if (n == 1 || n == 10 || n == 100 || n == 1000 || n % 10000 == 0)
            log(QStringLiteral("inspection of %1 given up (%2); %3 so far for %4").arg(job.url, why).arg(n).arg(host));
        // A port scanner's fetch always hears back, here with an error reply.
        if (job.fetched) {
            Reply reply;
            reply.error = QStringLiteral("given up: %1").arg(why);
            job.fetched(std::move(reply));
        }
    }

    void startJob(JobId id)
    {
        auto it = jobs.find(id);
        if (it == jobs.end()) return;
        // The current session is captured, so a completion arriving after stop does nothing.
        auto s = session;
        Request r;
        r.url = it->second.url;
        r.cap = KVRRendererURLPolicy::kMaxDescriptionBytes;
        auto pending = inspectionHttp->send(std::move(r), [this, s, id](Reply reply) {
            if (!s->alive) return;
            auto job = jobs.find(id);
            if (job == jobs.end()) return;  // given up meanwhile
            // The callback is moved out before endJob destroys the job, then called once the slot
            // is free.
            if (job->second.fetched) {
                auto fetched = std::move(job->second.fetched);
                endJob(id);
                fetched(std::move(reply));
                return;
            }
            described(id, reply);
        });
        // The completion may have run already (a refused URL).
        if (auto job = jobs.find(id); job != jobs.end()) job->second.pending = std::move(pending);
    }

    // --- inspection -----------------------------------------------------------
    void inspect(const QString& url, const QString& uuid, KVRUPnPDiscoveryVia via)
    {
        // Not started: nothing is inspected.
        if (!client) return;
        if (knows(uuid)) {
            // The port scan read the description just now: the set is there.
            if (via == KVRUPnPDiscoveryVia::Scan) renew(uuid);
            return;
        }
        // A URL or UUID already being inspected, or waiting in the queue, is not queued twice.
        if (inFlight.count(url) || (!uuid.isEmpty() && inFlight.count(uuid))) return;
        if (isSkipped(uuid, url)) return;
        // A refused URL is remembered as skipped, so repeated announcements of the same set at
        // that URL are neither checked nor logged again while the lease runs.
        if (auto why = policy.refusalFor(url)) {
            log(QStringLiteral("not fetching the description at %1: %2").arg(url, *why));
            skip(uuid, url);
            return;
        }
        inFlight.insert(url);
        if (!uuid.isEmpty()) inFlight.insert(uuid);
        Job job;
        job.url = url;
        job.uuid = uuid;
        job.via = via;
        enqueue(std::move(job));
    }

    void described(JobId id, const Reply& reply)
    {
        // The job exists here: the completion checked for it.
        const Job& job = jobs.at(id);
        if (!reply.ok()) {
            log(QStringLiteral("description at %1 not read: %2").arg(job.url, reply.error));
            // A redirect or an oversized document will not change by the
            // next search; a set that did not answer may.
            if (reply.redirected() || reply.tooLarge) skip(job.uuid, job.url);
            endJob(id);
            return;
        }
        build(id, reply.body);
    }

    void build(JobId id, const QByteArray& body)
    {
        // The fields are copied because endJob erases the job in several branches below.
        const QString url = jobs.at(id).url;
        const QString uuid = jobs.at(id).uuid;
        using Kind = KVRUPnPDescriptionParser::Result::Kind;
        auto parsed = KVRUPnPDescriptionParser::parse(body, url, policy);
        if (parsed.kind != Kind::Renderer) {
            if (parsed.kind == Kind::Refused)
                log(QStringLiteral("not using the set at %1: %2").arg(url, parsed.reason));
            else
                log(QStringLiteral("no MediaRenderer in the description at %1").arg(url));
            // The announced UUID is preferred; a URL-only inspection is remembered under the root
            // UUID from the description.
            skip(uuid.isEmpty() ? parsed.rootUuid : uuid, url);
            endJob(id);
            return;
        }
        // Listed meanwhile, for instance found at another location: nothing is added.
        if (knows(parsed.record->uuid) || knows(parsed.rootUuid)) {
            endJob(id);
            return;
        }
        parsed.record->via = jobs.at(id).via;
        Entry entry;
        entry.avTransport = parsed.avTransport;
        entry.renderingControl = parsed.renderingControl;
        entry.connectionManager = parsed.connectionManager;
        // The lease starts when the description was read.
        entry.leaseEnd = leaseEnd(leaseSeconds);
        auto record = parsed.record;
        // Volume and Mute come from the service description; the renderer is
        // reported once that is known.
        const QString scpd = entry.renderingControl->scpdURL;
        // With no SCPD, the renderer is added with its volume fields left as the record holds
        // them.
        if (scpd.isEmpty()) {
            log(QStringLiteral("RenderingControl of %1 has no SCPD URL").arg(record->friendlyName));
            added(std::move(entry), record);
            endJob(id);
            return;
        }
        auto s = session;
        Request r;
        r.url = scpd;
        r.cap = KVRRendererURLPolicy::kMaxSCPDBytes;
        // The entry is moved into the completion; mutable lets it be moved on into added.
        auto pending = inspectionHttp->send(std::move(r), [this, s, id, entry = std::move(entry), record](Reply reply) mutable {
            // Given up or stopped while the SCPD was fetched: nothing is added.
            if (!s->alive || !jobs.count(id)) return;
            // A failed SCPD fetch still adds the renderer, only without volume details.
            if (reply.ok()) introspect(reply.body, *record);
            else log(QStringLiteral("RenderingControl of %1 not read: %2").arg(record->friendlyName, reply.error));
            added(std::move(entry), record);
            endJob(id);
        });
        if (auto job = jobs.find(id); job != jobs.end()) job->second.pending = std::move(pending);
    }

    // GUPnP reads the SCPD we fetched (its introspection takes the document
    // as its "scpd" property).
    static void introspect(const QByteArray& scpd, KVRUPnPDeviceRecord& rec)
    {
        // NONET keeps the parser off the network; NOERROR and NOWARNING silence its output.
        xmlDoc* doc = xmlReadMemory(scpd.constData(), static_cast<int>(scpd.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        // A document with an internal or external DTD subset is refused.
        if (!doc || doc->intSubset || doc->extSubset) {
            if (doc) xmlFreeDoc(doc);
            log(QStringLiteral("RenderingControl of %1 not read: the SCPD is not plain XML").arg(rec.friendlyName));
            return;
        }
        GError* error = nullptr;
        auto* intro = static_cast<GUPnPServiceIntrospection*>(
            g_initable_new(GUPNP_TYPE_SERVICE_INTROSPECTION, nullptr, &error, "scpd", doc, nullptr));
        if (intro) {
            const GUPnPServiceStateVariableInfo* volume = gupnp_service_introspection_get_state_variable(intro, "Volume");
            const GUPnPServiceStateVariableInfo* mute = gupnp_service_introspection_get_state_variable(intro, "Mute");
            // Each flag is set from whether the SCPD declares the state variable at all.
            rec.canControlVolume = volume;
            rec.canMute = mute;
            rec.volumeMaximum = rangeMaximum(volume);
            g_object_unref(intro);
        } else {
            log(QStringLiteral("RenderingControl of %1 not read: %2")
                    .arg(rec.friendlyName, QString::fromUtf8(error ? error->message : "?")));
            g_clear_error(&error);
        }
        xmlFreeDoc(doc);
    }

    // Checked again because another inspection may have listed the set while the SCPD was fetched.
    void added(Entry entry, std::shared_ptr<KVRUPnPDeviceRecord> record)
    {
        if (knows(record->uuid) || knows(record->rootUuid)) return;
        entry.record = record;
        devices.push_back(entry);
        if (listener.deviceAdded) listener.deviceAdded(entry.record);
    }

    // --- actions --------------------------------------------------------------
    void call(const Service& service, const QString& action, const QList<QPair<QString, QString>>& in,
              std::function<void(ActionOutcome)> done)
    {
        // Maps the reply to an outcome: a timeout gives kTimeout, a transport error gives kFailed
        // and is logged, and anything else goes to readAnswer with its status and body.
        auto finish = [action, done = std::move(done)](Reply reply) {
            ActionOutcome outcome;
            if (reply.timedOut) {
                outcome.resultCode = KVRUPnPActionOutcome::kTimeout;
            } else if (!reply.error.isEmpty()) {
                outcome.resultCode = KVRUPnPActionOutcome::kFailed;
                log(QStringLiteral("%1: %2").arg(action, reply.error));
            } else {
                outcome = KVRUPnPSOAPMessage::readAnswer(reply.status, reply.body, action);
            }
            if (done) done(std::move(outcome));
        };
        // Not started: done is called at once with kFailed.
        if (!controlHttp) {
            Reply refused;
            refused.error = QStringLiteral("not started");
            finish(std::move(refused));
            return;
        }
        Request r;
        r.method = "POST";
        r.url = service.controlURL;
        r.cap = KVRRendererURLPolicy::kMaxSOAPAnswerBytes;
        r.body = KVRUPnPSOAPMessage::envelope(service.type, action, in);
        r.contentType = "text/xml; charset=\"utf-8\"";
        r.headers = {{"SOAPAction", KVRUPnPSOAPMessage::soapAction(service.type, action)}};
        // readFaults is set on every action request.
        r.readFaults = true;
        controlHttp->send(std::move(r), std::move(finish));
    }
};

KVRUPnPControlPoint::KVRUPnPControlPoint(KVRUPnPLibraryThread& thread, Listener listener)
    : d(std::make_unique<Impl>(thread, std::move(listener)))
{
}

// Stopping first cancels pending work and releases the GLib objects while Impl still exists.
KVRUPnPControlPoint::~KVRUPnPControlPoint() { stop(); }

bool KVRUPnPControlPoint::isStarted() const { return d->client; }

void KVRUPnPControlPoint::setHttpTimeoutSeconds(int seconds)
{
    // A value of zero or below restores the default. The change also applies to sessions that are
    // already running.
    d->httpTimeout = seconds > 0 ? seconds : kDefaultHttpTimeoutSeconds;
    if (d->inspectionHttp) d->inspectionHttp->setTimeoutSeconds(d->httpTimeout);
    if (d->controlHttp) d->controlHttp->setTimeoutSeconds(d->httpTimeout);
}

void KVRUPnPControlPoint::setDeviceLeaseSeconds(int seconds)
{
    // Applies to leases started after the call; the housekeeping period is derived from it only at
    // start.
    d->leaseSeconds = seconds > 0 ? seconds : kDefaultLeaseSeconds;
}

bool KVRUPnPControlPoint::start(const QString& interfaceName, uint32_t address, uint32_t netmask, QString* error)
{
    // Already started: returns true and ignores the new interface, address and netmask.
    if (d->client) return true;
    // SSDP only: the control point serves nothing (no event subscriptions),
    // so it needs no HTTP server and no TCP port of its own, and a port that
    // another socket holds cannot keep it from starting.
    GError* err = nullptr;
    const QByteArray iface = interfaceName.toUtf8();
    // Port 0 lets the system pick the local port.
    auto* client = static_cast<GSSDPClient*>(g_initable_new(GSSDP_TYPE_CLIENT, nullptr, &err, "interface",
                                                            iface.constData(), "address-family",
                                                            G_SOCKET_FAMILY_IPV4, "port", 0, nullptr));
    // On failure nothing is changed; error is written only when given.
    if (!client) {
        if (error) *error = QString::fromUtf8(err ? err->message : "the SSDP client could not be made");
        g_clear_error(&err);
        return false;
    }
    d->client = client;
    // The policy is built before the sessions, which are made with it.
    d->policy = KVRRendererURLPolicy(address, netmask);
    // A fresh session, so callbacks left from an earlier run keep the old, dead one.
    d->session = std::make_shared<Impl::Session>();
    gssdp_client_set_server_id(client, kServerId);
    d->inspectionHttp = std::make_unique<KVRRendererHTTPSession>(
        KVRRendererHTTPSession::Limits{4 * kMaxInspections, 2 * kMaxInspectionsPerHost}, d->policy, d->httpTimeout, kUserAgent);
    d->controlHttp = std::make_unique<KVRRendererHTTPSession>(KVRRendererHTTPSession::Limits{64, 2}, d->policy,
                                                              d->httpTimeout, kUserAgent);
    d->rootBrowser = gssdp_resource_browser_new(client, "upnp:rootdevice");
    gssdp_resource_browser_set_mx(d->rootBrowser, 5);
    // Announcements (ssdp:alive) of sets that were off at the last search
    // are inspected like search answers; byebye and lease expiry remove.
    g_signal_connect(d->rootBrowser, "resource-available", G_CALLBACK(&Impl::onSearchResult), d.get());
    g_signal_connect(d->rootBrowser, "resource-unavailable", G_CALLBACK(&Impl::onRootUnavailable), d.get());
    gssdp_resource_browser_set_active(d->rootBrowser, TRUE);
    // Half the lease, clamped to 1..60 seconds, so an ended lease is noticed within that period.
    d->housekeeping =
        g_timeout_source_new_seconds(std::clamp<guint>(guint(d->leaseSeconds) / 2, 1, kHousekeepingSeconds));
    g_source_set_callback(d->housekeeping, &Impl::onHousekeeping, d.get(), nullptr);
    // Attached to the library thread's context, so housekeeping runs on that thread.
    g_source_attach(d->housekeeping, d->thread.context());
    return true;
}

void KVRUPnPControlPoint::stop()
{
    if (!d->client) return;
    // Marked dead first, so completions run by the cancels below do nothing.
    d->session->alive = false;
    // Every job ends here (a port scanner's fetch hears so), running ones
    // cancelled with their sessions; their late completions belong to a
    // dead session and do nothing.
    std::map<Impl::JobId, Impl::Job> jobs;
    // d->jobs is emptied before any fetched callback runs.
    jobs.swap(d->jobs);
    d->queue.clear();
    for (auto& [id, job] : jobs) {
        if (job.pending) job.pending->cancel();
        if (job.fetched) {
            Impl::Reply reply;
            reply.error = QStringLiteral("stopped");
            job.fetched(std::move(reply));
        }
    }
    // The sessions are destroyed only after their pending requests were cancelled.
    d->inspectionHttp.reset();
    d->controlHttp.reset();
    for (auto* b : d->searchBrowsers) {
        // Handlers are disconnected before the unref, so no signal reaches Impl afterwards.
        g_signal_handlers_disconnect_by_data(b, d.get());
        g_object_unref(b);
    }
    d->searchBrowsers.clear();
    if (d->rootBrowser) g_signal_handlers_disconnect_by_data(d->rootBrowser, d.get());
    g_clear_object(&d->rootBrowser);
    if (d->housekeeping) {
        g_source_destroy(d->housekeeping);
        g_source_unref(d->housekeeping);
        d->housekeeping = nullptr;
    }
    // Listed renderers are dropped without deviceRemoved notifications.
    d->devices.clear();
    d->inFlight.clear();
    d->skipped.clear();
    d->rechecking.clear();
    d->dropped.clear();
    // Cleared last; isStarted is false from here.
    g_clear_object(&d->client);
}

void KVRUPnPControlPoint::search(const QStringList& targets, int mx)
{
    if (!d->client) return;
    for (const QString& target : targets) {
        // Each target gets its own browser, started at once.
        GSSDPResourceBrowser* browser = gssdp_resource_browser_new(d->client, target.toUtf8().constData());
        gssdp_resource_browser_set_mx(browser, static_cast<gushort>(mx));
        g_signal_connect(browser, "resource-available", G_CALLBACK(&Impl::onSearchResult), d.get());
        gssdp_resource_browser_set_active(browser, TRUE);
        d->searchBrowsers.push_back(browser);
        // The browser is dropped when the answers to its search are in, so
        // a renderer that misses one window is never reported as gone.
        struct Expire {
            Impl* impl;
            GSSDPResourceBrowser* browser;
            std::shared_ptr<Impl::Session> session;
        };
        // mx plus one second: an mx of 3 gives a 4000 ms timer.
        GSource* timer = g_timeout_source_new((static_cast<guint>(mx) + 1) * 1000);
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                auto* e = static_cast<Expire*>(data);
                // The session is dead: stop has already released every browser.
                if (!e->session->alive) return G_SOURCE_REMOVE;
                auto& list = e->impl->searchBrowsers;
                // The browser is released only if it is still listed.
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (*it != e->browser) continue;
                    g_signal_handlers_disconnect_by_data(e->browser, e->impl);
                    g_object_unref(e->browser);
                    list.erase(it);
                    break;
                }
                return G_SOURCE_REMOVE;
            },
            new Expire{d.get(), browser, d->session}, [](gpointer data) { delete static_cast<Expire*>(data); });
        g_source_attach(timer, d->thread.context());
        // The attached context holds its own reference to the timer.
        g_source_unref(timer);
    }
}

void KVRUPnPControlPoint::inspect(const QString& url, const QString& uuid, KVRUPnPDiscoveryVia via)
{
    d->inspect(url, uuid, via);
}

void KVRUPnPControlPoint::fetchDescription(const QString& url,
                                           std::function<void(std::optional<QByteArray>, QString)> done)
{
    // Not started or refused: done is called synchronously, with no body.
    if (!d->client) {
        done(std::nullopt, QStringLiteral("not started"));
        return;
    }
    if (auto why = d->policy.refusalFor(url)) {
        done(std::nullopt, *why);
        return;
    }
    // Like an inspection, it waits for its turn in the inspection queue.
    Impl::Job job;
    job.url = url;
    // On success done gets the body. Otherwise it gets the error text, or "HTTP <status>" when
    // only the status failed.
    job.fetched = [done = std::move(done)](Impl::Reply reply) {
        if (reply.ok()) done(std::move(reply.body), {});
        else done(std::nullopt, reply.error.isEmpty() ? QStringLiteral("HTTP %1").arg(reply.status) : reply.error);
    };
    // No UUID and no inFlight entry: the same URL may be fetched more than once at a time.
    d->enqueue(std::move(job));
}

void KVRUPnPControlPoint::callAction(const QString& uuid, Service service, const QString& action,
                                     const QList<QPair<QString, QString>>& in, const QStringList& outNames,
                                     std::function<void(ActionOutcome)> done)
{
    Q_UNUSED(outNames);  // the answer gives every out-argument by name
    const std::optional<Impl::Service>* endpoint = nullptr;
    // The first renderer with that UUID is used; no root UUIDs and no "uuid:" stripping here.
    for (auto& e : d->devices) {
        if (e.record->uuid != uuid) continue;
        endpoint = service == Service::AVTransport        ? &e.avTransport
                   : service == Service::RenderingControl ? &e.renderingControl
                                                          : &e.connectionManager;
        break;
    }
    // kUnknownRenderer covers both an unlisted UUID and a renderer lacking that service.
    if (!endpoint || !*endpoint) {
        ActionOutcome outcome;
        outcome.resultCode = KVRUPnPActionOutcome::kUnknownRenderer;
        done(std::move(outcome));
        return;
    }
    d->call(**endpoint, action, in, std::move(done));
}

std::shared_ptr<const KVRUPnPDeviceRecord> KVRUPnPControlPoint::find(const QString& uuid) const
{
    // Exact match on the renderer's own UUID; null when it is not listed.
    for (const auto& e : d->devices)
        if (e.record->uuid == uuid) return e.record;
    return nullptr;
}

// Removes the first entry with exactly this UUID and reports it. Returns 0 when one was removed,
// -1 when none matched.
int KVRUPnPControlPoint::removeDevice(const QString& uuid)
{
    for (auto it = d->devices.begin(); it != d->devices.end(); ++it) {
        if (it->record->uuid != uuid) continue;
        Impl::Entry e = *it;
        d->devices.erase(it);
        d->notifyRemoved(e);
        return 0;
    }
    return -1;
}

int KVRUPnPControlPoint::removeDeviceByUUID(const QString& uuid)
{
    // Accepts a "uuid:" prefix and matches root UUIDs too, so one call removes every renderer of a
    // root device. An empty or prefix-only argument returns -1.
    const QString bare = stripUuid(uuid);
    if (bare.isEmpty()) return -1;
    std::vector<Impl::Entry> gone;
    for (auto it = d->devices.begin(); it != d->devices.end();) {
        if (it->record->uuid == bare || it->record->rootUuid == bare) {
            gone.push_back(*it);
            it = d->devices.erase(it);
        } else {
            ++it;
        }
    }
    if (gone.empty()) return -1;
    for (auto& e : gone) d->notifyRemoved(e);
    return 0;
}

// Every entry is removed, but only those whose device type has the renderer prefix are reported.
// It always returns 0.
int KVRUPnPControlPoint::removeAllMediaRenderers()
{
    std::vector<Impl::Entry> all;
    all.swap(d->devices);
    for (auto& e : all) {
        if (e.record->deviceType.startsWith(QLatin1String(kRendererTypePrefix))) d->notifyRemoved(e);
    }
    return 0;
}
