#include "KVRCommon/KVRLog.h"

#include <QtGlobal>

void KVRLogWithSender(std::optional<KVRLogSender> sender, const std::optional<QString>& message, bool forceStderr)
{
    const QString text = message.value_or(QStringLiteral("(null)"));
    QString line;
    if (sender && sender->className) {
        if (sender->address)
            line = QString("[%1:0x%2] %3").arg(sender->className).arg(quintptr(sender->address), 0, 16).arg(text);
        else
            line = QString("[%1] %2").arg(sender->className, text);
    } else {
        line = text;
    }
    Q_UNUSED(forceStderr);
    qInfo("%s", qPrintable(line));
}
