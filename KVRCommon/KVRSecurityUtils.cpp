/*
 * Hashes the UTF-8 bytes with QCryptographicHash and turns the raw digest's hexadecimal digits
 * into Latin-1 text.
 */
#include "KVRCommon/KVRSecurityUtils.h"

#include <QCryptographicHash>

QString KVRSecurityUtils::stringToMD5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString KVRSecurityUtils::stringToSha1(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}
