#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

using KVRSequenceDescriptions = QMap<QString, QStringList>;

// The action sequences of one television: which steps ("Stop", "SetURI",
// "Play", "Reset") start a new item, by the kind of item shown now, the
// transport state and the kind of item requested.
class KVRRendererSequences {
public:
    KVRRendererSequences() = default;
    KVRRendererSequences(const QVariantMap& sequenceDictionary, const KVRSequenceDescriptions& sequenceDescriptions);

    // "Video" (1, 257), "Audio" (2, 258), "Image" (4); "" for any other type
    // or no item.
    static QString kindForMediaType(std::optional<qint64> mediaType);

    // Media types of the current item (nothing when none) and of the
    // requested one; the transport state code of the renderer.
    std::optional<QStringList> sequenceForTransitionFromMediaTypeInTransportStateToMediaType(
        std::optional<qint64> currentMediaType, qint32 transportState, std::optional<qint64> requestedMediaType) const;

    // The same for media items (anything with mediaType()); null for none.
    template <class Item>
    std::optional<QStringList> sequenceForTransitionFromMediaItemInTransportStateToMediaItem(
        const Item* current, qint32 transportState, const Item* requested) const
    {
        return sequenceForTransitionFromMediaTypeInTransportStateToMediaType(
            current ? std::optional<qint64>(qint64(current->mediaType())) : std::nullopt, transportState,
            requested ? std::optional<qint64>(qint64(requested->mediaType())) : std::nullopt);
    }

    std::optional<QStringList> defaultSequence() const;
    std::optional<QStringList> resetSequence() const;

    const QVariantMap& sequences() const { return sequences_; }
    const KVRSequenceDescriptions& sequenceDescriptions() const { return sequenceDescriptions_; }

private:
    std::optional<QStringList> stepsForName(const QVariant& name) const;

    QVariantMap sequences_;
    KVRSequenceDescriptions sequenceDescriptions_;
};
