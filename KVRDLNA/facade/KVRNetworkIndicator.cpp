/*
 * Forwards each Show and Hide to KVRCore's network-activity counter.
 */
#include "KVRDLNA/facade/KVRNetworkIndicator.h"

#include "KVRCommon/KVRCore.h"

void KVRNetworkIndicator::Show()
{
    KVRCore::kvrCore().didStartNetworkActivity();
}

void KVRNetworkIndicator::Hide()
{
    KVRCore::kvrCore().didStopNetworkActivity();
}
