#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

// Control abilities (bits) of a television.
enum KVRRendererCapability : qint64 {
    KVRRendererCapabilityVolume = 1,
    KVRRendererCapabilitySeekTrans = 2,
    KVRRendererCapabilitySeekPaused = 4,
    KVRRendererCapabilitySeekPlaying = 8,
    KVRRendererCapabilitySeek = 14,
    KVRRendererCapabilityPause = 16,
    KVRRendererCapabilityShowPosition = 32,
    KVRRendererCapabilityMute = 64,
};

// The abilities of one television per media type code.
class KVRRendererCapabilityList {
public:
    KVRRendererCapabilityList() = default;
    // Keys are media-kind names ("Video", "Audio", "AudioStream",
    // "VideoStream", "Photo"); values capability strings such as
    // "VOLUME,MUTE,PAUSE". Keys that name no media kind ("MaxVolume", ...)
    // are skipped.
    explicit KVRRendererCapabilityList(const QVariantMap& actionsList);

    // Bits for the media type code; 0 when absent.
    qint64 getCapabilitiesForMediaType(qint64 mediaType) const;
    const QMap<qint64, qint64>& actionsList() const { return actionsList_; }

    // Media type code of a media-kind name; nothing for any other text.
    static std::optional<qint64> mediaTypeForKindName(const QString& name);
    // Bits of a capability string; parts are not trimmed, unknown parts add 0.
    static qint64 capabilitiesForString(const QString& text);
    static qint64 capabilityForName(const QString& name);

private:
    QMap<qint64, qint64> actionsList_;
};
