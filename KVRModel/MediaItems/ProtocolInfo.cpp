/*
 * Parses and builds DLNA protocolInfo text. The constructor splits the text on colons, keeps the
 * four fields and extracts the DLNA.ORG_PN value; the factories build the text from a MIME type
 * and pass it to the constructor.
 */
#include "KVRModel/MediaItems/ProtocolInfo.h"

#include "KVRModel/MediaItems/KVRMimeTable.h"

#include <QStringList>

ProtocolInfo::ProtocolInfo(const QString& text)
{
    const QStringList parts = text.split(u':');
    // A colon inside any field, including the MIME type or the extension, yields more than four
    // parts and an invalid info.
    if (parts.size() != 4)
        return;
    valid_ = true;
    protocol_ = parts.at(0);
    mask_ = parts.at(1);
    contentType_ = parts.at(2);
    extra_ = parts.at(3);
    if (extra_ != QLatin1String("*")) {
        for (const QString& param : extra_.split(u';', Qt::SkipEmptyParts)) {
            if (param.startsWith(QLatin1String("DLNA.ORG_PN="))) {
                // mid(12) drops the 12-character prefix, so "DLNA.ORG_PN=AVC_MP4;DLNA.ORG_OP=01"
                // gives "AVC_MP4"; only the first match counts.
                dlnaPN_ = param.mid(12);
                break;
            }
        }
    }
}

ProtocolInfo ProtocolInfo::getProtocolInfo(const QString& filename, bool withDlnaExtension)
{
    return getProtocolInfoFromMimeType(KVRMimeTable::mimeTypeForFilename(filename), withDlnaExtension);
}

ProtocolInfo ProtocolInfo::getProtocolInfoFromMimeType(const QString& mimeType, bool withDlnaExtension)
{
    const QString extra = withDlnaExtension ? KVRMimeTable::dlnaExtensionForMimeType(mimeType) : QStringLiteral("*");
    return ProtocolInfo(QStringLiteral("http-get:*:") + mimeType + u':' + extra);
}

QString ProtocolInfo::toString() const
{
    if (!valid_)
        return QString();
    return protocol_ + u':' + mask_ + u':' + contentType_ + u':' + extra_;
}
