/*
 * Reads this machine's interfaces and IPv4 default routes and picks the interface whose address
 * serves as the LAN address. list() turns getifaddrs into entries, and defaultRouteInterfaces()
 * parses the text that readRouteTable() returns. choose() combines both, using qualifies(),
 * isPrivateAddress() and isLinkLocalAddress() to filter and rank. Addresses stay in host byte
 * order throughout, and addressText() turns one into dotted text.
 */
#include "KVRDLNA/Common/KVRNetworkInterfaces.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// Each IPv4 address yields its own entry, so an interface with two addresses appears twice, and an
// entry with no address at all is kept with the address unset. A failed getifaddrs allocates
// nothing, hence the early return before freeifaddrs.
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
        // A "wl" name counts as wireless even without the sysfs directory, and the directory
        // counts for any name.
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

// Only these entries can be chosen; the others still appear in the list.
bool KVRNetworkInterfaces::qualifies(const KVRNetworkInterface& interface)
{
    return interface.address.has_value() && (interface.flags & IFF_UP) && !(interface.flags & IFF_LOOPBACK) &&
           !(interface.flags & IFF_POINTOPOINT);
}

bool KVRNetworkInterfaces::isPrivateAddress(uint32_t a)
{
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

bool KVRNetworkInterfaces::isLinkLocalAddress(uint32_t a)
{
    return (a >> 16) == (169u << 8 | 254);
}

std::optional<KVRNetworkInterface> KVRNetworkInterfaces::choose(const std::vector<KVRNetworkInterface>& interfaces,
                                                                const std::optional<QString>& configuredName,
                                                                const QStringList& defaultRouteInterfaces)
{
    // An empty configured name counts as none, but a configured name that does not qualify gives
    // no interface rather than an automatic choice.
    if (configuredName && !configuredName->isEmpty()) {
        for (const auto& i : interfaces)
            if (i.name == *configuredName && qualifies(i)) return i;
        return std::nullopt;
    }
    // The interface of the default route is where this machine's network is.
    for (const QString& name : defaultRouteInterfaces)
        for (const auto& i : interfaces)
            if (i.name == name && qualifies(i)) return i;
    // Otherwise a LAN address: private before link-local; wireless, then
    // the usual wired names, then anything else; list order among equals.
    auto rank = [](const KVRNetworkInterface& i) {
        // Lower rank wins: wireless private is 0, en/eth private 1, other private 2, and
        // link-local adds 3, so every private address beats every link-local one.
        const int kind = i.wireless ? 0
                         : i.name.startsWith(QLatin1String("en")) || i.name.startsWith(QLatin1String("eth")) ? 1
                                                                                                              : 2;
        return (isPrivateAddress(*i.address) ? 0 : 3) + kind;
    };
    const KVRNetworkInterface* best = nullptr;
    for (const auto& i : interfaces) {
        // Public addresses without a default route are never picked, and the strict comparison
        // below keeps the earliest among equal ranks.
        if (!qualifies(i) || !(isPrivateAddress(*i.address) || isLinkLocalAddress(*i.address))) continue;
        if (!best || rank(i) < rank(*best)) best = &i;
    }
    if (best) return *best;
    return std::nullopt;
}

QStringList KVRNetworkInterfaces::defaultRouteInterfaces(const QString& routeTable)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
    // the numbers in hexadecimal (Metric in decimal).
    constexpr unsigned kRouteUp = 0x1;  // RTF_UP
    std::vector<std::pair<qulonglong, QString>> found;
    const QStringList lines = routeTable.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype n = 0; n < lines.size(); ++n) {  // the heading line does not parse
        const QStringList f = lines.at(n).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (f.size() < 8) continue;
        bool okDestination = false, okFlags = false, okMetric = false, okMask = false;
        const qulonglong destination = f.at(1).toULongLong(&okDestination, 16);
        const qulonglong flags = f.at(3).toULongLong(&okFlags, 16);
        const qulonglong metric = f.at(6).toULongLong(&okMetric, 10);
        const qulonglong mask = f.at(7).toULongLong(&okMask, 16);
        if (!okDestination || !okFlags || !okMetric || !okMask) continue;
        if (destination != 0 || mask != 0 || !(flags & kRouteUp)) continue;
        found.emplace_back(metric, f.at(0));
    }
    // The stable sort keeps file order among equal metrics, and the loop below keeps only each
    // name's first occurrence, which is therefore its lowest metric.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList names;
    for (const auto& [metric, name] : found)
        if (!names.contains(name)) names << name;
    return names;
}

QString KVRNetworkInterfaces::readRouteTable()
{
    QFile file(QStringLiteral("/proc/net/route"));
    // An unreadable file gives an empty table, which parses to no default route.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    return QString::fromLatin1(file.readAll());
}

QString KVRNetworkInterfaces::addressText(uint32_t address)
{
    // The top byte is the first octet: 0xC0A80001 prints as 192.168.0.1.
    return QStringLiteral("%1.%2.%3.%4")
        .arg((address >> 24) & 0xff)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}
