#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <memory>

// One line of an M3U8 playlist: a media segment or a variant playlist.
class KVRHLSPlaylistItem {
public:
    enum ItemType : uint64_t { MediaSegment = 0, VariantPlaylist = 1 };

    // Built from the attributes gathered before the URI line ("itemType",
    // "duration", "bandwidth"; a missing key gives 0).
    KVRHLSPlaylistItem(const QUrl& url, const QVariantMap& attributes);

    uint64_t itemType() const { return itemType_; }
    double duration() const { return duration_; }
    int64_t bandwidth() const { return bandwidth_; }
    const QUrl& URL() const { return url_; }

    QString description() const;

private:
    uint64_t itemType_ = MediaSegment;
    double duration_ = 0;
    int64_t bandwidth_ = 0;
    QUrl url_;
};

using KVRHLSPlaylistItemPtr = std::shared_ptr<const KVRHLSPlaylistItem>;
