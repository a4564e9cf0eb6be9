/*
 * Works out which steps a renderer runs when it moves from the item it shows to a newly requested
 * one. `sequences_` maps a transition key (a transport-state word plus the current item's kind) to
 * a map from the requested kind to a sequence name. `stepsForName` then resolves that name through
 * `sequenceDescriptions_` to a list of step names. A missing or empty result falls back to the
 * "Default" entry, and a reset uses the "Reset" entry when it is present.
 */
#include "KVRDLNA/renderer/KVRRendererSequences.h"

#include "KVRCommon/KVRLog.h"

KVRRendererSequences::KVRRendererSequences(const QVariantMap& sequenceDictionary,
                                           const KVRSequenceDescriptions& sequenceDescriptions)
    : sequences_(sequenceDictionary), sequenceDescriptions_(sequenceDescriptions)
{
}

QString KVRRendererSequences::kindForMediaType(std::optional<qint64> mediaType)
{
    // No item gives an empty kind, so the transition key becomes just the state word and the
    // requested-kind lookup uses an empty key.
    if (!mediaType) return QString(QLatin1String(""));
    switch (*mediaType) {
    // 257 and 258 map to the same kinds as 1 and 2, so both codes of a pair select the same row or
    // column.
    case 1:
    case 257: return QStringLiteral("Video");
    case 2:
    case 258: return QStringLiteral("Audio");
    case 4: return QStringLiteral("Image");
    default: return QString(QLatin1String(""));
    }
}

std::optional<QStringList> KVRRendererSequences::stepsForName(const QVariant& name) const
{
    // A missing dictionary key yields an invalid QVariant, and a non-string value is treated the
    // same way: no steps, never a conversion.
    if (name.typeId() != QMetaType::QString) return std::nullopt;
    auto it = sequenceDescriptions_.constFind(name.toString());
    if (it == sequenceDescriptions_.constEnd()) return std::nullopt;
    return *it;
}

std::optional<QStringList> KVRRendererSequences::sequenceForTransitionFromMediaTypeInTransportStateToMediaType(
    std::optional<qint64> currentMediaType, qint32 transportState, std::optional<qint64> requestedMediaType) const
{
    // Only state 1 reads as "Paused"; every other state code reads as "Playing". For example,
    // state 1 with current type 257 gives "PausedVideo", and state 3 with no current item gives
    // "Playing".
    const QString transition = QString(transportState == 1 ? QStringLiteral("Paused") : QStringLiteral("Playing")) +
                               kindForMediaType(currentMediaType);
    const QString requested = kindForMediaType(requestedMediaType);
    KVRLogWithSender(KVRSender("KVRRendererSequences", this),
                     QStringLiteral("Current MediaItem type: %1, Requested MediaItem type: %2").arg(transition, requested));
    const QVariantMap cells = sequences_.value(transition).toMap();
    auto steps = stepsForName(cells.value(requested));
    // A cell that names no known description, or a description with no steps, falls back to the
    // default sequence, which may itself be nothing.
    if (!steps || steps->isEmpty()) return defaultSequence();
    return steps;
}

std::optional<QStringList> KVRRendererSequences::defaultSequence() const
{
    return stepsForName(sequences_.value(QStringLiteral("Default")));
}

std::optional<QStringList> KVRRendererSequences::resetSequence() const
{
    // When "Reset" is present but names an unknown description, the result is nothing rather than
    // the default; the default is used only when the key is absent.
    if (sequences_.contains(QStringLiteral("Reset"))) return stepsForName(sequences_.value(QStringLiteral("Reset")));
    return defaultSequence();
}
