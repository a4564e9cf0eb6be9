#pragma once

#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QObject;

// What the proxy, the HLS relay's loads and the URL probe may fetch: http
// and https URLs only, and never this machine (loopback, the unspecified
// address, or any address of its own interfaces, by literal or by the
// addresses a host name resolves to), so that no URL taken from the network
// can reach local services.
class KVRProxyTargetPolicy {
public:
    struct Refusal {
        QString text;
        // The URL points at this machine (as opposed to a scheme or form
        // that is never fetched): the user can act on that by serving the
        // media from another computer.
        bool thisMachine = false;
    };

    static bool isFetchableScheme(const QUrl& url);
    static bool isAllowedAddress(const QHostAddress& address);
    // Why the URL may not be fetched, judged on its scheme and (when it is a
    // literal address or a localhost name) its host; nothing when that much
    // is fine. A host name still has to be resolved (checkURL).
    static std::optional<Refusal> refusalForURL(const QUrl& url);
    // The whole check: refusalForURL, then, for a host name, every address
    // it resolves to. `done` runs exactly once, inline when no lookup is
    // needed, else on `context`'s thread (never after `context` ended). A
    // name that does not resolve is not refused here: the request itself
    // then fails on it. Returns the lookup id to abort with
    // QHostInfo::abortHostLookup, or -1 when `done` already ran.
    static int checkURL(const QUrl& url, QObject* context, std::function<void(std::optional<Refusal>)> done);

    // Same scheme, host and port (the scheme's default port when none is
    // given).
    static bool isSameOrigin(const QUrl& a, const QUrl& b);

    // Tests that use a loopback server as the remote switch the address
    // check off for the process; the scheme check stays.
    static void setAllowLocalTargetsForTesting(bool allow);
    static bool allowsLocalTargets();

    KVRProxyTargetPolicy() = delete;
};
