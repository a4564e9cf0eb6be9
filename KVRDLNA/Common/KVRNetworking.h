#pragma once

#include "KVRDLNA/Common/KVRNetworkInterfaces.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;
class QObject;
class KVRLinkMonitor;

inline const QString KVRNetworkingWiFiIPAddressChangedNotification =
    QStringLiteral("KVRNetworkingWiFiIPAddressChangedNotification");
inline const QString KVRNetworkingWiFiAvailabilityChangedNotification =
    QStringLiteral("KVRNetworkingWiFiAvailabilityChangedNotification");

// The setting that names the network interface whose IPv4 address the SDK
// serves on (for example "wlan0"). Empty or absent: chosen automatically
// (see KVRNetworkInterfaces::choose).
inline const QString KVRNetworkInterfaceKey = QStringLiteral("KVRNetworkInterface");

// The SDK's network base: the SDK network thread ("KelvoroTV Network
// Thread", a QThread running its event loop for the life of the process and
// carrying the SDK's URL connections) and the LAN IPv4 address with its
// availability. Changes are posted through the default notification centre
// on the thread that caused the update, the networking object as object:
// the address notification first, then the availability notification.
// The address notification also follows a change of interface or netmask
// with the same address text: whatever is bound to the old one must move.
class KVRNetworking {
public:
    // Creates the object on first use, which starts the network thread.
    static KVRNetworking& instance();

    // Wait until the network thread has published itself.
    static QThread* networkThread();
    // An object living on the network thread (a context for queued calls).
    static QObject* networkRunLoop();
    // Runs the block once on the network thread's loop.
    static void performBlock(std::function<void()> block);

    // Starts watching once and publishes the current state at once.
    void start();
    void stop();
    bool isStarted() const { return started_.load(); }

    // Refreshes first when no address is stored.
    std::optional<QString> wifiIPAddress();
    bool wifiAvailable() const;
    // The interface the address belongs to, when one was found.
    std::optional<QString> wifiInterfaceName() const;
    // The interface found at the last update that found one (name, flags,
    // address, netmask as they were then).
    std::optional<KVRNetworkInterface> wifiInterface() const;

    // Re-reads the interfaces and posts what changed.
    void update();

    // Names the interface for this process only, ahead of the setting
    // (developer tools); none returns to the setting.
    void setInterfaceNameOverride(const std::optional<QString>& name);

    // Tests: where the interface list comes from, and a fresh state.
    // With a lister and no route reader, the listed interfaces have no
    // default route.
    static void setInterfaceListerForTesting(std::function<std::vector<KVRNetworkInterface>()> lister);
    static void setRouteTableReaderForTesting(std::function<QString()> reader);
    void resetForTesting();

    KVRNetworking(const KVRNetworking&) = delete;
    KVRNetworking& operator=(const KVRNetworking&) = delete;

private:
    KVRNetworking();
    void startNetworkThread();
    void setWifiAvailable(bool available);
    std::optional<KVRNetworkInterface> findWiFiInterface() const;

    std::atomic<bool> started_{false};
    std::unique_ptr<KVRLinkMonitor> wifiReachability_;
    std::atomic<QObject*> networkRunLoop_{nullptr};
    std::atomic<QThread*> networkThread_{nullptr};

    mutable std::mutex mutex_;  // guards the three values below
    bool wifiAvailable_ = false;
    std::optional<QString> wifiIPAddress_;
    std::optional<QString> wifiInterfaceName_;
    std::optional<KVRNetworkInterface> wifiInterface_;
    std::optional<QString> interfaceNameOverride_;
    std::mutex updateMutex_;  // one update at a time, so notifications keep their order
};
