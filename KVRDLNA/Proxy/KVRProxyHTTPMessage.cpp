/*
 * Parses a request head into method, target and ordered header fields, and builds and serializes
 * response heads. Fields stay in the order read or added, and duplicate names are kept unless
 * set() replaces them. Static helpers mask credentials for the log, give the standard reason
 * phrase of a status and tell hop-by-hop fields.
 */
#include "KVRDLNA/Proxy/KVRProxyHTTPMessage.h"

#include <QStringList>

namespace {

// A token is non-empty visible ASCII without separators: "GET" passes, while "Content Type" fails
// on its space.
bool isToken(const QByteArray& text)
{
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '"' || c == '/' ||
            c == '[' || c == ']' || c == '?' || c == '=' || c == '{' || c == '}' || c == ';' || c == '@' ||
            c == '\\' || c == '<' || c == '>')
            return false;
    }
    return true;
}

// The four names whose values loggableHead masks, compared ignoring case.
bool isSensitiveField(const QByteArray& name)
{
    return name.compare("Authorization", Qt::CaseInsensitive) == 0 ||
           name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 ||
           name.compare("Cookie", Qt::CaseInsensitive) == 0 || name.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<KVRProxyHTTPMessage> KVRProxyHTTPMessage::requestWithHead(const QByteArray& head)
{
    // The size limit applies to the whole head before any splitting: 16 KiB plus one byte gives
    // none.
    if (head.size() > kMaxHeadSize) return std::nullopt;
    // Splitting on LF and then chopping one trailing CR accepts both CRLF and bare LF line ends.
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
        // A bare CR or a NUL has no place in a head (RFC 9112 2.2, 5.5); a
        // value holding one would be relayed into the remote request.
        if (line.contains('\r') || line.contains('\0')) return std::nullopt;
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    // Trailing empty lines, such as the closing blank line, have been dropped, so a head made only
    // of blank lines gives none.
    if (lines.isEmpty()) return std::nullopt;

    // Splitting on single spaces needs exactly three parts: "GET  / HTTP/1.1" with two spaces
    // gives four and is refused.
    const QList<QByteArray> requestLine = lines.first().split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || requestLine[1].isEmpty() ||
        !requestLine[2].startsWith("HTTP/"))
        return std::nullopt;

    KVRProxyHTTPMessage message;
    message.method_ = requestLine[0];
    message.target_ = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or one that starts with a colon, makes the whole head fail; a
        // folded line that starts with whitespace fails isToken.
        if (colon <= 0) return std::nullopt;
        const QByteArray name = line.left(colon);
        if (!isToken(name)) return std::nullopt;
        // The value is trimmed on both sides, and repeated names are all kept in order.
        message.fields_.append({name, line.mid(colon + 1).trimmed()});
    }
    return message;
}

KVRProxyHTTPMessage KVRProxyHTTPMessage::responseWithStatus(int status, const QByteArray& reasonPhrase)
{
    KVRProxyHTTPMessage message;
    message.status_ = status;
    // An unknown status such as 299 gets an empty reason, and serializedResponse then writes
    // "HTTP/1.1 299" with no trailing space.
    message.reason_ = reasonPhrase.isEmpty() ? reasonPhraseForStatus(status) : reasonPhrase;
    return message;
}

std::optional<QByteArray> KVRProxyHTTPMessage::value(const QByteArray& name) const
{
    // Among duplicates, the first field in order is returned.
    for (const Field& f : fields_)
        if (f.first.compare(name, Qt::CaseInsensitive) == 0) return f.second;
    return std::nullopt;
}

void KVRProxyHTTPMessage::set(const QByteArray& name, const QByteArray& value)
{
    // Removing first moves the field to the end of the list and leaves a single entry of that
    // name.
    remove(name);
    fields_.append({name, value});
}

void KVRProxyHTTPMessage::remove(const QByteArray& name)
{
    fields_.removeIf([&](const Field& f) { return f.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QByteArray KVRProxyHTTPMessage::serializedResponse() const
{
    // The status line is always HTTP/1.1, whatever the version of the request.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status_);
    if (!reason_.isEmpty()) out += ' ' + reason_;
    out += "\r\n";
    for (const Field& f : fields_) {
        // A value never carries a line break into the head.
        QByteArray v = f.second;
        v.replace('\r', ' ').replace('\n', ' ');
        out += f.first + ": " + v + "\r\n";
    }
    out += "\r\n";
    return out;
}

QString KVRProxyHTTPMessage::loggableHead(const QByteArray& head)
{
    QStringList lines;
    // Each line is a copy, so masking changes only the logged text; the name keeps its original
    // spelling and is compared trimmed.
    for (QByteArray line : head.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && isSensitiveField(line.left(colon).trimmed()))
            line = line.left(colon) + ": <hidden>";
        // Latin-1 maps each byte to one character, so non-ASCII bytes never fail the conversion.
        lines.append(QString::fromLatin1(line));
    }
    return lines.join(QLatin1Char('\n'));
}

QByteArray KVRProxyHTTPMessage::reasonPhraseForStatus(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return QByteArray();
    }
}

bool KVRProxyHTTPMessage::isHopByHopField(const QByteArray& name)
{
    static const char* const kNames[] = {"Connection", "Keep-Alive",          "Proxy-Connection", "Transfer-Encoding",
                                         "TE",         "Trailer",             "Upgrade",          "Proxy-Authenticate",
                                         "Proxy-Authorization"};
    // Compared ignoring case: "keep-alive" matches "Keep-Alive".
    for (const char* n : kNames)
        if (name.compare(n, Qt::CaseInsensitive) == 0) return true;
    return false;
}
