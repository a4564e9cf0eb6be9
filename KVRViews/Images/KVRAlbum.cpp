/*
 * Goes through an album by count and photoAtIndex, either handing every photo to a block or
 * dropping loaded full images.
 */
#include "KVRViews/Images/KVRAlbum.h"

void KVRAlbum::enumerateAllPhotosInAlbumUsingBlock(const PhotoAlbum& album, const PhotoBlock& block)
{
    if (!block) return;
    const qsizetype count = album.count();
    for (qsizetype i = 0; i < count; ++i) block(album.photoAtIndex(i), i);
}

void KVRAlbum::releaseAllFullImagesInAlbumExceptPhotoUsingBlock(const PhotoAlbum& album,
                                                                const std::shared_ptr<Photo>& except,
                                                                const PhotoBlock& block)
{
    const qsizetype count = album.count();
    for (qsizetype i = 0; i < count; ++i) {
        const auto photo = album.photoAtIndex(i);
        // Skipped: null entries, the kept photo (compared by pointer) and photos with no image
        // loaded; the block sees only the cleared ones.
        if (!photo || photo == except || photo->fullImage.isNull()) continue;
        photo->fullImage = QImage();
        if (block) block(photo, i);
    }
}
