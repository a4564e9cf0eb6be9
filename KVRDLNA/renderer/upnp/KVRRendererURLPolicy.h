#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

// What the control point may ask of a set on the network: every URL a set
// hands us (its SSDP LOCATION, the URLBase of its description, the SCPD and
// control URLs of its services) passes here before any request is made.
// Allowed: plain http to an IPv4 literal inside the interface's subnet that
// is neither loopback, the unspecified address, the subnet's network or
// broadcast address, nor an address of this machine. Requests made for such
// URLs never follow redirects and read at most the caps below.
//
// The policy is a value made when the control point binds to an interface
// (address and netmask in host order); the machine's own addresses are read
// then, or given (tests and the fuzzer).
class KVRRendererURLPolicy {
public:
    // Device and service descriptions (a real one is a few KiB; the largest
    // seen on sets is under 20 KiB).
    static constexpr qsizetype kMaxDescriptionBytes = 64 * 1024;
    static constexpr qsizetype kMaxSCPDBytes = 64 * 1024;
    // SOAP answers: GetPositionInfo and GetMediaInfo carry DIDL-Lite
    // metadata, GetProtocolInfo a long list of formats; 256 KiB leaves room
    // for both with a large margin.
    static constexpr qsizetype kMaxSOAPAnswerBytes = 256 * 1024;

    KVRRendererURLPolicy() = default;
    KVRRendererURLPolicy(uint32_t address, uint32_t netmask);
    KVRRendererURLPolicy(uint32_t address, uint32_t netmask, std::vector<uint32_t> ownAddresses);

    // Why the URL may not be requested; nothing when it may.
    std::optional<QString> refusalFor(const QString& url) const;
    bool allows(const QString& url) const { return !refusalFor(url); }

    uint32_t address() const { return address_; }
    uint32_t netmask() const { return netmask_; }

    // The IPv4 addresses of this machine's interfaces (host order).
    static std::vector<uint32_t> currentOwnAddresses();

private:
    uint32_t address_ = 0;
    uint32_t netmask_ = 0;
    std::vector<uint32_t> own_;
};
