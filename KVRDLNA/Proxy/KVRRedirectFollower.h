#pragma once

#include "KVRDLNA/Proxy/RedirectFollowerDelegate.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <any>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// Probes a media URL before it is handed to a television: follows the
// redirections to the final URL and learns the content type and whether the
// server speaks DLNA. Runs on the thread that starts it (its event loop
// carries the request) and reports exactly once to its delegate there.
//
// Only http and https are fetched, redirections are followed at most
// kMaxRedirects times, an HTML body is read up to kMaxHTMLBody bytes and the
// whole probe gives up after kTimeout without data.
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
    // Reads the head of the reply into destinationURL, httpStatus,
    // contentType and the DLNA fields; logs them when asked.
    void takeResponse(bool logFields);

    QPointer<QNetworkReply> connection_;
    std::optional<QUrl> destinationURL_;
    std::optional<QString> contentType_;
    std::optional<int> httpStatus_;
    qsizetype htmlBytes_ = 0;
    bool reported_ = false;

private:
    bool isFinalResponse() const;
    void sendRequest(const QUrl& url);
    bool followRedirection();
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();

    QNetworkRequest request_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::weak_ptr<RedirectFollowerDelegate> delegate_;
    std::any userData_;
    QList<QUrl> urls_;
    bool isDestURLTemporary_ = false;
    bool dlnaContentFeatures_ = false;
    std::optional<QString> dlnaContentFeaturesString_;
    std::optional<QString> userAgent_;
    bool responseTaken_ = false;
    std::shared_ptr<KVRRedirectFollower> quicktimeScanner_;
};
