#include "KVRCommon/KVRReplyOutcome.h"

#include <QNetworkAccessManager>

namespace KVRReplyOutcome {

bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

bool isComplete(const QNetworkReply& reply, qint64 bodyBytes)
{
    const QNetworkReply::NetworkError error = reply.error();
    if (error == QNetworkReply::NoError) return true;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 400 || !isHttpStatusError(error)) return false;
    // Qt may report the status error instead of the lost connection when the
    // body of an error reply is cut short (which one wins depends on when the
    // close is seen), so the body is measured against its announced length.
    // A coded body is measured after decoding and cannot be compared.
    if (reply.operation() == QNetworkAccessManager::HeadOperation) return true;  // no body follows
    const QByteArray coding = reply.rawHeader("Content-Encoding").trimmed();
    if (!coding.isEmpty() && coding.compare("identity", Qt::CaseInsensitive) != 0) return true;
    const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
    if (!announced.isValid()) return true;
    return bodyBytes == announced.toLongLong();
}

}  // namespace KVRReplyOutcome
