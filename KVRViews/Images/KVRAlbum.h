#pragma once

#include <QImage>

#include <functional>
#include <memory>

// Walks over a photo album.
class KVRAlbum {
public:
    // One photo: its full-size image, when loaded.
    struct Photo {
        QImage fullImage;
    };
    // An album: a count and the photo at each index.
    class PhotoAlbum {
    public:
        virtual ~PhotoAlbum() = default;
        virtual qsizetype count() const = 0;
        virtual std::shared_ptr<Photo> photoAtIndex(qsizetype index) const = 0;
    };
    using PhotoBlock = std::function<void(const std::shared_ptr<Photo>& photo, qsizetype index)>;

    // Calls the block with each photo and its index, in index order, for as
    // many photos as the album counts.
    static void enumerateAllPhotosInAlbumUsingBlock(const PhotoAlbum& album, const PhotoBlock& block);
    // Clears the full image of every photo that has one except `except`,
    // then calls the optional block with that photo and its index.
    static void releaseAllFullImagesInAlbumExceptPhotoUsingBlock(const PhotoAlbum& album,
                                                                  const std::shared_ptr<Photo>& except,
                                                                  const PhotoBlock& block = nullptr);

    KVRAlbum() = delete;
};
