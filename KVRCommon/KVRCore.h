#pragma once

#include <atomic>

// Counts the network activities under way. The first start posts
// "KVRDidStartNetworkActivityNotification", the stop that brings the count
// back to zero posts "KVRDidStopNetworkActivityNotification". Starts and stops
// are counted, not paired per caller; a stop with nothing running leaves the
// count at zero and posts nothing, whatever the threads' interleaving.
class KVRCore {
public:
    static KVRCore& kvrCore();

    int didStartNetworkActivity();
    int didStopNetworkActivity();
    int networkActivityCounter() const { return networkActivityCounter_.load(); }

    KVRCore(const KVRCore&) = delete;
    KVRCore& operator=(const KVRCore&) = delete;

private:
    KVRCore() = default;
    std::atomic<int> networkActivityCounter_{0};
};
