/*
 * Reads the Qt resource once into a function-local static, so later calls return the cached text,
 * or nothing.
 */
#include "KVRCommon/KVRVersionInfo.h"

#include <QFile>

std::optional<QString> KVRVersionInfo::revision()
{
    static const std::optional<QString> text = []() -> std::optional<QString> {
        QFile f(QStringLiteral(":/bundle/RevisionNumber.txt"));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return QString::fromUtf8(f.readAll()).trimmed();
    }();
    return text;
}
