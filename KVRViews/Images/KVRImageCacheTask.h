#pragma once

#include "KVRViews/Images/KVRImageCacheRequester.h"

#include <QList>
#include <QSizeF>
#include <QString>

#include <memory>

class KVRImageDownloader;

// One running download of the image cache and the requesters it answers, in
// the order they asked. Size and disk use are those of the first request.
class KVRImageCacheTask {
public:
    std::shared_ptr<KVRImageDownloader> downloader;
    QString URL;
    std::shared_ptr<KVRImageCacheRequesterList> requesters = std::make_shared<KVRImageCacheRequesterList>();
    bool useCache = false;
    QSizeF imageSize;  // zero: do not scale
};
