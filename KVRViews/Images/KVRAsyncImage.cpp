/*
 * Tracks one image URL and fetches it on demand through either a shared image cache or a private
 * downloader. Answers are filtered so only the current fetch counts: cache answers by URL,
 * downloader answers by identity. A received image is fitted to size_ when one is set, stored,
 * reported to the delegate and optionally cached; a failure reports the default image. The
 * isDownloading_ and hasFinishedDownloading_ flags stop download() from fetching again until the
 * URL changes or the image is released.
 */
#include "KVRViews/Images/KVRAsyncImage.h"

#include "KVRCommon/UIExtensions/KVRImageThumbnails.h"
#include "KVRViews/Images/KVRImageCache.h"
#include "KVRViews/Images/KVRImageDownloader.h"

namespace {

bool sameText(const QString& a, const QString& b)
{
    // Tells a null string from an empty one, which QString's == treats as equal.
    return a.isNull() == b.isNull() && a == b;
}

}  // namespace

std::shared_ptr<KVRAsyncImage> KVRAsyncImage::initWithBackgroundColor(const std::optional<QColor>& backgroundColor)
{
    return std::shared_ptr<KVRAsyncImage>(new KVRAsyncImage(backgroundColor));
}

KVRAsyncImage::KVRAsyncImage(const std::optional<QColor>& backgroundColor) : backgroundColor_(backgroundColor) {}

KVRAsyncImage::~KVRAsyncImage()
{
    if (imageCache_ && !imageURL_.isNull()) imageCache_->cancelImageGetFromURLDelegate(imageURL_, this);
    if (downloader_) downloader_->cancel();
}

QImage KVRAsyncImage::imageData() const
{
    return image_.isNull() ? defaultImage_ : image_;
}

void KVRAsyncImage::setImageData(const QImage& image)
{
    if (image.cacheKey() == image_.cacheKey() || image == image_) return;
    image_ = image;
    tellDelegate(image);
}

void KVRAsyncImage::tellDelegate(const QImage& image)
{
    if (auto delegate = delegate_.lock()) delegate->asyncImageDidUpdateImage(this, image);
}

void KVRAsyncImage::setImageCache(std::shared_ptr<KVRImageCache> imageCache)
{
    if (imageCache == imageCache_) return;
    cancelFetch();
    imageCache_ = std::move(imageCache);
}

void KVRAsyncImage::setImageAtURLImageCache(const QString& url, std::shared_ptr<KVRImageCache> imageCache)
{
    // The same URL does nothing and keeps any finished image; a new URL clears the finished flag,
    // but the old image_ stays until something replaces it.
    if (sameText(url, imageURL_)) return;
    cancelFetch();
    setImageCache(std::move(imageCache));
    imageURL_ = url;
    hasFinishedDownloading_ = false;
    if (url.isNull()) setImageData(defaultImage_);
}

void KVRAsyncImage::setImageAtURL(const QString& url)
{
    setImageAtURLImageCache(url, imageCache_);
}

void KVRAsyncImage::download()
{
    // A second call during a fetch or after a finished one does nothing.
    if (isDownloading_ || hasFinishedDownloading_ || imageURL_.isNull()) return;
    // Marked before asking: a cache may answer at once.
    isDownloading_ = true;
    if (imageCache_) {
        imageCache_->getImageFromURLDelegateUserData(imageURL_, weak_from_this(), QVariant());
        return;
    }
    if (downloader_) downloader_->cancel();
    downloader_ = KVRImageDownloader::downloadImageAtURLDelegateUserData(imageURL_, weak_from_this(), QVariant());
}

void KVRAsyncImage::downloadWithImageCache(std::shared_ptr<KVRImageCache> imageCache)
{
    setImageCache(std::move(imageCache));
    download();
}

void KVRAsyncImage::cancelFetch()
{
    // The cache is told to cancel only while a fetch for the current URL is pending; otherwise an
    // own downloader is stopped and dropped.
    if (imageCache_ && !imageURL_.isNull() && isDownloading_) {
        imageCache_->cancelImageGetFromURLDelegate(imageURL_, this);
    } else if (downloader_) {
        downloader_->cancel();
        downloader_.reset();
    }
    isDownloading_ = false;
}

bool KVRAsyncImage::releaseImageDataIfNotDisplayed()
{
    // A live delegate means the image may be on screen, so it is kept.
    if (delegate_.lock()) return false;
    image_ = QImage();
    cancelFetch();
    // The image is gone: a later download fetches it again.
    hasFinishedDownloading_ = false;
    return true;
}

void KVRAsyncImage::answered()
{
    isDownloading_ = false;
    hasFinishedDownloading_ = true;
}

bool KVRAsyncImage::isAnswerToCurrentFetch(const QString& url) const
{
    // An answer for a URL this image no longer shows (or no longer asks
    // for) must neither show the old picture nor mark the new URL fetched.
    return isDownloading_ && sameText(url, imageURL_);
}

void KVRAsyncImage::imageCacheDidDownloadImageFromURLUserData(KVRImageCache*, const QImage& image, const QString& url,
                                                              const QVariant&)
{
    if (!isAnswerToCurrentFetch(url)) return;
    answered();
    _didGetImage(image);
}

void KVRAsyncImage::imageCacheDidFailToDownloadImageFromUrlUserData(KVRImageCache*, const QString& url,
                                                                    const QVariant&)
{
    if (!isAnswerToCurrentFetch(url)) return;
    answered();
    _didFailToGetImageAtURL(url);
}

void KVRAsyncImage::downloaderDidDownloadImageUserData(KVRImageDownloader* downloader, const QImage& image,
                                                       const QVariant&)
{
    // Answers from a replaced or cancelled downloader are ignored, because downloader_ no longer
    // points at them.
    if (!downloader || downloader != downloader_.get()) return;
    answered();
    downloader_.reset();
    _didGetImage(image);
}

void KVRAsyncImage::downloaderDidFailImageDownloadWithErrorUserData(KVRImageDownloader* downloader,
                                                                    const std::optional<QString>&, const QVariant&)
{
    if (!downloader || downloader != downloader_.get()) return;
    answered();
    downloader_.reset();
    // The failure is reported for the current URL, since the downloader's answer carries none.
    _didFailToGetImageAtURL(imageURL_);
}

void KVRAsyncImage::_didGetImage(const QImage& image)
{
    QImage result = image;
    // Fitted only when both sides are positive; a failed thumbnail becomes a null image, and the
    // answer is dropped without telling the delegate.
    if (size_.width() > 0 && size_.height() > 0)
        result = KVRImageThumbnails::thumbnailWithSizeBackgroundColor(image, size_, backgroundColor_).value_or(QImage());
    if (result.isNull()) return;
    image_ = result;
    tellDelegate(result);
    // Stored in the shared cache with the URL as key, so the cached copy is the fitted image
    // rather than the full download.
    if (cacheThumbnail_) KVRImageCache::sharedKVRImageCache()->addImageForUrlKey(result, imageURL_);
}

void KVRAsyncImage::_didFailToGetImageAtURL(const QString&)
{
    tellDelegate(defaultImage_);
}
