/*
 * Counts running network activities in one atomic and posts notifications as the count leaves zero
 * and as it returns to zero.
 */
#include "KVRCommon/KVRCore.h"

#include "KVRCommon/KVRNotifications.h"

KVRCore& KVRCore::kvrCore()
{
    static KVRCore* instance = new KVRCore();  // lives until the process ends
    return *instance;
}

int KVRCore::didStartNetworkActivity()
{
    const int now = networkActivityCounter_.fetch_add(1) + 1;
    if (now == 1) KVRNotifications::Post(KVRDidStartNetworkActivityNotification);
    return now;
}

int KVRCore::didStopNetworkActivity()
{
    int current = networkActivityCounter_.load();
    do {
        // A failed exchange reloads current, so each retry checks for zero again and the count
        // never goes negative.
        if (current <= 0) return 0;
    } while (!networkActivityCounter_.compare_exchange_weak(current, current - 1));
    const int now = current - 1;
    if (now == 0) KVRNotifications::Post(KVRDidStopNetworkActivityNotification);
    return now;
}
