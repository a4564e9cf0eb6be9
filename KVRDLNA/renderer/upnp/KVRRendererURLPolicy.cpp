/*
 * Decides whether a URL may be requested from a renderer, and returns the reason when it may not.
 * The URL must be strict http, carry no user info, and name a literal IPv4 host inside this
 * interface's subnet, which must not be loopback, 0.x, the network or broadcast address, or any
 * address of this machine. The machine's addresses are read once at construction, and the
 * interface's own address is always added to them.
 */
#include "KVRDLNA/renderer/upnp/KVRRendererURLPolicy.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>

KVRRendererURLPolicy::KVRRendererURLPolicy(uint32_t address, uint32_t netmask)
    : KVRRendererURLPolicy(address, netmask, currentOwnAddresses())
{
}

KVRRendererURLPolicy::KVRRendererURLPolicy(uint32_t address, uint32_t netmask, std::vector<uint32_t> ownAddresses)
    : address_(address), netmask_(netmask), own_(std::move(ownAddresses))
{
    own_.push_back(address);
}

std::vector<uint32_t> KVRRendererURLPolicy::currentOwnAddresses()
{
    std::vector<uint32_t> out;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        bool v4 = false;
        const quint32 ip = a.toIPv4Address(&v4);
        if (v4) out.push_back(ip);
    }
    return out;
}

std::optional<QString> KVRRendererURLPolicy::refusalFor(const QString& url) const
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.scheme() != QLatin1String("http")) return QStringLiteral("not an http URL");
    if (!u.userInfo().isEmpty()) return QStringLiteral("the URL carries a user name");
    QHostAddress host;
    if (!host.setAddress(u.host()) || host.protocol() != QAbstractSocket::IPv4Protocol)
        return QStringLiteral("the host is not an IPv4 address");
    const uint32_t h = host.toIPv4Address();
    if ((h >> 24) == 127) return QStringLiteral("the host is a loopback address");
    if ((h >> 24) == 0) return QStringLiteral("the host is the unspecified address");
    // A zero mask refuses every host.
    if (netmask_ == 0 || (h & netmask_) != (address_ & netmask_))
        return QStringLiteral("the host is outside our subnet");
    // /31 and /32 have no network or broadcast address.
    if ((~netmask_) > 1u && ((h & ~netmask_) == 0 || (h & ~netmask_) == ~netmask_))
        return QStringLiteral("the host is the subnet's network or broadcast address");
    if (std::find(own_.begin(), own_.end(), h) != own_.end())
        return QStringLiteral("the host is this machine");
    return std::nullopt;
}
