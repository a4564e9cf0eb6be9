#include "KVRViews/WebView/KVRWebViewText.h"

#include "KVRModel/MediaItems/KVRDidlLite.h"

namespace KVRWebViewText {

QString htmlAttribute(const QString& text)
{
    // The five XML entities serve HTML attribute values as well.
    return KVRDidlLite::xmlEscape(text);
}

QString javaScriptString(const QString& text)
{
    QString out;
    // The extra 16 only spares a few reallocations; output longer than that still grows as needed.
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\'': out += QLatin1String("\\'"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            // Surrogate halves are not in this set, so characters outside the BMP pass through as
            // their two units unchanged.
            if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029 || u == '<' || u == '>' || u == '&') {
                out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            } else {
                out += c;
            }
        }
    }
    return out;
}

QString loggableURL(const QUrl& url)
{
    // An invalid URL is never printed in any form.
    if (!url.isValid()) return QStringLiteral("(invalid URL)");
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

} // namespace KVRWebViewText
