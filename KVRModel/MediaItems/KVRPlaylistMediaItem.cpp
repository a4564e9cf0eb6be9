/*
 * Builds a playlist item as a copy of any media item; the three progress flags are copied only
 * from another playlist item, otherwise they stay false.
 */
#include "KVRModel/MediaItems/KVRPlaylistMediaItem.h"

std::shared_ptr<KVRPlaylistMediaItem> KVRPlaylistMediaItem::initWithMediaItem(const KVRMediaItem& other)
{
    auto item = std::make_shared<KVRPlaylistMediaItem>();
    item->copyFrom(other);
    if (const auto* p = dynamic_cast<const KVRPlaylistMediaItem*>(&other)) {
        item->prefetched_ = p->prefetched_;
        item->updated_ = p->updated_;
        item->exported_ = p->exported_;
    }
    return item;
}
