#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkReply;

// One remote download, living on the SDK network thread: the proxy
// connections' fetches and the HLS relay's playlist and segment loads. It
// checks every URL it is about to reach (the first and each redirection)
// against KVRProxyTargetPolicy, resolving host names first, follows
// redirections itself, hop by hop, and reports what happens through the
// sink, on the network thread.
class KVRProxyRemoteFetch : public QObject {
    Q_OBJECT
public:
    using Field = std::pair<QByteArray, QByteArray>;

    // Largest number of redirections a proxy fetch follows.
    static constexpr int kMaxRedirects = 16;

    struct Request {
        QUrl url;
        QByteArray method;
        QList<Field> fields;  // sent as they are; Host is set for each URL by the network stack
        int maxRedirects = kMaxRedirects;
        // Refuses a redirection from https to plain http.
        bool refuseDowngrade = false;
        // Fails the fetch when no byte moved for this long (0: never; the
        // proxy connection keeps its own time-out on its scheduler).
        std::chrono::milliseconds transferTimeout{0};
    };

    struct Sink {
        // The final response's head (redirections are followed, not reported).
        std::function<void(int status, const QByteArray& reason, const QList<Field>& fields, const QUrl& url)> response;
        std::function<void(const QByteArray& data)> data;
        std::function<void()> finished;
        // refused: a URL that the target policy does not allow.
        std::function<void(const QString& description, const QString& reason, bool refused)> failed;
        std::function<void(const QUrl& url)> redirected;
    };

    // Only on the network thread. The fetch starts at once.
    KVRProxyRemoteFetch(Request request, Sink sink);
    ~KVRProxyRemoteFetch() override;

    // Stops the download without reporting anything more.
    void cancel();

    // A handle usable from any thread: start on and cancel through the
    // network thread, in that order.
    class Handle : public std::enable_shared_from_this<Handle> {
    public:
        static std::shared_ptr<Handle> start(Request request, Sink sink);
        void cancel();

    private:
        QPointer<KVRProxyRemoteFetch> fetch_;  // network thread only
        bool cancelled_ = false;               // network thread only
    };

private:
    void checkAndSend(const QUrl& url);
    void sendRequest();
    bool followRedirection();
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();
    void reportResponse();
    void fail(const QString& description, const QString& reason, bool refused);
    void resolveThen(const QUrl& url, std::function<void(std::optional<QString> refusal)> next);

    Request request_;
    Sink sink_;
    QPointer<QNetworkReply> reply_;
    bool responseReported_ = false;
    bool done_ = false;
    int lookupId_ = -1;
    int redirects_ = 0;
};
