#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

// Told by a playlist about each item it has prepared.
class KVRMediaPlaylistDelegate {
public:
    virtual ~KVRMediaPlaylistDelegate() = default;
    virtual void playlistItemReadyOk(const KVRMediaItemPtr& item, bool ok) = 0;
};
