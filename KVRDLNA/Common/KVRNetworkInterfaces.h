#pragma once

#include <QString>
#include <QStringList>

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
    // name only that interface counts. Otherwise, among the interfaces that
    // are up, neither loopback nor point-to-point and have an IPv4 address:
    // the one that carries the default route (the names in
    // `defaultRouteInterfaces`, best first); without one, the first with a
    // private (or else a link-local) address, wireless links first, then
    // names beginning with "en" or "eth", then any other (a bridge, a bond,
    // USB tethering, a renamed interface).
    static std::optional<KVRNetworkInterface> choose(const std::vector<KVRNetworkInterface>& interfaces,
                                                     const std::optional<QString>& configuredName,
                                                     const QStringList& defaultRouteInterfaces = {});

    // The interfaces that carry an IPv4 default route, lowest metric first,
    // from the text of /proc/net/route. Malformed lines are skipped.
    static QStringList defaultRouteInterfaces(const QString& routeTable);
    // The text of /proc/net/route; empty when it cannot be read.
    static QString readRouteTable();

    // 10/8, 172.16/12 or 192.168/16.
    static bool isPrivateAddress(uint32_t address);
    static bool isLinkLocalAddress(uint32_t address);

    static bool qualifies(const KVRNetworkInterface& interface);
    static bool looksWireless(const QString& name);

    // Dotted-decimal text of a host-order IPv4 address.
    static QString addressText(uint32_t address);

    KVRNetworkInterfaces() = delete;
};
