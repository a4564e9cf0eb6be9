#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The value conversions of the control-point bridge: what goes into an
// action's arguments and what is read back out of a renderer's answers.
class KVRUPnPValues {
public:
    // Seek target "HH:MM:SS" of a position in seconds: fractions dropped,
    // hours not wrapped at 24 (25 h seeks to "25:00:00"), a negative or
    // undefined position seeks to "00:00:00".
    static QString seekTarget(double seconds);

    // The SetVolume value for a volume 0..1: clamped, scaled by the top of
    // the "Volume" range (100 when the renderer declares none), rounded; an
    // undefined volume is 0. A renderer with "VolumeZeroFail" gets 1 for 0.
    static int volumeValue(double volume, std::optional<double> rangeMaximum, bool zeroFails);

    // A GetVolume answer as 0..1 of the range (100 when none declared).
    static float volumeFraction(const QString& currentVolume, std::optional<double> rangeMaximum);

    // "H:MM:SS", "HH:MM:SS.fff" or "H:MM:SS.F0/F1" to seconds; 0 for
    // "NOT_IMPLEMENTED", empty or unreadable text.
    static double durationSeconds(const QString& text);

    // Leading integer of the text, as a relaxed parse; 0 when none.
    static qint32 relaxedInteger(const QString& text);
    // The whole text as a signed integer, or none.
    static std::optional<qint64> strictInteger(const QString& text);
    // "1", "true", "yes" (any case) are true.
    static bool booleanValue(const QString& text);

    // Undoes XML entity escapes (&amp; &lt; &gt; &quot; &apos; and numeric).
    static QString xmlUnescape(const QString& text);

    // The value of the first <UDN> element of a description, without its
    // "uuid:" prefix; none when the element is missing or empty.
    static std::optional<QString> udnFromDescription(const QByteArray& body);
    // A UUID that may become a settings key and a log field: 1..128
    // characters of letters, digits and "-_.:".
    static bool isValidUuid(const QString& uuid);

    KVRUPnPValues() = delete;
};
