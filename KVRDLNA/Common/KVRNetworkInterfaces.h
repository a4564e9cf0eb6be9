#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// One IPv4 address of a network interface as the system lists it. An
// interface without an IPv4 address appears once with no address.
struct KVRNetworkInterface {
    QString name;
    unsigned flags = 0;                 // IFF_* flags
    std::optional<uint32_t> address;    // IPv4, host byte order
    uint32_t netmask = 0;               // host byte order
    bool wireless = false;              // a Wi-Fi link (sysfs "wireless" or a "wl" name)
};

class KVRNetworkInterfaces {
public:
    // The interfaces of this machine (getifaddrs), in the system's order;
    // empty when they cannot be listed.
    static std::vector<KVRNetworkInterface> list();

    // The interface whose address is the LAN address. With a configured
    // name only that interface counts. Otherwise the first interface that
    // is up, neither loopback nor point-to-point and has an IPv4 address,
    // wireless links first, then names beginning with "en" or "eth"; other
    // interfaces (bridges, containers, tunnels) do not count.
    static std::optional<KVRNetworkInterface> choose(const std::vector<KVRNetworkInterface>& interfaces,
                                                     const std::optional<QString>& configuredName);

    static bool qualifies(const KVRNetworkInterface& interface);
    static bool looksWireless(const QString& name);

    // Dotted-decimal text of a host-order IPv4 address.
    static QString addressText(uint32_t address);

    KVRNetworkInterfaces() = delete;
};
