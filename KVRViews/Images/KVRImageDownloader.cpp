/*
 * Downloads one image per start, from http or https over the network thread's access manager or
 * from a permitted local file on the image queue, and answers the delegate on the starting thread.
 * Each start makes a Transfer that carries the limits, the disk handle and the buffered bytes; the
 * downloader holds it only until it finishes or is cancelled. Network callbacks run on the reply's
 * thread and are guarded by done. Results cross back through KVRImageDecoding::post, where each
 * block first checks that the owner is alive and the transfer not cancelled.
 */
#include "KVRViews/Images/KVRImageDownloader.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRViews/Images/KVRImageCacheFileService.h"
#include "KVRViews/Images/KVRImageDecoding.h"
#include "platform/dispatch/QueuedCall.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/settings/Defaults.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <vector>

const QString KVRImageDownloader::kMaximumDownloadSizeKey = QStringLiteral("KVRImageMaximumDownloadSize");

namespace {

void log(const void* sender, const QString& line)
{
    KVRLogWithSender(KVRSender("KVRImageDownloader", sender), line);
}

// Used as the reply's read buffer size, so the cap check in onData runs after at most this many
// unread bytes.
constexpr qint64 kReadAheadBytes = 256 * 1024;

// Callers lower-case the scheme first; this comparison is exact.
bool isNetworkScheme(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace

// One transfer. Created on the starting thread, then driven on the SDK
// network thread (network) or on the image queue (local file); results go
// back to the starting thread's context.
struct KVRImageDownloader::Transfer : std::enable_shared_from_this<Transfer> {
    QString url;
    // The byte limit read from the settings when the transfer began; a reply fails as soon as it
    // claims or delivers more.
    qint64 cap = 0;
    // Turned off in onHeaders when the file service gives no write handle.
    bool storeOnDisc = false;
    std::shared_ptr<KVRImageCacheFileService> fileService;
    // The starting thread's context; once it is gone, answers are dropped.
    QPointer<QObject> target;
    // Weak, so a pending answer does not keep a dropped downloader alive.
    std::weak_ptr<KVRImageDownloader> owner;
    // Set by cancel on the starting thread and read on the network thread and the image queue,
    // hence atomic.
    std::atomic<bool> cancelled{false};

    // Network-thread state.
    QNetworkReply* reply = nullptr;
    // Ours on the reply; they hold this transfer.
    std::vector<QMetaObject::Connection> connections;
    // Set only after 2xx headers with a known Content-Length; while set, bytes go to the part file
    // instead of data.
    std::shared_ptr<KVRImageCacheFileService::WriteHandle> handle;
    QByteArray data;
    // Counts every body byte, whichever sink took it, for the cap and length checks.
    qint64 received = 0;
    // Once set, every network callback returns at once, so a reply is ended at most once.
    bool done = false;

    void begin()
    {
        // A cancel may arrive before the network thread runs begin; then no request is made.
        if (cancelled) return;
        QNetworkRequest request{QUrl(url)};
        request.setTransferTimeout(kTransferTimeoutMilliseconds);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        // NoLessSafeRedirectPolicy refuses https to http, the handler below refuses non-http(s)
        // targets, and more than 5 hops fail the reply.
        request.setMaximumRedirectsAllowed(5);
        // Byte counts are checked against Content-Length: no transparent decompression.
        request.setRawHeader("Accept-Encoding", "identity");
        reply = KVRNetworkThreadHook::networkAccessManager()->get(request);
        // Read no further ahead than we consume, so an oversized body stops
        // at the limit instead of being pulled in by the socket.
        reply->setReadBufferSize(kReadAheadBytes);
        // Each lambda holds a shared pointer, keeping the transfer alive until releaseReply
        // disconnects them. Using the reply as context runs them on the reply's thread.
        auto self = shared_from_this();
        connections = {
            QObject::connect(reply, &QNetworkReply::redirected, reply,
                             [self](const QUrl& to) {
                                 if (!isNetworkScheme(to.scheme().toLower()))
                                     self->fail(QStringLiteral("redirect to unsupported URL %1").arg(to.toString()));
                             }),
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [self] { self->onHeaders(); }),
            QObject::connect(reply, &QNetworkReply::readyRead, reply, [self] { self->onData(); }),
            QObject::connect(reply, &QNetworkReply::finished, reply, [self] { self->onFinished(); }),
        };
    }

    static qint64 contentLength(QNetworkReply* r)
    {
        const QVariant v = r->header(QNetworkRequest::ContentLengthHeader);
        // -1 means no Content-Length was sent; callers treat it as unknown.
        return v.isValid() ? v.toLongLong() : -1;
    }

    void onHeaders()
    {
        if (done) return;
        // metaDataChanged also fires for redirect responses. 4xx and 5xx end the transfer; 3xx, or
        // a missing status read as 0, waits for the next headers.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400) {
            fail(QStringLiteral("HTTP status %1").arg(status));
            return;
        }
        if (status < 200 || status >= 300) return;  // a redirect on its way
        const qint64 expected = contentLength(reply);
        // Example: with a cap of 10,485,760, a Content-Length of 12,000,000 fails before the body
        // is read. -1 never exceeds the cap, so unknown lengths are checked as data arrives.
        if (expected > cap) {
            fail(QStringLiteral("image of %1 bytes exceeds the download limit of %2 bytes").arg(expected).arg(cap));
            return;
        }
        // Only replies of known length go to disk; the others stay in memory.
        if (storeOnDisc && !handle && expected >= 0 && fileService) {
            // A null handle means the disk cache cannot take the file, and the body then stays in
            // memory.
            handle = fileService->getFileHandleForWritingForWebURL(url);
            if (!handle) storeOnDisc = false;
        }
    }

    void onData()
    {
        if (done) return;
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        // Example: cap 10,485,760, received 10,400,000, then a 100,000-byte chunk makes
        // 10,500,000, which fails and discards everything taken so far.
        if (received > cap) {
            fail(QStringLiteral("image exceeds the download limit of %1 bytes").arg(cap));
            return;
        }
        if (handle) {
            // A write failure ends the transfer; fail then closes and deletes the part file.
            if (!fileService->cachePartialDataFileHandle(chunk, *handle))
                fail(QStringLiteral("cannot write %1").arg(handle->partPath));
        } else {
            data.append(chunk);
        }
    }

    void onFinished()
    {
        if (done) return;
        // Timeouts, too many redirects and other transport errors arrive here as reply errors.
        if (reply->error() != QNetworkReply::NoError) {
            fail(reply->errorString());
            return;
        }
        onData();  // anything still buffered
        // onData may have failed on the cap or a write, and then the transfer has already been
        // reported.
        if (done) return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A final status outside 2xx with no network error, such as an unfollowed redirect, still
        // fails.
        if (status < 200 || status >= 300) {
            fail(QStringLiteral("HTTP status %1").arg(status));
            return;
        }
        const qint64 expected = contentLength(reply);
        // Example: Content-Length 50,000 with 48,000 bytes received is a truncated body. Without a
        // Content-Length, any count is accepted.
        if (expected >= 0 && received != expected) {
            fail(QStringLiteral("incomplete body: %1 of %2 bytes").arg(received).arg(expected));
            return;
        }
        // done is set before the reply is released, so no later signal re-enters. With disk
        // storage, the part file's path is handed over instead of bytes.
        done = true;
        releaseReply();
        if (handle) {
            const QString partPath = handle->partPath;
            const bool closed = fileService->closeDownloadedFileUrl(*handle);
            handle.reset();
            // The delegate never learns this path, so a part file that did not close is deleted
            // here.
            if (!closed) {
                fileService->discardDownloadedFile(partPath);
                deliverFailure(QStringLiteral("cannot write %1").arg(partPath));
                return;
            }
            deliverDisk(partPath);
            return;
        }
        // The in-memory bytes move to the image queue for decoding.
        decodeAndDeliver(std::move(data));
    }

    void releaseReply()
    {
        if (!reply) return;
        QNetworkReply* r = reply;
        // The field is cleared first, so later calls return at the check above.
        reply = nullptr;
        // Only our own connections: the reply's others are how it reaches
        // its transfer on the access manager's thread (the abort below, the
        // read throttling, the clean-up when it is destroyed).
        for (const auto& c : connections) QObject::disconnect(c);
        connections.clear();
        // Aborted from the event loop, not from inside one of its own signals.
        std::function<void()> block = [r] {
            if (r->isRunning()) r->abort();
            r->deleteLater();
        };
        // Queued on the reply itself: the block runs on the reply's thread after the current
        // handler returns, and deleteLater frees the reply there.
        queueTracedCall(r, std::move(block), "KVRImageDownloader::releaseReply");
    }

    void dropPartFile()
    {
        // Without a handle, nothing was written to disk. Otherwise the handle is closed, its
        // result ignored, and then the file is removed.
        if (!handle) return;
        const QString partPath = handle->partPath;
        fileService->closeDownloadedFileUrl(*handle);
        fileService->discardDownloadedFile(partPath);
        handle.reset();
    }

    // Network thread: ends the transfer with an error.
    void fail(const QString& error)
    {
        // Only the first failure is reported; later signals and failures return here.
        if (done) return;
        done = true;
        releaseReply();
        dropPartFile();
        data.clear();
        deliverFailure(error);
    }

    // Network thread: a cancel.
    void stop()
    {
        // Nothing is delivered, because cancel already cleared the delegate and set cancelled.
        // done is set unconditionally so that signals still queued for this reply are ignored.
        done = true;
        releaseReply();
        dropPartFile();
        data.clear();
    }

    void decodeAndDeliver(QByteArray bytes)
    {
        auto self = shared_from_this();
        // cancelled is checked again on the queue, to skip decoding for a dropped request.
        KVRImageDecoding::imageCacheQueue().async([self, bytes = std::move(bytes)] {
            if (self->cancelled) return;
            QString error;
            // Empty bytes (an empty body, or a local file that was too large or unreadable) give a
            // null image without a decode attempt, and are not logged.
            const QImage image = bytes.isEmpty() ? QImage() : KVRImageDecoding::decodeData(bytes, &error);
            if (image.isNull() && !bytes.isEmpty()) log(self.get(), QStringLiteral("image at %1 does not decode: %2").arg(self->url, error));
            // The bytes travel back with the image so that a delegate wanting raw data gets
            // exactly what decoded.
            KVRImageDecoding::post(self->target, [self, image, bytes] {
                auto owner = self->owner.lock();
                if (!owner || self->cancelled) return;
                // A null image is reported with no error text, meaning the bytes came but are no
                // usable image.
                if (image.isNull())
                    owner->fail(std::nullopt);
                else
                    owner->finishWithImage(image, bytes);
            });
        });
    }

    void deliverDisk(const QString& partPath)
    {
        auto self = shared_from_this();
        KVRImageDecoding::post(self->target, [self, partPath] {
            auto owner = self->owner.lock();
            // Once the owner is gone or cancelled, no one else knows this path, so the part file
            // is deleted here.
            if (!owner || self->cancelled) {
                self->fileService->discardDownloadedFile(partPath);
                return;
            }
            owner->finishOnDisk(partPath);
        });
    }

    void deliverFailure(const QString& error)
    {
        auto self = shared_from_this();
        KVRImageDecoding::post(self->target, [self, error] {
            auto owner = self->owner.lock();
            if (!owner || self->cancelled) return;
            owner->fail(error);
        });
    }

    // Image queue: reads a local file to its end.
    void readLocalFile(const QString& path)
    {
        QFile file(path);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly)) {
            // The size check avoids reading a huge file; reading cap + 1 still catches a file that
            // grew afterwards. Example: with cap 10, getting 11 bytes means too large, and they
            // are cleared.
            if (file.size() > cap) {
                log(this, QStringLiteral("%1 exceeds the download limit of %2 bytes").arg(path).arg(cap));
            } else {
                bytes = file.read(cap + 1);
                if (bytes.size() > cap) bytes.clear();
            }
        }
        // Every outcome, including an unopenable or oversized file, goes through here, so the
        // owner always hears back.
        decodeAndDeliver(std::move(bytes));
    }
};

qint64 KVRImageDownloader::maximumDownloadSize()
{
    static std::once_flag once;
    // Registering once gives integerForKey a default; a stored value of zero or less still falls
    // back to the default size.
    std::call_once(once, [] {
        Defaults::standard().registerDefaults({{kMaximumDownloadSizeKey, kDefaultMaximumDownloadSize}});
    });
    const qint64 size = Defaults::standard().integerForKey(kMaximumDownloadSizeKey);
    return size > 0 ? size : kDefaultMaximumDownloadSize;
}

KVRImageDownloader::KVRImageDownloader() = default;

KVRImageDownloader::~KVRImageDownloader()
{
    // The transfer may outlive the downloader until its queued blocks run; those blocks then find
    // no owner.
    cancel();
}

std::shared_ptr<KVRImageDownloader> KVRImageDownloader::downloadImageAtURLDelegateUserDataStoreOnDiscImageCacheFileService(
    const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate, const QVariant& userData, bool storeOnDisc,
    std::shared_ptr<KVRImageCacheFileService> imageCacheFileService, bool allowLocalFiles)
{
    auto downloader = std::make_shared<KVRImageDownloader>();
    downloader->setStoreOnDisc(storeOnDisc && imageCacheFileService);
    downloader->setImageCacheFileService(std::move(imageCacheFileService));
    downloader->setAllowsLocalFiles(allowLocalFiles);
    downloader->start(url, std::move(delegate), userData);
    return downloader;
}

std::shared_ptr<KVRImageDownloader> KVRImageDownloader::downloadImageAtURLDelegateUserData(
    const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate, const QVariant& userData,
    bool allowLocalFiles)
{
    return downloadImageAtURLDelegateUserDataStoreOnDiscImageCacheFileService(url, std::move(delegate), userData,
                                                                              false, nullptr, allowLocalFiles);
}

void KVRImageDownloader::setImageCacheFileService(std::shared_ptr<KVRImageCacheFileService> service)
{
    imageCacheFileService_ = std::move(service);
}

void KVRImageDownloader::start(const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate,
                               const QVariant& userData)
{
    // The prefix test ignores case. URLs without a scheme take the network path, which rejects
    // them.
    if (url.isNull()) return;
    if (url.startsWith(QLatin1String("file://"), Qt::CaseInsensitive))
        loadImageFromLocalFileDelegateWithUserData(url, std::move(delegate), userData);
    else
        startAsyncDownloadURLDelegateWithUserData(url, std::move(delegate), userData);
}

// Forgets any earlier transfer and starts the record of a new one, answered
// on the calling thread.
std::shared_ptr<KVRImageDownloader::Transfer> KVRImageDownloader::beginTransfer(
    const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate, const QVariant& userData)
{
    // The old transfer is marked cancelled, so its late answers are dropped even if it is still
    // running.
    cancel();
    url_ = url;
    delegate_ = std::move(delegate);
    userData_ = userData;
    finished_ = false;

    auto transfer = std::make_shared<Transfer>();
    transfer->url = url;
    // The cap is read per start, so a changed setting affects only later transfers.
    transfer->cap = maximumDownloadSize();
    // Taken on the calling thread, so every answer of this transfer comes back through this
    // thread's event loop.
    transfer->target = KVRImageDecoding::currentThreadContext();
    // weak_from_this is empty when no shared_ptr owns the downloader; answers then find no owner
    // and are dropped.
    transfer->owner = weak_from_this();
    transfer_ = transfer;
    return transfer;
}

void KVRImageDownloader::startAsyncDownloadURLDelegateWithUserData(const QString& url,
                                                                   std::weak_ptr<KVRImageDownloaderDelegate> delegate,
                                                                   const QVariant& userData)
{
    if (url.isNull()) return;
    auto transfer = beginTransfer(url, std::move(delegate), userData);
    // Fixed at start, so setStoreOnDisc or setImageCacheFileService afterwards leaves this
    // transfer unchanged.
    transfer->storeOnDisc = storeOnDisc_ && imageCacheFileService_;
    transfer->fileService = imageCacheFileService_;

    const QUrl parsed(url);
    // Invalid URLs, other schemes and empty hosts are refused. The failure is posted, not called,
    // so the delegate never hears back before start returns.
    if (!parsed.isValid() || !isNetworkScheme(parsed.scheme().toLower()) || parsed.host().isEmpty()) {
        transfer->done = true;
        KVRImageDecoding::post(transfer->target, [transfer, url] {
            auto owner = transfer->owner.lock();
            if (owner && !transfer->cancelled) owner->fail(QStringLiteral("unsupported image URL %1").arg(url));
        });
        return;
    }
    // The access manager and its replies live on the network thread, so begin must run there.
    KVRNetworkThreadHook::async([transfer] { transfer->begin(); });
}

void KVRImageDownloader::loadImageFromLocalFileDelegateWithUserData(const QString& url,
                                                                    std::weak_ptr<KVRImageDownloaderDelegate> delegate,
                                                                    const QVariant& userData)
{
    if (url.isNull()) return;
    auto transfer = beginTransfer(url, std::move(delegate), userData);

    const QUrl parsed(url);
    // Refusals are posted too, keeping every answer asynchronous.
    if (!allowLocalFiles_ || !parsed.isLocalFile()) {
        KVRImageDecoding::post(transfer->target, [transfer, url] {
            auto owner = transfer->owner.lock();
            if (owner && !transfer->cancelled)
                owner->fail(QStringLiteral("local image files are not allowed here: %1").arg(url));
        });
        return;
    }
    const QString path = parsed.toLocalFile();
    // The local file is read on the same queue that decodes it, bypassing the disk cache.
    KVRImageDecoding::imageCacheQueue().async([transfer, path] {
        if (!transfer->cancelled) transfer->readLocalFile(path);
    });
}

void KVRImageDownloader::cancel()
{
    // Cleared even when there is no transfer, so nothing further is reported.
    delegate_.reset();
    if (!transfer_) return;
    auto transfer = std::move(transfer_);
    transfer->cancelled = true;
    // A finished transfer has already released its reply and handed over its results. A running
    // one is stopped on the network thread, which owns its reply and part-file handle.
    if (!finished_) KVRNetworkThreadHook::async([transfer] { transfer->stop(); });
}

void KVRImageDownloader::finishWithImage(const QImage& image, const QByteArray& data)
{
    const auto keepAlive = shared_from_this();  // the delegate may drop its last reference
    // finished_ keeps a later cancel from queueing a stop. transfer_ is dropped before the
    // delegate runs, so a start made from the callback begins cleanly.
    finished_ = true;
    transfer_.reset();
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // Exactly one of the two success callbacks is called.
    if (delegate->wantsImageData())
        delegate->downloaderDidDownloadImageDataUserData(this, image, data, userData_);
    else
        delegate->downloaderDidDownloadImageUserData(this, image, userData_);
}

void KVRImageDownloader::finishOnDisk(const QString& partPath)
{
    const auto keepAlive = shared_from_this();  // the delegate may drop its last reference
    finished_ = true;
    transfer_.reset();
    auto delegate = delegate_.lock();
    // Without a delegate, no one would commit or delete the part file, so it is discarded here.
    if (!delegate) {
        if (imageCacheFileService_) imageCacheFileService_->discardDownloadedFile(partPath);
        return;
    }
    delegate->downloaderUserData(this, partPath, userData_);
}

void KVRImageDownloader::fail(const std::optional<QString>& error)
{
    const auto keepAlive = shared_from_this();  // the delegate may drop its last reference
    finished_ = true;
    transfer_.reset();
    if (auto delegate = delegate_.lock()) delegate->downloaderDidFailImageDownloadWithErrorUserData(this, error, userData_);
}
