/*
 * Runs decode jobs one at a time on a private serial queue. Each element's part file is decoded,
 * committed to or deleted from the disk cache, and scaled. The element is then posted back to its
 * target thread, where its completion runs.
 */
#include "KVRViews/Images/KVRImageQueue.h"

#include "KVRViews/Images/KVRImageCacheFileService.h"
#include "KVRViews/Images/KVRImageDecoding.h"
#include "KVRViews/Images/KVRImageQueueElement.h"
#include "platform/dispatch/SerialQueue.h"

KVRImageQueue::KVRImageQueue(std::shared_ptr<KVRImageCacheFileService> fileService)
    : fileService_(std::move(fileService)), dispatchQueue_(std::make_unique<SerialQueue>("tv.kelvoro.image"))
{
}

KVRImageQueue::~KVRImageQueue()
{
    dispatchQueue_->stop(SerialQueue::StopMode::Drain);
}

void KVRImageQueue::addToQueue(std::shared_ptr<KVRImageQueueElement> element)
{
    auto fileService = fileService_;
    dispatchQueue_->async([element, fileService] {
        QString error;
        const QImage decoded = KVRImageDecoding::decodeFile(element->localURL, &error);
        if (decoded.isNull()) {
            element->error = error;
            if (fileService) fileService->discardDownloadedFile(element->localURL);
        } else {
            // Only a file that decoded is committed, under its web URL. The cache keeps the full
            // file, while the element gets the scaled image.
            if (fileService) fileService->commitDownloadedFile(element->localURL, element->url);
            element->image = KVRImageDecoding::scaledUnlessZero(decoded, element->size);
        }
        // If the target is gone, the completion is skipped, although the file has already been
        // committed or deleted.
        KVRImageDecoding::post(element->target, [element] {
            if (element->completion) element->completion(element);
        });
    });
}
