/*
 * Turns one television's entry from the capabilities document into a map from media type code to a
 * bitmask of control abilities. The constructor walks the entry's keys, keeps only those
 * mediaTypeForKindName knows, and parses each value with capabilitiesForString, which ORs
 * capabilityForName over the comma-separated parts.
 */
#include "KVRDLNA/renderer/KVRRendererCapabilityList.h"

#include <QStringList>

std::optional<qint64> KVRRendererCapabilityList::mediaTypeForKindName(const QString& name)
{
    if (name == QLatin1String("Video")) return 1;
    if (name == QLatin1String("Audio")) return 2;
    if (name == QLatin1String("AudioStream")) return 258;
    if (name == QLatin1String("VideoStream")) return 257;
    if (name == QLatin1String("Photo")) return 4;
    return std::nullopt;
}

qint64 KVRRendererCapabilityList::capabilityForName(const QString& name)
{
    if (name == QLatin1String("VOLUME")) return KVRRendererCapabilityVolume;
    if (name == QLatin1String("SEEK_TRANS")) return KVRRendererCapabilitySeekTrans;
    if (name == QLatin1String("SEEK_PAUSED")) return KVRRendererCapabilitySeekPaused;
    if (name == QLatin1String("SEEK_PLAYING")) return KVRRendererCapabilitySeekPlaying;
    // SEEK gives 14, the SEEK_TRANS, SEEK_PAUSED and SEEK_PLAYING bits together (2|4|8).
    if (name == QLatin1String("SEEK")) return KVRRendererCapabilitySeek;
    if (name == QLatin1String("PAUSE")) return KVRRendererCapabilityPause;
    if (name == QLatin1String("SHOW_POSITION")) return KVRRendererCapabilityShowPosition;
    if (name == QLatin1String("MUTE")) return KVRRendererCapabilityMute;
    return 0;
}

qint64 KVRRendererCapabilityList::capabilitiesForString(const QString& text)
{
    if (text.isEmpty()) return 0;
    qint64 bits = 0;
    // Example: "VOLUME,MUTE,PAUSE" gives 1|64|16 = 81, but "VOLUME, MUTE" gives only 1, because "
    // MUTE" is not trimmed and matches nothing.
    for (const QString& part : text.split(QLatin1Char(','))) bits |= capabilityForName(part);
    return bits;
}

KVRRendererCapabilityList::KVRRendererCapabilityList(const QVariantMap& actionsList)
{
    for (auto it = actionsList.begin(); it != actionsList.end(); ++it) {
        const auto code = mediaTypeForKindName(it.key());
        if (!code) continue;
        // A non-string value still stores the media type, with 0 bits, so the kind is present but
        // has no abilities.
        const QString text = it.value().typeId() == QMetaType::QString ? it.value().toString() : QString();
        actionsList_.insert(*code, capabilitiesForString(text));
    }
}

qint64 KVRRendererCapabilityList::getCapabilitiesForMediaType(qint64 mediaType) const
{
    return actionsList_.value(mediaType, 0);
}
