#pragma once

#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <optional>

// What the proxy may fetch: http and https URLs only, and never this
// machine (loopback, the unspecified address, or any address of its own
// interfaces), so that a proxy URL cannot reach local services.
class KVRProxyTargetPolicy {
public:
    static bool isFetchableScheme(const QUrl& url);
    static bool isAllowedAddress(const QHostAddress& address);
    // Why the URL may not be fetched, judged on its scheme and (when it is a
    // literal address) its host; nothing when that much is fine.
    static std::optional<QString> refusalForURL(const QUrl& url);

    // Tests that use a loopback server as the remote switch the address
    // check off for the process; the scheme check stays.
    static void setAllowLocalTargetsForTesting(bool allow);
    static bool allowsLocalTargets();

    KVRProxyTargetPolicy() = delete;
};
