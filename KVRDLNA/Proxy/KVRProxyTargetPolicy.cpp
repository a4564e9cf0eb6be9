/*
 * Decides whether a URL may be fetched. refusalForURL judges the scheme, the empty host and any
 * literal address or localhost name synchronously, and checkURL adds a host-name lookup in which
 * every resolved address must pass isAllowedAddress. A process-wide atomic flag turns the address
 * checks off for tests, while the scheme and empty-host checks still apply.
 */
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"

#include <QHostInfo>
#include <QNetworkInterface>

#include <atomic>

namespace {

// Read on every check without a lock, so tests can flip it from any thread.
std::atomic<bool> gAllowLocal{false};

const QString kThisMachine = QStringLiteral("the URL points at this machine");

// Lets isSameOrigin treat an explicit default port the same as an absent one. Other schemes give
// -1, which matches QUrl::port for a URL with no port.
int defaultPort(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return 443;
    if (scheme == QLatin1String("http")) return 80;
    return -1;
}

}  // namespace

bool KVRProxyTargetPolicy::isFetchableScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool KVRProxyTargetPolicy::isAllowedAddress(const QHostAddress& address)
{
    if (gAllowLocal.load()) return true;
    if (address.isNull()) return false;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);  // also for IPv4-mapped IPv6
    const QHostAddress plain = isV4 ? QHostAddress(v4) : address;
    if (plain.isLoopback()) return false;
    if (plain == QHostAddress(QHostAddress::AnyIPv4) || plain == QHostAddress(QHostAddress::AnyIPv6)) return false;
    if (isV4 && (v4 >> 24) == 0) return false;  // 0.0.0.0/8 means this host
    for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
        bool ownV4 = false;
        const quint32 o = own.toIPv4Address(&ownV4);
        if (ownV4 && isV4 ? o == v4 : own.isEqual(plain, QHostAddress::TolerantConversion)) return false;
    }
    return true;
}

// The checks run in order: validity and scheme, empty host, the test switch, then the host. Only
// localhost names and literal addresses are judged here; any other name passes and still needs
// checkURL.
std::optional<KVRProxyTargetPolicy::Refusal> KVRProxyTargetPolicy::refusalForURL(const QUrl& url)
{
    if (!url.isValid() || !isFetchableScheme(url))
        return Refusal{QStringLiteral("only http and https URLs are fetched"), false};
    if (url.host().isEmpty()) return Refusal{QStringLiteral("the URL has no host"), false};
    if (gAllowLocal.load()) return std::nullopt;
    QString host = url.host();
    if (host.endsWith(QLatin1Char('.'))) host.chop(1);  // "localhost." is the same name
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return Refusal{kThisMachine, true};
    QHostAddress literal;
    // The literal parse uses the host as written, not the copy with its trailing dot removed.
    if (literal.setAddress(url.host()) && !isAllowedAddress(literal)) return Refusal{kThisMachine, true};
    return std::nullopt;
}

// Returns -1 whenever done has already run inline: on a refusal, with the test switch on, or for a
// literal host that refusalForURL has already passed.
int KVRProxyTargetPolicy::checkURL(const QUrl& url, QObject* context,
                                   std::function<void(std::optional<Refusal>)> done)
{
    if (auto refusal = refusalForURL(url)) {
        done(refusal);
        return -1;
    }
    QHostAddress literal;
    if (gAllowLocal.load() || literal.setAddress(url.host())) {
        done(std::nullopt);
        return -1;
    }
    // A host name: every address it resolves to must be allowed. The
    // network stack resolves it again through Qt's lookup cache.
    return QHostInfo::lookupHost(url.host(), context, [done = std::move(done)](const QHostInfo& info) {
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            done(std::nullopt);
            return;
        }
        // One disallowed address refuses the whole name, so a name that resolves to both a public
        // address and a loopback address is refused.
        for (const QHostAddress& a : info.addresses()) {
            if (!isAllowedAddress(a)) {
                done(Refusal{QStringLiteral("the host resolves to this machine"), true});
                return;
            }
        }
        done(std::nullopt);
    });
}

bool KVRProxyTargetPolicy::isSameOrigin(const QUrl& a, const QUrl& b)
{
    if (!a.isValid() || !b.isValid() || a.host().isEmpty()) return false;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

void KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(bool allow)
{
    gAllowLocal.store(allow);
}

bool KVRProxyTargetPolicy::allowsLocalTargets()
{
    return gAllowLocal.load();
}
