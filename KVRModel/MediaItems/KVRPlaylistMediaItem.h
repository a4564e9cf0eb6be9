#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <memory>

// The copy of an item that a playlist holds, with three progress flags.
class KVRPlaylistMediaItem : public KVRMediaItem {
public:
    KVRPlaylistMediaItem() = default;
    // Copies the item and, when it is a playlist item too, its flags.
    static std::shared_ptr<KVRPlaylistMediaItem> initWithMediaItem(const KVRMediaItem& other);

    bool prefetched() const { return prefetched_; }
    void setPrefetched(bool v) { prefetched_ = v; }
    bool updated() const { return updated_; }
    void setUpdated(bool v) { updated_ = v; }
    bool exported() const { return exported_; }
    void setExported(bool v) { exported_ = v; }

private:
    bool prefetched_ = false;
    bool updated_ = false;
    bool exported_ = false;
};

using KVRPlaylistMediaItemPtr = std::shared_ptr<KVRPlaylistMediaItem>;
