/*
 * Splits one page report into event, URL, title and poster. It decodes the text, cuts it at the
 * first ':' and then at each marker in turn. A missing marker leaves the rest in the current field
 * and every later field empty.
 */
#include "KVRViews/WebView/KVRWebViewMessage.h"

#include <QUrl>

namespace {
const QString kTitleMarker = QStringLiteral("kvrVideotiTle:");
const QString kPosterMarker = QStringLiteral("kvrVideoposTer:");

// The text up to the marker (or to the end) and what follows the marker.
QString takeUntil(QString& rest, const QString& marker)
{
    const qsizetype at = rest.indexOf(marker);
    if (at < 0) {
        QString all = rest;
        rest.clear();
        return all;
    }
    QString head = rest.left(at);
    rest = rest.mid(at + marker.size());
    return head;
}
} // namespace

KVRWebViewMessage KVRWebViewMessage::parse(const QString& encoded)
{
    KVRWebViewMessage m;
    QString rest = QUrl::fromPercentEncoding(encoded.toUtf8());
    m.event = takeUntil(rest, QStringLiteral(":"));
    m.url = takeUntil(rest, kTitleMarker);
    m.title = takeUntil(rest, kPosterMarker);
    m.poster = rest;
    return m;
}

QVariantMap KVRWebViewMessage::userInfo() const
{
    QVariantMap info;
    if (!title.isEmpty()) info.insert(QStringLiteral("VideoTitle"), title);
    if (!poster.isEmpty()) info.insert(QStringLiteral("VideoThumbnail"), poster);
    return info;
}
