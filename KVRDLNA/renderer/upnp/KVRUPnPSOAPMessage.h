#pragma once

#include "KVRDLNA/renderer/upnp/KVRUPnPActionOutcome.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The SOAP side of a UPnP action: the request envelope we send and the
// reading of a set's answer (an ActionResponse or a UPnP fault). Pure text
// work; the control point does the HTTP (its caps, deadline, no redirects).
class KVRUPnPSOAPMessage {
public:
    // The body of the POST: the action in the service's namespace with its
    // in-arguments, values escaped as XML text.
    static QByteArray envelope(const QString& serviceType, const QString& action,
                               const QList<QPair<QString, QString>>& in);
    // The SOAPACTION header value: "\"serviceType#action\"".
    static QByteArray soapAction(const QString& serviceType, const QString& action);

    // The outcome of an answer that arrived with this HTTP status: 200 with
    // the action's response element gives its child elements as text, by
    // name; 500 with a UPnP fault gives its code and description; anything
    // else is a failure (kFailed, no UPnP code). The body is capped by the
    // caller; documents with a DTD are refused.
    static KVRUPnPActionOutcome readAnswer(unsigned status, const QByteArray& body, const QString& action);

    KVRUPnPSOAPMessage() = delete;
};
