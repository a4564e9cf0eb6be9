/*
 * Maps the shell's facade onto the SDK's KelvoroTV and KelvoroTV_DevicesAndMedia calls. Listed
 * devices carry the SDK's own device pointer as their handle. Play and stop turn a MirroringDevice
 * back into that pointer. Property changes reach the shell through Qt signal connections whose
 * receiver is context_, so they end when this object is destroyed.
 */
#include "app/SDKMirroringFacade.h"

#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"

namespace {

// Uses the handle when set, as detectedMediaRenderers stores the SDK pointer there; a device built
// from a UUID alone is looked up by it instead, and the lookup may give null.
KVRRendererDevicePtr sdkDevice(const MirroringDevice& device)
{
    if (device.handle) return std::static_pointer_cast<KVRRendererDevice>(device.handle);
    return KelvoroTV_DevicesAndMedia::rendererByUUID(device.uuid);
}

}  // namespace

SDKMirroringFacade::SDKMirroringFacade() : context_(std::make_unique<QObject>()) {}

SDKMirroringFacade::~SDKMirroringFacade() = default;

void SDKMirroringFacade::startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate)
{
    KelvoroTV::startWithDelegate(std::move(delegate));
}

void SDKMirroringFacade::observe(PropertyObserver observer)
{
    auto& facade = KelvoroTV_DevicesAndMedia::sharedInstance();
    // All three connections share this one observer. Passing context_ as the receiver disconnects
    // them when the facade is destroyed, and the shared_ptr frees the observer once the last
    // lambda goes.
    auto shared = std::make_shared<PropertyObserver>(std::move(observer));
    QObject::connect(&facade, &KelvoroTV_DevicesAndMedia::deviceCountChanged, context_.get(),
                     [shared](int) { (*shared)(QStringLiteral("deviceCount")); });
    QObject::connect(&facade, &KelvoroTV_DevicesAndMedia::trackPositionChanged, context_.get(),
                     [shared](double) { (*shared)(QStringLiteral("trackPosition")); });
    QObject::connect(&facade, &KelvoroTV_DevicesAndMedia::transportStateChanged, context_.get(),
                     [shared](int) { (*shared)(QStringLiteral("transportState")); });
}

std::vector<MirroringDevice> SDKMirroringFacade::detectedMediaRenderers()
{
    std::vector<MirroringDevice> out;
    for (const KVRRendererDevicePtr& d : KelvoroTV_DevicesAndMedia::detectedMediaRenderers()) {
        // Null entries from the SDK are skipped, so the list can be shorter than the SDK's own.
        if (!d) continue;
        out.push_back(MirroringDevice{d->uuid(), d->friendlyName(), d->manufacturer(), d});
    }
    return out;
}

void SDKMirroringFacade::playMediaOnDevice(const QString& url, const MirroringDevice& device)
{
    // A device that resolves to no SDK object is ignored without a log.
    if (KVRRendererDevicePtr d = sdkDevice(device)) KelvoroTV_DevicesAndMedia::playMediaOnDevice(url, d);
}

void SDKMirroringFacade::stopMediaOnDevice(const MirroringDevice& device)
{
    // Same rule as play: an unresolved device means nothing is stopped.
    if (KVRRendererDevicePtr d = sdkDevice(device)) KelvoroTV_DevicesAndMedia::stopMediaOnDevice(d);
}

int32_t SDKMirroringFacade::transportState() const
{
    return KelvoroTV_DevicesAndMedia::sharedInstance().transportState();
}

double SDKMirroringFacade::trackPosition() const
{
    return KelvoroTV_DevicesAndMedia::sharedInstance().trackPosition();
}

bool SDKMirroringFacade::networkAvailable() const
{
    return KVRNetworking::instance().wifiAvailable();
}
