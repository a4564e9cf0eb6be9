#pragma once

#include "KVRViews/Images/KVRImageCacheRequester.h"

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

class QObject;
class KVRImageCacheTask;

// One decode job of KVRImageQueue: a downloaded part file to check, decode
// and scale for the requesters of a download.
class KVRImageQueueElement {
public:
    std::shared_ptr<KVRImageCacheRequesterList> requesters;  // the task's list (the same object)
    std::shared_ptr<KVRImageCacheTask> userData;             // the task
    QSizeF size;                       // zero: keep the image's own size
    QImage image;                      // the result; null when the file did not decode
    QString url;                       // the web URL
    QString localURL;                  // the part file to decode
    QString error;                     // why the image is null
    // Where and what to call with the finished element.
    QPointer<QObject> target;
    std::function<void(const std::shared_ptr<KVRImageQueueElement>&)> completion;
};
