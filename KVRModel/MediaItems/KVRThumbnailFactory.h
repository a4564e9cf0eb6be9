#pragma once

#include <QColor>

#include <functional>
#include <memory>

class KVRVideoContentThumbnail;

// Makes the thumbnail objects that media items and playlists own. The
// thumbnail class lives in the images library above the media model, which
// installs the factory at start-up; without one items carry no thumbnail.
class KVRThumbnailFactory {
public:
    using Factory = std::function<std::shared_ptr<KVRVideoContentThumbnail>(const QColor& backgroundColor)>;

    static void setFactory(Factory factory);
    // A new thumbnail with that background, or nullptr without a factory.
    static std::shared_ptr<KVRVideoContentThumbnail> thumbnailWithBackgroundColor(const QColor& backgroundColor);

    KVRThumbnailFactory() = delete;
};
