/*
 * An async image with no background colour whose default image is the bundled photo-default.png,
 * made only through init.
 */
#include "KVRViews/Images/KVRCommonThumbnail.h"

std::shared_ptr<KVRCommonThumbnail> KVRCommonThumbnail::init()
{
    return std::shared_ptr<KVRCommonThumbnail>(new KVRCommonThumbnail());
}

KVRCommonThumbnail::KVRCommonThumbnail() : KVRAsyncImage(std::nullopt)
{
    setDefaultImage(QImage(QStringLiteral(":/bundle/photo-default.png")));
}
