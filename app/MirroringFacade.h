#pragma once

#include "KVRCommon/KelvoroTVDelegate.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One renderer as the shell sees it: what the menu shows and what it hands
// back to the SDK to play or stop on. `handle` carries the SDK's own device
// object, opaque to the shell.
struct MirroringDevice {
    QString uuid;
    QString friendlyName;
    QString manufacturer;
    std::shared_ptr<void> handle;
};

// The SDK operations the menu-bar shell uses: start with a delegate, the
// device list, play and stop on a device, and the published transport state
// and play position, observed by name.
class MirroringFacade {
public:
    // Published transport states the shell acts on.
    static constexpr int32_t kTransportPlaying = 1;
    static constexpr int32_t kTransportStopped = 3;

    using PropertyObserver = std::function<void(const QString& key)>;
    virtual ~MirroringFacade() = default;

    // Starts the SDK with the shell as its delegate.
    virtual void startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate) = 0;
    // Calls the observer on the main thread with "deviceCount",
    // "trackPosition" or "transportState" after each change of that property.
    virtual void observe(PropertyObserver observer) = 0;
    // The renderers in the SDK's order; the last entry is the placeholder for
    // this computer (UUID "iOS", no name).
    virtual std::vector<MirroringDevice> detectedMediaRenderers() = 0;
    virtual void playMediaOnDevice(const QString& url, const MirroringDevice& device) = 0;
    virtual void stopMediaOnDevice(const MirroringDevice& device) = 0;
    virtual int32_t transportState() const = 0;
    virtual double trackPosition() const = 0;
    // Whether the SDK found a network to serve on; its changes come with
    // the SDK status (kelvorotvStatusChanged).
    virtual bool networkAvailable() const { return true; }
};
