/*
 * Vantrel sets the capabilities manager's default device list. Any other edition stores the
 * built-in capabilities only when none are stored.
 */
#include "tools/kvrctl/KvrctlRegistry.h"

#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "platform/settings/Edition.h"

void KvrctlRegistry::loadCapabilitiesAsAtStart()
{
    if (Editions::isVantrel())
        KVRRendererCapabilitiesManager::defaultManager().setDefaultDevicesList();
    else
        KVRRendererCapabilitiesManager::storeBuiltInCapabilitiesIfMissing();
}
