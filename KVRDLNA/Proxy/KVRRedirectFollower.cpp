/*
 * Probes a URL with a GET through KVRProxyRemoteFetch and reports the final destination, its
 * content type and its DLNA features to a delegate. Reports cross back through a Mailbox to the
 * thread that first called resolveWithDelegateUserData, and each one carries the generation its
 * fetch started with, so reports from a closed or restarted fetch are dropped. Subclasses step in
 * through handleResponse, handleData and handleFinished, and reported_ limits the object to one
 * delegate call. A follower can itself be the delegate of another follower, which is how a child's
 * result is passed on as the parent's.
 */
#include "KVRDLNA/Proxy/KVRRedirectFollower.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/Proxy/KVRQuictimeScanner.h"
#include "platform/dispatch/QueuedCall.h"
#include "platform/settings/Edition.h"

#include <QNetworkReply>
#include <QObject>
#include <QThread>

#include <atomic>
#include <mutex>

namespace {

// 0 means no override. Any positive value replaces kTimeoutMilliseconds for followers built
// afterwards, since the constructor reads it once.
std::atomic<int> gTimeoutOverride{0};

}  // namespace

// Carries the fetch's reports from the network thread to the thread that
// started the probe: a QObject living there, taken away (under the lock)
// before it ends, so that nothing is posted to it afterwards.
struct KVRRedirectFollower::Mailbox {
    std::mutex mutex;
    QObject* target = nullptr;

    // post and close share the lock, so a block is either queued before the target goes away or
    // not queued at all.
    void post(std::function<void()> block)
    {
        std::lock_guard l(mutex);
        if (!target) return;
        queueTracedCall(target, std::move(block), "KVRRedirectFollower::Mailbox::post");
    }

    // The target is deleted directly on its own thread, or through deleteLater from any other
    // thread, so the deletion happens on the thread it lives on.
    void close()
    {
        QObject* object;
        {
            std::lock_guard l(mutex);
            object = std::exchange(target, nullptr);
        }
        if (!object) return;
        // Reports already posted to it are dropped with it.
        if (object->thread() == QThread::currentThread())
            delete object;
        else
            object->deleteLater();
    }
};

// Every request carries the two DLNA headers and "proxied: YES"; the User-Agent header is added
// only when one is given.
KVRRedirectFollower::KVRRedirectFollower(const QUrl& url, const QString& userAgent) : request_(url)
{
    request_.setRawHeader("getcontentFeatures.dlna.org", "1");
    request_.setRawHeader("transferMode.dlna.org", "Streaming");
    request_.setRawHeader("proxied", "YES");
    if (!userAgent.isEmpty()) {
        userAgent_ = userAgent;
        request_.setRawHeader("User-Agent", userAgent.toUtf8());
    }
    const int timeoutOverride = gTimeoutOverride.load();
    timeoutMilliseconds_ = timeoutOverride > 0 ? timeoutOverride : kTimeoutMilliseconds;
}

// Cancels any fetch and closes the mailbox, so reports still in flight are dropped.
KVRRedirectFollower::~KVRRedirectFollower()
{
    closeConnection();
    if (mailbox_) mailbox_->close();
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

// A child takes over ownMediaServer_, so its fetches carry the same ownMediaServer value as this
// follower's.
std::shared_ptr<KVRRedirectFollower> KVRRedirectFollower::followerFor(const QUrl& url, bool quicktimeScanner) const
{
    std::shared_ptr<KVRRedirectFollower> follower =
        quicktimeScanner ? std::shared_ptr<KVRRedirectFollower>(KVRQuictimeScanner::initWithURL(url))
                         : initWithURL(url);
    follower->setOwnMediaServerURL(ownMediaServer_);
    return follower;
}

void KVRRedirectFollower::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRRedirectFollower", this), message);
}

// Can be called again: the redirect list is cleared, the existing mailbox is reused and the fetch
// restarts. The mailbox target is created on the thread of the first call, so every report lands
// on that thread.
void KVRRedirectFollower::resolveWithDelegateUserData(const std::weak_ptr<RedirectFollowerDelegate>& delegate,
                                                      const std::any& userData)
{
    delegate_ = delegate;
    userData_ = userData;
    urls_.clear();
    const QUrl url = request_.url();
    // The first request counts as the first hop: no redirection yet.
    log(QStringLiteral("%1 : following redirection to %2 (%3) -> %4")
            .arg(QStringLiteral("KVRRedirectFollower"), url.toString(), QStringLiteral("GET"), QStringLiteral("(null)")));
    log(QStringLiteral("respons code = %1").arg(0));
    isDestURLTemporary_ = false;
    if (!mailbox_) {
        mailbox_ = std::make_shared<Mailbox>();
        mailbox_->target = new QObject;  // lives on this thread
    }
    startFetch();
}

void KVRRedirectFollower::startFetch()
{
    closeConnection();
    // Incrementing generation_ (closeConnection does so too) invalidates every report from the
    // previous fetch.
    const quint64 generation = ++generation_;
    open_ = true;

    KVRProxyRemoteFetch::Request request;
    request.url = request_.url();
    request.method = "GET";
    for (const QByteArray& name : request_.rawHeaderList()) request.fields.append({name, request_.rawHeader(name)});
    request.maxRedirects = kMaxRedirects;
    request.transferTimeout = std::chrono::milliseconds(timeoutMilliseconds_);
    request.ownMediaServer = ownMediaServer_;

    // The sink runs on the network thread: it only posts to this thread.
    std::weak_ptr<KVRRedirectFollower> weak = weak_from_this();
    std::weak_ptr<Mailbox> box = mailbox_;
    // Each report holds only weak pointers to the follower and to the mailbox, so a report for a
    // follower or mailbox that has gone is dropped silently.
    auto post = [weak, box](std::function<void(KVRRedirectFollower&)> report) {
        if (auto mailbox = box.lock())
            mailbox->post([weak, report = std::move(report)] {
                if (auto self = weak.lock()) report(*self);
            });
    };
    KVRProxyRemoteFetch::Sink sink;
    sink.redirected = [post, generation](const QUrl& url, int status) {
        post([=](KVRRedirectFollower& f) { f.onRedirected(generation, url, status); });
    };
    sink.response = [post, generation](int status, const QByteArray&, const QList<Field>& fields, const QUrl& url) {
        post([=](KVRRedirectFollower& f) { f.onResponse(generation, status, fields, url); });
    };
    sink.data = [post, generation](const QByteArray& data) {
        post([=](KVRRedirectFollower& f) { f.onData(generation, data); });
    };
    sink.finished = [post, generation] { post([=](KVRRedirectFollower& f) { f.onFinished(generation); }); };
    sink.failed = [post, generation](const QString& description, const QString& reason,
                                     KVRProxyRemoteFetch::Failure failure) {
        post([=](KVRRedirectFollower& f) { f.onFailed(generation, description, reason, failure); });
    };
    KVRNetworking::networkThread();  // the SDK's own thread carries the request
    fetch_ = KVRProxyRemoteFetch::Handle::start(std::move(request), std::move(sink));
}

// Can be called repeatedly. It clears open_ and increments generation_, so a report queued before
// the call is ignored even when it arrives afterwards.
void KVRRedirectFollower::closeConnection()
{
    open_ = false;
    ++generation_;
    if (auto fetch = std::exchange(fetch_, nullptr)) fetch->cancel();
}

void KVRRedirectFollower::onRedirected(quint64 generation, const QUrl& url, int status)
{
    if (!open_ || generation != generation_) return;
    log(QStringLiteral("%1 : following redirection to %2 (%3) -> %4")
            .arg(QStringLiteral("KVRRedirectFollower"), url.toString(), QStringLiteral("GET"), url.toString()));
    log(QStringLiteral("respons code = %1").arg(status));
    // Only 302 and 307 mark the destination temporary; a later 301 sets it back to false, so the
    // last hop decides.
    isDestURLTemporary_ = status == 307 || status == 302;
    urls_.append(url);
}

void KVRRedirectFollower::onResponse(quint64 generation, int status, const QList<Field>& fields, const QUrl& url)
{
    if (!open_ || generation != generation_) return;
    destinationURL_ = url;
    httpStatus_ = status;
    responseFields_ = fields;
    // The strong reference keeps this follower alive through handleResponse, which may report to a
    // delegate that drops its last reference to it.
    auto self = shared_from_this();
    handleResponse();
}

void KVRRedirectFollower::onData(quint64 generation, const QByteArray& data)
{
    if (!open_ || generation != generation_) return;
    auto self = shared_from_this();
    handleData(data);
}

void KVRRedirectFollower::onFinished(quint64 generation)
{
    if (!open_ || generation != generation_) return;
    auto self = shared_from_this();
    handleFinished();
}

void KVRRedirectFollower::onFailed(quint64 generation, const QString& description, const QString& reason,
                                   KVRProxyRemoteFetch::Failure failure)
{
    if (!open_ || generation != generation_) return;
    auto self = shared_from_this();
    closeConnection();
    KVRURLError error;
    error.description = description;
    error.failureReason = reason;
    // Both refusal kinds set refused; only a target on this machine also sets refusedThisMachine
    // and ContentAccessDenied.
    switch (failure) {
    case KVRProxyRemoteFetch::Failure::Network: error.code = QNetworkReply::UnknownNetworkError; break;
    case KVRProxyRemoteFetch::Failure::Refused:
        error.code = QNetworkReply::ProtocolUnknownError;
        error.refused = true;
        break;
    case KVRProxyRemoteFetch::Failure::RefusedThisMachine:
        error.code = QNetworkReply::ContentAccessDenied;
        error.refused = true;
        error.refusedThisMachine = true;
        break;
    }
    log(QStringLiteral("%1 : probe failed: %2 (%3)").arg(QStringLiteral("KVRRedirectFollower"), description, reason));
    reportFailure(error);
}

// contentType_ is always refreshed. Only with logFields are the DLNA content features recorded and
// the fields logged, which lets the scanner read the type quietly.
void KVRRedirectFollower::takeResponse(bool logFields)
{
    contentType_.reset();
    if (logFields) {
        log(QStringLiteral("%1 : found destination URL: %2")
                .arg(QStringLiteral("KVRRedirectFollower"), destinationURL_.value_or(QUrl()).toString()));
        dlnaContentFeatures_ = false;
        log(QStringLiteral("respons code = %1").arg(httpStatus_.value_or(0)));
    }
    for (const auto& [name, value] : responseFields_) {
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
    // An HTML page keeps the connection open, so its body is counted by handleData until it ends
    // or reaches kMaxHTMLBody.
    if (type.startsWith(QLatin1String("text/html"))) return;  // reported once the body has loaded
    // On the Ostrel edition, a QuickTime reply is handed to a scanner; any other type is reported
    // below at once.
    if (Editions::current() == Edition::Ostrel && type.startsWith(QLatin1String("video/quicktime"))) {
        // The scanner reports to our delegate in our place.
        reported_ = true;
        closeConnection();
        auto scanner = followerFor(*destinationURL_, true);
        quicktimeScanner_ = scanner;
        scanner->resolveWithDelegateUserData(delegate_, userData_);
        return;
    }
    closeConnection();
    reportFound(*destinationURL_);
}

void KVRRedirectFollower::handleData(const QByteArray& data)
{
    // The page itself is never logged: it may hold anything.
    htmlBytes_ += data.size();
    log(QStringLiteral("redirect follower payload: %1 bytes (%2 in all) of %3")
            .arg(data.size())
            .arg(htmlBytes_)
            .arg(contentType_.value_or(QStringLiteral("(no content type)"))));
    if (htmlBytes_ >= kMaxHTMLBody) {
        // Enough of the page: the URL is what is reported, not the page.
        closeConnection();
        if (destinationURL_) reportFound(*destinationURL_);
    }
}

void KVRRedirectFollower::handleFinished()
{
    closeConnection();
    if (destinationURL_) reportFound(*destinationURL_);
}

// reported_ is shared with reportFailure, so a follower reports either found or failed, and only
// once. The strong self reference keeps it alive through the delegate call.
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

// Lets one follower be the delegate of another. The child's findings are copied so that this
// follower's getters match them, then they are reported through reportFound, which does nothing if
// this follower has already reported.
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
