#pragma once

#include <QNetworkReply>

// How a finished QNetworkReply ended. Qt keeps the HTTP status of a reply
// whose transfer broke after the head (a cut body, a stalled peer, a time-out),
// so only the error code tells a complete reply from a broken one.
namespace KVRReplyOutcome {

// The errors Qt sets for a transfer that finished with an HTTP status of
// 400 or above.
bool isHttpStatusError(QNetworkReply::NetworkError error);

// True when the reply's body arrived whole: no error, or only the error Qt
// derives from an HTTP status of 400 or above (the server answered, and its
// body counts) with all of the announced body. bodyBytes is how much of the
// body the caller received in all.
bool isComplete(const QNetworkReply& reply, qint64 bodyBytes);

}  // namespace KVRReplyOutcome
