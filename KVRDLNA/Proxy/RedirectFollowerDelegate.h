#pragma once

#include <QString>
#include <QUrl>

class KVRRedirectFollower;

// A failed probe: an error code and texts, and whether the target policy
// refused a URL of it (a scheme never fetched, or this machine).
struct KVRURLError {
    int code = 0;
    QString description;
    QString failureReason;
    bool refused = false;
    bool refusedThisMachine = false;
};

// Receives the one result of a URL probe, on the thread that started it.
class RedirectFollowerDelegate {
public:
    virtual ~RedirectFollowerDelegate() = default;
    virtual void redirectFollowerFoundDestinationURL(KVRRedirectFollower* follower, const QUrl& url) = 0;
    virtual void redirectFollowerFailedWithError(KVRRedirectFollower* follower, const KVRURLError& error) = 0;
};
