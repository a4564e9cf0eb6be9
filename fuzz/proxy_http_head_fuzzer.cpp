// Reads arbitrary bytes as the request head a television sends the proxy
// (the connection reads up to the blank line, at most kMaxHeadSize bytes),
// logs it the way the connection does and builds a response head from what
// was read. Checks the parser's promises: the method and every field name
// are tokens, nothing read carries a line break, NUL or bare CR on, a head
// written from what was read reads back the same, a field's value is the
// first of that name, credentials never reach the log, and a response head
// made of the request's fields is exactly one line per field.
#include "KVRDLNA/Proxy/KVRProxyHTTPMessage.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& head)
{
    std::fprintf(stderr, "invariant broken: %s\n--- head ---\n%s\n", what, head.toPercentEncoding(" :/\r").constData());
    std::abort();
}

bool isSensitive(const QByteArray& name)
{
    for (const char* n : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (name.compare(n, Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool hasLineBreakOrNul(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

void checkRequest(const QByteArray& head, const KVRProxyHTTPMessage& request)
{
    if (request.method().isEmpty() || request.target().isEmpty()) fail("method and target are not empty", head);
    if (request.method().contains(' ') || request.target().contains(' ')) fail("no space in method or target", head);
    if (hasLineBreakOrNul(request.method()) || hasLineBreakOrNul(request.target()))
        fail("no line break or NUL in method or target", head);
    for (const auto& [name, value] : request.fields()) {
        if (name.isEmpty() || name.contains(':') || name.contains(' ') || hasLineBreakOrNul(name))
            fail("field names are tokens", head);
        if (hasLineBreakOrNul(value)) fail("field values hold no line break, bare CR or NUL", head);
        if (value != value.trimmed()) fail("field values are trimmed", head);
        if (request.value(name) != request.value(name.toLower())) fail("field names ignore case", head);
    }
    for (const auto& [name, value] : request.fields()) {
        for (const auto& [other, otherValue] : request.fields()) {
            if (other.compare(name, Qt::CaseInsensitive) == 0) {
                if (request.value(name) != otherValue) fail("value() answers the first field of a name", head);
                break;
            }
        }
    }

    // Written out again, it reads back the same.
    QByteArray again = request.method() + ' ' + request.target() + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.fields()) again += name + ": " + value + "\r\n";
    again += "\r\n";
    const auto reread = KVRProxyHTTPMessage::requestWithHead(again);
    if (again.size() <= KVRProxyHTTPMessage::kMaxHeadSize) {
        if (!reread) fail("a head written from what was read parses", head);
        if (reread->method() != request.method() || reread->target() != request.target() ||
            reread->fields() != request.fields())
            fail("a head written from what was read reads back the same", head);
    }

    // Editing: set leaves one field of the name, with the value set.
    KVRProxyHTTPMessage edited = request;
    edited.set("Accept-Encoding", "identity");
    edited.remove("Host");
    if (edited.value("accept-encoding") != QByteArray("identity") || edited.has("HOST"))
        fail("set and remove work on names ignoring case", head);

    // A response head of the request's end-to-end fields (the proxy copies
    // a remote's fields the same way): one line per field, CRLF only.
    KVRProxyHTTPMessage response = KVRProxyHTTPMessage::responseWithStatus(200 + int(head.size() % 400));
    for (const auto& [name, value] : request.fields())
        if (!KVRProxyHTTPMessage::isHopByHopField(name)) response.append(name, value);
    const QByteArray bytes = response.serializedResponse();
    if (!bytes.startsWith("HTTP/1.1 ") || !bytes.endsWith("\r\n\r\n")) fail("a response head is framed", head);
    const QList<QByteArray> lines = bytes.chopped(4).split('\n');
    if (lines.size() != response.fields().size() + 1) fail("a response head has one line per field", head);
    for (const QByteArray& line : lines.mid(0, lines.size() - 1))
        if (!line.endsWith('\r') || line.chopped(1).contains('\r')) fail("response lines end in CRLF only", head);
}

void checkLog(const QByteArray& head)
{
    const QString logged = KVRProxyHTTPMessage::loggableHead(head);
    // A credential's value shows nowhere in the log, unless the head holds
    // the same text outside the credential's own lines.
    QList<QByteArray> secrets;
    QByteArray rest;
    for (QByteArray line : head.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && isSensitive(line.left(colon).trimmed())) {
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (value.size() >= 4) secrets.append(value);
            rest += line.left(colon) + ": <hidden>\n";
        } else {
            rest += line + '\n';
        }
    }
    const QString visible = QString::fromLatin1(rest);
    for (const QByteArray& secret : secrets)
        if (logged.contains(QString::fromLatin1(secret)) && !visible.contains(QString::fromLatin1(secret)))
            fail("credentials never reach the log", head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray head(reinterpret_cast<const char*>(data), qsizetype(size));
    checkLog(head);
    if (const auto request = KVRProxyHTTPMessage::requestWithHead(head)) checkRequest(head, *request);
    return 0;
}
