#pragma once

#include "KVRDLNA/Common/KVRNetworkInterfaces.h"
#include "KVRDLNA/renderer/upnp/KVRPortScannerDelegate.h"

#include "platform/dispatch/SerialQueue.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Probes six well-known renderer ports on the addresses of the chosen
// interface's subnet and reports the UUID of each renderer description
// found behind an open port. Every address gets its six probes at once,
// each ending after 0.1 s at the latest; up to 32 addresses are probed at
// the same time. Made per search; its owner keeps it until the finished
// handler ran (callbacks hold it only weakly).
class KVRPortScanner : public std::enable_shared_from_this<KVRPortScanner> {
public:
    using Fetcher = std::function<void(const QString& url, std::function<void(std::optional<QByteArray>)> done)>;

    static constexpr int kConnectTimeoutMs = 100;
    static constexpr int kParallelAddresses = 32;

    // Port -> description path, in probe order.
    static const QList<QPair<quint16, QString>>& knownRenderers();

    static std::shared_ptr<KVRPortScanner> create(const KVRNetworkInterface& interface,
                                                  std::weak_ptr<KVRPortScannerDelegate> delegate, Fetcher fetcher);
    ~KVRPortScanner();

    // Starts the scan on the scanner's queue and returns at once. Nothing is
    // probed unless the interface is up and its address private or link-local.
    void scanNetwork();
    // Called once the probes and fetches have all ended, or at stop.
    void setFinishedHandler(std::function<void()> handler);
    // Ends the scan now: the probes of the current round end (0.1 s at
    // most), fetches still running deliver nothing, and the finished
    // handler runs (on the caller's thread) unless it ran already. Not from
    // the finished handler.
    void stop();

    // Tests: the addresses to probe instead of the interface's subnet, and
    // whether the interface is still up instead of asking the system.
    struct ProbeHooks {
        std::vector<uint32_t> targets;
        std::function<bool()> interfaceUp;
    };
    void setProbeHooksForTesting(ProbeHooks hooks);

    // The addresses a scan probes, in order: the interface's own subnet
    // (a wider one shrinks to the /24 around the address) without the
    // network, broadcast and own address.
    static std::vector<uint32_t> addressesToScan(uint32_t address, uint32_t netmask);
    static bool mayScan(const KVRNetworkInterface& interface);

private:
    KVRPortScanner(const KVRNetworkInterface& interface, std::weak_ptr<KVRPortScannerDelegate> delegate,
                   Fetcher fetcher);
    void probe();
    // The address is still on an up interface (checked before each round).
    bool stillOnUpInterface() const;
    void requestDescriptionAtAddressPort(const QString& host, quint16 port);
    void fetchEnded();

    KVRNetworkInterface interface_;
    std::weak_ptr<KVRPortScannerDelegate> delegate_;
    Fetcher fetcher_;
    SerialQueue responseQueue_{"com.kelvorotv.socketResponse"};
    std::function<void()> finished_;
    int pendingFetches_ = 0;  // guarded by the queue
    bool probing_ = false;
    std::atomic<bool> stopped_{false};
    std::optional<ProbeHooks> hooks_;  // set before the scan starts
};
