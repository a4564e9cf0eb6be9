#include "KVRDLNA/Proxy/KVRRedirectFollower.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/Proxy/KVRQuictimeScanner.h"
#include "platform/settings/Edition.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <atomic>

namespace {

std::atomic<int> gTimeoutOverride{0};

bool isFetchable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}


}  // namespace

KVRRedirectFollower::KVRRedirectFollower(const QUrl& url, const QString& userAgent) : request_(url)
{
    request_.setRawHeader("getcontentFeatures.dlna.org", "1");
    request_.setRawHeader("transferMode.dlna.org", "Streaming");
    request_.setRawHeader("proxied", "YES");
    if (!userAgent.isEmpty()) {
        userAgent_ = userAgent;
        request_.setRawHeader("User-Agent", userAgent.toUtf8());
    }
    // Redirections are followed here, hop by hop, so that each is checked.
    request_.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const int timeoutOverride = gTimeoutOverride.load();
    request_.setTransferTimeout(timeoutOverride > 0 ? timeoutOverride : kTimeoutMilliseconds);
    request_.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request_.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
}

KVRRedirectFollower::~KVRRedirectFollower()
{
    closeConnection();
}

std::shared_ptr<KVRRedirectFollower> KVRRedirectFollower::initWithURLUserAgent(const QUrl& url,
                                                                               const QString& userAgent)
{
    return std::make_shared<KVRRedirectFollower>(url, userAgent);
}

std::shared_ptr<KVRRedirectFollower> KVRRedirectFollower::initWithURL(const QUrl& url)
{
    return initWithURLUserAgent(url, defaultUserAgent());
}

void KVRRedirectFollower::setTimeoutMillisecondsForTesting(int milliseconds)
{
    gTimeoutOverride.store(milliseconds);
}

QString KVRRedirectFollower::defaultUserAgent()
{
    // The idiom of a desktop is never "phone".
    return kMediaUserAgent;
}

void KVRRedirectFollower::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRRedirectFollower", this), message);
}

void KVRRedirectFollower::resolveWithDelegateUserData(const std::weak_ptr<RedirectFollowerDelegate>& delegate,
                                                      const std::any& userData)
{
    delegate_ = delegate;
    userData_ = userData;
    urls_.clear();
    manager_ = std::make_unique<QNetworkAccessManager>();
    const QUrl url = request_.url();
    // The first request counts as the first hop: no redirection yet.
    log(QStringLiteral("%1 : following redirection to %2 (%3) -> %4")
            .arg(QStringLiteral("KVRRedirectFollower"), url.toString(), QStringLiteral("GET"), QStringLiteral("(null)")));
    log(QStringLiteral("respons code = %1").arg(0));
    isDestURLTemporary_ = false;
    if (!isFetchable(url)) {
        std::weak_ptr<KVRRedirectFollower> weak = weak_from_this();
        QTimer::singleShot(0, manager_.get(), [weak, url] {
            if (auto self = weak.lock())
                self->reportFailure({QNetworkReply::ProtocolUnknownError,
                                     QStringLiteral("Unsupported URL: %1").arg(url.toString()),
                                     QStringLiteral("only http and https URLs are probed")});
        });
        return;
    }
    sendRequest(url);
}

void KVRRedirectFollower::sendRequest(const QUrl& url)
{
    QNetworkRequest request = request_;
    request.setUrl(url);
    QNetworkReply* reply = manager_->get(request);
    connection_ = reply;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] { onMetaDataChanged(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] { onReadyRead(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this] { onFinished(); });
}

void KVRRedirectFollower::closeConnection()
{
    if (!connection_) return;
    QNetworkReply* reply = connection_;
    connection_ = nullptr;
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
}

bool KVRRedirectFollower::followRedirection()
{
    const int status = connection_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray locationText = connection_->rawHeader("Location");
    const QUrl location = QUrl(QString::fromUtf8(locationText));
    const QUrl next = connection_->url().resolved(location);
    log(QStringLiteral("%1 : following redirection to %2 (%3) -> %4")
            .arg(QStringLiteral("KVRRedirectFollower"), next.toString(), QStringLiteral("GET"), location.toString()));
    log(QStringLiteral("respons code = %1").arg(status));
    isDestURLTemporary_ = status == 307 || status == 302;
    closeConnection();
    if (!isFetchable(next)) {
        reportFailure({QNetworkReply::ProtocolUnknownError,
                       QStringLiteral("Redirection to an unsupported URL: %1").arg(next.toString()),
                       QStringLiteral("only http and https URLs are probed")});
        return true;
    }
    if (urls_.size() >= kMaxRedirects) {
        reportFailure({QNetworkReply::TooManyRedirectsError,
                       QStringLiteral("More than %1 redirections").arg(kMaxRedirects),
                       QStringLiteral("too many redirections")});
        return true;
    }
    urls_.append(next);
    sendRequest(next);
    return true;
}

void KVRRedirectFollower::onMetaDataChanged()
{
    if (!connection_ || responseTaken_) return;
    const QVariant status = connection_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200) return;
    if (isRedirectStatus(status.toInt()) && connection_->hasRawHeader("Location")) {
        followRedirection();
        return;
    }
    responseTaken_ = true;
    auto self = shared_from_this();
    handleResponse();
}

bool KVRRedirectFollower::isFinalResponse() const
{
    if (!connection_) return false;
    const QVariant status = connection_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200) return false;
    return !(isRedirectStatus(status.toInt()) && connection_->hasRawHeader("Location"));
}

void KVRRedirectFollower::onReadyRead()
{
    if (!connection_) return;
    if (!responseTaken_) {
        // Bytes of a redirection's body, or of no response yet.
        if (!isFinalResponse()) {
            connection_->readAll();
            return;
        }
        responseTaken_ = true;
        auto self = shared_from_this();
        handleResponse();
        if (!connection_) return;
    }
    auto self = shared_from_this();
    handleData(connection_->readAll());
}

void KVRRedirectFollower::onFinished()
{
    if (!connection_) return;
    auto self = shared_from_this();
    if (!responseTaken_) {
        const int status = connection_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isRedirectStatus(status) && connection_->hasRawHeader("Location")) {
            followRedirection();
            return;
        }
    }
    const QNetworkReply::NetworkError error = connection_->error();
    // An HTTP error status is an answer: the URL was found. A redirection
    // that could not be followed is a failure.
    const int status = connection_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (error != QNetworkReply::NoError && status < 400) {
        reportFailure({int(error), connection_->errorString(), QStringLiteral("network error %1").arg(int(error))});
        closeConnection();
        return;
    }
    if (!responseTaken_) {
        responseTaken_ = true;
        handleResponse();
        if (!connection_) return;
    }
    const QByteArray rest = connection_->readAll();
    if (!rest.isEmpty()) handleData(rest);
    if (!connection_) return;
    handleFinished();
}

void KVRRedirectFollower::takeResponse(bool logFields)
{
    if (!connection_) return;
    destinationURL_ = connection_->url();
    const QVariant status = connection_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    httpStatus_ = status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt;
    contentType_.reset();
    if (logFields) {
        log(QStringLiteral("%1 : found destination URL: %2").arg(QStringLiteral("KVRRedirectFollower"),
                                                                  destinationURL_->toString()));
        dlnaContentFeatures_ = false;
        log(QStringLiteral("respons code = %1").arg(httpStatus_.value_or(0)));
    }
    for (const auto& [name, value] : connection_->rawHeaderPairs()) {
        if (name.compare("content-type", Qt::CaseInsensitive) == 0) {
            contentType_ = QString::fromLatin1(value);
            if (logFields) log(QStringLiteral("content-type %1").arg(*contentType_));
        } else if (logFields && name.compare("contentFeatures.dlna.org", Qt::CaseInsensitive) == 0) {
            dlnaContentFeatures_ = true;
            dlnaContentFeaturesString_ = QString::fromLatin1(value);
            log(QStringLiteral("dlnaContentFeatures %1").arg(*dlnaContentFeaturesString_));
        }
    }
}

void KVRRedirectFollower::handleResponse()
{
    takeResponse(true);
    const QString type = contentType_.value_or(QString());
    if (type.startsWith(QLatin1String("text/html"))) return;  // reported once the body has loaded
    if (Editions::current() == Edition::Ostrel && type.startsWith(QLatin1String("video/quicktime"))) {
        // The scanner reports to our delegate in our place.
        reported_ = true;
        auto scanner = KVRQuictimeScanner::initWithURL(*destinationURL_);
        quicktimeScanner_ = scanner;
        scanner->resolveWithDelegateUserData(delegate_, userData_);
    } else {
        reportFound(*destinationURL_);
    }
    closeConnection();
}

void KVRRedirectFollower::handleData(const QByteArray& data)
{
    const qsizetype room = kMaxHTMLBody - htmlBytes_;
    if (room > 0) log(QStringLiteral("redirect follower payload:\n%1").arg(QString::fromUtf8(data.left(room))));
    htmlBytes_ += data.size();
    if (htmlBytes_ >= kMaxHTMLBody) {
        // Enough of the page: the URL is what is reported, not the page.
        if (destinationURL_) reportFound(*destinationURL_);
        closeConnection();
    }
}

void KVRRedirectFollower::handleFinished()
{
    if (destinationURL_) reportFound(*destinationURL_);
    closeConnection();
}

void KVRRedirectFollower::reportFound(const QUrl& url)
{
    if (reported_) return;
    reported_ = true;
    auto self = shared_from_this();
    if (auto d = delegate_.lock()) d->redirectFollowerFoundDestinationURL(this, url);
}

void KVRRedirectFollower::reportFailure(const KVRURLError& error)
{
    if (reported_) return;
    reported_ = true;
    auto self = shared_from_this();
    if (auto d = delegate_.lock()) d->redirectFollowerFailedWithError(this, error);
}

void KVRRedirectFollower::redirectFollowerFoundDestinationURL(KVRRedirectFollower* follower, const QUrl& url)
{
    log(url.toString());
    contentType_ = follower->contentType();
    dlnaContentFeatures_ = follower->dlnaContentFeatures();
    dlnaContentFeaturesString_ = follower->dlnaContentFeaturesString();
    destinationURL_ = url;
    httpStatus_ = follower->httpStatus();
    isDestURLTemporary_ = follower->isDestURLTemporary();
    reportFound(url);
}

void KVRRedirectFollower::redirectFollowerFailedWithError(KVRRedirectFollower*, const KVRURLError& error)
{
    reportFailure(error);
}
