#pragma once

#include "KVRViews/Images/KVRAsyncImageDelegate.h"
#include "KVRViews/Images/KVRImageCacheDelegate.h"
#include "KVRViews/Images/KVRImageDownloaderDelegate.h"

#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

class KVRImageCache;
class KVRImageDownloader;

// A model object (not a view) for one image behind a URL: a default image
// until the real one has been fetched, a fetch on request through an image
// cache or a downloader of its own, fitting to a thumbnail size, and one
// delegate told whenever the image to show changes. Used on one thread (the
// main thread in the program); made only through its shared factories.
class KVRAsyncImage : public KVRImageCacheDelegate,
                      public KVRImageDownloaderDelegate,
                      public std::enable_shared_from_this<KVRAsyncImage> {
public:
    static std::shared_ptr<KVRAsyncImage> initWithBackgroundColor(const std::optional<QColor>& backgroundColor);
    ~KVRAsyncImage() override;
    KVRAsyncImage(const KVRAsyncImage&) = delete;
    KVRAsyncImage& operator=(const KVRAsyncImage&) = delete;

    // The fetched image, else the default image.
    QImage imageData() const;
    // Replaces the fetched image and tells the delegate when it differs.
    void setImageData(const QImage& image);

    // Selects a URL (a null URL shows the default image).
    void setImageAtURLImageCache(const QString& url, std::shared_ptr<KVRImageCache> imageCache);
    void setImageAtURL(const QString& url);

    void download();
    void downloadWithImageCache(std::shared_ptr<KVRImageCache> imageCache);

    // Without a delegate: frees the fetched image, cancels any fetch and
    // answers true. With one nothing changes.
    bool releaseImageDataIfNotDisplayed();

    std::shared_ptr<KVRAsyncImageDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::weak_ptr<KVRAsyncImageDelegate>& delegate) { delegate_ = delegate; }
    QSizeF size() const { return size_; }
    void setSize(const QSizeF& size) { size_ = size; }
    QString imageURL() const { return imageURL_; }
    QImage defaultImage() const { return defaultImage_; }
    void setDefaultImage(const QImage& image) { defaultImage_ = image; }
    std::optional<QColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const std::optional<QColor>& color) { backgroundColor_ = color; }
    bool hasFinishedDownloading() const { return hasFinishedDownloading_; }
    bool isDownloading() const { return isDownloading_; }
    bool cacheThumbnail() const { return cacheThumbnail_; }
    void setCacheThumbnail(bool cacheThumbnail) { cacheThumbnail_ = cacheThumbnail; }
    std::shared_ptr<KVRImageCache> imageCache() const { return imageCache_; }

    // KVRImageCacheDelegate
    void imageCacheDidDownloadImageFromURLUserData(KVRImageCache* cache, const QImage& image, const QString& url,
                                                   const QVariant& userData) override;
    void imageCacheDidFailToDownloadImageFromUrlUserData(KVRImageCache* cache, const QString& url,
                                                         const QVariant& userData) override;
    // KVRImageDownloaderDelegate
    void downloaderDidDownloadImageUserData(KVRImageDownloader* downloader, const QImage& image,
                                            const QVariant& userData) override;
    void downloaderDidFailImageDownloadWithErrorUserData(KVRImageDownloader* downloader,
                                                         const std::optional<QString>& error,
                                                         const QVariant& userData) override;

protected:
    explicit KVRAsyncImage(const std::optional<QColor>& backgroundColor);

    // The steps subclasses replace.
    virtual void _didGetImage(const QImage& image);
    virtual void _didFailToGetImageAtURL(const QString& url);

    void tellDelegate(const QImage& image);

private:
    void setImageCache(std::shared_ptr<KVRImageCache> imageCache);
    void cancelFetch();
    void answered();
    bool isAnswerToCurrentFetch(const QString& url) const;

    QImage image_;
    QString imageURL_;
    QSizeF size_;
    std::optional<QColor> backgroundColor_;
    QImage defaultImage_;
    std::weak_ptr<KVRAsyncImageDelegate> delegate_;
    std::shared_ptr<KVRImageDownloader> downloader_;
    std::shared_ptr<KVRImageCache> imageCache_;
    bool isDownloading_ = false;
    bool hasFinishedDownloading_ = false;
    bool cacheThumbnail_ = false;
};
