#pragma once

#include "KVRDLNA/Proxy/KVRProxyRemoteFetch.h"
#include "KVRDLNA/Proxy/RedirectFollowerDelegate.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <any>
#include <memory>
#include <optional>
#include <utility>

class QObject;

// Probes a media URL before it is handed to a television: follows the
// redirections to the final URL and learns the content type and whether the
// server speaks DLNA. It reports exactly once to its delegate, on the thread
// that started it (whose event loop must run).
//
// Its requests are KVRProxyRemoteFetch downloads on the SDK network thread,
// so the URL and every redirection pass the proxy's target policy first
// (http or https only, never this machine: loopback, localhost, its own
// addresses, names that resolve to them), and are followed hop by hop, at
// most kMaxRedirects times. The one exception is the origin of our own media
// server when the caller names it (setOwnMediaServerURL): it serves only
// what was published. A refused URL is never connected to; the probe fails
// with the refusal. The whole probe gives up after kTimeoutMilliseconds
// without data, and an HTML body is read up to kMaxHTMLBody bytes. Bodies
// are never logged: sizes and the content type only.
class KVRRedirectFollower : public RedirectFollowerDelegate,
                            public std::enable_shared_from_this<KVRRedirectFollower> {
public:
    static constexpr int kMaxRedirects = 16;
    static constexpr qsizetype kMaxHTMLBody = 64 * 1024;
    static constexpr int kTimeoutMilliseconds = 60000;
    static inline const QString kPhoneUserAgent = QStringLiteral(
        "Mozilla/5.0 (iPhone; CPU iPhone OS 6_0_2 like Mac OS X) AppleWebKit/536.26 (KHTML, like Gecko) Mobile/10A551");
    static inline const QString kMediaUserAgent =
        QStringLiteral("AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)");

    KVRRedirectFollower(const QUrl& url, const QString& userAgent);
    ~KVRRedirectFollower() override;
    KVRRedirectFollower(const KVRRedirectFollower&) = delete;
    KVRRedirectFollower& operator=(const KVRRedirectFollower&) = delete;

    static std::shared_ptr<KVRRedirectFollower> initWithURLUserAgent(const QUrl& url, const QString& userAgent);
    // Tests: the time-out of probes created from now on (0 restores it).
    static void setTimeoutMillisecondsForTesting(int milliseconds);
    // With the default user agent (a desktop is not a phone: the media one).
    static std::shared_ptr<KVRRedirectFollower> initWithURL(const QUrl& url);
    static QString defaultUserAgent();

    // The URL of this machine's own media server: its origin may be probed
    // (a local file handed out through it). Set before resolving; the
    // probes this one starts (a QuickTime reference) inherit it.
    void setOwnMediaServerURL(const std::optional<QUrl>& url) { ownMediaServer_ = url; }
    const std::optional<QUrl>& ownMediaServerURL() const { return ownMediaServer_; }

    // The delegate is held weakly: one that ended is not called.
    void resolveWithDelegateUserData(const std::weak_ptr<RedirectFollowerDelegate>& delegate, const std::any& userData);
    void closeConnection();

    QUrl initialURL() const { return request_.url(); }
    const QNetworkRequest& request() const { return request_; }
    std::optional<QUrl> destinationURL() const { return destinationURL_; }
    bool isDestURLTemporary() const { return isDestURLTemporary_; }
    std::optional<int> httpStatus() const { return httpStatus_; }
    std::optional<QString> contentType() const { return contentType_; }
    bool dlnaContentFeatures() const { return dlnaContentFeatures_; }
    std::optional<QString> dlnaContentFeaturesString() const { return dlnaContentFeaturesString_; }
    const std::any& userData() const { return userData_; }
    std::shared_ptr<RedirectFollowerDelegate> delegate() const { return delegate_.lock(); }

    // A follower as the delegate of another (the scanner's nested probe).
    void redirectFollowerFoundDestinationURL(KVRRedirectFollower* follower, const QUrl& url) override;
    void redirectFollowerFailedWithError(KVRRedirectFollower* follower, const KVRURLError& error) override;

protected:
    virtual void handleResponse();
    virtual void handleData(const QByteArray& data);
    virtual void handleFinished();
    void reportFound(const QUrl& url);
    void reportFailure(const KVRURLError& error);
    void log(const QString& message) const;
    // Reads the head of the final response into destinationURL, httpStatus,
    // contentType and the DLNA fields; logs them when asked.
    void takeResponse(bool logFields);
    // A follower for another URL with this one's own-server exemption.
    std::shared_ptr<KVRRedirectFollower> followerFor(const QUrl& url, bool quicktimeScanner) const;

    std::optional<QUrl> destinationURL_;
    std::optional<QString> contentType_;
    std::optional<int> httpStatus_;
    qsizetype htmlBytes_ = 0;
    bool reported_ = false;

private:
    struct Mailbox;
    using Field = KVRProxyRemoteFetch::Field;

    void startFetch();
    // The fetch's reports, on the starting thread; those of a closed fetch
    // (an older generation) are dropped.
    void onRedirected(quint64 generation, const QUrl& url, int status);
    void onResponse(quint64 generation, int status, const QList<Field>& fields, const QUrl& url);
    void onData(quint64 generation, const QByteArray& data);
    void onFinished(quint64 generation);
    void onFailed(quint64 generation, const QString& description, const QString& reason,
                  KVRProxyRemoteFetch::Failure failure);

    QNetworkRequest request_;
    std::optional<QUrl> ownMediaServer_;
    int timeoutMilliseconds_ = kTimeoutMilliseconds;
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<KVRProxyRemoteFetch::Handle> fetch_;
    quint64 generation_ = 0;
    bool open_ = false;
    std::weak_ptr<RedirectFollowerDelegate> delegate_;
    std::any userData_;
    QList<QUrl> urls_;
    QList<Field> responseFields_;
    bool isDestURLTemporary_ = false;
    bool dlnaContentFeatures_ = false;
    std::optional<QString> dlnaContentFeaturesString_;
    std::optional<QString> userAgent_;
    std::shared_ptr<KVRRedirectFollower> quicktimeScanner_;
};
