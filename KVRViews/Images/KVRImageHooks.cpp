/*
 * Registers the factories that lower layers use to create images: device icons as KVRAsyncImage
 * with no background, media thumbnails as KVRVideoContentThumbnail with the requested background.
 */
#include "KVRViews/Images/KVRImageHooks.h"

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRModel/MediaItems/KVRThumbnailFactory.h"
#include "KVRViews/Images/KVRVideoContentThumbnail.h"

namespace KVRImageHooks {

void install()
{
    KVRRendererDevice::setIconImageFactory(
        [] { return KVRAsyncImage::initWithBackgroundColor(std::nullopt); });
    KVRThumbnailFactory::setFactory([](const QColor& backgroundColor) {
        return KVRVideoContentThumbnail::initWithBackgroundColor(backgroundColor);
    });
}

}  // namespace KVRImageHooks
