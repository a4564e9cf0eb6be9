#pragma once

#include <QString>
#include <QVariantMap>

// One report of the page script: the text after "kvr-message:", i.e. the
// percent-encoded "event:message", where the message is a URL optionally
// followed by "kvrVideotiTle:" and a title, then "kvrVideoposTer:" and a
// poster URL.
struct KVRWebViewMessage {
    QString event;
    QString url;
    QString title;
    QString poster;

    static KVRWebViewMessage parse(const QString& encoded);

    // "VideoTitle" and "VideoThumbnail", each only when not empty.
    QVariantMap userInfo() const;
};
