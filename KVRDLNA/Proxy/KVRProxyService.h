#pragma once

#include "KVRDLNA/Proxy/KVRProxyConnection.h"
#include "KVRDLNA/Proxy/KVRProxyContext.h"
#include "KVRDLNA/Proxy/KVRProxyQueue.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <asio/ip/tcp.hpp>

#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class Scheduler;

// The SDK's HTTP proxy for televisions that cannot fetch a remote URL
// themselves. It listens on the first free port of 8081 to 8090 and serves
// "/proxy/<token>" URLs: each token names a context made for one media item
// (createContextForMediaItem); the connection fetches the item's URL and
// relays it with headers the television accepts.
//
// Only televisions are served: the renderer a context was made for, or any
// renderer the device registry knows (KVRProxyRendererHostProvider).
class KVRProxyService {
public:
    static constexpr uint16_t kFirstPort = 8081;
    static constexpr uint16_t kLastPort = 8090;
    static constexpr int kPoolSize = 20;
    // Open connections at once; further ones are closed at acceptance.
    static constexpr int kMaxConnections = 32;
    // After a failed accept (out of file descriptors, say), the next one
    // waits this long, twice as long after each further failure, up to
    // kMaxAcceptBackoff: a failure that persists must not spin the queue.
    static constexpr std::chrono::milliseconds kFirstAcceptBackoff{100};
    static constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

    // timers: where the connections' timers run; the connection queue when
    // none is given (tests pass a fake scheduler).
    explicit KVRProxyService(Scheduler* timers = nullptr);
    ~KVRProxyService();
    KVRProxyService(const KVRProxyService&) = delete;
    KVRProxyService& operator=(const KVRProxyService&) = delete;

    bool start();
    void stop();
    bool running() const { return running_.load(); }
    std::optional<QString> URLString();
    std::optional<QUrl> URL();
    std::optional<QString> IP() const;
    void setIP(const std::optional<QString>& ip);
    uint16_t portNumber() const { return portNumber_.load(); }
    void setPortNumber(uint16_t port);

    // Main thread (the playback task).
    KVRProxyContextPtr createContextForMediaItem(const KVRMediaItemPtr& item);
    // Any thread.
    KVRProxyContextPtr contextForToken(const QString& token);

    void openProxyConnection(const KVRProxyConnectionPtr& connection);
    void closeProxyConnection(const KVRProxyConnectionPtr& connection);
    void closeAllConnections();
    void closeAllConnectionsFromHost(const QString& host);
    std::optional<QString> mangledUrlForRealUrl(const std::optional<QString>& url);

    // The token of an item: MD5 of its URI, "." and its file-name extension.
    static QString tokenForMediaItem(const KVRMediaItemPtr& item);

    // Tests.
    int connectionCount() const;
    QList<KVRProxyConnectionPtr> connections() const;
    int poolCount() const;
    uint64_t acceptFailures() const { return acceptFailures_.load(); }

private:
    void acceptNext();
    void acceptFailed(const std::error_code& ec);

    // Lets a back-off timer reach the service while it exists.
    struct AcceptRetry {
        std::mutex mutex;
        KVRProxyService* service = nullptr;
    };

    KVRProxyQueue proxyQueue_{"com.kelvorotv.proxy"};
    KVRProxyQueue connectionQueue_{"com.kelvorotv.proxyconnection"};
    Scheduler* timers_;
    std::unique_ptr<asio::ip::tcp::acceptor> listeningSocket_;  // proxyQueue_ only (after start)
    std::shared_ptr<KVRProxyMappingDict> mappingDict_ = std::make_shared<KVRProxyMappingDict>();

    mutable std::mutex mutex_;  // guards the members below
    QList<KVRProxyConnectionPtr> connections_;
    QList<KVRProxyContextPtr> proxyMappingPool_;
    std::optional<QString> IP_;
    std::optional<QString> URLString_;

    std::atomic<uint16_t> portNumber_{kFirstPort};
    std::atomic<bool> running_{false};
    std::shared_ptr<int> observerToken_ = std::make_shared<int>(0);
    std::shared_ptr<AcceptRetry> acceptRetry_ = std::make_shared<AcceptRetry>();
    std::chrono::milliseconds acceptBackoff_{0};  // proxyQueue_ only; 0 while accepting works
    bool acceptPending_ = false;                  // proxyQueue_ only
    std::atomic<uint64_t> acceptFailures_{0};
};
