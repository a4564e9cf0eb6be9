/*
 * Implements the standard segment loader. Each load makes a NetworkDownload that sends a GET
 * through KVRProxyRemoteFetch, hands every chunk to the data handler as it arrives, and reports
 * success or an error once through the completion. Unlike the playlist loader, it forwards data
 * instead of buffering it, calls its handlers straight from the network thread, and sets no
 * transfer time-out. Its sink holds it only weakly, so the caller's pointer owns the download, and
 * dropping it stops the fetch through the destructor. Status, byte count and end flag belong to
 * the network thread; cancellation uses an atomic flag and a lock around the handle.
 */
#include "KVRDLNA/HLSClient/KVRHLSSegmentLoader.h"

#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/Proxy/KVRProxyRemoteFetch.h"

#include <atomic>
#include <mutex>

namespace {

class NetworkDownload final : public KVRHLSSegmentLoader::Download,
                              public std::enable_shared_from_this<NetworkDownload> {
public:
    NetworkDownload(KVRHLSSegmentLoader::DataHandler onData, KVRHLSSegmentLoader::Completion onEnd)
        : onData_(std::move(onData)), onEnd_(std::move(onEnd))
    {
    }

    void start(const QUrl& url)
    {
        KVRProxyRemoteFetch::Request request;
        request.url = url;
        request.method = "GET";
        request.maxRedirects = KVRHLSSegmentLoader::kMaxRedirects;
        request.refuseDowngrade = true;
        // The stream reader keeps the no-data time-out (on its scheduler).
        std::weak_ptr<NetworkDownload> weak = shared_from_this();
        KVRProxyRemoteFetch::Sink sink;
        sink.response = [weak](int status, const QByteArray&, const QList<KVRProxyRemoteFetch::Field>&, const QUrl&) {
            auto self = weak.lock();
            if (!self) return;
            self->status_ = status;
            // A non-2xx status fails at the response, before any body bytes reach the data
            // handler.
            if (status < 200 || status > 299) self->finish(false, QStringLiteral("HTTP status %1").arg(status));
        };
        sink.data = [weak](const QByteArray& data) {
            auto self = weak.lock();
            // Chunks that come after the end or a cancel are dropped.
            if (!self || self->ended_ || self->cancelled_) return;
            self->received_ += data.size();
            // Bytes are counted before forwarding, so the chunk that crosses kMaxSegmentSize is
            // not delivered, though the earlier chunks were.
            if (self->received_ > KVRHLSSegmentLoader::kMaxSegmentSize) {
                self->finish(false, QStringLiteral("segment too large"));
                return;
            }
            self->onData_(data);
        };
        sink.finished = [weak] {
            auto self = weak.lock();
            if (!self) return;
            // This catches a fetch that finishes with no response, where status_ is still 0. After
            // a failure at the response, finish does nothing because the download has already
            // ended.
            if (self->status_ < 200 || self->status_ > 299)
                self->finish(false, QStringLiteral("HTTP status %1").arg(self->status_));
            else
                self->finish(true, QString());
        };
        sink.failed = [weak](const QString& description, const QString& reason, KVRProxyRemoteFetch::Failure) {
            if (auto self = weak.lock()) self->finish(false, QStringLiteral("%1 (%2)").arg(description, reason));
        };
        KVRNetworking::networkThread();  // the SDK's own thread carries the load
        std::lock_guard l(mutex_);
        // A cancel that came first leaves no fetch started.
        if (cancelled_) return;
        handle_ = KVRProxyRemoteFetch::Handle::start(std::move(request), std::move(sink));
    }

    // Dropping the last pointer stops a running fetch, since the sink's weak references don't keep
    // the download alive.
    ~NetworkDownload() override { stopFetch(); }

    void cancel() override
    {
        cancelled_ = true;
        stopFetch();
    }

private:
    void stopFetch()
    {
        // The handle is moved out under the lock so that the cancel, destructor and finish paths
        // cancel it at most once between them.
        std::shared_ptr<KVRProxyRemoteFetch::Handle> handle;
        {
            std::lock_guard l(mutex_);
            handle = std::move(handle_);
        }
        if (handle) handle->cancel();  // nothing is reported after this, and the fetch is freed
    }

    // Network thread.
    void finish(bool ok, const QString& error)
    {
        // finish reports once, and a cancelled download reports nothing. stopFetch runs before
        // onEnd_, so no later sink call reaches the handlers after the completion.
        if (ended_ || cancelled_) return;
        ended_ = true;
        stopFetch();
        onEnd_(ok, error);
    }

    KVRHLSSegmentLoader::DataHandler onData_;
    KVRHLSSegmentLoader::Completion onEnd_;
    std::mutex mutex_;
    std::shared_ptr<KVRProxyRemoteFetch::Handle> handle_;
    int status_ = 0;       // network thread only
    qint64 received_ = 0;  // network thread only
    bool ended_ = false;   // network thread only
    std::atomic<bool> cancelled_{false};
};

class NetworkSegmentLoader final : public KVRHLSSegmentLoader {
public:
    // The download has already started when it is returned, and the caller must keep the pointer
    // or the fetch stops.
    std::shared_ptr<Download> load(const QUrl& url, DataHandler onData, Completion onEnd) override
    {
        auto download = std::make_shared<NetworkDownload>(std::move(onData), std::move(onEnd));
        download->start(url);
        return download;
    }
};

}  // namespace

std::shared_ptr<KVRHLSSegmentLoader> KVRHLSSegmentLoader::standard()
{
    // One loader is shared by all callers and made on first use.
    static auto loader = std::make_shared<NetworkSegmentLoader>();
    return loader;
}
