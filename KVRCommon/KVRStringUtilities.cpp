/*
 * Percent decoding works on bytes: hexValue and percentDecodedBytes serve both URL functions, and
 * strictUtf8 rejects decoded bytes that are not valid UTF-8. Both HTML tag strippers end with the
 * same trim. Mismatched replacement lists throw KVRInternalInconsistencyError.
 */
#include "KVRCommon/KVRStringUtilities.h"

#include "KVRCommon/KVRInternalInconsistencyError.h"

#include <QByteArray>
#include <QStringDecoder>

namespace KVRStringUtilities {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The value -1 marks a character that is not a hexadecimal digit, and the caller checks for
    // it.
    return -1;
}

// Turns every "%" followed by two hexadecimal digits into its byte; any other
// "%" is kept as it is.
QByteArray percentDecodedBytes(const QByteArray& encoded)
{
    QByteArray decoded;
    decoded.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded.at(i);
        // Two more characters must follow. For "%41" (size 3) at i=0, 2 < 3 holds. A "%" in either
        // of the last two positions is copied as it is.
        if (c == '%' && i + 2 < encoded.size()) {
            const int high = hexValue(encoded.at(i + 1));
            const int low = hexValue(encoded.at(i + 2));
            if (high >= 0 && low >= 0) {
                // Example: "%4A" gives high 4 and low 10, so the byte is 0x4A.
                decoded.append(char((high << 4) | low));
                i += 2;
                continue;
            }
        }
        decoded.append(c);
    }
    return decoded;
}

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    // A stateless decoder keeps no partial sequence between calls, so hasError reflects this input
    // alone.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString trimmedBlanksAndLineBreaks(const QString& text)
{
    return text.trimmed();
}

}  // namespace

bool containsStringCaseSensitive(const QString& text, const QString& string, bool caseSensitive)
{
    // An empty needle is answered here, before contains, so it gives false.
    if (string.isEmpty()) return false;
    return text.contains(string, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

QString stringByReplacingOccurrencesOfStringsWithStrings(const QString& text,
                                                         const QStringList& targets,
                                                         const QStringList& replacements)
{
    // Empty lists are rejected as well, with the same message as a length mismatch.
    if (targets.isEmpty() || replacements.isEmpty() || targets.size() != replacements.size()) {
        throw KVRInternalInconsistencyError("The targets and replacements arrays lengths don't match");
    }
    QString result = text;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        if (targets.at(i).isEmpty()) continue;
        // Replacements apply in sequence. With targets ["a","b"] and replacements ["b","c"], "ab"
        // becomes "bb" and then "cc".
        result.replace(targets.at(i), replacements.at(i), Qt::CaseSensitive);
    }
    return result;
}

QString stringByURLEncoding(const QString& text)
{
    // Work on bytes so that an escape which does not form valid UTF-8 on its
    // own ("%FF") comes out as it went in instead of being lost.
    const QByteArray bytes = percentDecodedBytes(text.toUtf8());
    // Besides these characters, toPercentEncoding leaves letters, digits and "-._~" unescaped.
    // Example: "a b%2F" decodes to the bytes "a b/", which encode to "a%20b/". The result is all
    // ASCII, so fromLatin1 is exact.
    static const QByteArray leftAsIs = QByteArrayLiteral("!*'();:@&=+$,/?#");
    return QString::fromLatin1(bytes.toPercentEncoding(leftAsIs));
}

QString stringByURLDecoding(const QString& text)
{
    // On invalid UTF-8 the original text comes back whole. For example, "%FF" decodes to the byte
    // 0xFF, so "%FF" is returned.
    return strictUtf8(percentDecodedBytes(text.toUtf8())).value_or(text);
}

QString stringByXMLBracketsEncoding(const QString& text)
{
    QString result = text;
    return result.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
}

QString stringByXMLBracketsDecoding(const QString& text)
{
    QString result = text;
    return result.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

std::optional<QString> stringByRemovingHTMLTags(const std::optional<QString>& html)
{
    if (!html) return std::nullopt;
    const QString& source = *html;
    QString result;
    result.reserve(source.size());
    qsizetype i = 0;
    while (i < source.size()) {
        if (source.at(i) == QLatin1Char('<')) {
            const qsizetype close = source.indexOf(QLatin1Char('>'), i + 1);
            if (close < 0) {
                // A "<" with no ">" after it is copied with the rest of the text, and the scan
                // ends. "a<b" stays "a<b".
                result += QStringView(source).mid(i);
                break;
            }
            // Each tag becomes one blank, so "a<br>b" gives "a b".
            result += QLatin1Char(' ');
            i = close + 1;
            continue;
        }
        result += source.at(i);
        ++i;
    }
    return trimmedBlanksAndLineBreaks(result);
}

std::optional<QString> stringByRemovingHTMLTags2(const std::optional<QString>& html)
{
    if (!html) return std::nullopt;
    const QString& source = *html;
    QString result;
    qsizetype i = 0;
    while (i < source.size()) {
        qsizetype open = source.indexOf(QLatin1Char('<'), i);
        // Once no "<" remains, open is set to the end so the remaining text is appended as the
        // last piece.
        if (open < 0) open = source.size();
        if (open > i) {
            result += QStringView(source).mid(i, open - i);
            // Trace of "<p>Hi</p><b>x</b>": the leading tag adds nothing, then "Hi " is added, the
            // adjacent "</p><b>" adds nothing, then "x " is added. The trimmed result is "Hi x".
            result += QLatin1Char(' ');
        }
        if (open >= source.size()) break;
        const qsizetype close = source.indexOf(QLatin1Char('>'), open + 1);
        // A "<" without a closing ">" moves i to the end, so that tag swallows the rest of the
        // text.
        i = close < 0 ? source.size() : close + 1;
    }
    return trimmedBlanksAndLineBreaks(result);
}

}  // namespace KVRStringUtilities
