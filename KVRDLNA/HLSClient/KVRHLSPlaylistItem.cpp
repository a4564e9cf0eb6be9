/*
 * Builds a playlist item from the attribute map the parser gathered and formats it for logs.
 */
#include "KVRDLNA/HLSClient/KVRHLSPlaylistItem.h"

// Each missing key gives 0, so an untagged URI becomes a media segment of duration 0.
KVRHLSPlaylistItem::KVRHLSPlaylistItem(const QUrl& url, const QVariantMap& attributes)
    : itemType_(attributes.value(QStringLiteral("itemType"), 0).toULongLong()),
      duration_(double(attributes.value(QStringLiteral("duration"), 0.0f).toFloat())),
      bandwidth_(attributes.value(QStringLiteral("bandwidth"), 0).toLongLong()),
      url_(url)
{
}

QString KVRHLSPlaylistItem::description() const
{
    return QStringLiteral("%1 {path=%2, duration=%3, bandwidth=%4, type=%5}")
        .arg(QStringLiteral("KVRHLSPlaylistItem"), url_.toString(), QString::number(duration_, 'f', 1))
        .arg(bandwidth_)
        .arg(itemType_ == VariantPlaylist ? QStringLiteral("playlist") : QStringLiteral("segment"));
}
