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
// connections' fetches, the HLS relay's playlist and segment loads and the
// URL probe's requests. It checks every URL it is about to reach (the first
// and each redirection) against KVRProxyTargetPolicy, resolving host names
// first, follows redirections itself, hop by hop, and reports what happens
// through the sink, on the network thread.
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
        // The URL of this machine's own media server: URLs of exactly its
        // origin (scheme, host, port) may be fetched although they are on
        // this machine, since it serves only what was published (the probe
        // of a local file handed out through it). Nothing else is exempt.
        std::optional<QUrl> ownMediaServer;
    };

    enum class Failure {
        Network,             // the network or the server (time-out, reset, bad answer)
        Refused,             // the target policy: a scheme or form never fetched
        RefusedThisMachine,  // the target policy: a URL on this machine
    };

    struct Sink {
        // The final response's head (redirections are followed, not reported).
        std::function<void(int status, const QByteArray& reason, const QList<Field>& fields, const QUrl& url)> response;
        std::function<void(const QByteArray& data)> data;
        std::function<void()> finished;
        std::function<void(const QString& description, const QString& reason, Failure failure)> failed;
        // A redirection the policy allowed, with the status that asked for it;
        // the request to `url` goes out next.
        std::function<void(const QUrl& url, int status)> redirected;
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
    void sendRequest();
    bool followRedirection();
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();
    void reportResponse();
    void fail(const QString& description, const QString& reason, Failure failure);
    using Refusal = std::optional<std::pair<QString, Failure>>;
    void resolveThen(const QUrl& url, std::function<void(Refusal refusal)> next);

    Request request_;
    Sink sink_;
    QPointer<QNetworkReply> reply_;
    bool responseReported_ = false;
    bool done_ = false;
    int lookupId_ = -1;
    int redirects_ = 0;
};
