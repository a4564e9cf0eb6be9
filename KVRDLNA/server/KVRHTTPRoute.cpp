/*
 * Turns a decoded request path into a route. forDecodedPath returns a default route for a path
 * with a NUL seen while decoding, no leading slash, a backslash, or a '.' or '..' segment.
 * Otherwise choose picks the kind by prefix and keeps the last path segment as the name, or the
 * whole path for files.
 */
#include "KVRDLNA/server/KVRHTTPRoute.h"

#include <QStringList>

#include <microhttpd.h>

#include <cstring>

size_t KVRHTTPRoute::unescapeInPlace(char* text, bool& nul)
{
    // Looks for '%00' before decoding, since a decoded NUL would end the C string early; nul is
    // only ever set, never cleared.
    for (const char* p = text; (p = std::strchr(p, '%')); ++p) {
        if (p[1] == '0' && p[2] == '0') {
            nul = true;
            break;
        }
    }
    return MHD_http_unescape(text);
}

bool KVRHTTPRoute::hasParentSegment(const QString& path)
{
    if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0))) return true;
    const auto segments = path.split(QLatin1Char('/'));
    for (const auto& s : segments)
        if (s == QLatin1String("..") || s == QLatin1String(".")) return true;
    return false;
}

QString KVRHTTPRoute::lastPathComponent(const QString& path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

bool KVRHTTPRoute::isAcceptablePath(const QString& path, bool nulInRequest)
{
    return !nulInRequest && path.startsWith(QLatin1Char('/')) && !hasParentSegment(path);
}

KVRHTTPRoute KVRHTTPRoute::choose(const QString& path)
{
    KVRHTTPRoute route;
    // Prefixes are matched without a following slash, so '/hlsx/y' is also routed as HLS, with the
    // name 'y'.
    if (path.startsWith(QLatin1String("/hls"))) {
        route.kind = Kind::HLS;
        route.name = lastPathComponent(path);
    } else if (path.startsWith(QLatin1String("/mirror"))) {
        route.kind = Kind::Mirror;
        route.name = lastPathComponent(path);
    } else if (path.startsWith(QLatin1String("/bundle")) || path.startsWith(QLatin1String("/_bundle"))) {
        route.kind = Kind::Bundle;
        route.name = lastPathComponent(path);
    } else {
        route.kind = Kind::File;
        route.name = path;
    }
    return route;
}

KVRHTTPRoute KVRHTTPRoute::forDecodedPath(const QString& path, bool nulInRequest)
{
    if (!isAcceptablePath(path, nulInRequest)) return KVRHTTPRoute();
    return choose(path);
}
