/*
 * Copies a renderer's UPnP device data field by field into a snapshot; the supported formats are
 * not part of that data, so they start empty until setSupportedFormats is called.
 */
#include "KVRDLNA/renderer/KVRRendererDeviceDescription.h"

KVRRendererDeviceDescription::KVRRendererDeviceDescription(const KVRUPnPDeviceData& d)
    : uuid_(d.uuid),
      deviceType_(d.deviceType),
      modelNumber_(d.modelNumber),
      modelDescription_(d.modelDescription),
      modelName_(d.modelName),
      modelURL_(d.modelURL),
      manufacturer_(d.manufacturer),
      friendlyName_(d.friendlyName),
      services_(d.services)
{
}

QString KVRRendererDeviceDescription::getModelNumber() const
{
    // Only the returned text is substituted: both an empty and a null model number report as "0",
    // while the stored field keeps what the device data held.
    return modelNumber_.isEmpty() ? QStringLiteral("0") : modelNumber_;
}
