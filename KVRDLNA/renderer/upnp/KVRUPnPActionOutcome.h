#pragma once

#include <QMap>
#include <QString>

#include <QtGlobal>

// What came back for one SOAP action, read as text.
struct KVRUPnPActionOutcome {
    static constexpr qint32 kSuccess = 0;
    static constexpr qint32 kUnknownRenderer = -1;
    // The renderer answered with a fault, or the request failed on the way.
    static constexpr qint32 kFailed = -2;
    // The library gave up waiting for the answer.
    static constexpr qint32 kTimeout = -20014;

    qint32 resultCode = kSuccess;
    qint32 upnpCode = 0;          // the renderer's UPnP error code, 0 when none
    QString upnpDescription;      // its errorDescription
    QMap<QString, QString> out;   // out-arguments as text, by name
};
