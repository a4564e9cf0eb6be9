#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"

#include <QNetworkInterface>

#include <atomic>

namespace {
std::atomic<bool> gAllowLocal{false};
}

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

std::optional<QString> KVRProxyTargetPolicy::refusalForURL(const QUrl& url)
{
    if (!url.isValid() || !isFetchableScheme(url))
        return QStringLiteral("only http and https URLs are fetched");
    if (url.host().isEmpty()) return QStringLiteral("the URL has no host");
    if (gAllowLocal.load()) return std::nullopt;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        url.host().endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return QStringLiteral("the URL points at this machine");
    QHostAddress literal;
    if (literal.setAddress(url.host()) && !isAllowedAddress(literal))
        return QStringLiteral("the URL points at this machine");
    return std::nullopt;
}

void KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(bool allow)
{
    gAllowLocal.store(allow);
}

bool KVRProxyTargetPolicy::allowsLocalTargets()
{
    return gAllowLocal.load();
}
