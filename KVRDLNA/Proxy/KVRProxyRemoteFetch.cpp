/*
 * Fetches one remote resource on the network thread, checking each URL it reaches against the
 * target policy before sending. The reply's signals drive it: a metadata change either reports the
 * final response head or follows a redirection, readyRead streams body bytes to the sink, and
 * finished ends the fetch or fails it. done_ stops every callback after a cancel, a failure or the
 * end, including host lookups that complete late. Handle creates and cancels the fetch on the
 * network thread for callers on other threads.
 */
#include "KVRDLNA/Proxy/KVRProxyRemoteFetch.h"

#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

bool isRedirectStatus(int status)
{
    // Only these statuses are followed; 300 and 304 are relayed as answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

KVRProxyRemoteFetch::KVRProxyRemoteFetch(Request request, Sink sink)
    : request_(std::move(request)), sink_(std::move(sink))
{
    // For a same-origin URL of the own media server, next runs at once, so the request goes out
    // within the constructor.
    resolveThen(request_.url, [this](Refusal refusal) {
        if (refusal) {
            fail(refusal->first, QStringLiteral("refused target"), refusal->second);
            return;
        }
        sendRequest();
    });
}

KVRProxyRemoteFetch::~KVRProxyRemoteFetch()
{
    cancel();
}

void KVRProxyRemoteFetch::cancel()
{
    // done_ is set first so a lookup callback or signal arriving later returns early;
    // disconnecting before abort keeps the abort's finished signal from reaching onFinished.
    done_ = true;
    if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
    lookupId_ = -1;
    if (reply_) {
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void KVRProxyRemoteFetch::resolveThen(const QUrl& url, std::function<void(Refusal)> next)
{
    // The own media server's exact origin skips both the policy and the host lookup.
    if (request_.ownMediaServer && KVRProxyTargetPolicy::isSameOrigin(url, *request_.ownMediaServer)) {
        next(std::nullopt);
        return;
    }
    const int id = KVRProxyTargetPolicy::checkURL(
        url, this, [this, next = std::move(next)](std::optional<KVRProxyTargetPolicy::Refusal> refusal) {
            lookupId_ = -1;
            // A lookup may complete after cancel or fail; nothing follows then.
            if (done_) return;
            if (refusal)
                next(std::make_pair(refusal->text, refusal->thisMachine ? Failure::RefusedThisMachine : Failure::Refused));
            else
                next(std::nullopt);
        });
    // Only a non-negative id is kept for cancel to abort.
    if (id >= 0) lookupId_ = id;
}

void KVRProxyRemoteFetch::sendRequest()
{
    if (done_) return;
    QNetworkRequest r(request_.url);
    for (const Field& f : request_.fields) r.setRawHeader(f.first, f.second);
    // Redirections are followed here, hop by hop, so that each target is checked.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    r.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A zero time-out disables the network stack's own transfer time-out.
    r.setTransferTimeout(int(request_.transferTimeout.count()));

    QNetworkAccessManager* nam = KVRNetworkThreadHook::networkAccessManager();
    QNetworkReply* reply = nullptr;
    // Any method other than GET and HEAD goes out as a custom request with no body.
    if (request_.method == "GET")
        reply = nam->get(r);
    else if (request_.method == "HEAD")
        reply = nam->head(r);
    else
        reply = nam->sendCustomRequest(r, request_.method);
    reply_ = reply;
    // Keep the network stack's buffer small: the connection keeps its own queue.
    reply->setReadBufferSize(256 * 1024);
    connect(reply, &QNetworkReply::metaDataChanged, this, &KVRProxyRemoteFetch::onMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &KVRProxyRemoteFetch::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &KVRProxyRemoteFetch::onFinished);
}

bool KVRProxyRemoteFetch::followRedirection()
{
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!isRedirectStatus(status) || !reply_->hasRawHeader("Location")) return false;
    const QUrl next = reply_->url().resolved(QUrl(QString::fromUtf8(reply_->rawHeader("Location"))));
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    // The count spans the whole fetch: with a limit of 16, the 17th redirection fails.
    if (++redirects_ > request_.maxRedirects) {
        fail(QStringLiteral("More than %1 redirections").arg(request_.maxRedirects),
             QStringLiteral("too many redirections"), Failure::Network);
        return true;
    }
    // Only a change away from https is refused: https to http fails, while http to https is
    // followed.
    if (request_.refuseDowngrade && request_.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
        next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        fail(QStringLiteral("Redirection to %1 refused: from https to a less safe scheme").arg(next.toString()),
             QStringLiteral("refused target"), Failure::Refused);
        return true;
    }
    resolveThen(next, [this, next, status](Refusal refusal) {
        if (done_) return;
        if (refusal) {
            fail(QStringLiteral("Redirection to %1 refused: %2").arg(next.toString(), refusal->first),
                 QStringLiteral("refused target"), refusal->second);
            return;
        }
        // The sink hears of the hop before request_.url changes and before the new request goes
        // out.
        if (sink_.redirected) sink_.redirected(next, status);
        if (done_) return;  // the sink may have cancelled the fetch
        request_.url = next;
        sendRequest();
    });
    return true;
}

void KVRProxyRemoteFetch::onMetaDataChanged()
{
    if (done_ || !reply_ || responseReported_) return;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An interim status below 200, or no status yet, waits for the next metadata change.
    if (!status.isValid() || status.toInt() < 200) return;
    if (followRedirection()) return;
    reportResponse();
}

void KVRProxyRemoteFetch::reportResponse()
{
    if (responseReported_ || !reply_) return;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200) return;
    responseReported_ = true;
    const QByteArray reason = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    if (sink_.response) sink_.response(status.toInt(), reason, reply_->rawHeaderPairs(), reply_->url());
}

void KVRProxyRemoteFetch::onReadyRead()
{
    if (done_ || !reply_) return;
    reportResponse();
    if (!responseReported_) {
        // Bytes are drained while no response has been reported, whether they belong to a
        // redirection or arrived before a final status.
        reply_->readAll();  // a redirection's body
        return;
    }
    // Read into an array of exactly the size available: the connection may
    // queue megabytes of these, and readAll() leaves up to half of each
    // allocation unused.
    const qint64 available = reply_->bytesAvailable();
    if (available <= 0) return;
    // With 70,000 bytes available, a single array of 70,000 bytes is filled.
    QByteArray data(qsizetype(available), Qt::Uninitialized);
    const qint64 n = reply_->read(data.data(), available);
    if (n <= 0) return;
    data.truncate(qsizetype(n));
    if (!data.isEmpty() && sink_.data) sink_.data(data);
}

void KVRProxyRemoteFetch::onFinished()
{
    if (done_ || !reply_) return;
    // A redirection seen only when the reply finishes is still followed here.
    if (!responseReported_ && followRedirection()) return;
    const QNetworkReply::NetworkError error = reply_->error();
    // An HTTP error status is an answer, not a failure: its head and body
    // are relayed like any other. A redirection that could not be followed
    // is a failure.
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 404 reply carries a network error but has status 404, so it is relayed and finished; a
    // reply with no HTTP status and an error fails.
    if (error == QNetworkReply::NoError || status >= 400) {
        reportResponse();
        // Remaining body bytes are passed on before finished is reported.
        onReadyRead();
        done_ = true;
        if (sink_.finished) sink_.finished();
        return;
    }
    fail(reply_->errorString(), QStringLiteral("network error %1").arg(int(error)), Failure::Network);
}

void KVRProxyRemoteFetch::fail(const QString& description, const QString& reason, Failure failure)
{
    if (done_) return;
    // The sink is copied so its callback outlives this fetch if the failed callback destroys it.
    auto sink = sink_;
    cancel();
    if (sink.failed) sink.failed(description, reason, failure);
}

std::shared_ptr<KVRProxyRemoteFetch::Handle> KVRProxyRemoteFetch::Handle::start(Request request, Sink sink)
{
    auto handle = std::make_shared<Handle>();
    KVRNetworkThreadHook::async([handle, request = std::move(request), sink = std::move(sink)]() mutable {
        // A cancel that runs before the creation block means the fetch is never made.
        if (handle->cancelled_) return;
        // The fetch belongs to the handle until cancel deletes it; the QPointer becomes null if it
        // is deleted some other way.
        handle->fetch_ = new KVRProxyRemoteFetch(std::move(request), std::move(sink));
    });
    return handle;
}

void KVRProxyRemoteFetch::Handle::cancel()
{
    // The block may run after the caller dropped its reference.
    auto self = shared_from_this();
    KVRNetworkThreadHook::async([self] {
        self->cancelled_ = true;
        if (self->fetch_) {
            KVRProxyRemoteFetch* fetch = self->fetch_;
            self->fetch_ = nullptr;
            // Cancelling before deleteLater ensures the sink hears nothing more in between.
            fetch->cancel();
            fetch->deleteLater();
        }
    });
}
