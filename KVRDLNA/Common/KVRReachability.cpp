/*
 * Answers two questions about a URL's host by resolving it to one IPv4 address and comparing it
 * with a freshly read interface list: whether it lies on an up interface's subnet, and whether it
 * is this machine's own address.
 */
#include "KVRDLNA/Common/KVRReachability.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::optional<uint32_t> KVRReachability::resolveHost(const QUrl& url)
{
    const QString host = url.host();
    if (host.isEmpty()) return std::nullopt;
    const QByteArray hostBytes = host.toUtf8();
    in_addr literal{};
    // A literal IPv4 host skips the resolver; otherwise getaddrinfo blocks, and only its first
    // result is used.
    if (::inet_pton(AF_INET, hostBytes.constData(), &literal) == 1) return ntohl(literal.s_addr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(hostBytes.constData(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
    uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(result);
    return address;
}

bool KVRReachability::isDirect(uint32_t address, const std::vector<KVRNetworkInterface>& interfaces)
{
    for (const auto& i : interfaces) {
        if (!i.address || !(i.flags & IFF_UP)) continue;
        // On a point-to-point link only the interface's own address matches.
        if (i.flags & IFF_POINTOPOINT) {
            if (*i.address == address) return true;
            continue;
        }
        if ((address & i.netmask) == (*i.address & i.netmask)) return true;
    }
    return false;
}

bool KVRReachability::isLocalAddress(uint32_t address, const std::vector<KVRNetworkInterface>& interfaces)
{
    if ((address >> 24) == 127) return true;
    for (const auto& i : interfaces)
        if (i.address && *i.address == address) return true;
    return false;
}

bool KVRReachability::isLocalNetworkURL(const QUrl& url)
{
    auto address = resolveHost(url);
    return address && isDirect(*address, KVRNetworkInterfaces::list());
}

bool KVRReachability::isLocalURL(const QUrl& url)
{
    auto address = resolveHost(url);
    return address && isLocalAddress(*address, KVRNetworkInterfaces::list());
}
