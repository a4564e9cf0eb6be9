/*
 * Converts between UPnP AV wire text and numbers. It formats seek targets as H+:MM:SS, scales a
 * 0–1 volume to a renderer's integer range and back, and parses durations, integers (lenient or
 * strict) and booleans. It also resolves XML entities, pulls the UDN out of a device description
 * and checks UUIDs used as settings keys. Each function works from its arguments only; the regular
 * expressions are static and compiled once.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>

// For example, 3725.9 floors to 3725, giving hours 1, minutes 2 and seconds 5, which formats as
// "01:02:05". NaN or a negative value gives "00:00:00", and hours above 99 print with more digits.
QString KVRUPnPValues::seekTarget(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Beyond any real stream; keeps the hour count inside an int.
    seconds = std::min(seconds, 999999.0 * 3600.0);
    const auto whole = static_cast<qint64>(std::floor(seconds));
    const qint64 hours = whole / 3600;
    const qint64 minutes = (whole / 60) % 60;
    const qint64 secs = whole % 60;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(secs, 2, 10, QLatin1Char('0'));
}

namespace {
// A missing, non-finite or non-positive maximum falls back to 100.
double rangeTop(std::optional<double> rangeMaximum)
{
    if (!rangeMaximum || !std::isfinite(*rangeMaximum) || *rangeMaximum <= 0) return 100.0;
    return *rangeMaximum;
}
} // namespace

int KVRUPnPValues::volumeValue(double volume, std::optional<double> rangeMaximum, bool zeroFails)
{
    // Positive infinity counts as full volume; NaN and negative infinity count as silence.
    if (!std::isfinite(volume)) volume = std::isinf(volume) && volume > 0 ? 1.0 : 0.0;
    volume = std::clamp(volume, 0.0, 1.0);
    int value = static_cast<int>(std::lround(volume * rangeTop(rangeMaximum)));
    // For example, 0.004 × 100 = 0.4 rounds to 0, which becomes 1 when zeroFails; 0.5 with a
    // maximum of 30 gives 15.
    if (value == 0 && zeroFails) value = 1;
    return value;
}

float KVRUPnPValues::volumeFraction(const QString& currentVolume, std::optional<double> rangeMaximum)
{
    // "50" with no maximum gives 0.5; the result is not clamped, so "150" gives 1.5.
    return static_cast<float>(relaxedInteger(currentVolume) / rangeTop(rangeMaximum));
}

// "1:02:03.5" gives 3723.5, and "0:00:10.1/4" gives 10 + 1/4 = 10.25. A zero denominator drops the
// fraction, and text that does not match gives 0.
double KVRUPnPValues::durationSeconds(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*\\+?(\\d{1,9}):(\\d{1,2}):(\\d{1,2})(?:\\.(\\d+)(?:/(\\d+))?)?\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return 0;
    double s = m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    if (m.hasCaptured(4)) {
        if (m.hasCaptured(5)) {
            const double den = m.captured(5).toDouble();
            if (den > 0) s += m.captured(4).toDouble() / den;
        } else {
            s += (QStringLiteral("0.") + m.captured(4)).toDouble();
        }
    }
    return s;
}

qint32 KVRUPnPValues::relaxedInteger(const QString& text)
{
    // Only the leading signed digits are read, so "42 dB" gives 42, and text without leading
    // digits gives 0.
    static const QRegularExpression re(QStringLiteral("^\\s*([+-]?\\d+)"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return 0;
    // Leading zeros go before the digits are cut to a length that cannot
    // overflow: "0000000000050" is 50.
    QStringView digits = m.capturedView(1);
    const bool negative = digits.startsWith(QLatin1Char('-'));
    if (negative || digits.startsWith(QLatin1Char('+'))) digits = digits.mid(1);
    while (digits.size() > 1 && digits.front() == QLatin1Char('0')) digits = digits.mid(1);
    bool ok = false;
    // Eleven digits, at most 99,999,999,999, fit in qint64; the clamp then maps "-99999999999" to
    // INT32_MIN.
    const qint64 v = digits.left(11).toLongLong(&ok);
    if (!ok) return 0;
    return static_cast<qint32>(std::clamp<qint64>(negative ? -v : v, INT32_MIN, INT32_MAX));
}

std::optional<qint64> KVRUPnPValues::strictInteger(const QString& text)
{
    bool ok = false;
    // The whole trimmed text must be an integer; "42 dB" gives nullopt.
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

bool KVRUPnPValues::booleanValue(const QString& text)
{
    const QString t = text.trimmed().toLower();
    // Any other text, including "0", "false" and empty text, is false.
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes");
}

QString KVRUPnPValues::xmlUnescape(const QString& text)
{
    if (!text.contains(QLatin1Char('&'))) return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) {
            out += text[i];
            continue;
        }
        const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
        // An '&' with no ';' within 10 characters is copied as a plain character.
        if (semi < 0 || semi - i > 10) {
            out += text[i];
            continue;
        }
        const QString name = text.mid(i + 1, semi - i - 1);
        QString rep;
        if (name == QLatin1String("amp")) rep = QStringLiteral("&");
        else if (name == QLatin1String("lt")) rep = QStringLiteral("<");
        else if (name == QLatin1String("gt")) rep = QStringLiteral(">");
        else if (name == QLatin1String("quot")) rep = QStringLiteral("\"");
        else if (name == QLatin1String("apos")) rep = QStringLiteral("'");
        else if (name.startsWith(QLatin1Char('#'))) {
            bool ok = false;
            // "#x41" and "#65" both give 'A'.
            const uint code = name.startsWith(QLatin1String("#x")) || name.startsWith(QLatin1String("#X"))
                                  ? name.mid(2).toUInt(&ok, 16)
                                  : name.mid(1).toUInt(&ok, 10);
            // Code 0 and codes above 0x10FFFF leave the reference as text, as unknown names do.
            if (ok && code > 0 && code <= 0x10FFFF) {
                const char32_t c = code;
                rep = QString::fromUcs4(&c, 1);
            }
        }
        if (rep.isNull()) {
            out += text[i];
            continue;
        }
        out += rep;
        // Setting i to the ';' makes the loop's increment resume after the reference.
        i = semi;
    }
    return out;
}

std::optional<QString> KVRUPnPValues::udnFromDescription(const QByteArray& body)
{
    const QString text = QString::fromUtf8(body);
    const qsizetype a = text.indexOf(QLatin1String("<UDN>"));
    if (a < 0) return std::nullopt;
    const qsizetype b = text.indexOf(QLatin1String("</UDN>"), a + 5);
    if (b < 0) return std::nullopt;
    QString udn = text.mid(a + 5, b - a - 5).trimmed();
    // "<UDN> uuid:abc </UDN>" gives "abc"; only the first UDN element is read, and an empty value
    // gives nullopt.
    if (udn.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) udn = udn.mid(5);
    if (udn.isEmpty()) return std::nullopt;
    return udn;
}

bool KVRUPnPValues::isValidUuid(const QString& uuid)
{
    // Accepts 1 to 128 characters drawn from letters, digits, '.', '_', ':' and '-'.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._:-]{1,128}$"));
    return re.match(uuid).hasMatch();
}
