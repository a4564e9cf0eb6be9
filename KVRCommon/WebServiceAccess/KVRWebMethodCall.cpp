/*
 * Builds, sends and completes one web-service call. performOnURL builds the request on the
 * caller's thread and hops to the network thread, where the reply is collected under a size cap.
 * connectionFinished then either records a failure status or hands the bytes to the response
 * parser, inline or on a detached thread. Failures go through retryOrFinish, which resends to the
 * last service URL while tries remain, and finish takes the recorded handler once under
 * completionMutex_ and posts it to its queue. The shared cancelled_ flag, checked at each hop and
 * again inside the queued block, keeps a cancelled call from completing.
 */
#include "KVRCommon/WebServiceAccess/KVRWebMethodCall.h"

#include "KVRCommon/KVRCore.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/KVRReplyOutcome.h"
#include "platform/dispatch/QueuedCall.h"
#include "platform/dispatch/MainThread.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThread>

#include <cassert>
#include <thread>

namespace {

// 8 * 1024 * 1024 = 8388608 bytes; a reply is refused only once it grows past this, so exactly
// 8388608 bytes still passes.
constexpr qsizetype kDefaultMaximumReplySize = 8 * 1024 * 1024;
constexpr int kDefaultTimeoutMs = 15000;
// Atomic so the network thread reads a whole value even when a test setter writes it from another
// thread.
std::atomic<qsizetype> gMaximumReplySize{kDefaultMaximumReplySize};
std::atomic<int> gTimeoutMs{kDefaultTimeoutMs};

// Paired with hide to tell the core that network activity started and stopped.
void show()
{
    KVRCore::kvrCore().didStartNetworkActivity();
}

void hide()
{
    KVRCore::kvrCore().didStopNetworkActivity();
}

// Escapes a parameter value completely (UTF-8): only letters, digits and
// "-._~" stay as they are.
QString escapeValue(const QString& value)
{
    // toPercentEncoding encodes the UTF-8 bytes, so "a b&é" becomes "a%20b%26%C3%A9".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Maps a Qt reply error to a call status; for example HostNotFoundError falls to the default and
// gives 4.
int32_t statusForError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:  // the transfer time-out aborts the reply
        return KVRWebMethodCallStatus::Timeout;
    case QNetworkReply::RemoteHostClosedError:  // the connection was lost
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return KVRWebMethodCallStatus::NoConnection;
    default:  // a host name that cannot be found too: only a lost or missing network is "no connection"
        return KVRWebMethodCallStatus::OtherError;
    }
}

// A queue that runs blocks on the calling thread's event loop (the main
// thread's through MainThread).
KVRWebMethodCall::Queue currentThreadQueue(QPointer<QObject>& context)
{
    // On the main thread blocks go through MainThread::async and no context object is made.
    if (MainThread::isMainThread()) return [](std::function<void()> block) { MainThread::async(std::move(block)); };
    // Made once and kept in the caller's pointer, so later setters reuse it; the call's destructor
    // deletes it later.
    if (!context) context = new QObject();  // lives on this thread
    QPointer<QObject> ctx = context;
    return [ctx](std::function<void()> block) {
        // If the context object has been deleted the block is dropped and the completion never
        // runs.
        if (!ctx) return;
        queueTracedCall(ctx.data(), std::move(block), "KVRWebMethodCall::completionQueue");
    };
}

}  // namespace

KVRWebMethodCall::Pointer KVRWebMethodCall::callForMethodNameWithResponseParserClass(const QString& methodName,
                                                                                    ParserFactory parserClass)
{
    // make_shared is required: the network steps use shared_from_this, which throws
    // std::bad_weak_ptr on a call not owned by a shared_ptr.
    auto call = std::make_shared<KVRWebMethodCall>(methodName);
    call->setResponseParserClass(std::move(parserClass));
    return call;
}

KVRWebMethodCall::KVRWebMethodCall(const QString& methodName) : methodName_(methodName) {}

KVRWebMethodCall::~KVRWebMethodCall()
{
    // Set first so every later check of the shared flag, on any thread, treats the call as
    // cancelled.
    cancelled_->store(true);
    // A reply still open is aborted through the network thread hook, the thread its connections
    // run on.
    if (connection_) KVRNetworkThreadHook::sync([this] { cancelOnNetworkThread(); });
    // deleteLater because the context object may belong to another thread's event loop.
    if (completionContext_) completionContext_->deleteLater();
}

void KVRWebMethodCall::setResponseParser(std::unique_ptr<WebMethodResponseParser> parser)
{
    // Debug builds stop here; with NDEBUG the call logs and keeps its previous parser.
    assert(parser && "KVRResponseParser can't be nil");
    if (!parser) {
        KVRLogWithSender(KVRSender("KVRWebMethodCall", this), QStringLiteral("KVRResponseParser can't be nil"), true);
        return;
    }
    // Gives the parser its expected root element name, derived from the method name.
    parser->setMethodName(methodName_);
    responseParser_ = std::move(parser);
}

void KVRWebMethodCall::addParameterWithNameValue(const QString& name, const std::optional<QString>& value)
{
    // Names and values are stored flat, alternating; a missing value becomes an empty string, so
    // it is still sent as "name=".
    parameters_ << name << value.value_or(QString());
}

void KVRWebMethodCall::setHTTPMethod(const QString& method)
{
    httpMethod_ = method;
}

void KVRWebMethodCall::setPostBody(const std::optional<QString>& body)
{
    body_ = body;
}

void KVRWebMethodCall::setCompletionHandlerBlock(CompletionHandler handler)
{
    // The queue is fixed by the thread calling this setter, not by the one that later calls
    // perform.
    std::lock_guard<std::mutex> l(completionMutex_);
    handlerBlock_ = std::move(handler);
    targetQueue_ = currentThreadQueue(completionContext_);
}

void KVRWebMethodCall::setCompletionHandlerBlockQueue(CompletionHandler handler, Queue queue)
{
    // A null queue leaves any earlier handler and queue in place.
    if (!queue) return;
    std::lock_guard<std::mutex> l(completionMutex_);
    handlerBlock_ = std::move(handler);
    targetQueue_ = std::move(queue);
}

void KVRWebMethodCall::setTargetSelector(QObject* target, CompletionHandler selector)
{
    std::lock_guard<std::mutex> l(completionMutex_);
    target_ = target;
    // Marks that a target was given, so the queued completion is dropped once the target object is
    // destroyed.
    hasTarget_ = true;
    handlerBlock_ = std::move(selector);
    targetQueue_ = currentThreadQueue(completionContext_);
}

void KVRWebMethodCall::setTargetSelectorUserInfo(QObject* target, CompletionHandler selector, std::any userInfo)
{
    // Stored outside completionMutex_, before the target and selector are recorded.
    userInfo_ = std::move(userInfo);
    setTargetSelector(target, std::move(selector));
}

void KVRWebMethodCall::perform()
{
    KVRLogWithSender(KVRSender("KVRWebMethodCall", this),
                     QStringLiteral("WebMethodCall(%1) has no service URL").arg(methodName_));
    // Goes through the normal completion path, so a recorded handler still runs once on its queue.
    finishWithoutConnection(KVRWebMethodCallStatus::OtherError);
}

void KVRWebMethodCall::performWithBackgroundParsing()
{
    // The flag stays set for later performs; parseResponseData then parses on a detached thread
    // instead of inline.
    parseInBackground_ = true;
    perform();
}

QString KVRWebMethodCall::parameterString() const
{
    QStringList pairs;
    // Walks name/value pairs two at a time; a trailing unpaired entry is skipped. Only values are
    // escaped, so ["id","7","q","a b"] gives "id=7&q=a%20b", and no parameters give an empty
    // string.
    for (qsizetype i = 0; i + 1 < parameters_.size(); i += 2)
        pairs << QStringLiteral("%1=%2").arg(parameters_[i], escapeValue(parameters_[i + 1]));
    return pairs.join('&');
}

KVRWebMethodCall::Request KVRWebMethodCall::requestWithURL(const QString& serviceURL) const
{
    Request r;
    // Parsed strictly, so a bad character in the service URL, method name or a parameter name
    // leaves the URL invalid and performOnURL refuses it.
    QString text = serviceURL + '/' + methodName_;
    const bool isPost = httpMethod_ == QLatin1String("POST");
    const QString params = parameterString();
    // GET puts the parameters in the query, POST without a body sends them as a form body, and
    // POST with a body moves them to the query; GET with id=7 for method getPair gives "<service
    // URL>/getPair?id=7".
    if ((!parameters_.isEmpty() && !isPost) || (isPost && body_)) text += '?' + params;
    r.url = QUrl(text, QUrl::StrictMode);
    r.method = httpMethod_.toLatin1();
    if (isPost) {
        // Content-Length counts UTF-8 bytes, not characters: a body "é" is 2 bytes.
        r.body = (body_ ? *body_ : params).toUtf8();
        r.headers.append({"Content-Length", QByteArray::number(r.body.size())});
        r.headers.append({"Content-Type", body_ ? QByteArrayLiteral("text/plain; charset=utf-8")
                                                : QByteArrayLiteral("application/x-www-form-urlencoded")});
    }
    return r;
}

void KVRWebMethodCall::performOnURL(const QString& serviceURL)
{
    KVRLogWithSender(KVRSender("KVRWebMethodCall", this), QStringLiteral("url %1").arg(serviceURL));
    // Remembered so retryOrFinish can resend to the same URL.
    lastServiceURL_ = serviceURL;
    const Request request = requestWithURL(serviceURL);
    const QString scheme = request.url.scheme();
    // Only http and https URLs are sent; any other scheme, or a URL that failed to parse,
    // completes at once with status 4.
    if (!request.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        KVRLogWithSender(KVRSender("KVRWebMethodCall", this),
                         QStringLiteral("WebMethodCall(%1) has no valid URL").arg(methodName_));
        finishWithoutConnection(KVRWebMethodCallStatus::OtherError);
        return;
    }
    url_ = request.url;
    // Counted before the request is on its way: its two stops may otherwise
    // come first, and the count would stay up after the call.
    if (!isRetry_) show();
    // The lambda holds the call so it stays alive until the network thread runs the start; the
    // request is copied into it.
    auto self = shared_from_this();
    KVRNetworkThreadHook::async([self, request] { self->startOnNetworkThread(request); });
}

void KVRWebMethodCall::startOnNetworkThread(const Request& request)
{
    // A cancel between performOnURL and this hop stops here, before any reply exists.
    if (cancelled_->load()) return;
    QNetworkRequest r(request.url);
    for (const auto& [name, value] : request.headers) r.setRawHeader(name, value);
    // Read per request, so a test setting applies from the next request on.
    r.setTransferTimeout(gTimeoutMs.load());
    QNetworkAccessManager* nam = KVRNetworkThreadHook::networkAccessManager();
    // Any method other than "POST" is sent as GET.
    QNetworkReply* reply = request.method == "POST" ? nam->post(r, request.body) : nam->get(r);
    connection_ = reply;
    // Cleared for each attempt, so a retry never appends to the bytes of the previous reply.
    responseData_.clear();
    replyTooLarge_ = false;

    // The reply is the context, so the lambda runs on the reply's thread and the connection ends
    // with it; it captures this raw, while the finished connection's self keeps the call alive.
    replyConnections_.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] {
        if (replyTooLarge_) return;
        if (responseData_.isNull()) responseData_.reserve(2048);
        responseData_ += reply->readAll();
        // With the 8388608-byte default, a chunk that takes the total to 8388609 sets the flag,
        // frees the buffer and aborts; later readyRead signals are ignored.
        if (responseData_.size() > maximumReplySize()) {
            replyTooLarge_ = true;
            responseData_.clear();
            reply->abort();
        }
    }));
    auto self = shared_from_this();  // the connection keeps the call while loading
    replyConnections_.push_back(
        QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply] { self->connectionFinished(reply); }));
}

void KVRWebMethodCall::dropReplyConnections()
{
    // Only ours: a disconnect of every signal of the reply would also cut its
    // links to the transfer on the access manager's thread, so an abort would
    // not reach the transfer and nothing would free it.
    for (const auto& c : replyConnections_) QObject::disconnect(c);
    replyConnections_.clear();
}

void KVRWebMethodCall::connectionFinished(QNetworkReply* reply)
{
    // Dropped first so no readyRead can append after the final read below.
    dropReplyConnections();
    // deleteLater because this runs inside the reply's own finished signal.
    reply->deleteLater();
    // Clearing it means a later cancel finds no reply to abort.
    if (connection_ == reply) connection_ = nullptr;
    // A cancelled call ends silently: no status change, no retry, no completion.
    if (cancelled_->load()) return;

    // The last bytes are read here, since finished can arrive without a final readyRead.
    if (!replyTooLarge_) {
        responseData_ += reply->readAll();
        if (responseData_.size() > maximumReplySize()) replyTooLarge_ = true;
    }

    // Checked before the error test: the abort for size shows up as OperationCanceledError, which
    // statusForError would report as Timeout.
    if (replyTooLarge_) {
        KVRLogWithSender(KVRSender("KVRWebMethodCall", this),
                         QStringLiteral("WebMethodCall(%1) reply exceeds %2 bytes")
                             .arg(methodName_)
                             .arg(maximumReplySize()));
        hide();
        responseData_.clear();
        status_ = KVRWebMethodCallStatus::BadResponse;
        returnedObject_.reset();
        retryOrFinish();
        return;
    }
    // A transfer that broke after the head keeps its HTTP status: what came
    // of the body is not a reply.
    if (!KVRReplyOutcome::isComplete(*reply, responseData_.size())) {
        KVRLogWithSender(KVRSender("KVRWebMethodCall", this),
                         QStringLiteral("WebMethodCall(%1) failed with error: %2").arg(methodName_, reply->errorString()));
        hide();
        // An error reply whose body fell short lost its connection, whatever
        // status error Qt reports for it.
        status_ = KVRReplyOutcome::isHttpStatusError(reply->error()) ? KVRWebMethodCallStatus::NoConnection
                                                                      : statusForError(reply->error());
        returnedObject_.reset();
        responseData_.clear();
        retryOrFinish();
        return;
    }
    hide();
    // Taken out of the member before parsing, so a retry starts with an empty buffer; QByteArray
    // sharing makes the copy cheap.
    const QByteArray data = responseData_;
    responseData_ = QByteArray();
    parseResponseData(data);
}

void KVRWebMethodCall::parseResponseData(const QByteArray& data)
{
    // BadResponse is the default until doParsing accepts the reply; a missing parser and factory
    // ends with it.
    status_ = KVRWebMethodCallStatus::BadResponse;
    if (!responseParser_) {
        if (!responseParserClass_) {
            KVRLogWithSender(KVRSender("KVRWebMethodCall", this), QStringLiteral("KVRResponseParser can't be nil"),
                             true);
            retryOrFinish();
            return;
        }
        // The parser is made once from the factory and reused on every retry.
        setResponseParser(responseParserClass_());
    }
    if (parseInBackground_) {
        auto self = shared_from_this();
        // The detached thread holds the call through self until parsing ends.
        std::thread([self, data] { self->doParsing(data); }).detach();
    } else {
        doParsing(data);
    }
}

void KVRWebMethodCall::doParsing(const QByteArray& data)
{
    // An empty body is never parsed and counts as a bad response.
    if (!data.isEmpty()) {
        const bool wellFormed = responseParser_->parseResponseData(data);
        if (!wellFormed)
            KVRLogWithSender(KVRSender("KVRWebMethodCall", this),
                             QStringLiteral("WebMethodCall(%1) reply is not well-formed XML: %2")
                                 .arg(methodName_, responseParser_->errorString()));
        // Success needs both well-formed XML and an accepted root element; a root with no return
        // elements still gives an empty list and status Ok.
        if (wellFormed && responseParser_->parsedResponseObject()) {
            status_ = KVRWebMethodCallStatus::Ok;
            returnedObject_ = responseParser_->parsedResponseObject();
            // Finishes on whatever thread parsed, the background thread included.
            finish();
            return;
        }
    }
    status_ = KVRWebMethodCallStatus::BadResponse;
    returnedObject_.reset();
    // Failures return to the network thread before retrying, so a retry starts from the same
    // thread as the first reply's handling.
    if (QThread::currentThread() == KVRNetworkThreadHook::networkThread()) {
        retryOrFinish();
    } else {
        auto self = shared_from_this();
        KVRNetworkThreadHook::async([self] { self->retryOrFinish(); });
    }
}

void KVRWebMethodCall::retryOrFinish()
{
    // tryNumber_ counts retries made: with retryCount_ 2 a call sends at most three requests; with
    // the default 0 the first failure finishes.
    if (tryNumber_ < retryCount_) {
        KVRLogWithSender(KVRSender("KVRWebMethodCall", this), QStringLiteral("WebMethodCall: retrying"));
        ++tryNumber_;
        // Keeps performOnURL from counting network activity again for the same call.
        isRetry_ = true;
        performOnURL(lastServiceURL_);
        return;
    }
    finish();
}

void KVRWebMethodCall::finish()
{
    CompletionHandler handler;
    Queue queue;
    QPointer<QObject> target;
    bool hasTarget;
    {
        std::lock_guard<std::mutex> l(completionMutex_);
        // Moved out and cleared under the lock, so the completion runs at most once even if finish
        // is reached twice or races with cancel.
        handler = std::move(handlerBlock_);
        handlerBlock_ = nullptr;
        queue = targetQueue_;
        target = target_;
        hasTarget = hasTarget_;
    }
    // cancel clears the handler under the same lock, so a cancel before this point leaves nothing
    // to queue.
    if (handler && queue && !cancelled_->load()) {
        auto self = shared_from_this();
        auto cancelled = cancelled_;
        // The block copies the handler, the shared flag and the target and holds the call, so
        // later setter calls do not change it.
        queue([self, cancelled, handler, target, hasTarget] {
            // A cancel that came after the completion was queued still wins.
            if (cancelled->load()) return;
            // A target that was given and has since been destroyed suppresses the handler; calls
            // without a target skip this test.
            if (hasTarget && !target) return;
            handler(self);
        });
    }
    hide();
}

void KVRWebMethodCall::finishWithoutConnection(int32_t status)
{
    // Clears any result of an earlier attempt so the handler sees only this status.
    status_ = status;
    returnedObject_.reset();
    finish();
}

void KVRWebMethodCall::cancel()
{
    // Set before taking the lock, so finish on another thread sees it at its check or inside the
    // queued block.
    cancelled_->store(true);
    {
        std::lock_guard<std::mutex> l(completionMutex_);
        target_ = nullptr;
        hasTarget_ = false;
        handlerBlock_ = nullptr;
    }
    // The reply is aborted on the network thread, where its connections live.
    KVRNetworkThreadHook::sync([this] { cancelOnNetworkThread(); });
}

void KVRWebMethodCall::cancelOnNetworkThread()
{
    // connection_ is cleared and our connections dropped before abort, so the finished signal the
    // abort emits reaches no connectionFinished and no completion.
    if (QNetworkReply* reply = connection_.data()) {
        connection_ = nullptr;
        dropReplyConnections();
        reply->abort();
        reply->deleteLater();
    }
    hide();
}

qsizetype KVRWebMethodCall::maximumReplySize()
{
    return gMaximumReplySize.load();
}

void KVRWebMethodCall::setMaximumReplySizeForTesting(qsizetype bytes)
{
    // A non-positive size restores the 8388608-byte default; 1 would refuse any reply longer than
    // one byte.
    gMaximumReplySize = bytes > 0 ? bytes : kDefaultMaximumReplySize;
}

void KVRWebMethodCall::setTimeoutForTesting(int milliseconds)
{
    // Non-positive values restore 15000 ms; a new value applies to requests started afterwards.
    gTimeoutMs = milliseconds > 0 ? milliseconds : kDefaultTimeoutMs;
}
