#pragma once

#include <QImage>
#include <QString>
#include <QVariant>

class KVRImageCache;

// What a requester of the image cache hears, on the thread it asked from.
class KVRImageCacheDelegate {
public:
    virtual ~KVRImageCacheDelegate() = default;
    virtual void imageCacheDidDownloadImageFromURLUserData(KVRImageCache* cache, const QImage& image,
                                                           const QString& url, const QVariant& userData) = 0;
    // url: null when the request named no URL.
    virtual void imageCacheDidFailToDownloadImageFromUrlUserData(KVRImageCache* cache, const QString& url,
                                                                 const QVariant& userData) = 0;
};
