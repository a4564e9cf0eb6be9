/*
 * Loads a thumbnail through the KVRAsyncImage base with one fallback step. The setter keeps both
 * URLs and hands the first present one to the base, whose answers come back through the two
 * overrides. An image that is too small is treated as a failure of the base's current URL. A
 * failure of the primary switches the base to the secondary and downloads again; any other failure
 * reaches the base handler.
 */
#include "KVRViews/Images/KVRVideoContentThumbnail.h"

std::shared_ptr<KVRVideoContentThumbnail> KVRVideoContentThumbnail::initWithBackgroundColor(
    const std::optional<QColor>& backgroundColor)
{
    return std::shared_ptr<KVRVideoContentThumbnail>(new KVRVideoContentThumbnail(backgroundColor));
}

KVRVideoContentThumbnail::KVRVideoContentThumbnail(const std::optional<QColor>& backgroundColor)
    : KVRAsyncImage(backgroundColor)
{
}

void KVRVideoContentThumbnail::setPrimaryImageAtURLSecondaryURLImageCache(const QString& primaryURL,
                                                                          const QString& secondaryURL,
                                                                          std::shared_ptr<KVRImageCache> imageCache)
{
    primaryURL_ = primaryURL;
    // The same URL again would never be fetched a second time (it is already
    // answered), leaving the delegate without the default image.
    secondaryURL_ = (!primaryURL.isNull() && secondaryURL == primaryURL) ? QString() : secondaryURL;
    if (!primaryURL_.isNull())
        setImageAtURLImageCache(primaryURL_, std::move(imageCache));
    else if (!secondaryURL_.isNull())
        setImageAtURLImageCache(secondaryURL_, std::move(imageCache));
}

void KVRVideoContentThumbnail::setSpinnerVisible(bool visible)
{
    isSpinnerVisible_ = visible;
    spinnerAnimating_ = visible;
}

void KVRVideoContentThumbnail::stopSpinner()
{
    if (!isSpinnerVisible_) return;
    spinnerAnimating_ = false;
    isSpinnerVisible_ = false;
}

void KVRVideoContentThumbnail::_didGetImage(const QImage& image)
{
    stopSpinner();
    // Both sides must exceed 1 pixel, so 1 x 1, 0 x 0 and 1 x 40 images all take the failure path.
    if (image.width() > 1 && image.height() > 1)
        KVRAsyncImage::_didGetImage(image);
    else
        _didFailToGetImageAtURL(imageURL());
}

void KVRVideoContentThumbnail::_didFailToGetImageAtURL(const QString& url)
{
    stopSpinner();
    // After the switch imageURL() is the secondary, so its failure no longer matches primaryURL_
    // and goes to the base. The null check keeps a null URL from matching a null primary.
    if (!url.isNull() && url == primaryURL_ && !secondaryURL_.isNull()) {
        setImageAtURL(secondaryURL_);
        download();
        return;
    }
    KVRAsyncImage::_didFailToGetImageAtURL(url);
}
