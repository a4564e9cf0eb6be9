// GLib's headers first: Qt's keyword macros (signals, slots) break them.
#include <libgssdp/gssdp.h>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/upnp/KVRRendererURLPolicy.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPDescriptionParser.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPSOAPMessage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr char kRendererTypePrefix[] = "urn:schemas-upnp-org:device:MediaRenderer:";
constexpr char kServerId[] = "Linux/6 UPnP/1.0 DLNADOC/1.50 Skyvane/1.0";
constexpr char kUserAgent[] = "Linux/6 UPnP/1.0 DLNADOC/1.50 Skyvane/1.0";
constexpr guint kHousekeepingSeconds = 60;

void log(const QString& line) { KVRLogWithSender(KVRSender("KVRUPnPControlPoint"), line); }

QString stripUuid(QString udn)
{
    udn = udn.trimmed();
    if (udn.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) udn = udn.mid(5);
    return udn;
}

// "uuid:X::urn:..." or "uuid:X" -> X
QString uuidFromUsn(const QString& usn)
{
    QString u = stripUuid(usn);
    const qsizetype sep = u.indexOf(QLatin1String("::"));
    return sep >= 0 ? u.left(sep) : u;
}

gint64 leaseEnd(int seconds) { return g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC; }

// The top of a numeric variable's range; none when the SCPD gives no
// allowedValueRange (the library then fills in the type's own limits).
std::optional<double> rangeMaximum(const GUPnPServiceStateVariableInfo* info)
{
    if (!info || !info->is_numeric || !G_IS_VALUE(&info->maximum)) return std::nullopt;
    GValue d = G_VALUE_INIT;
    g_value_init(&d, G_TYPE_DOUBLE);
    if (!g_value_transform(&info->maximum, &d)) return std::nullopt;
    const double max = g_value_get_double(&d);
    g_value_unset(&d);
    for (double typeLimit : {255.0, 65535.0, 4294967295.0, 127.0, 32767.0, 2147483647.0})
        if (max == typeLimit) return std::nullopt;
    if (!std::isfinite(max) || max <= 0) return std::nullopt;
    return max;
}

} // namespace

struct KVRUPnPControlPoint::Impl {
    using Service = KVRUPnPDescriptionParser::Service;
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
        QString location;
        gint64 leaseEnd = 0;
    };
    // Bumped at every start and stop; async callbacks of an older session
    // drop their results.
    struct Session {
        bool alive = true;
    };

    KVRUPnPLibraryThread& thread;
    Listener listener;
    GUPnPContext* context = nullptr;
    GSSDPResourceBrowser* rootBrowser = nullptr;
    std::vector<GSSDPResourceBrowser*> searchBrowsers;
    GCancellable* cancellable = nullptr;
    GSource* housekeeping = nullptr;
    std::shared_ptr<Session> session;
    std::vector<Entry> devices;     // in the order they were added
    std::map<QString, Skipped> skipped;  // by the UUID the set announced
    std::set<QString> inFlight;     // UUIDs and URLs being inspected
    std::set<QString> rechecking;   // renderers whose lease ended, being fetched again
    KVRRendererURLPolicy policy;
    int httpTimeout = kDefaultHttpTimeoutSeconds;
    int leaseSeconds = kDefaultLeaseSeconds;

    Impl(KVRUPnPLibraryThread& t, Listener l) : thread(t), listener(std::move(l)) {}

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
        for (auto& e : devices)
            if (e.record->uuid == uuid || e.record->rootUuid == uuid) e.leaseEnd = leaseEnd(leaseSeconds);
    }

    bool isSkipped(const QString& uuid, const QString& url) const
    {
        auto it = skipped.find(uuid);
        return it != skipped.end() && it->second.location == url && it->second.leaseEnd > g_get_monotonic_time();
    }

    void skip(const QString& uuid, const QString& url)
    {
        if (uuid.isEmpty()) return;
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
        auto* self = static_cast<Impl*>(data);
        const QString uuid = uuidFromUsn(QString::fromUtf8(usn));
        if (!locations) return;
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
        const QString root = uuidFromUsn(QString::fromUtf8(usn));
        log(QStringLiteral("root device uuid:%1 left (byebye or expiry)").arg(root));
        self->skipped.erase(root);
        self->removeWhere([&](const Entry& e) { return e.record->rootUuid == root || e.record->uuid == root; });
    }

    // --- leases ---------------------------------------------------------------
    static gboolean onHousekeeping(gpointer data)
    {
        static_cast<Impl*>(data)->housekeep();
        return G_SOURCE_CONTINUE;
    }

    void housekeep()
    {
        const gint64 now = g_get_monotonic_time();
        for (auto it = skipped.begin(); it != skipped.end();) {
            if (it->second.leaseEnd <= now) it = skipped.erase(it);
            else ++it;
        }
        std::vector<std::pair<QString, QString>> ended;
        for (const auto& e : devices)
            if (e.leaseEnd <= now && !rechecking.count(e.record->uuid))
                ended.emplace_back(e.record->uuid, e.record->location);
        for (const auto& [uuid, location] : ended) recheck(uuid, location);
    }

    // The lease ended without a sign of life: one more look at the
    // description decides.
    void recheck(const QString& uuid, const QString& location)
    {
        rechecking.insert(uuid);
        auto s = session;
        Request r;
        r.url = location;
        r.cap = KVRRendererURLPolicy::kMaxDescriptionBytes;
        request(std::move(r), [this, s, uuid, location](Reply reply) {
            if (!s->alive) return;
            rechecking.erase(uuid);
            bool alive = false;
            if (reply.ok()) {
                const auto parsed = KVRUPnPDescriptionParser::parse(reply.body, location, policy);
                alive = parsed.kind == KVRUPnPDescriptionParser::Result::Kind::Renderer && parsed.record &&
                        parsed.record->uuid == uuid;
            }
            if (alive) {
                renew(uuid);
                return;
            }
            log(QStringLiteral("renderer uuid:%1 at %2 left (lease ended, %3)")
                    .arg(uuid, location, reply.ok() ? QStringLiteral("description changed") : reply.error));
            removeWhere([&](const Entry& e) { return e.record->uuid == uuid; });
        });
    }

    // --- HTTP -------------------------------------------------------------------
    // One request to a set, with the caps: only 2xx bodies (and 500 for SOAP
    // faults) are read, up to `cap` bytes; no redirect is followed; the whole
    // request ends at the deadline.
    struct Request {
        QByteArray method = "GET";
        QString url;
        qsizetype cap = 0;
        QByteArray body;
        QByteArray contentType;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool readFaults = false;  // read a 500's body too (SOAP faults)
    };
    struct Reply {
        guint status = 0;
        QByteArray body;
        QString error;  // empty when the body was read whole
        bool timedOut = false;
        bool ok() const { return error.isEmpty() && status == SOUP_STATUS_OK; }
    };

    struct Transfer {
        SoupMessage* message = nullptr;
        GInputStream* stream = nullptr;
        GCancellable* own = nullptr;      // this request alone
        GCancellable* parent = nullptr;   // the session's: cancelled at stop
        gulong parentHandler = 0;
        GSource* deadline = nullptr;
        qsizetype cap = 0;
        bool readFaults = false;
        bool timedOut = false;
        Reply reply;
        std::function<void(Reply)> done;

        void finish(QString error)
        {
            if (deadline) {
                g_source_destroy(deadline);
                g_source_unref(deadline);
                deadline = nullptr;
            }
            if (parent && parentHandler) g_cancellable_disconnect(parent, parentHandler);
            // A request that failed half-way is closed at once: the close of
            // a cancelled stream drops the connection instead of reading on.
            if (!error.isEmpty()) g_cancellable_cancel(own);
            if (stream) g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, own, nullptr, nullptr);
            reply.error = timedOut ? QStringLiteral("no complete answer within the time-out") : std::move(error);
            reply.timedOut = timedOut;
            if (!reply.error.isEmpty()) reply.body.clear();
            auto cb = std::move(done);
            Reply r = std::move(reply);
            g_clear_object(&stream);
            g_clear_object(&message);
            g_clear_object(&own);
            g_clear_object(&parent);
            delete this;
            if (cb) cb(std::move(r));
        }
    };

    void request(Request r, std::function<void(Reply)> done)
    {
        Reply refused;
        if (!context) {
            refused.error = QStringLiteral("not started");
            done(std::move(refused));
            return;
        }
        if (auto why = policy.refusalFor(r.url)) {
            refused.error = *why;
            done(std::move(refused));
            return;
        }
        SoupMessage* msg = soup_message_new(r.method.constData(), r.url.toUtf8().constData());
        if (!msg) {
            refused.error = QStringLiteral("bad URL");
            done(std::move(refused));
            return;
        }
        soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
        for (const auto& [name, value] : r.headers)
            soup_message_headers_replace(headers, name.constData(), value.constData());
        if (!r.body.isNull()) {
            GBytes* bytes = g_bytes_new(r.body.constData(), static_cast<gsize>(r.body.size()));
            soup_message_set_request_body_from_bytes(msg, r.contentType.constData(), bytes);
            g_bytes_unref(bytes);
        }
        auto* t = new Transfer;
        t->message = msg;
        t->cap = r.cap;
        t->readFaults = r.readFaults;
        t->done = std::move(done);
        t->own = g_cancellable_new();
        t->parent = G_CANCELLABLE(g_object_ref(cancellable));
        t->parentHandler = g_cancellable_connect(
            t->parent, G_CALLBACK(+[](GCancellable*, gpointer own) { g_cancellable_cancel(G_CANCELLABLE(own)); }),
            g_object_ref(t->own), g_object_unref);
        t->deadline = g_timeout_source_new_seconds(static_cast<guint>(httpTimeout));
        g_source_set_callback(
            t->deadline,
            [](gpointer data) -> gboolean {
                auto* tr = static_cast<Transfer*>(data);
                tr->timedOut = true;
                g_cancellable_cancel(tr->own);
                return G_SOURCE_REMOVE;
            },
            t, nullptr);
        g_source_attach(t->deadline, thread.context());
        soup_session_send_async(gupnp_context_get_session(context), msg, G_PRIORITY_DEFAULT, t->own, &Impl::onSent, t);
    }

    static void onSent(GObject* source, GAsyncResult* res, gpointer data)
    {
        auto* t = static_cast<Transfer*>(data);
        GError* error = nullptr;
        t->stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
        if (!t->stream) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) t->timedOut = true;
            const QString why = QString::fromUtf8(error ? error->message : "failed");
            g_clear_error(&error);
            t->finish(why);
            return;
        }
        t->reply.status = soup_message_get_status(t->message);
        const bool readable = t->reply.status == SOUP_STATUS_OK ||
                              (t->readFaults && t->reply.status == SOUP_STATUS_INTERNAL_SERVER_ERROR);
        if (!readable) {
            t->finish(SOUP_STATUS_IS_REDIRECTION(t->reply.status)
                          ? QStringLiteral("HTTP %1 (redirects are not followed)").arg(t->reply.status)
                          : QStringLiteral("HTTP %1").arg(t->reply.status));
            return;
        }
        SoupMessageHeaders* headers = soup_message_get_response_headers(t->message);
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
            soup_message_headers_get_content_length(headers) > goffset(t->cap)) {
            t->finish(QStringLiteral("the answer is larger than %1 bytes").arg(t->cap));
            return;
        }
        readMore(t);
    }

    static void readMore(Transfer* t)
    {
        g_input_stream_read_bytes_async(t->stream, 16 * 1024, G_PRIORITY_DEFAULT, t->own, &Impl::onRead, t);
    }

    static void onRead(GObject* source, GAsyncResult* res, gpointer data)
    {
        auto* t = static_cast<Transfer*>(data);
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &error);
        if (!bytes) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) t->timedOut = true;
            const QString why = QString::fromUtf8(error ? error->message : "read failed");
            g_clear_error(&error);
            t->finish(why);
            return;
        }
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
            g_bytes_unref(bytes);
            t->finish({});
            return;
        }
        if (t->reply.body.size() + qsizetype(size) > t->cap) {
            g_bytes_unref(bytes);
            t->finish(QStringLiteral("the answer is larger than %1 bytes").arg(t->cap));
            return;
        }
        t->reply.body.append(p, static_cast<qsizetype>(size));
        g_bytes_unref(bytes);
        readMore(t);
    }

    // --- inspection -----------------------------------------------------------
    void inspect(const QString& url, const QString& uuid, KVRUPnPDiscoveryVia via)
    {
        if (!context) return;
        if (knows(uuid)) {
            // The port scan read the description just now: the set is there.
            if (via == KVRUPnPDiscoveryVia::Scan) renew(uuid);
            return;
        }
        if (inFlight.count(url) || (!uuid.isEmpty() && inFlight.count(uuid))) return;
        if (isSkipped(uuid, url)) return;
        if (auto why = policy.refusalFor(url)) {
            log(QStringLiteral("not fetching the description at %1: %2").arg(url, *why));
            skip(uuid, url);
            return;
        }
        inFlight.insert(url);
        if (!uuid.isEmpty()) inFlight.insert(uuid);
        auto s = session;
        Request r;
        r.url = url;
        r.cap = KVRRendererURLPolicy::kMaxDescriptionBytes;
        request(std::move(r), [this, s, url, uuid, via](Reply reply) {
            if (!s->alive) return;
            if (!reply.ok()) {
                log(QStringLiteral("description at %1 not read: %2").arg(url, reply.error));
                // A redirect or an oversized document will not change by the
                // next search; a set that did not answer may.
                if (SOUP_STATUS_IS_REDIRECTION(reply.status) || reply.error.contains(QLatin1String("larger than")))
                    skip(uuid, url);
                inFlight.erase(url);
                inFlight.erase(uuid);
                return;
            }
            build(url, uuid, reply.body, via);
        });
    }

    void build(const QString& url, const QString& uuid, const QByteArray& body, KVRUPnPDiscoveryVia via)
    {
        auto done = [this, url, uuid] {
            inFlight.erase(url);
            inFlight.erase(uuid);
        };
        using Kind = KVRUPnPDescriptionParser::Result::Kind;
        auto parsed = KVRUPnPDescriptionParser::parse(body, url, policy);
        if (parsed.kind != Kind::Renderer) {
            if (parsed.kind == Kind::Refused)
                log(QStringLiteral("not using the set at %1: %2").arg(url, parsed.reason));
            else
                log(QStringLiteral("no MediaRenderer in the description at %1").arg(url));
            skip(uuid.isEmpty() ? parsed.rootUuid : uuid, url);
            done();
            return;
        }
        if (knows(parsed.record->uuid) || knows(parsed.rootUuid)) {
            done();
            return;
        }
        parsed.record->via = via;
        Entry entry;
        entry.avTransport = parsed.avTransport;
        entry.renderingControl = parsed.renderingControl;
        entry.connectionManager = parsed.connectionManager;
        entry.leaseEnd = leaseEnd(leaseSeconds);
        auto record = parsed.record;
        // Volume and Mute come from the service description; the renderer is
        // reported once that is known.
        const QString scpd = entry.renderingControl->scpdURL;
        if (scpd.isEmpty()) {
            log(QStringLiteral("RenderingControl of %1 has no SCPD URL").arg(record->friendlyName));
            done();
            added(std::move(entry), record);
            return;
        }
        auto s = session;
        Request r;
        r.url = scpd;
        r.cap = KVRRendererURLPolicy::kMaxSCPDBytes;
        request(std::move(r), [this, s, done, entry = std::move(entry), record](Reply reply) mutable {
            if (!s->alive) return;
            done();
            if (reply.ok()) introspect(reply.body, *record);
            else log(QStringLiteral("RenderingControl of %1 not read: %2").arg(record->friendlyName, reply.error));
            added(std::move(entry), record);
        });
    }

    // GUPnP reads the SCPD we fetched (its introspection takes the document
    // as its "scpd" property).
    static void introspect(const QByteArray& scpd, KVRUPnPDeviceRecord& rec)
    {
        xmlDoc* doc = xmlReadMemory(scpd.constData(), static_cast<int>(scpd.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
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
        Request r;
        r.method = "POST";
        r.url = service.controlURL;
        r.cap = KVRRendererURLPolicy::kMaxSOAPAnswerBytes;
        r.body = KVRUPnPSOAPMessage::envelope(service.type, action, in);
        r.contentType = "text/xml; charset=\"utf-8\"";
        r.headers = {{"SOAPAction", KVRUPnPSOAPMessage::soapAction(service.type, action)}};
        r.readFaults = true;
        request(std::move(r), [action, done = std::move(done)](Reply reply) {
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
        });
    }
};

KVRUPnPControlPoint::KVRUPnPControlPoint(KVRUPnPLibraryThread& thread, Listener listener)
    : d(std::make_unique<Impl>(thread, std::move(listener)))
{
}

KVRUPnPControlPoint::~KVRUPnPControlPoint() { stop(); }

bool KVRUPnPControlPoint::isStarted() const { return d->context; }

void KVRUPnPControlPoint::setHttpTimeoutSeconds(int seconds)
{
    d->httpTimeout = seconds > 0 ? seconds : kDefaultHttpTimeoutSeconds;
    if (d->context) soup_session_set_timeout(gupnp_context_get_session(d->context), d->httpTimeout);
}

void KVRUPnPControlPoint::setDeviceLeaseSeconds(int seconds)
{
    d->leaseSeconds = seconds > 0 ? seconds : kDefaultLeaseSeconds;
}

bool KVRUPnPControlPoint::start(const QString& interfaceName, uint32_t address, uint32_t netmask, QString* error)
{
    if (d->context) return true;
    GError* err = nullptr;
    const QByteArray iface = interfaceName.toUtf8();
    auto* context = static_cast<GUPnPContext*>(g_initable_new(GUPNP_TYPE_CONTEXT, nullptr, &err, "interface",
                                                              iface.constData(), "address-family",
                                                              G_SOCKET_FAMILY_IPV4, "port", 0, nullptr));
    if (!context) {
        if (error) *error = QString::fromUtf8(err ? err->message : "the UPnP context could not be made");
        g_clear_error(&err);
        return false;
    }
    d->context = context;
    d->policy = KVRRendererURLPolicy(address, netmask);
    d->session = std::make_shared<Impl::Session>();
    d->cancellable = g_cancellable_new();
    gssdp_client_set_server_id(GSSDP_CLIENT(context), kServerId);
    SoupSession* soup = gupnp_context_get_session(context);
    soup_session_set_timeout(soup, d->httpTimeout);
    soup_session_set_user_agent(soup, kUserAgent);
    // Renderers are on the local network: never through a proxy from the
    // environment or the desktop settings.
    soup_session_set_proxy_resolver(soup, nullptr);
    d->rootBrowser = gssdp_resource_browser_new(GSSDP_CLIENT(context), "upnp:rootdevice");
    gssdp_resource_browser_set_mx(d->rootBrowser, 5);
    // Announcements (ssdp:alive) of sets that were off at the last search
    // are inspected like search answers; byebye and lease expiry remove.
    g_signal_connect(d->rootBrowser, "resource-available", G_CALLBACK(&Impl::onSearchResult), d.get());
    g_signal_connect(d->rootBrowser, "resource-unavailable", G_CALLBACK(&Impl::onRootUnavailable), d.get());
    gssdp_resource_browser_set_active(d->rootBrowser, TRUE);
    d->housekeeping =
        g_timeout_source_new_seconds(std::clamp<guint>(guint(d->leaseSeconds) / 2, 1, kHousekeepingSeconds));
    g_source_set_callback(d->housekeeping, &Impl::onHousekeeping, d.get(), nullptr);
    g_source_attach(d->housekeeping, d->thread.context());
    return true;
}

void KVRUPnPControlPoint::stop()
{
    if (!d->context) return;
    d->session->alive = false;
    g_cancellable_cancel(d->cancellable);
    g_clear_object(&d->cancellable);
    for (auto* b : d->searchBrowsers) {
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
    d->devices.clear();
    d->inFlight.clear();
    d->skipped.clear();
    d->rechecking.clear();
    g_clear_object(&d->context);
}

void KVRUPnPControlPoint::search(const QStringList& targets, int mx)
{
    if (!d->context) return;
    for (const QString& target : targets) {
        GSSDPResourceBrowser* browser = gssdp_resource_browser_new(GSSDP_CLIENT(d->context), target.toUtf8().constData());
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
        GSource* timer = g_timeout_source_new((static_cast<guint>(mx) + 1) * 1000);
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                auto* e = static_cast<Expire*>(data);
                if (!e->session->alive) return G_SOURCE_REMOVE;
                auto& list = e->impl->searchBrowsers;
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
    Impl::Request r;
    r.url = url;
    r.cap = KVRRendererURLPolicy::kMaxDescriptionBytes;
    d->request(std::move(r), [done = std::move(done)](Impl::Reply reply) {
        if (reply.ok()) done(std::move(reply.body), {});
        else done(std::nullopt, reply.error.isEmpty() ? QStringLiteral("HTTP %1").arg(reply.status) : reply.error);
    });
}

void KVRUPnPControlPoint::callAction(const QString& uuid, Service service, const QString& action,
                                     const QList<QPair<QString, QString>>& in, const QStringList& outNames,
                                     std::function<void(ActionOutcome)> done)
{
    Q_UNUSED(outNames);  // the answer gives every out-argument by name
    const std::optional<Impl::Service>* endpoint = nullptr;
    for (auto& e : d->devices) {
        if (e.record->uuid != uuid) continue;
        endpoint = service == Service::AVTransport        ? &e.avTransport
                   : service == Service::RenderingControl ? &e.renderingControl
                                                          : &e.connectionManager;
        break;
    }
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
    for (const auto& e : d->devices)
        if (e.record->uuid == uuid) return e.record;
    return nullptr;
}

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

int KVRUPnPControlPoint::removeAllMediaRenderers()
{
    std::vector<Impl::Entry> all;
    all.swap(d->devices);
    for (auto& e : all) {
        if (e.record->deviceType.startsWith(QLatin1String(kRendererTypePrefix))) d->notifyRemoved(e);
    }
    return 0;
}
