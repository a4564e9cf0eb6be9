#pragma once

#include "KVRViews/Images/KVRAsyncImage.h"

// The thumbnail of a media item or playlist: a primary and a secondary URL.
// When the primary fails, or gives an image of 1 pixel or less in either
// direction, the secondary is fetched; when that fails too the delegate gets
// the default image. A secondary equal to the primary counts as none.
class KVRVideoContentThumbnail : public KVRAsyncImage {
public:
    static std::shared_ptr<KVRVideoContentThumbnail> initWithBackgroundColor(
        const std::optional<QColor>& backgroundColor);

    // Keeps both URLs and selects the primary one, or the secondary one when
    // there is no primary; nothing more when both are missing.
    void setPrimaryImageAtURLSecondaryURLImageCache(const QString& primaryURL, const QString& secondaryURL,
                                                    std::shared_ptr<KVRImageCache> imageCache);
    QString primaryURL() const { return primaryURL_; }
    QString secondaryURL() const { return secondaryURL_; }

    // The activity indicator a host may show while loading: the host marks it
    // visible (which starts it); an answer stops it and clears the mark.
    bool isSpinnerVisible() const { return isSpinnerVisible_; }
    void setSpinnerVisible(bool visible);
    bool isSpinnerAnimating() const { return spinnerAnimating_; }

protected:
    explicit KVRVideoContentThumbnail(const std::optional<QColor>& backgroundColor);
    void _didGetImage(const QImage& image) override;
    void _didFailToGetImageAtURL(const QString& url) override;

private:
    void stopSpinner();

    QString primaryURL_;
    QString secondaryURL_;
    bool spinnerAnimating_ = false;
    bool isSpinnerVisible_ = false;
};
