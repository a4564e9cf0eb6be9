#pragma once

#include <QString>

#include <cstddef>

// Where the HTTP media server sends a request, decided from its path alone:
// the percent-decoding the library applies (once) to the path and the query,
// the refusal of paths that could leave the document root, and the choice of
// response. Pure functions of their text, callable from any thread; the
// server and its connections ask here, and the request-routing fuzz target
// drives it without a socket.
class KVRHTTPRoute {
public:
    enum class Kind {
        BadRequest,  // answered 400
        HLS,         // "/hls...": the relay, for the context named last
        Mirror,      // "/mirror...": the live screen, for the context named last
        Bundle,      // "/bundle..." or "/_bundle...": a resource by plain name
        File         // anything else: a published file of the document root
    };

    Kind kind = Kind::BadRequest;
    // HLS and Mirror: the context id; Bundle: the resource name (both the
    // path's last component); File: the decoded path itself.
    QString name;

    // The library's percent-decoding of one NUL-terminated path or query
    // text, in place; answers the decoded length. A "%00" sets `nul` (the
    // decoded text would end there, so the request is refused instead of
    // served as the shorter path); `nul` is never cleared here.
    static size_t unescapeInPlace(char* text, bool& nul);

    // The whole decision for a path decoded once (never decode it again),
    // with whether its decoding, or the query's, produced a NUL.
    static KVRHTTPRoute forDecodedPath(const QString& path, bool nulInRequest);
    // Whether the server serves such a path at all: absolute, no NUL, no
    // backslash, no "." or ".." segment.
    static bool isAcceptablePath(const QString& path, bool nulInRequest);
    // The response a path goes to, without the refusal above.
    static KVRHTTPRoute choose(const QString& path);

    // A backslash, a NUL, or a "." or ".." segment.
    static bool hasParentSegment(const QString& path);
    // The last component, trailing slashes ignored ("" for "/").
    static QString lastPathComponent(const QString& path);
};
