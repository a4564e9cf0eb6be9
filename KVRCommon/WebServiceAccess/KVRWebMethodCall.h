#pragma once

#include "KVRCommon/WebServiceAccess/WebMethodResponseParser.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QNetworkRequest;

// Call statuses.
namespace KVRWebMethodCallStatus {
constexpr int32_t Ok = 0;
constexpr int32_t Timeout = 1;
constexpr int32_t NoConnection = 2;
constexpr int32_t BadResponse = 3;
constexpr int32_t OtherError = 4;
}  // namespace KVRWebMethodCallStatus

// One REST call of the SDK's web service: "<service URL>/<method name>" with
// name=value parameters, answered by an XML reply that a response parser
// reads. The connection runs on the SDK network thread; the completion runs
// once, on the thread or queue recorded with it, unless the call was
// cancelled first (then never, even when it was already queued).
//
// Replies larger than maximumReplySize() are refused (status 3), a reply that
// is not well-formed XML is status 3, and a request takes at most 15 s.
class KVRWebMethodCall : public std::enable_shared_from_this<KVRWebMethodCall> {
public:
    using Pointer = std::shared_ptr<KVRWebMethodCall>;
    using ParserFactory = std::function<std::unique_ptr<WebMethodResponseParser>()>;
    using CompletionHandler = std::function<void(const Pointer& call)>;
    using Queue = std::function<void(std::function<void()>)>;

    template <class Parser>
    static ParserFactory parserClass()
    {
        return [] { return std::make_unique<Parser>(); };
    }

    static Pointer callForMethodNameWithResponseParserClass(const QString& methodName, ParserFactory parserClass);
    explicit KVRWebMethodCall(const QString& methodName);
    virtual ~KVRWebMethodCall();

    void setResponseParserClass(ParserFactory parserClass) { responseParserClass_ = std::move(parserClass); }
    // Asserts "KVRResponseParser can't be nil" when given none.
    void setResponseParser(std::unique_ptr<WebMethodResponseParser> parser);

    void addParameterWithNameValue(const QString& name, const std::optional<QString>& value);
    void setHTTPMethod(const QString& method);  // "GET" or "POST"
    void setPostBody(const std::optional<QString>& body);

    // The handler runs on the thread that set it (its event loop).
    void setCompletionHandlerBlock(CompletionHandler handler);
    // The handler runs through the given queue; with no queue nothing is recorded.
    void setCompletionHandlerBlockQueue(CompletionHandler handler, Queue queue);
    // The selector is called with the call on the current thread, unless the
    // target is gone by then.
    void setTargetSelector(QObject* target, CompletionHandler selector);
    void setTargetSelectorUserInfo(QObject* target, CompletionHandler selector, std::any userInfo);

    // The base class has no service URL: it completes with status 4.
    virtual void perform();
    void performWithBackgroundParsing();
    void performOnURL(const QString& serviceURL);
    void cancel();

    // The request as it would be sent to the service URL (URL, method,
    // headers, body), for callers and tests.
    struct Request {
        QUrl url;
        QByteArray method;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
    };
    Request requestWithURL(const QString& serviceURL) const;
    QString parameterString() const;

    int32_t status() const { return status_.load(); }
    const std::optional<QVariantList>& returnedObject() const { return returnedObject_; }
    const std::any& userInfo() const { return userInfo_; }
    const QString& methodName() const { return methodName_; }
    const QString& httpMethod() const { return httpMethod_; }
    const QStringList& parameters() const { return parameters_; }
    bool isCancelled() const { return cancelled_->load(); }

    static qsizetype maximumReplySize();
    static void setMaximumReplySizeForTesting(qsizetype bytes);  // 0 restores the default
    static void setTimeoutForTesting(int milliseconds);           // 0 restores 15 s

protected:
    // Completes at once with the status, without a connection.
    void finishWithoutConnection(int32_t status);

private:
    void startOnNetworkThread(const Request& request);
    void connectionFinished(QNetworkReply* reply);
    void dropReplyConnections();
    void parseResponseData(const QByteArray& data);
    void doParsing(const QByteArray& data);
    void retryOrFinish();
    void finish();
    void cancelOnNetworkThread();

    ParserFactory responseParserClass_;
    std::unique_ptr<WebMethodResponseParser> responseParser_;
    QByteArray responseData_;
    bool replyTooLarge_ = false;
    QString methodName_;
    QStringList parameters_;
    QString httpMethod_ = QStringLiteral("GET");
    std::optional<QString> body_;
    QUrl url_;
    QPointer<QNetworkReply> connection_;
    // Ours on connection_ (network thread).
    std::vector<QMetaObject::Connection> replyConnections_;
    QString lastServiceURL_;

    std::mutex completionMutex_;
    QPointer<QObject> completionContext_;  // lives on the thread that set the completion
    QPointer<QObject> target_;
    bool hasTarget_ = false;
    CompletionHandler handlerBlock_;
    Queue targetQueue_;

    int retryCount_ = 0;
    int tryNumber_ = 0;
    std::optional<QVariantList> returnedObject_;
    std::any userInfo_;
    std::atomic<int32_t> status_{0};
    bool parseInBackground_ = false;
    bool isRetry_ = false;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};
