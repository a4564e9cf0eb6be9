// Reads a renderer's SOAP answer the way the control point gets it (the out
// arguments of the action's response element; the envelope itself is
// GUPnP's to parse) and runs every value conversion the media controller
// applies to those arguments, checking what each conversion promises:
// durations and positions are finite and never negative and survive a trip
// through a seek target, integers read back as written, volumes round-trip,
// entity escapes undo exactly, and every GetProtocolInfo entry keeps its text.
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"
#include "KVRModel/MediaItems/ProtocolInfo.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QXmlStreamReader>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

[[noreturn]] void fail(const char* what, const QString& value)
{
    std::fprintf(stderr, "invariant broken: %s for \"%s\"\n", what, value.toUtf8().constData());
    std::abort();
}

// The children of the first element inside <Body>, as name/text pairs.
QList<std::pair<QString, QString>> outArguments(const QByteArray& envelope)
{
    QList<std::pair<QString, QString>> out;
    QXmlStreamReader xml(envelope);
    int depth = 0;
    int bodyDepth = -1;
    int responseDepth = -1;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD) return {};
        if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (depth < responseDepth) break;
            continue;
        }
        if (token != QXmlStreamReader::StartElement) continue;
        ++depth;
        if (bodyDepth < 0) {
            if (xml.name() == u"Body") bodyDepth = depth;
            continue;
        }
        if (responseDepth < 0) {
            if (depth == bodyDepth + 1) responseDepth = depth;
            continue;
        }
        if (depth == responseDepth + 1) {
            const QString name = xml.name().toString();
            const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            --depth;  // readElementText consumed the end element
            if (xml.hasError()) break;
            out.append({name, text});
        }
    }
    return out;
}

QString escaped(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&apos;"); break;
        default: out += c;
        }
    }
    return out;
}

void checkDuration(const QString& value)
{
    const double seconds = KVRUPnPValues::durationSeconds(value);
    if (!std::isfinite(seconds) || seconds < 0) fail("durationSeconds is finite and not negative", value);
    // What we read is what we would seek to: the whole seconds survive
    // "HH:MM:SS" and back.
    const QString target = KVRUPnPValues::seekTarget(seconds);
    static const QRegularExpression form(QStringLiteral("^\\d{2,}:\\d{2}:\\d{2}$"));
    if (!form.match(target).hasMatch()) fail("seekTarget is HH:MM:SS", value);
    if (seconds < 999999.0 * 3600.0 && KVRUPnPValues::durationSeconds(target) != std::floor(seconds))
        fail("durationSeconds(seekTarget(s)) == floor(s)", value);
}

void checkInteger(const QString& value)
{
    const qint32 relaxed = KVRUPnPValues::relaxedInteger(value);
    const auto strict = KVRUPnPValues::strictInteger(value);
    // A text that is wholly a number in range reads the same both ways.
    if (strict && *strict >= INT32_MIN && *strict <= INT32_MAX && relaxed != qint32(*strict))
        fail("relaxedInteger agrees with strictInteger", value);
    if (strict && KVRUPnPValues::strictInteger(QString::number(*strict)) != strict)
        fail("strictInteger reads its number back", value);
    if (KVRUPnPValues::relaxedInteger(QString::number(relaxed)) != relaxed)
        fail("relaxedInteger reads its number back", value);
}

void checkVolume(const QString& value)
{
    for (const std::optional<double> top : {std::optional<double>(), std::optional<double>(100), std::optional<double>(65535),
                                            std::optional<double>(31)}) {
        const float fraction = KVRUPnPValues::volumeFraction(value, top);
        if (!std::isfinite(fraction)) fail("volumeFraction is finite", value);
        const int level = KVRUPnPValues::relaxedInteger(value);
        const int max = int(top.value_or(100));
        // A level inside the range is set back to exactly that level.
        if (level >= 0 && level <= max && KVRUPnPValues::volumeValue(fraction, top, false) != level)
            fail("volumeValue(volumeFraction(v)) == v", value);
        const int set = KVRUPnPValues::volumeValue(fraction, top, true);
        if (set < 1 || set > max) fail("volumeValue stays in 1..max with VolumeZeroFail", value);
    }
}

void checkText(const QString& value)
{
    const QString plain = KVRUPnPValues::xmlUnescape(value);
    if (!value.contains(QLatin1Char('&')) && plain != value) fail("xmlUnescape leaves text without & alone", value);
    if (plain.size() > value.size()) fail("xmlUnescape never lengthens", value);
    if (KVRUPnPValues::xmlUnescape(escaped(value)) != value) fail("xmlUnescape undoes escaping", value);
    const bool yes = KVRUPnPValues::booleanValue(value);
    if (yes != KVRUPnPValues::booleanValue(value.toUpper())) fail("booleanValue ignores case", value);
}

void checkProtocolInfo(const QString& sinks)
{
    for (const QString& s : sinks.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = s.trimmed();
        const ProtocolInfo info(entry);
        if (info.isValid() != (entry.count(QLatin1Char(':')) == 3)) fail("ProtocolInfo takes four fields", entry);
        if (info.isValid() && info.toString() != entry) fail("ProtocolInfo keeps its text", entry);
        if (!info.isValid() && !info.toString().isEmpty()) fail("an invalid ProtocolInfo is empty", entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray envelope(reinterpret_cast<const char*>(data), qsizetype(size));
    // The port scan reads the UDN straight out of a description.
    if (const auto udn = KVRUPnPValues::udnFromDescription(envelope)) {
        if (udn->isEmpty()) fail("udnFromDescription is never empty", *udn);
        (void)KVRUPnPValues::isValidUuid(*udn);
    }
    const auto args = outArguments(envelope);
    for (const auto& [name, value] : args) {
        // What the controller does per argument, then every conversion on
        // every value: a set may put anything anywhere.
        if (name == u"Sink" || name == u"Source") checkProtocolInfo(value);
        checkDuration(value);
        checkInteger(value);
        checkVolume(value);
        checkText(value);
        (void)KVRUPnPValues::isValidUuid(value);
    }
    return 0;
}
