#pragma once

#include <memory>

class KVRImageCacheFileService;
class KVRImageQueueElement;
class SerialQueue;

// Decodes downloaded files on the serial queue "tv.kelvoro.image". A part
// file that decodes is committed to the disk cache under its URL; one that
// does not is deleted. The element then goes back to its target thread.
class KVRImageQueue {
public:
    explicit KVRImageQueue(std::shared_ptr<KVRImageCacheFileService> fileService);
    ~KVRImageQueue();
    KVRImageQueue(const KVRImageQueue&) = delete;
    KVRImageQueue& operator=(const KVRImageQueue&) = delete;

    void addToQueue(std::shared_ptr<KVRImageQueueElement> element);

private:
    std::shared_ptr<KVRImageCacheFileService> fileService_;
    std::unique_ptr<SerialQueue> dispatchQueue_;
};
