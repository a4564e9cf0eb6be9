#pragma once

#include <QImage>

class KVRAsyncImage;

// Told each time an asynchronous image has a new picture to show.
class KVRAsyncImageDelegate {
public:
    virtual ~KVRAsyncImageDelegate() = default;
    virtual void asyncImageDidUpdateImage(KVRAsyncImage* asyncImage, const QImage& image) = 0;
};
