#pragma once

#include "KVRDLNA/Proxy/KVRProxyContext.h"
#include "KVRDLNA/Proxy/KVRProxyDataChunk.h"
#include "KVRDLNA/Proxy/KVRProxyHTTPMessage.h"
#include "KVRDLNA/Proxy/KVRProxyRemoteFetch.h"

#include <asio/ip/tcp.hpp>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KVRProxyQueue;
class KVRProxyService;
class Scheduler;

// Serves one television request made to the proxy: reads the request head,
// finds the remote URL through the token, fetches it on the SDK network
// thread, rewrites the response head for the television and relays the body
// through a queue of chunks, pausing the download while the television
// reads slowly and restarting it when it stalls.
//
// Everything but the accessors marked otherwise runs on the service's one
// connection queue; the remote fetch reports there.
class KVRProxyConnection : public std::enable_shared_from_this<KVRProxyConnection> {
public:
    using Socket = asio::ip::tcp::socket;

    static constexpr auto kRequestHeadTimeout = std::chrono::milliseconds(1000);
    static constexpr auto kRemoteRequestTimeout = std::chrono::seconds(10);
    static inline const QByteArray kRemoteUserAgent =
        QByteArrayLiteral("AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)");
    static constexpr uint64_t kPauseThreshold = 8388608;   // queued body bytes above which the download pauses
    static constexpr uint64_t kResumeThreshold = 1048576;  // and below which it resumes
    static constexpr uint64_t kRestarts = 3;
    static constexpr auto kFirstTick = std::chrono::seconds(5);
    static constexpr auto kTickInterval = std::chrono::seconds(2);
    static constexpr uint64_t kTelevisionStallTicks = 3;
    static constexpr uint64_t kMaxWriteBytes = 262144;  // most bytes handed to one socket write
    static inline const QByteArray kIcyResponseStart = QByteArrayLiteral("ICY ");
    static inline const QByteArray kDummyID3Tag = QByteArray("ID3\x03\x00\x00\x00\x00\x00\x01\x00", 11);

    struct Private {};
    KVRProxyConnection(Private, Socket socket, KVRProxyService* service, KVRProxyQueue& queue, Scheduler& timers);
    ~KVRProxyConnection();
    KVRProxyConnection(const KVRProxyConnection&) = delete;
    KVRProxyConnection& operator=(const KVRProxyConnection&) = delete;

    // timers: where the speed/stall timer and the time-outs run (the
    // queue itself in production, a fake scheduler in tests).
    static std::shared_ptr<KVRProxyConnection> initWithAsyncSocketProxyServiceQueue(Socket socket,
                                                                                   KVRProxyService* service,
                                                                                   KVRProxyQueue& queue,
                                                                                   Scheduler& timers);

    // Any thread.
    bool open();
    void close();
    void closeWithReason(const QString& reason);
    QString requestingHost() const { return requestingHost_; }
    QUrl reqURL() const;
    QString proxyURL() const;
    void setProxyURL(const QString& url);
    KVRProxyService* proxyService() const { return proxyService_; }
    bool isClosed() const { return closed_.load(); }
    // "[KVRProxyConnection 0x…] (pos=N)"
    QString description() const;

    // Connection queue only.
    void sendResponseWithCode(int code);

    // Appends "avi" to a path ending in ".mp4" (kept for hosts that need it).
    static QString appendMappedExtensionToPath(const QString& path);
    // CR LF CR LF and one zero byte.
    static QByteArray headerEndData();
    // "bytes=<from>-<to>" with nothing after the dash for an open end.
    static QByteArray rangeFieldValue(uint64_t from, uint64_t to);
    // Parses a "Range" value into from/to (each left as it was when it does
    // not parse); false when the unit is not bytes.
    static bool parseRange(const QByteArray& value, uint64_t& from, uint64_t& to, bool* multiple = nullptr);

private:
    void log(const QString& message) const;
    void armTick(std::chrono::nanoseconds delay);
    void readHead();
    void onHead(const std::error_code& ec, std::size_t length);
    void startRemoteFetch(const KVRProxyHTTPMessage& request);
    std::optional<QUrl> targetForRequestURL(const QUrl& url);
    void openRemoteConnection(const KVRProxyRemoteFetch::Request& request, bool continuesBody);
    void cancelRemote();
    void armRemoteTimeout(uint64_t generation, std::chrono::nanoseconds delay);
    void checkRemoteTimeout(uint64_t generation);
    KVRProxyRemoteFetch::Sink makeSink(uint64_t generation);

    void onRemoteResponse(int status, const QByteArray& reason, const QList<KVRProxyHTTPMessage::Field>& fields);
    void onRemoteData(const QByteArray& data);
    void onRemoteFinished();
    void onRemoteFailed(const QString& description, const QString& reason, bool refused, bool timedOut);
    void onRemoteRedirected(const QUrl& url);
    bool restart();
    void endAfterRemoteError(const QString& what);
    // The remote body is complete: close once the queue is empty.
    void finishedLoading();
    // No more remote data can be relayed right: close once the queue is empty.
    void endRelay(const QString& reason);

    void enqueue(const KVRProxyDataChunkPtr& chunk, bool runSender);
    void runSender();
    void onWritten(const std::error_code& ec, const KVRProxyDataChunkPtr& chunk);
    void markForClosing(const QString& reason);
    void tick();
    void closeOnQueue();

    // Immutable after construction.
    KVRProxyService* const proxyService_;
    KVRProxyQueue& queue_;
    Scheduler& timers_;
    QString requestingHost_;

    mutable std::mutex accessorMutex_;  // reqURL_ and proxyURL_, read from other threads
    QUrl reqURL_;
    QString proxyURL_;

    std::atomic<bool> closed_{false};
    std::atomic<bool> ticking_{false};
    std::atomic<uint64_t> filePositionForDescription_{0};

    // Connection queue only.
    Socket socket_;
    std::string headBuffer_;
    bool headRead_ = false;
    KVRProxyDataChunkPtr currentDataChunk_;
    std::vector<KVRProxyDataChunkPtr> writeBatch_;  // the current chunk and those written with it
    std::deque<KVRProxyDataChunkPtr> dataChunks_;
    std::shared_ptr<KVRProxyRemoteFetch::Handle> urlConnection_;
    uint64_t generation_ = 0;
    bool remoteActive_ = false;
    bool continuesBody_ = false;  // the running download must continue at filePosition_ (206)
    uint64_t lastRemoteActivityNs_ = 0;
    std::optional<KVRProxyRemoteFetch::Request> urlRequest_;
    std::optional<KVRProxyRemoteFetch::Request> effectiveURLRequest_;
    uint64_t retryCounter_ = 0;
    uint64_t noTransferCounter_ = 0;
    uint64_t bytesReceived_ = 0;
    uint64_t totalBytesSent_ = 0;
    uint64_t bytesCurrentlyEnqueued_ = 0;
    uint64_t sentBytesCounter_ = 0;
    uint64_t receivedBytesCounter_ = 0;
    uint64_t filePosition_ = 0;
    uint64_t rangeTo_ = 0;
    // Whether filePosition_ is known to be the remote resource's position
    // (from the status and Content-Range of the first head), and one past the
    // last byte the relayed response carries, when the head told.
    bool positionKnown_ = false;
    std::optional<uint64_t> knownEnd_;
    QByteArray response_;
    QByteArray httpMethod_;
    int runLoopState_ = 0;
    bool responseSent_ = false;
    bool throttling_ = false;
    bool useIcyProtocol_ = false;
    bool localConnectionStalledWarningShown_ = false;
    bool internetConnectionStalledWarningShown_ = false;
    bool shouldCloseConnection_ = false;
    bool didFinishLoading_ = false;
    bool closeRequested_ = false;
    QString closureReason_;
    KVRProxyContextPtr context_;
};

using KVRProxyConnectionPtr = std::shared_ptr<KVRProxyConnection>;
