// GLib's headers first: Qt's keyword macros (signals, slots) break them.
#include <libgssdp/gssdp.h>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include <cmath>
#include <set>
#include <vector>

namespace {

constexpr char kRendererTypePrefix[] = "urn:schemas-upnp-org:device:MediaRenderer:";
constexpr char kServerId[] = "Linux/6 UPnP/1.0 DLNADOC/1.50 Skyvane/1.0";
constexpr char kUserAgent[] = "Linux/6 UPnP/1.0 DLNADOC/1.50 Skyvane/1.0";

void log(const QString& line) { KVRLogWithSender(KVRSender("KVRUPnPControlPoint"), line); }

QString takeString(char* s)
{
    QString out = s ? QString::fromUtf8(s) : QString();
    g_free(s);
    return out;
}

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

xmlNode* child(xmlNode* parent, const char* name)
{
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && !xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name))) return n;
    return nullptr;
}

QString childText(xmlNode* parent, const char* name)
{
    xmlNode* n = child(parent, name);
    if (!n) return {};
    xmlChar* c = xmlNodeGetContent(n);
    QString s = QString::fromUtf8(reinterpret_cast<const char*>(c)).trimmed();
    xmlFree(c);
    return s;
}

// Depth first: the device element itself, then its embedded devices.
xmlNode* findRendererElement(xmlNode* device)
{
    if (!device) return nullptr;
    if (childText(device, "deviceType").startsWith(QLatin1String(kRendererTypePrefix))) return device;
    for (xmlNode* n = child(child(device, "deviceList"), "device"); n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("device"))) continue;
        if (xmlNode* found = findRendererElement(n)) return found;
    }
    return nullptr;
}

bool typeMatches(const QString& type, const char* prefix) { return type.startsWith(QLatin1String(prefix)); }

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
    struct Entry {
        std::shared_ptr<const KVRUPnPDeviceRecord> record;
        GUPnPDeviceInfo* device = nullptr;
        GUPnPServiceProxy* avTransport = nullptr;
        GUPnPServiceProxy* renderingControl = nullptr;
        GUPnPServiceProxy* connectionManager = nullptr;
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
    std::shared_ptr<Session> session;
    std::vector<Entry> devices;     // in the order they were added
    std::set<QString> inFlight;     // UUIDs and URLs being inspected
    uint32_t address = 0;
    uint32_t netmask = 0;
    int httpTimeout = kDefaultHttpTimeoutSeconds;

    Impl(KVRUPnPLibraryThread& t, Listener l) : thread(t), listener(std::move(l)) {}

    static void release(Entry& e)
    {
        g_clear_object(&e.avTransport);
        g_clear_object(&e.renderingControl);
        g_clear_object(&e.connectionManager);
        g_clear_object(&e.device);
    }

    bool knows(const QString& uuid) const
    {
        if (uuid.isEmpty()) return false;
        for (const auto& e : devices)
            if (e.record->uuid == uuid || e.record->rootUuid == uuid) return true;
        return false;
    }

    void notifyRemoved(Entry e)
    {
        auto record = e.record;
        release(e);
        if (listener.deviceRemoved) listener.deviceRemoved(record);
    }

    // --- SSDP ---------------------------------------------------------------
    static void onSearchResult(GSSDPResourceBrowser*, const char* usn, GList* locations, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const QString uuid = uuidFromUsn(QString::fromUtf8(usn));
        if (!locations || self->knows(uuid)) return;
        self->inspect(QString::fromUtf8(static_cast<const char*>(locations->data)), uuid,
                      KVRUPnPDiscoveryVia::Search);
    }

    static void onRootUnavailable(GSSDPResourceBrowser*, const char* usn, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const QString root = uuidFromUsn(QString::fromUtf8(usn));
        log(QStringLiteral("root device uuid:%1 left (byebye or expiry)").arg(root));
        std::vector<Entry> gone;
        for (auto it = self->devices.begin(); it != self->devices.end();) {
            if (it->record->rootUuid == root || it->record->uuid == root) {
                gone.push_back(*it);
                it = self->devices.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& e : gone) self->notifyRemoved(e);
    }

    // --- description fetch --------------------------------------------------
    struct Fetch {
        std::shared_ptr<Session> session;
        SoupMessage* message = nullptr;
        GInputStream* stream = nullptr;
        QByteArray body;
        std::function<void(std::optional<QByteArray>, QString)> done;
        GCancellable* cancellable = nullptr;

        ~Fetch()
        {
            g_clear_object(&stream);
            g_clear_object(&message);
            g_clear_object(&cancellable);
        }
        void finish(std::optional<QByteArray> result, const QString& error)
        {
            auto cb = std::move(done);
            if (stream) g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
            const bool alive = session->alive;
            delete this;
            if (alive && cb) cb(std::move(result), error);
        }
    };

    void fetch(const QString& url, std::function<void(std::optional<QByteArray>, QString)> done)
    {
        if (!context) {
            done(std::nullopt, QStringLiteral("not started"));
            return;
        }
        SoupMessage* msg = soup_message_new("GET", url.toUtf8().constData());
        if (!msg) {
            done(std::nullopt, QStringLiteral("bad URL"));
            return;
        }
        soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
        auto* f = new Fetch;
        f->session = session;
        f->message = msg;
        f->done = std::move(done);
        f->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
        soup_session_send_async(gupnp_context_get_session(context), msg, G_PRIORITY_DEFAULT, cancellable,
                                &Impl::onFetchSent, f);
    }

    static void onFetchSent(GObject* source, GAsyncResult* res, gpointer data)
    {
        auto* f = static_cast<Fetch*>(data);
        GError* error = nullptr;
        f->stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
        if (!f->stream) {
            const QString why = QString::fromUtf8(error ? error->message : "failed");
            g_clear_error(&error);
            f->finish(std::nullopt, why);
            return;
        }
        const guint status = soup_message_get_status(f->message);
        if (status != SOUP_STATUS_OK) {
            f->finish(std::nullopt, QStringLiteral("HTTP %1").arg(status));
            return;
        }
        readMore(f);
    }

    static void readMore(Fetch* f)
    {
        g_input_stream_read_bytes_async(f->stream, 16 * 1024, G_PRIORITY_DEFAULT, f->cancellable, &Impl::onFetchRead, f);
    }

    static void onFetchRead(GObject* source, GAsyncResult* res, gpointer data)
    {
        auto* f = static_cast<Fetch*>(data);
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &error);
        if (!bytes) {
            const QString why = QString::fromUtf8(error ? error->message : "read failed");
            g_clear_error(&error);
            f->finish(std::nullopt, why);
            return;
        }
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
            g_bytes_unref(bytes);
            f->finish(std::move(f->body), {});
            return;
        }
        f->body.append(p, static_cast<qsizetype>(size));
        g_bytes_unref(bytes);
        if (f->body.size() > kMaxDescriptionBytes) {
            f->finish(std::nullopt, QStringLiteral("description larger than %1 bytes").arg(kMaxDescriptionBytes));
            return;
        }
        readMore(f);
    }

    // --- inspection -----------------------------------------------------------
    struct Introspect {
        Impl* self;
        std::shared_ptr<Session> session;
        Entry entry;
        std::shared_ptr<KVRUPnPDeviceRecord> record;
    };

    void inspect(const QString& url, const QString& uuid, KVRUPnPDiscoveryVia via)
    {
        if (!context) return;
        if (knows(uuid) || inFlight.count(url) || (!uuid.isEmpty() && inFlight.count(uuid))) return;
        if (!KVRUPnPValues::isFetchableLocation(url, address, netmask)) {
            log(QStringLiteral("not fetching the description at %1: not http inside our subnet").arg(url));
            return;
        }
        inFlight.insert(url);
        if (!uuid.isEmpty()) inFlight.insert(uuid);
        auto s = session;
        fetch(url, [this, s, url, uuid, via](std::optional<QByteArray> body, QString error) {
            if (!s->alive) return;
            if (!body) {
                log(QStringLiteral("description at %1 not read: %2").arg(url, error));
                inFlight.erase(url);
                inFlight.erase(uuid);
                return;
            }
            build(url, uuid, *body, via);
        });
    }

    void build(const QString& url, const QString& uuid, const QByteArray& body, KVRUPnPDiscoveryVia via)
    {
        auto done = [this, url, uuid] {
            inFlight.erase(url);
            inFlight.erase(uuid);
        };
        const QByteArray urlBytes = url.toUtf8();
        xmlDoc* doc = xmlReadMemory(body.constData(), static_cast<int>(body.size()), urlBytes.constData(), nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
        xmlNode* rootDevice = child(root, "device");
        xmlNode* renderer = findRendererElement(rootDevice);
        if (!renderer) {
            if (doc) xmlFreeDoc(doc);
            log(QStringLiteral("no MediaRenderer in the description at %1").arg(url));
            done();
            return;
        }
        const QString rootUuid = stripUuid(childText(rootDevice, "UDN"));
        const QString rendererUuid = stripUuid(childText(renderer, "UDN"));
        if (!KVRUPnPValues::isValidUuid(rendererUuid) || !KVRUPnPValues::isValidUuid(rootUuid) || knows(rendererUuid) ||
            knows(rootUuid)) {
            xmlFreeDoc(doc);
            done();
            return;
        }
        QString base = childText(root, "URLBase");
        GUri* urlBase = g_uri_parse(base.isEmpty() ? urlBytes.constData() : base.toUtf8().constData(),
                                    G_URI_FLAGS_NONE, nullptr);
        char* urlBaseText = urlBase ? g_uri_to_string(urlBase) : nullptr;
        const bool urlBaseFetchable =
            urlBaseText && KVRUPnPValues::isFetchableLocation(QString::fromUtf8(urlBaseText), address, netmask);
        g_free(urlBaseText);
        if (!urlBaseFetchable) {
            // A URLBase pointing elsewhere is ignored: the description's own URL is the base.
            if (urlBase) g_uri_unref(urlBase);
            urlBase = g_uri_parse(urlBytes.constData(), G_URI_FLAGS_NONE, nullptr);
        }
        GUPnPXMLDoc* xmlDocument = gupnp_xml_doc_new(doc);  // takes the document
        const QByteArray udnBytes = (QStringLiteral("uuid:") + rendererUuid).toUtf8();
        auto* device = GUPNP_DEVICE_INFO(g_object_new(GUPNP_TYPE_DEVICE_PROXY, "resource-factory",
                                                      gupnp_resource_factory_get_default(), "context", context,
                                                      "location", urlBytes.constData(), "udn", udnBytes.constData(),
                                                      "url-base", urlBase, "document", xmlDocument, "element",
                                                      renderer, nullptr));
        g_uri_unref(urlBase);
        g_object_unref(xmlDocument);

        auto record = std::make_shared<KVRUPnPDeviceRecord>();
        record->uuid = rendererUuid;
        record->rootUuid = rootUuid;
        record->location = url;
        record->via = via;
        record->deviceType = QString::fromUtf8(gupnp_device_info_get_device_type(device));
        record->friendlyName = takeString(gupnp_device_info_get_friendly_name(device));
        record->manufacturer = takeString(gupnp_device_info_get_manufacturer(device));
        record->modelName = takeString(gupnp_device_info_get_model_name(device));
        record->modelNumber = takeString(gupnp_device_info_get_model_number(device));
        record->modelURL = takeString(gupnp_device_info_get_model_url(device));
        record->modelDescription = takeString(gupnp_device_info_get_model_description(device));
        record->iconURL = takeString(gupnp_device_info_get_icon_url(device, nullptr, -1, -1, -1, FALSE, nullptr, nullptr,
                                                                    nullptr, nullptr));
        GList* types = gupnp_device_info_list_service_types(device);
        for (GList* l = types; l; l = l->next) record->services << QString::fromUtf8(static_cast<char*>(l->data));
        g_list_free_full(types, g_free);

        Entry entry;
        entry.device = device;
        for (const QString& type : record->services) {
            GUPnPServiceProxy** slot = nullptr;
            if (typeMatches(type, "urn:schemas-upnp-org:service:AVTransport:")) slot = &entry.avTransport;
            else if (typeMatches(type, "urn:schemas-upnp-org:service:RenderingControl:")) slot = &entry.renderingControl;
            else if (typeMatches(type, "urn:schemas-upnp-org:service:ConnectionManager:")) slot = &entry.connectionManager;
            if (!slot || *slot) continue;
            *slot = GUPNP_SERVICE_PROXY(gupnp_device_info_get_service(device, type.toUtf8().constData()));
        }
        record->hasAVTransport = entry.avTransport;
        record->hasRenderingControl = entry.renderingControl;
        record->hasConnectionManager = entry.connectionManager;
        if (!entry.renderingControl || !entry.connectionManager) {
            log(QStringLiteral("renderer %1 at %2 lacks RenderingControl or ConnectionManager; not used")
                    .arg(record->friendlyName, url));
            release(entry);
            done();
            return;
        }
        // Volume and Mute come from the service description; the renderer is
        // reported once that is known.
        auto* job = new Introspect{this, session, entry, record};
        gupnp_service_info_introspect_async(GUPNP_SERVICE_INFO(entry.renderingControl), cancellable,
                                            &Impl::onIntrospected, job);
    }

    static void onIntrospected(GObject* source, GAsyncResult* res, gpointer data)
    {
        std::unique_ptr<Introspect> job(static_cast<Introspect*>(data));
        GError* error = nullptr;
        GUPnPServiceIntrospection* intro =
            gupnp_service_info_introspect_finish(GUPNP_SERVICE_INFO(source), res, &error);
        if (!job->session->alive) {
            g_clear_error(&error);
            if (intro) g_object_unref(intro);
            release(job->entry);
            return;
        }
        Impl* self = job->self;
        auto& rec = *job->record;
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
        self->inFlight.erase(rec.location);
        self->inFlight.erase(rec.rootUuid);
        self->inFlight.erase(rec.uuid);
        if (self->knows(rec.uuid) || self->knows(rec.rootUuid)) {
            release(job->entry);
            return;
        }
        job->entry.record = job->record;
        self->devices.push_back(job->entry);
        if (self->listener.deviceAdded) self->listener.deviceAdded(job->entry.record);
    }

    // --- actions --------------------------------------------------------------
    struct Call {
        std::shared_ptr<Session> session;
        QString action;
        QStringList outNames;
        std::function<void(ActionOutcome)> done;
    };

    static void onActionDone(GObject* source, GAsyncResult* res, gpointer data)
    {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        ActionOutcome outcome;
        GError* error = nullptr;
        GUPnPServiceProxyAction* action =
            gupnp_service_proxy_call_action_finish(GUPNP_SERVICE_PROXY(source), res, &error);
        if (action && !error) {
            GList* names = nullptr;
            GList* types = nullptr;
            for (const QString& n : call->outNames) {
                names = g_list_append(names, g_strdup(n.toUtf8().constData()));
                types = g_list_append(types, GSIZE_TO_POINTER(G_TYPE_STRING));
            }
            GList* values = nullptr;
            if (names && !gupnp_service_proxy_action_get_result_list(action, names, types, &values, &error) && !error)
                error = g_error_new_literal(GUPNP_SERVER_ERROR, GUPNP_SERVER_ERROR_INVALID_RESPONSE, "unreadable");
            GList* v = values;
            for (GList* n = names; n && v; n = n->next, v = v->next) {
                auto* value = static_cast<GValue*>(v->data);
                if (value && G_VALUE_HOLDS_STRING(value))
                    outcome.out.insert(QString::fromUtf8(static_cast<char*>(n->data)),
                                       QString::fromUtf8(g_value_get_string(value)));
            }
            for (GList* l = values; l; l = l->next) {
                auto* value = static_cast<GValue*>(l->data);
                if (value) {
                    g_value_unset(value);
                    g_free(value);
                }
            }
            g_list_free(values);
            g_list_free_full(names, g_free);
            g_list_free(types);
        }
        // The finished action stays owned by the call (transfer none).
        if (error) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                outcome.resultCode = KVRUPnPActionOutcome::kTimeout;
            } else {
                outcome.resultCode = KVRUPnPActionOutcome::kFailed;
                if (error->domain == GUPNP_CONTROL_ERROR && error->code > 0) {
                    outcome.upnpCode = error->code;
                    outcome.upnpDescription = QString::fromUtf8(error->message);
                }
            }
            g_clear_error(&error);
        }
        if (call->done) call->done(std::move(outcome));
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
    d->address = address;
    d->netmask = netmask;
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
    for (auto& e : d->devices) Impl::release(e);
    d->devices.clear();
    d->inFlight.clear();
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
    if (!KVRUPnPValues::isFetchableLocation(url, d->address, d->netmask)) {
        done(std::nullopt, QStringLiteral("not http inside our subnet"));
        return;
    }
    d->fetch(url, std::move(done));
}

void KVRUPnPControlPoint::callAction(const QString& uuid, Service service, const QString& action,
                                     const QList<QPair<QString, QString>>& in, const QStringList& outNames,
                                     std::function<void(ActionOutcome)> done)
{
    GUPnPServiceProxy* proxy = nullptr;
    for (auto& e : d->devices) {
        if (e.record->uuid != uuid) continue;
        proxy = service == Service::AVTransport        ? e.avTransport
                : service == Service::RenderingControl ? e.renderingControl
                                                       : e.connectionManager;
        break;
    }
    if (!proxy) {
        ActionOutcome outcome;
        outcome.resultCode = KVRUPnPActionOutcome::kUnknownRenderer;
        done(std::move(outcome));
        return;
    }
    GList* names = nullptr;
    GList* values = nullptr;
    for (const auto& [name, value] : in) {
        names = g_list_append(names, g_strdup(name.toUtf8().constData()));
        auto* v = g_new0(GValue, 1);
        g_value_init(v, G_TYPE_STRING);
        g_value_set_string(v, value.toUtf8().constData());
        values = g_list_append(values, v);
    }
    GUPnPServiceProxyAction* a = gupnp_service_proxy_action_new_from_list(action.toUtf8().constData(), names, values);
    g_list_free_full(names, g_free);
    for (GList* l = values; l; l = l->next) {
        g_value_unset(static_cast<GValue*>(l->data));
        g_free(l->data);
    }
    g_list_free(values);
    auto* call = new Impl::Call{d->session, action, outNames, std::move(done)};
    gupnp_service_proxy_call_action_async(proxy, a, d->cancellable, &Impl::onActionDone, call);
    gupnp_service_proxy_action_unref(a);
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
        else Impl::release(e);
    }
    return 0;
}
