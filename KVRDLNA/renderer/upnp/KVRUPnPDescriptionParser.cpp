// GLib's headers first: Qt's keyword macros (signals, slots) break them.
#include <libgupnp/gupnp.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KVRDLNA/renderer/upnp/KVRUPnPDescriptionParser.h"

#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

namespace {

// Matched as a prefix, so a MediaRenderer of any version (":1", ":2" and so on) is taken.
constexpr char kRendererTypePrefix[] = "urn:schemas-upnp-org:device:MediaRenderer:";

using Result = KVRUPnPDescriptionParser::Result;

// Takes ownership of a GLib-allocated string and frees it, so a getter's result can be wrapped in
// one call; null gives a null QString.
QString takeString(char* s)
{
    QString out = s ? QString::fromUtf8(s) : QString();
    g_free(s);
    return out;
}

// Trims whitespace and drops a leading "uuid:" in any case, so " UUID:1234 " gives "1234"; a UDN
// without the prefix passes through trimmed.
QString stripUuid(QString udn)
{
    udn = udn.trimmed();
    if (udn.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) udn = udn.mid(5);
    return udn;
}

// Compares the node's local name, so a namespace prefix on the element does not stop a match; text
// and comment nodes never match.
bool named(const xmlNode* n, const char* name)
{
    return n->type == XML_ELEMENT_NODE && !xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name));
}

// Only direct children are searched, and a null parent gives null, so lookups such as
// child(child(a, "x"), "y") can be chained without checks.
xmlNode* child(xmlNode* parent, const char* name)
{
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (named(n, name)) return n;
    return nullptr;
}

// The content is the text of the element and all its descendants, trimmed; a missing element gives
// an empty string.
QString childText(xmlNode* parent, const char* name)
{
    xmlNode* n = child(parent, name);
    if (!n) return {};
    xmlChar* c = xmlNodeGetContent(n);
    QString s = QString::fromUtf8(reinterpret_cast<const char*>(c)).trimmed();
    xmlFree(c);
    return s;
}

// Depth first: the device element itself, then its embedded devices. The
// parser's own nesting limit bounds the recursion.
xmlNode* findRendererElement(xmlNode* device)
{
    if (!device) return nullptr;
    if (childText(device, "deviceType").startsWith(QLatin1String(kRendererTypePrefix))) return device;
    // Starts at the first "device" under deviceList and walks its siblings, skipping the
    // whitespace text and other elements between them.
    for (xmlNode* n = child(child(device, "deviceList"), "device"); n; n = n->next) {
        if (!named(n, "device")) continue;
        if (xmlNode* found = findRendererElement(n)) return found;
    }
    return nullptr;
}

// A URL as the set wrote it (often relative), made absolute against the
// base; empty when missing or unreadable, or when it names no host.
QString resolved(GUri* base, const QString& text)
{
    if (text.isEmpty()) return {};
    // Text that is already absolute ignores the base; a relative path such as "/ctl" takes the
    // base's scheme, host and port.
    GUri* uri = g_uri_parse_relative(base, text.toUtf8().constData(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    // "http:/..//x" parses to a URI without a host whose path starts with
    // "//", which GLib refuses to print (a critical): nothing we could use.
    if (!g_uri_get_host(uri)) {
        g_uri_unref(uri);
        return {};
    }
    char* s = g_uri_to_string(uri);
    g_uri_unref(uri);
    return takeString(s);
}

// Frees the parsed document on every early return until its ownership is handed to GUPnP further
// down.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

Result refused(QString rootUuid, QString reason)
{
    Result r;
    r.kind = Result::Kind::Refused;
    r.rootUuid = std::move(rootUuid);
    r.reason = std::move(reason);
    return r;
}

} // namespace

Result KVRUPnPDescriptionParser::parse(const QByteArray& body, const QString& location,
                                       const KVRRendererURLPolicy& policy)
{
    // The size cap is checked before parsing, so an oversized body is never handed to libxml2.
    if (body.isEmpty() || body.size() > KVRRendererURLPolicy::kMaxDescriptionBytes)
        return refused({}, QStringLiteral("the description is empty or too large"));
    // The location is judged too, since it becomes the fallback base for every relative URL below.
    if (auto why = policy.refusalFor(location)) return refused({}, QStringLiteral("its location: %1").arg(*why));
    const QByteArray locationBytes = location.toUtf8();
    // NONET stops libxml2 from loading anything over the network; the location is passed as the
    // document's base URL.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(body.constData(), static_cast<int>(body.size()),
                                                       locationBytes.constData(), nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return refused({}, QStringLiteral("the description is not XML"));
    // Sets never declare a DTD; one that does gets no entity expansion either.
    if (doc->intSubset || doc->extSubset) return refused({}, QStringLiteral("the description declares a DTD"));
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !named(root, "root")) return refused({}, QStringLiteral("the description has no root element"));
    // A document without a device element gives an empty UDN here, which the UUID check below
    // refuses.
    xmlNode* rootDevice = child(root, "device");
    const QString rootUuid = stripUuid(childText(rootDevice, "UDN"));
    if (!KVRUPnPValues::isValidUuid(rootUuid)) return refused({}, QStringLiteral("its root UDN is not a UUID"));
    // The root device is tried first, so a set whose root is itself the renderer needs no embedded
    // device.
    xmlNode* renderer = findRendererElement(rootDevice);
    if (!renderer) {
        Result r;
        r.kind = Result::Kind::NotRenderer;
        r.rootUuid = rootUuid;
        r.reason = QStringLiteral("no MediaRenderer in the description");
        return r;
    }
    // The renderer may be an embedded device with its own UDN; the record is keyed by that UUID
    // and keeps the root's separately.
    const QString rendererUuid = stripUuid(childText(renderer, "UDN"));
    if (!KVRUPnPValues::isValidUuid(rendererUuid))
        return refused(rootUuid, QStringLiteral("its renderer's UDN is not a UUID"));

    // A URLBase pointing elsewhere is ignored: the description's own URL is
    // the base then.
    QString base = childText(root, "URLBase");
    // A refused or missing URLBase falls back to the location, which has already passed the
    // policy.
    if (base.isEmpty() || policy.refusalFor(base)) base = location;
    // This URI is released at the end of the function; only this early return happens before it is
    // created.
    GUri* urlBase = g_uri_parse(base.toUtf8().constData(), G_URI_FLAGS_NONE, nullptr);
    if (!urlBase) return refused(rootUuid, QStringLiteral("its base URL cannot be read"));

    // The service list is read here, each URL resolved against the base;
    // the URLs judged are the ones later requested.
    Result r;
    r.rootUuid = rootUuid;
    auto record = std::make_shared<KVRUPnPDeviceRecord>();
    QString refusal;
    for (xmlNode* n = child(child(renderer, "serviceList"), "service"); n; n = n->next) {
        if (!named(n, "service")) continue;
        const QString type = childText(n, "serviceType");
        if (type.isEmpty()) continue;
        // Every declared service type is listed in the record, including ones the control point
        // does not use.
        record->services << type;
        std::optional<Service>* slot = nullptr;
        if (type.startsWith(QLatin1String("urn:schemas-upnp-org:service:AVTransport:"))) slot = &r.avTransport;
        else if (type.startsWith(QLatin1String("urn:schemas-upnp-org:service:RenderingControl:")))
            slot = &r.renderingControl;
        else if (type.startsWith(QLatin1String("urn:schemas-upnp-org:service:ConnectionManager:")))
            slot = &r.connectionManager;
        // Unknown types are skipped, and so is a second declaration of a service kind already
        // filled, so the first one wins.
        if (!slot || *slot) continue;
        Service s;
        s.type = type;
        s.scpdURL = resolved(urlBase, childText(n, "SCPDURL"));
        s.controlURL = resolved(urlBase, childText(n, "controlURL"));
        // Only the first refusal is kept; later services are still read and recorded. For example,
        // a bad AVTransport control URL followed by a bad RenderingControl one reports the
        // AVTransport.
        if (refusal.isEmpty()) {
            if (s.controlURL.isEmpty()) {
                refusal = QStringLiteral("%1 has no usable control URL").arg(type);
            } else if (auto why = policy.refusalFor(s.controlURL)) {
                refusal = QStringLiteral("the control URL %1 of %2: %3").arg(s.controlURL, type, *why);
            } else if (!s.scpdURL.isEmpty()) {
                if (auto whyScpd = policy.refusalFor(s.scpdURL))
                    refusal = QStringLiteral("the SCPD URL %1 of %2: %3").arg(s.scpdURL, type, *whyScpd);
            }
        }
        *slot = std::move(s);
    }

    // GUPnP reads the device's own fields (names, model, icon).
    GUPnPXMLDoc* xmlDocument = gupnp_xml_doc_new(doc.release());  // takes the document
    // The proxy is told the renderer's UDN and element, so its getters read that device and not
    // the root.
    const QByteArray udnBytes = (QStringLiteral("uuid:") + rendererUuid).toUtf8();
    // The proxy is built over the already-parsed document and the renderer element, so GUPnP
    // fetches nothing and reads only that element's fields.
    auto* device = GUPNP_DEVICE_INFO(g_object_new(GUPNP_TYPE_DEVICE_PROXY, "resource-factory",
                                                  gupnp_resource_factory_get_default(), "location",
                                                  locationBytes.constData(), "udn", udnBytes.constData(), "url-base",
                                                  urlBase, "document", xmlDocument, "element", renderer, nullptr));
    // Releases this function's reference to the document wrapper now that it has been passed to
    // the proxy.
    g_object_unref(xmlDocument);
    record->uuid = rendererUuid;
    record->rootUuid = rootUuid;
    record->location = location;
    // The device type comes back as a const string that is not freed, unlike the other getters,
    // which go through takeString.
    record->deviceType = QString::fromUtf8(gupnp_device_info_get_device_type(device));
    record->friendlyName = takeString(gupnp_device_info_get_friendly_name(device));
    record->manufacturer = takeString(gupnp_device_info_get_manufacturer(device));
    record->modelName = takeString(gupnp_device_info_get_model_name(device));
    record->modelNumber = takeString(gupnp_device_info_get_model_number(device));
    // Resolved here: GUPnP 1.6 prints whatever it parsed (see resolved()).
    record->modelURL = resolved(urlBase, childText(renderer, "modelURL"));
    record->modelDescription = takeString(gupnp_device_info_get_model_description(device));
    // GUPnP 1.6 passes an icon URL it cannot resolve on to GLib unchecked
    // (a critical per call): such a set gets no icon.
    bool iconsReadable = true;
    // The scan stops at the first icon whose URL cannot be resolved; an icon without a URL does
    // not count against the set.
    for (xmlNode* n = child(child(renderer, "iconList"), "icon"); n && iconsReadable; n = n->next)
        if (named(n, "icon")) {
            const QString url = childText(n, "url");
            iconsReadable = url.isEmpty() || !resolved(urlBase, url).isEmpty();
        }
    // No MIME type, depth or size is asked for, so GUPnP picks the icon by its own default.
    if (iconsReadable)
        record->iconURL = takeString(
            gupnp_device_info_get_icon_url(device, nullptr, -1, -1, -1, FALSE, nullptr, nullptr, nullptr, nullptr));
    g_object_unref(device);
    g_uri_unref(urlBase);

    // The flags follow the first matching declaration of each kind, whether or not its URLs were
    // refused.
    record->hasAVTransport = r.avTransport.has_value();
    record->hasRenderingControl = r.renderingControl.has_value();
    record->hasConnectionManager = r.connectionManager.has_value();
    // The record is attached even to a refusal, so the caller can still see what the set declared.
    r.record = record;
    // A refused URL is reported before a missing service, even when both apply.
    if (!refusal.isEmpty()) {
        r.kind = Result::Kind::Refused;
        r.reason = refusal;
        return r;
    }
    // AVTransport is not required here; only RenderingControl and ConnectionManager are.
    if (!r.renderingControl || !r.connectionManager) {
        r.kind = Result::Kind::Refused;
        r.reason = QStringLiteral("the renderer lacks RenderingControl or ConnectionManager");
        return r;
    }
    r.kind = Result::Kind::Renderer;
    return r;
}
