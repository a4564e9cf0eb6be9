#pragma once

#include <QString>
#include <QUrl>

class KVRRedirectFollower;

// A failed probe: the network layer's error code and texts.
struct KVRURLError {
    int code = 0;
    QString description;
    QString failureReason;
};

// Receives the one result of a URL probe, on the thread that started it.
class RedirectFollowerDelegate {
public:
    virtual ~RedirectFollowerDelegate() = default;
    virtual void redirectFollowerFoundDestinationURL(KVRRedirectFollower* follower, const QUrl& url) = 0;
    virtual void redirectFollowerFailedWithError(KVRRedirectFollower* follower, const KVRURLError& error) = 0;
};
