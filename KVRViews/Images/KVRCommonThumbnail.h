#pragma once

#include "KVRViews/Images/KVRAsyncImage.h"

// An asynchronous image whose default image is the program's
// "photo-default.png".
class KVRCommonThumbnail : public KVRAsyncImage {
public:
    static std::shared_ptr<KVRCommonThumbnail> init();

protected:
    KVRCommonThumbnail();
};
