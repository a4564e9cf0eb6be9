#include "KVRDLNA/Common/KVRNetworkInterfaces.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<KVRNetworkInterface> KVRNetworkInterfaces::list()
{
    std::vector<KVRNetworkInterface> result;
    struct ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return result;
    for (struct ifaddrs* it = head; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        KVRNetworkInterface entry;
        entry.name = QString::fromLocal8Bit(it->ifa_name);
        entry.flags = it->ifa_flags;
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            if (it->ifa_netmask)
                entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        } else if (it->ifa_addr) {
            continue;  // IPv6 and link-layer entries: the name appears with its IPv4 entry or not at all
        }
        entry.wireless = looksWireless(entry.name) ||
                         QFileInfo::exists(QStringLiteral("/sys/class/net/%1/wireless").arg(entry.name));
        result.push_back(std::move(entry));
    }
    ::freeifaddrs(head);
    return result;
}

bool KVRNetworkInterfaces::looksWireless(const QString& name)
{
    return name.startsWith(QLatin1String("wl"));
}

bool KVRNetworkInterfaces::qualifies(const KVRNetworkInterface& interface)
{
    return interface.address.has_value() && (interface.flags & IFF_UP) && !(interface.flags & IFF_LOOPBACK) &&
           !(interface.flags & IFF_POINTOPOINT);
}

std::optional<KVRNetworkInterface> KVRNetworkInterfaces::choose(const std::vector<KVRNetworkInterface>& interfaces,
                                                                const std::optional<QString>& configuredName)
{
    if (configuredName && !configuredName->isEmpty()) {
        for (const auto& i : interfaces)
            if (i.name == *configuredName && qualifies(i)) return i;
        return std::nullopt;
    }
    for (const auto& i : interfaces)
        if (qualifies(i) && i.wireless) return i;
    for (const auto& i : interfaces)
        if (qualifies(i) && (i.name.startsWith(QLatin1String("en")) || i.name.startsWith(QLatin1String("eth"))))
            return i;
    return std::nullopt;
}

QString KVRNetworkInterfaces::addressText(uint32_t address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg((address >> 24) & 0xff)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}
