/*
 * Forwards each media controller event through a QPointer, which reads null once the registry
 * QObject is destroyed, so events that arrive after that are dropped.
 */
#include "KVRDLNA/renderer/controller/KVRRegistryListener.h"

#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"

KVRRegistryListener::KVRRegistryListener(KVRMediaControllerWrapper* registry) : registry_(registry) {}

void KVRRegistryListener::addMediaRenderer(const KVRRendererDevicePtr& device)
{
    if (registry_) registry_->addMediaRenderer(device);
}

void KVRRegistryListener::removeDeviceWithUUID(const QString& uuid)
{
    if (registry_) registry_->removeDeviceWithUUID(uuid);
}

void KVRRegistryListener::sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>& description)
{
    // The registry takes the description by reference, so a null pointer stops here.
    if (registry_ && description) registry_->sendDeviceDescription(*description);
}
