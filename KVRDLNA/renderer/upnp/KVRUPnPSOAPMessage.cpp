// GLib's headers first: Qt's keyword macros (signals, slots) break them.
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KVRDLNA/renderer/upnp/KVRUPnPSOAPMessage.h"

#include <memory>

namespace {

// g_markup_escape_text escapes ampersands, angle brackets and both kinds of quote, so the result
// fits element text and attribute values alike.
QByteArray escaped(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    char* e = g_markup_escape_text(utf8.constData(), utf8.size());
    QByteArray out(e);
    g_free(e);
    return out;
}

// Null-tolerant and compares the local name, so "s:Body" and "Body" both match "Body".
bool isElement(const xmlNode* n, const char* localName)
{
    return n && n->type == XML_ELEMENT_NODE && !xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(localName));
}

// Skips the whitespace text nodes that usually precede the first element.
xmlNode* firstElement(xmlNode* parent)
{
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE) return n;
    return nullptr;
}

xmlNode* childElement(xmlNode* parent, const char* localName)
{
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (isElement(n, localName)) return n;
    return nullptr;
}

// Returns the content untrimmed; the callers trim where they need to.
QString text(xmlNode* n)
{
    if (!n) return {};
    xmlChar* c = xmlNodeGetContent(n);
    QString s = QString::fromUtf8(reinterpret_cast<const char*>(c));
    xmlFree(c);
    return s;
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// An outcome with kFailed and no UPnP code or output values.
KVRUPnPActionOutcome failed()
{
    KVRUPnPActionOutcome o;
    o.resultCode = KVRUPnPActionOutcome::kFailed;
    return o;
}

} // namespace

QByteArray KVRUPnPSOAPMessage::envelope(const QString& serviceType, const QString& action,
                                        const QList<QPair<QString, QString>>& in)
{
    QByteArray out;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    const QByteArray name = escaped(action);
    // The action name is used as the element name in the "u" prefix, which is bound to the service
    // type.
    out += name + " xmlns:u=\"" + escaped(serviceType) + "\">";
    for (const auto& [argName, value] : in) {
        const QByteArray n = escaped(argName);
        out += '<' + n + '>' + escaped(value) + "</" + n + '>';
    }
    out += "</u:" + name + "></s:Body></s:Envelope>\n";
    return out;
}

QByteArray KVRUPnPSOAPMessage::soapAction(const QString& serviceType, const QString& action)
{
    // Nothing is escaped here; for example "urn:...:AVTransport:1" and "Play" give
    // "\"urn:...:AVTransport:1#Play\"".
    return '"' + serviceType.toUtf8() + '#' + action.toUtf8() + '"';
}

KVRUPnPActionOutcome KVRUPnPSOAPMessage::readAnswer(unsigned status, const QByteArray& body, const QString& action)
{
    // Only 200 and 500 carry a readable answer; the INT_MAX check keeps the cast to int below from
    // overflowing.
    if ((status != 200 && status != 500) || body.isEmpty() || body.size() > INT_MAX) return failed();
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(body.constData(), static_cast<int>(body.size()), nullptr,
                                                       nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || doc->intSubset || doc->extSubset) return failed();
    xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!isElement(envelope, "Envelope")) return failed();
    // The first element child of Body is the answer; a Body that is missing or has no element
    // child fails.
    xmlNode* content = firstElement(childElement(envelope, "Body"));
    if (!content) return failed();

    // A Fault sent with 200 falls through to the fault branch below.
    if (status == 200 && !isElement(content, "Fault")) {
        const QByteArray responseName = action.toUtf8() + "Response";
        // The response element must match exactly: the action "Play" needs "PlayResponse".
        if (!isElement(content, responseName.constData())) return failed();
        KVRUPnPActionOutcome o;
        for (xmlNode* n = content->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            const QString name = QString::fromUtf8(reinterpret_cast<const char*>(n->name));
            // When a name repeats, the first value is kept.
            if (!o.out.contains(name)) o.out.insert(name, text(n));
        }
        return o;
    }

    // A fault (500, or a set that sends it with 200):
    // <Fault><detail><UPnPError><errorCode/><errorDescription/>
    KVRUPnPActionOutcome o = failed();
    // A 500 whose body is not a Fault stays a plain failure with no code.
    if (!isElement(content, "Fault")) return o;
    xmlNode* error = childElement(childElement(content, "detail"), "UPnPError");
    bool ok = false;
    // The code must be a positive integer: "718" gives 718, while "abc" or "0" leaves the outcome
    // with no UPnP code.
    const int code = text(childElement(error, "errorCode")).trimmed().toInt(&ok);
    if (ok && code > 0) {
        o.upnpCode = code;
        o.upnpDescription = text(childElement(error, "errorDescription")).trimmed();
    }
    return o;
}
