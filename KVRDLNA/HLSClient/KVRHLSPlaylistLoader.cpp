/*
 * Implements the standard playlist loader on KVRProxyRemoteFetch. Each loadURL makes a
 * PlaylistLoad that starts a GET and gathers the body from sink callbacks on the network thread.
 * The load ends at the first of a finish, a failure or the size limit; end then stops the fetch
 * and posts the completion to the main thread. cancel may come from any thread, and once its flag
 * is set, end posts nothing. The sink lambdas capture the load by shared pointer.
 */
#include "KVRDLNA/HLSClient/KVRHLSPlaylistLoader.h"

#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/Proxy/KVRProxyRemoteFetch.h"
#include "platform/dispatch/MainThread.h"

#include <atomic>
#include <mutex>

namespace {

// One playlist load. The body is gathered on the network thread; the result
// goes to the main thread once.
class PlaylistLoad final : public KVRHLSPlaylistLoader::Load, public std::enable_shared_from_this<PlaylistLoad> {
public:
    explicit PlaylistLoad(KVRHLSPlaylistLoader::Completion completion) : completion_(std::move(completion)) {}

    // Any thread.
    void cancel() override
    {
        // The flag is set before the lock is taken, so a start still under way sees it under the
        // lock and doesn't begin the fetch.
        cancelled_ = true;
        std::shared_ptr<KVRProxyRemoteFetch::Handle> handle;
        {
            std::lock_guard l(mutex_);
            // The handle is moved out under the lock so that only one caller gets it, and it is
            // cancelled outside the lock.
            handle = std::move(handle_);
        }
        if (handle) handle->cancel();  // nothing is reported after this, and the fetch is freed
    }

    void start(const QUrl& url)
    {
        KVRProxyRemoteFetch::Request request;
        request.url = url;
        request.method = "GET";
        request.maxRedirects = KVRHLSPlaylistLoader::kMaxRedirects;
        request.refuseDowngrade = true;
        request.transferTimeout = std::chrono::milliseconds(KVRHLSPlaylistLoader::kTimeoutMilliseconds);
        auto self = shared_from_this();
        KVRProxyRemoteFetch::Sink sink;
        sink.response = [self](int status, const QByteArray&, const QList<KVRProxyRemoteFetch::Field>&, const QUrl&) {
            self->status_ = status;
        };
        sink.data = [self](const QByteArray& data) {
            // Data arriving after the load ended, for example after the size limit, is dropped.
            if (self->ended_) return;
            // The limit is checked before appending, so a body of exactly kMaxPlaylistSize is
            // accepted and one byte more fails the load.
            if (self->body_.size() + data.size() > KVRHLSPlaylistLoader::kMaxPlaylistSize) {
                self->end(std::nullopt, QStringLiteral("playlist too large"));
                return;
            }
            self->body_ += data;
        };
        sink.finished = [self] {
            // A fetch that finishes without a response leaves status_ at 0, which fails here as a
            // non-2xx status.
            if (self->status_ < 200 || self->status_ > 299)
                self->end(std::nullopt, QStringLiteral("HTTP status %1").arg(self->status_));
            else
                self->end(self->body_, QString());
        };
        sink.failed = [self](const QString& description, const QString& reason, KVRProxyRemoteFetch::Failure) {
            self->end(std::nullopt, QStringLiteral("%1 (%2)").arg(description, reason));
        };
        KVRNetworking::networkThread();  // make sure the SDK's own thread carries the load
        std::lock_guard l(mutex_);
        // A cancel that came first leaves no fetch started.
        if (cancelled_) return;
        handle_ = KVRProxyRemoteFetch::Handle::start(std::move(request), std::move(sink));
    }

private:
    // Network thread.
    void end(std::optional<QByteArray> body, const QString& error)
    {
        // end reports once. Later sink calls, and any call on a cancelled load, report nothing.
        if (ended_ || cancelled_) return;
        ended_ = true;
        {
            std::lock_guard l(mutex_);
            if (handle_) handle_->cancel();  // also frees the fetch
            handle_.reset();
        }
        // The completion is moved into the posted task, so completion_ is empty afterwards. A
        // success gives the body and an empty error text.
        MainThread::async([completion = std::move(completion_), body = std::move(body), error] {
            completion(body, error);
        });
    }

    KVRHLSPlaylistLoader::Completion completion_;
    std::mutex mutex_;
    std::shared_ptr<KVRProxyRemoteFetch::Handle> handle_;
    QByteArray body_;    // network thread only
    int status_ = 0;     // network thread only
    bool ended_ = false; // network thread only
    std::atomic<bool> cancelled_{false};
};

class NetworkPlaylistLoader final : public KVRHLSPlaylistLoader {
public:
    std::shared_ptr<Load> loadURL(const QUrl& url, Completion completion) override
    {
        auto load = std::make_shared<PlaylistLoad>(std::move(completion));
        load->start(url);
        return load;
    }
};

}  // namespace

std::shared_ptr<KVRHLSPlaylistLoader> KVRHLSPlaylistLoader::standard()
{
    // One loader is shared by all callers. It is made on first use, and the function-local static
    // is initialised thread-safely.
    static auto loader = std::make_shared<NetworkPlaylistLoader>();
    return loader;
}
