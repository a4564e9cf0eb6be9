#pragma once

#include "KVRViews/Images/KVRImageCacheDelegate.h"

#include <QVariant>

#include <memory>

// One party waiting for an image: its delegate (weakly held; the address
// names it for cancelling, also from its destructor) and its user data,
// handed back with the answer.
class KVRImageCacheRequester {
public:
    std::weak_ptr<KVRImageCacheDelegate> delegate;
    const KVRImageCacheDelegate* delegateAddress = nullptr;
    QVariant userData;
};

using KVRImageCacheRequesterList = QList<KVRImageCacheRequester>;
