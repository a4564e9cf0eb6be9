// Feeds arbitrary bytes to the HTTP media server's routing as the request
// target of a request line: split at the first "?" the way the library
// does, the path and each query name and value percent-decoded once (with
// the server's NUL check), then the route chosen from the decoded path.
// Checks the routing's promises: a decoded NUL is always noticed and
// refused, a path that is served is absolute and never leaves the document
// root, the names handed to the relay, the screen and the resources are
// single path components, and encoding the decoded path again leads to the
// same route.
#include "KVRDLNA/server/KVRHTTPRoute.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& target)
{
    std::fprintf(stderr, "invariant broken: %s\n--- target ---\n%s\n", what,
                 target.toPercentEncoding("/?&=%").constData());
    std::abort();
}

// Decodes one part as the server does, in a NUL-terminated buffer of its
// own; answers the decoded bytes (up to the length the decoding reports).
QByteArray decode(const QByteArray& part, bool& nul, const QByteArray& target)
{
    std::vector<char> buffer(part.begin(), part.end());
    buffer.push_back('\0');
    const size_t before = std::strlen(buffer.data());
    const size_t length = KVRHTTPRoute::unescapeInPlace(buffer.data(), nul);
    if (length > before) fail("decoding never lengthens", target);
    return QByteArray(buffer.data(), qsizetype(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The request line is text: the library never hands a raw NUL over.
    QByteArray target(reinterpret_cast<const char*>(data), qsizetype(size));
    if (target.contains('\0')) target.truncate(target.indexOf('\0'));

    const qsizetype question = target.indexOf('?');
    const QByteArray rawPath = question < 0 ? target : target.left(question);
    bool nul = false;
    bool sawNul = false;
    const QByteArray path = decode(rawPath, nul, target);
    sawNul = sawNul || path.contains('\0');
    if (question >= 0) {
        for (const QByteArray& argument : target.mid(question + 1).split('&')) {
            const qsizetype eq = argument.indexOf('=');
            for (const QByteArray& part : {eq < 0 ? argument : argument.left(eq), eq < 0 ? QByteArray() : argument.mid(eq + 1)}) {
                const QByteArray decoded = decode(part, nul, target);
                sawNul = sawNul || decoded.contains('\0');
            }
        }
    }
    if (sawNul && !nul) fail("a decoded NUL is noticed", target);

    // The library hands the path over as a C string.
    const QString uri = QString::fromUtf8(path.constData());
    const KVRHTTPRoute route = KVRHTTPRoute::forDecodedPath(uri, nul);
    if (nul && route.kind != KVRHTTPRoute::Kind::BadRequest) fail("a request with a decoded NUL is refused", target);
    if (route.kind == KVRHTTPRoute::Kind::BadRequest) return 0;

    if (!uri.startsWith(QLatin1Char('/'))) fail("served paths are absolute", target);
    if (uri.contains(QChar(0)) || uri.contains(QLatin1Char('\\'))) fail("served paths hold no NUL or backslash", target);
    // Served below any document root, the path stays inside it.
    static const QString root = QStringLiteral("/srv/skyvane/root");
    const QString joined = QDir::cleanPath(root + uri);
    if (joined != root && !joined.startsWith(root + QLatin1Char('/'))) fail("a served path stays inside the root", target);

    switch (route.kind) {
    case KVRHTTPRoute::Kind::HLS:
    case KVRHTTPRoute::Kind::Mirror:
    case KVRHTTPRoute::Kind::Bundle:
        if (route.name.contains(QLatin1Char('/'))) fail("context and resource names are one component", target);
        if (route.name == QLatin1String("..") || route.name == QLatin1String("."))
            fail("context and resource names are never . or ..", target);
        break;
    case KVRHTTPRoute::Kind::File:
        if (route.name != uri) fail("a file route keeps the decoded path", target);
        break;
    case KVRHTTPRoute::Kind::BadRequest:
        break;
    }

    // The same path, encoded completely and decoded again, goes the same way.
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromUtf8(path.constData()), "/");
    bool nulAgain = false;
    const QByteArray decodedAgain = decode(encoded, nulAgain, target);
    const KVRHTTPRoute again = KVRHTTPRoute::forDecodedPath(QString::fromUtf8(decodedAgain.constData()), nulAgain);
    if (again.kind != route.kind || again.name != route.name) fail("re-encoding the path keeps its route", target);
    return 0;
}
