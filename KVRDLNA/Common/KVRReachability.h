#pragma once

#include "KVRDLNA/Common/KVRNetworkInterfaces.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

// Two questions about a URL's host, answered once and synchronously from
// this machine's interface addresses. A host name is resolved (IPv4) first;
// a URL without a host, or a host that does not resolve, gives false.
class KVRReachability {
public:
    // The host is reached directly, without a gateway: it lies in the subnet
    // of an interface that is up (loopback included).
    static bool isLocalNetworkURL(const QUrl& url);
    // The host is an address of this machine.
    static bool isLocalURL(const QUrl& url);

    // The same over a given interface list and resolved address (tests).
    static bool isDirect(uint32_t address, const std::vector<KVRNetworkInterface>& interfaces);
    static bool isLocalAddress(uint32_t address, const std::vector<KVRNetworkInterface>& interfaces);
    // IPv4 of the URL's host, host byte order.
    static std::optional<uint32_t> resolveHost(const QUrl& url);

    KVRReachability() = delete;
};
