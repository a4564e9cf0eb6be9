/*
 * Declares the parsed form of one M3U8 text. The constructor builds it whole, and it is read-only
 * afterwards, so callers share it through a pointer to const. It keeps the items in file order, or
 * by bandwidth for variants, along with the playlist-wide values, and maps media sequence numbers
 * onto the items.
 */
#pragma once

#include "KVRDLNA/HLSClient/KVRHLSPlaylistItem.h"

#include <QByteArray>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

// An M3U8 playlist: a media playlist of segments or a multivariant playlist
// of variants (sorted by bandwidth, lowest first).
class KVRHLSPlaylist {
public:
    // Stored in type_; NotGiven unless a playlist-type tag reads EVENT or VOD.
    enum PlaylistType : uint64_t { NotGiven = 0, Event = 1, VOD = 2 };

    // Lines and items beyond these are not read: network input is hostile.
    static constexpr qsizetype kMaxItems = 100000;

    KVRHLSPlaylist(const std::optional<QUrl>& url, const QByteArray& data);
    KVRHLSPlaylist(const std::optional<QUrl>& url, KVRHLSPlaylistItemPtr playlistItem, const QByteArray& data);

    const std::optional<QUrl>& URL() const { return url_; }
    const std::vector<KVRHLSPlaylistItemPtr>& items() const { return items_; }
    int64_t protocolVersion() const { return protocolVersion_; }
    int64_t mediaSequence() const { return mediaSequence_; }
    int64_t targetDuration() const { return targetDuration_; }
    uint64_t type() const { return type_; }
    double totalDuration() const { return totalDuration_; }
    bool isValid() const { return valid_; }
    bool isEndlist() const { return endlist_; }

    bool isStreamPlaylist() const;
    bool isEqualToPlaylist(const KVRHLSPlaylist& other) const;
    bool containsSequenceNumber(int64_t sequence) const;
    KVRHLSPlaylistItemPtr mediaSegmentWithSequenceNumber(int64_t sequence) const;

    QString description() const;

private:
    void parseData(const QByteArray& data);
    void parseLine(const QString& line, QVariantMap& attributes, double& runningTotal);

    std::optional<QUrl> url_;
    KVRHLSPlaylistItemPtr playlistItem_;
    std::vector<KVRHLSPlaylistItemPtr> items_;
    int64_t protocolVersion_ = 0;
    int64_t mediaSequence_ = 0;
    int64_t targetDuration_ = 0;
    // Items dropped at discontinuities, added to mediaSequence_ once parsing ends.
    int64_t droppedBeforeDiscontinuity_ = 0;
    uint64_t type_ = NotGiven;
    double totalDuration_ = 0;
    // Set only by the #EXTM3U header; reading stops while it is false.
    bool valid_ = false;
    bool endlist_ = false;
};

using KVRHLSPlaylistPtr = std::shared_ptr<const KVRHLSPlaylist>;
