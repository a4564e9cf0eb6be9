/*
 * Relays one television's HTTP request to the resource behind its proxy token and streams the
 * remote answer back over the socket. open starts the tick timer and the head read; onHead and
 * startRemoteFetch check the request and start a download through openRemoteConnection, whose sink
 * posts each event onto queue_ and drops it once generation_ has moved on. Body data is queued in
 * dataChunks_ and written by runSender one batch at a time; above kPauseThreshold the download is
 * cancelled, and below kResumeThreshold it is reopened with a Range from filePosition_. tick and
 * checkRemoteTimeout watch for stalls, and every end goes through closeOnQueue.
 */
#include "KVRDLNA/Proxy/KVRProxyConnection.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/Proxy/KVRProxyQueue.h"
#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <QDateTime>
#include <QHostAddress>
#include <QStringList>

#include <limits>

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000ULL;

// Strings that both parse as IP addresses are compared with TolerantConversion, so an IPv4 address
// matches its IPv4-mapped IPv6 form; anything else, such as host names, is compared as text
// ignoring case. An empty side never matches.
bool sameAddress(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty()) return false;
    QHostAddress x, y;
    if (x.setAddress(a) && y.setAddress(b)) return x.isEqual(y, QHostAddress::TolerantConversion);
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A "Content-Range" value: "bytes first-last/size", "bytes first-last/*" or
// "bytes */size".
struct ContentRange {
    // An absent member stands for a missing part or "*": no span, or a size that is not known.
    std::optional<uint64_t> first, last, size;
};

std::optional<ContentRange> parseContentRange(const QByteArray& value)
{
    QByteArray v = value.trimmed();
    if (!v.toLower().startsWith("bytes")) return std::nullopt;
    v = v.mid(5).trimmed();
    const qsizetype slash = v.indexOf('/');
    if (slash < 0) return std::nullopt;
    ContentRange range;
    bool ok = false;
    const QByteArray size = v.mid(slash + 1).trimmed();
    if (size != "*") {
        range.size = size.toULongLong(&ok);
        if (!ok) return std::nullopt;
    }
    const QByteArray span = v.left(slash).trimmed();
    if (span == "*") return range.size ? std::optional<ContentRange>(range) : std::nullopt;
    const qsizetype dash = span.indexOf('-');
    // A dash at index 0 means no first byte, as in "-500", which is refused.
    if (dash <= 0) return std::nullopt;
    range.first = span.left(dash).trimmed().toULongLong(&ok);
    if (!ok) return std::nullopt;
    range.last = span.mid(dash + 1).trimmed().toULongLong(&ok);
    if (!ok || *range.last < *range.first) return std::nullopt;
    return range;
}

// Only the first Content-Range field counts: a malformed one gives nothing instead of falling back
// to a later field.
std::optional<ContentRange> contentRangeOf(const QList<KVRProxyHTTPMessage::Field>& fields)
{
    for (const auto& f : fields)
        if (f.first.compare("Content-Range", Qt::CaseInsensitive) == 0) return parseContentRange(f.second);
    return std::nullopt;
}

// As with Content-Range, the first Content-Length field decides; one that is not a number gives
// nothing.
std::optional<uint64_t> contentLengthOf(const QList<KVRProxyHTTPMessage::Field>& fields)
{
    for (const auto& f : fields) {
        if (f.first.compare("Content-Length", Qt::CaseInsensitive) != 0) continue;
        bool ok = false;
        const uint64_t n = f.second.trimmed().toULongLong(&ok);
        return ok ? std::optional<uint64_t>(n) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

KVRProxyConnection::KVRProxyConnection(Private, Socket socket, KVRProxyService* service, KVRProxyQueue& queue,
                                       Scheduler& timers)
    : proxyService_(service), queue_(queue), timers_(timers), socket_(std::move(socket))
{
    // When the peer is already gone the endpoint cannot be read and requestingHost_ stays empty,
    // which sameAddress never matches.
    std::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        auto address = peer.address();
        // An IPv4 peer on a dual-stack socket appears as an IPv4-mapped IPv6 address; converting
        // it gives the plain dotted form for logs and host checks.
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        requestingHost_ = QString::fromStdString(address.to_string());
    }
}

KVRProxyConnection::~KVRProxyConnection()
{
    // A download still running is stopped so its sink has no more work to post.
    if (urlConnection_) urlConnection_->cancel();
    KVRLogWithSender(KVRSender("KVRProxyConnection", this), QStringLiteral("Deallocated."));
}

// Every member that calls shared_from_this or weak_from_this relies on the object having been made
// here inside a shared_ptr.
std::shared_ptr<KVRProxyConnection> KVRProxyConnection::initWithAsyncSocketProxyServiceQueue(
    Socket socket, KVRProxyService* service, KVRProxyQueue& queue, Scheduler& timers)
{
    return std::make_shared<KVRProxyConnection>(Private{}, std::move(socket), service, queue, timers);
}

void KVRProxyConnection::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRProxyConnection", this), message);
}

QString KVRProxyConnection::description() const
{
    // Only the atomic copy of the position is read, so no lock is taken.
    return QStringLiteral("[KVRProxyConnection 0x%1] (pos=%2)")
        .arg(quintptr(this), 0, 16)
        .arg(filePositionForDescription_.load());
}

// accessorMutex_ guards reqURL_ and proxyURL_; the getters return copies taken under the lock.
QUrl KVRProxyConnection::reqURL() const
{
    std::lock_guard lock(accessorMutex_);
    return reqURL_;
}

QString KVRProxyConnection::proxyURL() const
{
    std::lock_guard lock(accessorMutex_);
    return proxyURL_;
}

void KVRProxyConnection::setProxyURL(const QString& url)
{
    std::lock_guard lock(accessorMutex_);
    proxyURL_ = url;
}

QString KVRProxyConnection::appendMappedExtensionToPath(const QString& path)
{
    if (path.endsWith(QLatin1String(".mp4"))) return path + QStringLiteral("avi");
    return path;
}

QByteArray KVRProxyConnection::headerEndData()
{
    return QByteArray("\r\n\r\n\0", 5);
}

QByteArray KVRProxyConnection::rangeFieldValue(uint64_t from, uint64_t to)
{
    // A to of 0 leaves the end open: (500, 0) gives "bytes=500-" and (500, 999) gives
    // "bytes=500-999".
    return "bytes=" + QByteArray::number(quint64(from)) + '-' + (to ? QByteArray::number(quint64(to)) : QByteArray());
}

bool KVRProxyConnection::parseRange(const QByteArray& value, uint64_t& from, uint64_t& to, bool* multiple)
{
    // Only the first range of a list is used. A side that does not parse leaves its out-parameter
    // as it was: "bytes=100-" sets from to 100 and keeps to, and "bytes=-500" keeps from and sets
    // to 500. The result is false only without an "=" or with a unit other than bytes.
    const qsizetype eq = value.indexOf('=');
    if (eq < 0) return false;
    if (value.left(eq).trimmed().compare("bytes", Qt::CaseInsensitive) != 0) return false;
    const QList<QByteArray> ranges = value.mid(eq + 1).trimmed().split(',');
    if (multiple) *multiple = ranges.size() > 1;
    const QByteArray first = ranges.first().trimmed();
    const qsizetype dash = first.indexOf('-');
    const QByteArray start = dash < 0 ? first : first.left(dash).trimmed();
    const QByteArray end = dash < 0 ? QByteArray() : first.mid(dash + 1).trimmed();
    bool ok = false;
    const uint64_t s = start.toULongLong(&ok);
    if (ok) from = s;
    const uint64_t e = end.toULongLong(&ok);
    if (ok) to = e;
    return true;
}

// --- opening and the request head ---------------------------------------

bool KVRProxyConnection::open()
{
    auto self = shared_from_this();
    // All work starts on queue_, and the captured pointer keeps the connection alive until the
    // posted block has run.
    queue_.post([self] {
        self->ticking_.store(true);
        self->armTick(kFirstTick);
        // A television that half-closes after its request is still served:
        // the head is the only read, so its end of stream is never seen.
        self->readHead();
    });
    return true;
}

void KVRProxyConnection::armTick(std::chrono::nanoseconds delay)
{
    // The timer holds only a weak pointer, so a pending tick does not keep a finished connection
    // alive. It re-arms before posting the tick, and ticking_ is checked again on the queue
    // because close may clear it in between.
    std::weak_ptr<KVRProxyConnection> weak = weak_from_this();
    timers_.after(delay, [weak] {
        auto self = weak.lock();
        if (!self || !self->ticking_.load()) return;
        self->armTick(kTickInterval);
        self->queue_.post([self] {
            if (self->ticking_.load()) self->tick();
        });
    });
}

void KVRProxyConnection::readHead()
{
    std::weak_ptr<KVRProxyConnection> weak = weak_from_this();
    // Fires once after kRequestHeadTimeout; onHead sets headRead_ whenever it runs, so a head or a
    // read error that came in time disarms it.
    timers_.after(kRequestHeadTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.post([self] {
            if (!self->headRead_ && !self->closed_.load()) self->closeWithReason(QStringLiteral("Read operation timed out"));
        });
    });
    auto self = shared_from_this();
    // The dynamic buffer caps the head at kMaxHeadSize, and a longer head completes with
    // not_found, which onHead answers with 400. The completion length runs up to and including the
    // blank line; bytes after it may already be in headBuffer_.
    asio::async_read_until(socket_, asio::dynamic_buffer(headBuffer_, size_t(KVRProxyHTTPMessage::kMaxHeadSize)),
                           "\r\n\r\n", [self](const std::error_code& ec, std::size_t length) { self->onHead(ec, length); });
}

void KVRProxyConnection::onHead(const std::error_code& ec, std::size_t length)
{
    if (closed_.load() || closeRequested_) return;
    headRead_ = true;
    if (ec) {
        if (ec == asio::error::not_found) {
            log(QStringLiteral("Request head larger than %1 bytes.").arg(KVRProxyHTTPMessage::kMaxHeadSize));
            sendResponseWithCode(400);
            return;
        }
        // An end of stream with an empty buffer is a peer that connected and left without sending
        // anything, so nothing is logged as incomplete.
        if (!headBuffer_.empty()) log(QStringLiteral("Header incomplete"));
        closeWithReason(QString::fromStdString(ec.message()));
        return;
    }
    // Only the first length bytes form the head; anything read beyond the blank line is ignored.
    const QByteArray head(headBuffer_.data(), qsizetype(length));
    log(QStringLiteral("Request from %1:\n%2").arg(requestingHost_, KVRProxyHTTPMessage::loggableHead(head)));
    auto request = KVRProxyHTTPMessage::requestWithHead(head);
    if (!request) {
        log(QStringLiteral("Malformed request head. Sending 400 response."));
        sendResponseWithCode(400);
        return;
    }
    // A television that asks with "icy-metadata: 1" is given a Shoutcast server's own head in
    // onRemoteData instead of the head built from the remote response.
    useIcyProtocol_ = request->value("icy-metadata").value_or(QByteArray()).trimmed() == "1";
    httpMethod_ = request->method();
    if (urlConnection_) log(QStringLiteral("FIXME: the support for pipelined requests is unstable"));
    startRemoteFetch(*request);
}

std::optional<QUrl> KVRProxyConnection::targetForRequestURL(const QUrl& url)
{
    // Empty parts are dropped and "/" put first, so "/proxy/abc" and "//proxy//abc/" both give
    // "/", "proxy", "abc".
    QStringList components = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    components.prepend(QStringLiteral("/"));
    // Only "/proxy/<token>" is served. The path form that names a scheme
    // and host would make the proxy an open relay and is refused.
    if (components.size() != 3 || components[1] != QLatin1String("proxy")) return std::nullopt;
    if (!proxyService_) return std::nullopt;
    // context_ is set here as a side effect and used later by startRemoteFetch and
    // onRemoteResponse.
    context_ = proxyService_->contextForToken(components[2]);
    if (!context_) return std::nullopt;
    const QUrl target(context_->URL());
    if (!target.isValid() || !KVRProxyTargetPolicy::isFetchableScheme(target)) return std::nullopt;
    return target;
}

void KVRProxyConnection::startRemoteFetch(const KVRProxyHTTPMessage& request)
{
    KVRProxyHTTPMessage fields = request;
    {
        std::lock_guard lock(accessorMutex_);
        // reqURL_ is written under the lock and read back through reqURL, which takes the same
        // lock.
        reqURL_ = QUrl::fromEncoded(request.target());
    }
    const std::optional<QUrl> target = targetForRequestURL(reqURL());
    if (!target) {
        log(QStringLiteral("Invalid URL. Sending 404 response."));
        sendResponseWithCode(404);
        return;
    }
    // The proxy serves televisions only: the one the context was made for,
    // or any renderer the device registry knows.
    const auto device = context_->requestingRendererDevice();
    // The peer passes when it matches the host of the renderer the context was made for, or when
    // the renderer registry knows it.
    if (!(device && sameAddress(device->host(), requestingHost_)) &&
        !KVRProxyRendererHostProvider::isRegisteredRendererHost(requestingHost_)) {
        log(QStringLiteral("Refused request from %1: not a renderer. Sending 403 response.").arg(requestingHost_));
        sendResponseWithCode(403);
        return;
    }

    KVRNotifications::PostWithObjectPostNow(KVR_PROXY_CONNECTION_STARTED_NOTIFICATION,
                                            std::any(std::static_pointer_cast<KVRProxyConnection>(shared_from_this())),
                                            true);
    // A download left from an earlier request on this connection is cancelled, which also makes
    // its pending events stale.
    if (urlConnection_) cancelRemote();

    // A Shoutcast source is recognised by the context's application type or by a target ending in
    // ";" plus the Shoutcast default file name, checked in both encoded and decoded form.
    const QString shoutcastSuffix =
        QStringLiteral(";") + KVRMediaItem::defaultFilenameForAppType(KVRMediaItem::AppTypeShoutcast);
    const bool shoutcast = context_->applicationType() == KVRMediaItem::AppTypeShoutcast ||
                           target->toString(QUrl::FullyEncoded).endsWith(shoutcastSuffix) ||
                           target->toString().endsWith(shoutcastSuffix);
    QByteArray method;
    if (shoutcast) {
        // A Shoutcast stream is fetched with GET and without the television's Range, whatever the
        // television asked.
        fields.remove("Range");
        fields.remove("X-REMOVED");
        method = "GET";
    } else {
        method = httpMethod_;
        fields.remove("X-REMOVED");
        fields.remove("X-Removed");
        // While throttling_ is set, filePosition_ and rangeTo_ are kept as they are rather than
        // taken from the Range field.
        if (!throttling_) {
            if (const auto range = fields.value("Range")) {
                bool multiple = false;
                // The Range field itself still goes to the remote; filePosition_ only records
                // where the body is expected to start until onRemoteResponse learns it from the
                // answer.
                if (parseRange(*range, filePosition_, rangeTo_, &multiple)) {
                    if (multiple)
                        log(QStringLiteral("WARNING: MULTIPLE RANGES REQUESTED! This is very rare and therefore "
                                           "unhandled by the proxy"));
                    filePositionForDescription_.store(filePosition_);
                    log(QStringLiteral("Requested range %1-%2").arg(filePosition_).arg(rangeTo_));
                }
            }
        }
    }
    // The television's connection-level fields are not the remote's; the
    // network stack writes Host for each URL it reaches.
    for (const auto& f : request.fields())
        if (KVRProxyHTTPMessage::isHopByHopField(f.first)) fields.remove(f.first);
    fields.remove("Host");
    // The body is relayed as the server sends it: never let the network
    // stack decompress it behind the Content-Length it relays.
    if (!fields.has("Accept-Encoding")) fields.set("Accept-Encoding", "identity");
    fields.set("User-Agent", kRemoteUserAgent);

    KVRProxyRemoteFetch::Request remote;
    remote.url = *target;
    remote.method = method;
    remote.fields = fields.fields();
    // Each new request gets the full number of restarts again.
    retryCounter_ = kRestarts;
    // false: this is a fresh response, so its head is relayed rather than checked as a
    // continuation.
    openRemoteConnection(remote, false);
}

// --- the remote download -------------------------------------------------

void KVRProxyConnection::openRemoteConnection(const KVRProxyRemoteFetch::Request& request, bool continuesBody)
{
    // Clearing throttling_ lets enqueue accept data again. Both requests start out the same; a
    // redirection changes only the effective one.
    throttling_ = false;
    urlRequest_ = request;
    effectiveURLRequest_ = request;
    // Bumping the generation makes the sink events and time-outs of any earlier download stale.
    const uint64_t generation = ++generation_;
    remoteActive_ = true;
    // A continuation must answer 206 at filePosition_, which onRemoteResponse checks before any of
    // its body is relayed.
    continuesBody_ = continuesBody;
    lastRemoteActivityNs_ = timers_.nowNanoseconds();
    armRemoteTimeout(generation, kRemoteRequestTimeout);
    urlConnection_ = KVRProxyRemoteFetch::Handle::start(request, makeSink(generation));
}

void KVRProxyConnection::cancelRemote()
{
    ++generation_;  // whatever the old download still reports is dropped
    remoteActive_ = false;
    if (urlConnection_) {
        urlConnection_->cancel();
        urlConnection_.reset();
    }
}

void KVRProxyConnection::armRemoteTimeout(uint64_t generation, std::chrono::nanoseconds delay)
{
    std::weak_ptr<KVRProxyConnection> weak = weak_from_this();
    // The timer holds a weak pointer and the check runs on queue_, so a connection that is already
    // gone is not kept alive.
    timers_.after(delay, [weak, generation] {
        if (auto self = weak.lock()) self->queue_.post([self, generation] { self->checkRemoteTimeout(generation); });
    });
}

void KVRProxyConnection::checkRemoteTimeout(uint64_t generation)
{
    // A time-out from an older download, or one arriving after the download ended or closing
    // began, is ignored.
    if (generation != generation_ || !remoteActive_ || closed_.load() || closeRequested_) return;
    const uint64_t now = timers_.nowNanoseconds();
    const uint64_t limit = uint64_t(std::chrono::nanoseconds(kRemoteRequestTimeout).count());
    // The time-out counts from the last remote activity: data seen 10 s into a 30 s limit re-arms
    // the check for the remaining 20 s instead of failing.
    const uint64_t idle = now - lastRemoteActivityNs_;
    if (idle < limit) {
        armRemoteTimeout(generation, std::chrono::nanoseconds(limit - idle));
        return;
    }
    // timedOut is true, so onRemoteFailed tries a restart before giving up.
    onRemoteFailed(QStringLiteral("The request timed out."), QStringLiteral("no data for %1 s").arg(limit / kNanosPerSecond),
                   false, true);
}

KVRProxyRemoteFetch::Sink KVRProxyConnection::makeSink(uint64_t generation)
{
    std::weak_ptr<KVRProxyConnection> weak = weak_from_this();
    // Each sink callback holds only a weak pointer and its generation; its work is posted onto
    // queue_ and runs only if the connection still exists, the generation still matches and no
    // close has begun.
    auto onQueue = [weak, generation](std::function<void(KVRProxyConnection&)> block) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.post([self, generation, block = std::move(block)] {
            if (generation != self->generation_ || self->closed_.load() || self->closeRequested_) return;
            block(*self);
        });
    };
    KVRProxyRemoteFetch::Sink sink;
    sink.response = [onQueue](int status, const QByteArray& reason, const QList<KVRProxyRemoteFetch::Field>& fields,
                              const QUrl&) {
        onQueue([=](KVRProxyConnection& c) { c.onRemoteResponse(status, reason, fields); });
    };
    sink.data = [onQueue](const QByteArray& data) { onQueue([data](KVRProxyConnection& c) { c.onRemoteData(data); }); };
    sink.finished = [onQueue] { onQueue([](KVRProxyConnection& c) { c.onRemoteFinished(); }); };
    sink.failed = [onQueue](const QString& description, const QString& reason, KVRProxyRemoteFetch::Failure failure) {
        // Every failure other than a network one counts as refused, which ends the relay or
        // answers 403 without a restart.
        const bool refused = failure != KVRProxyRemoteFetch::Failure::Network;
        onQueue([=](KVRProxyConnection& c) { c.onRemoteFailed(description, reason, refused, false); });
    };
    sink.redirected = [onQueue](const QUrl& url, int) {
        onQueue([url](KVRProxyConnection& c) { c.onRemoteRedirected(url); });
    };
    return sink;
}

void KVRProxyConnection::onRemoteRedirected(const QUrl& url)
{
    lastRemoteActivityNs_ = timers_.nowNanoseconds();
    if (!urlRequest_) return;
    // Later restarts and resumes go to where the redirections led.
    KVRProxyRemoteFetch::Request effective = *urlRequest_;
    effective.url = url;
    effectiveURLRequest_ = effective;
}

void KVRProxyConnection::onRemoteResponse(int status, const QByteArray& reason,
                                          const QList<KVRProxyHTTPMessage::Field>& remoteFields)
{
    lastRemoteActivityNs_ = timers_.nowNanoseconds();
    // A continuation's head is checked but never relayed; only its body follows the bytes already
    // sent.
    if (continuesBody_) {
        // A resumed or restarted download must carry on exactly where the
        // relayed body stopped; anything else would repeat or skip bytes.
        const std::optional<ContentRange> range = contentRangeOf(remoteFields);
        if (status == 416) {
            // Nothing left to send: the body had been complete when the
            // download was paused or stalled.
            std::optional<uint64_t> end = knownEnd_;
            if (!end && range && range->size) end = range->size;
            if (end && filePosition_ >= *end) {
                log(QStringLiteral("Remote server has nothing after byte %1 (416): the body is complete.").arg(filePosition_));
                continuesBody_ = false;
                cancelRemote();
                finishedLoading();
                return;
            }
        }
        // After relaying bytes 0 to 999 a resume must answer 206 with a range starting at 1000; a
        // 200 or any other first byte ends the relay after what is already queued.
        if (status != 206 || !range || range->first != filePosition_) {
            endRelay(QStringLiteral("Remote server did not resume at byte %1 (status %2)").arg(filePosition_).arg(status));
            return;
        }
        continuesBody_ = false;
        return;
    }
    // Only the first response's head is relayed; a later head here has nothing to add.
    if (responseSent_) return;

    // Where the body lies in the remote resource: a restart or a resume
    // asks for the rest from there, so it must be known, not assumed from
    // the television's range (a suffix range, or a source that ignored it).
    positionKnown_ = false;
    knownEnd_.reset();
    // "bytes 500-999/5000" gives filePosition_ 500, rangeTo_ 999 and knownEnd_ 1000. A 206 without
    // a Content-Range that parses leaves positionKnown_ false, so restarts and resumes are
    // refused.
    if (status == 206) {
        const std::optional<ContentRange> range = contentRangeOf(remoteFields);
        if (range && range->first) {
            filePosition_ = *range->first;
            rangeTo_ = *range->last;
            knownEnd_ = *range->last + 1;
            positionKnown_ = true;
        }
    } else if (status == 200) {
        filePosition_ = 0;
        rangeTo_ = 0;
        knownEnd_ = contentLengthOf(remoteFields);
        positionKnown_ = true;
    }
    filePositionForDescription_.store(filePosition_);

    // File name and the known types.
    QString filename;
    QString knownType;
    QString profile;
    std::shared_ptr<KVRRendererDevice> television;
    if (context_) {
        if (const auto item = context_->mediaItem()) {
            filename = item->filename().value_or(QString());
            if (const auto resource = item->mainResource()) {
                knownType = resource->contentType();
                profile = resource->DLNA_PN();
            }
        }
        television = context_->requestingRendererDevice();
    } else if (urlRequest_) {
        const QString suffix = QStringLiteral(";") + KVRMediaItem::defaultFilenameForAppType(KVRMediaItem::AppTypeShoutcast);
        filename = urlRequest_->url.toString().endsWith(suffix) ? urlRequest_->url.toString() : urlRequest_->url.path();
    }
    const KVRRendererCapabilitiesManager& capabilities = KVRRendererCapabilitiesManager::defaultManager();
    std::optional<QString> type;
    std::optional<QString> features;
    if (!knownType.isEmpty()) {
        const QString mapped = capabilities.mappedContentTypeForDevice(knownType, television.get());
        std::optional<QString> t, f;
        capabilities.getContentTypeContentFeaturesForContentTypeForDevice(&t, &f, mapped, television.get());
        // When the capabilities manager gives both a type and its features, they are used as a
        // pair. Otherwise the resource's DLNA profile is used only when the type was not remapped;
        // a remapped type gets the features derived from it.
        if (t && f) {
            type = t;
            features = f;
        } else {
            type = mapped;
            if (mapped == knownType && !profile.isEmpty())
                features = profile;
            else
                features = KVRMediaItem::dlnaExtensionsForContentType(mapped);
        }
    } else {
        const QString mappedPath = capabilities.mappedPathForDevice(filename, television.get());
        type = KVRCommon::GetMIMETypeForFileAtPath(mappedPath);
        features = KVRMediaItem::dlnaExtensionsForFileAtPath(mappedPath);
    }

    KVRProxyHTTPMessage head = KVRProxyHTTPMessage::responseWithStatus(status, reason);
    // Remote fields are copied except the hop-by-hop ones; the DLNA fields set below replace any
    // the remote sent.
    for (const auto& f : remoteFields)
        if (!KVRProxyHTTPMessage::isHopByHopField(f.first)) head.append(f.first, f.second);
    if (type && !type->isEmpty()) head.set("Content-type", type->toUtf8());
    if (features && !features->isEmpty())
        head.set("contentFeatures.dlna.org", features->toUtf8());
    else
        head.remove("contentFeatures.dlna.org");
    head.set("transferMode.dlna.org", "Streaming");
    head.set("Connection", "close");
    head.set("Date", KVRCommon::dateAsString(QDateTime::currentDateTimeUtc()).toUtf8());
    head.remove("Etag");
    // Accept-Ranges: bytes is offered only when a Content-length is relayed; otherwise any remote
    // Accept-Ranges is removed.
    if (head.has("Content-length"))
        head.set("Accept-Ranges", "bytes");
    else
        head.remove("Accept-Ranges");
    const QByteArray bytes = head.serializedResponse();

    // A remote HEAD brings no body, so its head is queued now. For GET the head waits in response_
    // until the first data, because a Shoutcast body may begin with its own head.
    if (urlRequest_ && urlRequest_->method == "HEAD") {
        enqueue(KVRProxyDataChunk::headerChunkWithData(bytes), false);
        log(QStringLiteral("Response:\n%1").arg(KVRProxyHTTPMessage::loggableHead(bytes)));
        responseSent_ = true;
    } else {
        response_ = bytes;
    }
}

void KVRProxyConnection::onRemoteData(const QByteArray& data)
{
    lastRemoteActivityNs_ = timers_.nowNanoseconds();
    // Once the head is out, data goes straight to the queue; after closing is marked, new data is
    // dropped and only the sender is run.
    if (responseSent_) {
        if (shouldCloseConnection_) {
            runSender();
            return;
        }
        enqueue(KVRProxyDataChunk::bodyChunkWithData(data), true);
        return;
    }
    // First data: a Shoutcast server may start its body with its own head.
    QByteArray icyHead;
    QByteArray rest = data;
    if (data.startsWith(kIcyResponseStart)) {
        log(QStringLiteral("Shoutcast response detected."));
        const qsizetype end = data.indexOf("\r\n\r\n", 4);
        // A Shoutcast head that does not end in this chunk is taken whole as the head, and no body
        // is taken from the chunk.
        if (end < 0) {
            log(QStringLiteral("ERROR! Shoutcast response header does not end in this chunk!"));
            icyHead = data;
            rest.clear();
        } else {
            icyHead = data.left(end + 4);
            rest = data.mid(end + 4);
        }
    }
    // The Shoutcast head is relayed only to a television that asked for ICY metadata; every other
    // television gets the head built from the remote response.
    const QByteArray head = (!icyHead.isEmpty() && useIcyProtocol_) ? icyHead : response_;
    enqueue(KVRProxyDataChunk::headerChunkWithData(head), false);
    log(QStringLiteral("Response:\n%1").arg(KVRProxyHTTPMessage::loggableHead(head)));
    // The television asked for HEAD, so only the head goes out, even when the remote was fetched
    // with GET.
    if (httpMethod_ == "HEAD") {
        markForClosing(QStringLiteral("Closing after sending HTTP header"));
    } else {
        // The dummy tag is queued as a header chunk, so it is not counted in the body totals or
        // filePosition_.
        if (!icyHead.isEmpty()) enqueue(KVRProxyDataChunk::headerChunkWithData(kDummyID3Tag), false);
        if (!rest.isEmpty()) enqueue(KVRProxyDataChunk::bodyChunkWithData(rest), false);
    }
    responseSent_ = true;
    runSender();
}

void KVRProxyConnection::onRemoteFinished()
{
    remoteActive_ = false;
    if (continuesBody_) {
        // Finished without a head: nothing was relayed from it.
        endRelay(QStringLiteral("Remote server did not resume at byte %1").arg(filePosition_));
        return;
    }
    // A body that was empty still owes the television its head.
    if (!responseSent_ && !response_.isEmpty()) {
        enqueue(KVRProxyDataChunk::headerChunkWithData(response_), false);
        log(QStringLiteral("Response:\n%1").arg(KVRProxyHTTPMessage::loggableHead(response_)));
        responseSent_ = true;
    }
    finishedLoading();
}

void KVRProxyConnection::finishedLoading()
{
    // The connection closes only once runSender finds the queue and the current write empty.
    didFinishLoading_ = true;
    markForClosing(QStringLiteral("Finished loading data"));
    runSender();
}

void KVRProxyConnection::endRelay(const QString& reason)
{
    // What is queued is right: the television gets it, then the close.
    cancelRemote();
    log(reason);
    markForClosing(reason);
    runSender();
}

void KVRProxyConnection::onRemoteFailed(const QString& description, const QString& reason, bool refused,
                                        bool timedOut)
{
    const QString url = effectiveURLRequest_ ? effectiveURLRequest_->url.toString() : QString();
    log(QStringLiteral("An error occurred while trying to get %1 : %2 (%3)").arg(url, description, reason));
    remoteActive_ = false;
    // A refused download is answered with 403 while no head has gone out, and otherwise ends the
    // relay.
    if (refused) {
        if (responseSent_)
            endRelay(QStringLiteral("Remote URL refused"));
        else
            sendResponseWithCode(403);
        return;
    }
    // A time-out restarts the download; the restarted one carries on.
    if (timedOut && restart()) return;
    endAfterRemoteError(description);
}

void KVRProxyConnection::endAfterRemoteError(const QString& what)
{
    // Once the head went out, a status line would land inside the body.
    if (responseSent_)
        endRelay(QStringLiteral("Remote download failed: %1").arg(what));
    else
        sendResponseWithCode(500);
}

bool KVRProxyConnection::restart()
{
    // Returns true when it dealt with the failure, by restarting or by finding the body complete,
    // and false when the caller must end the relay.
    if (retryCounter_ == 0 || !effectiveURLRequest_) return false;
    // A HEAD whose head went out has no body to continue.
    if (responseSent_ && urlRequest_ && urlRequest_->method == "HEAD") return false;
    const bool continuesBody = responseSent_;
    if (continuesBody && knownEnd_ && filePosition_ >= *knownEnd_) {
        // Everything was received; only the end of the download was missed.
        cancelRemote();
        finishedLoading();
        return true;
    }
    // Without a known position, such as after a 206 without Content-Range, a resumed range could
    // repeat or skip bytes.
    if (continuesBody && !positionKnown_) {
        log(QStringLiteral("Not restarting: the position in the remote resource is not known."));
        return false;
    }
    --retryCounter_;
    KVRProxyRemoteFetch::Request request = *effectiveURLRequest_;
    cancelRemote();
    if (continuesBody) {
        // Carry on after the bytes already relayed instead of sending them again.
        request.fields.removeIf([](const KVRProxyRemoteFetch::Field& f) {
            return f.first.compare("Range", Qt::CaseInsensitive) == 0;
        });
        request.fields.append({"Range", rangeFieldValue(filePosition_, rangeTo_)});
    }
    log(QStringLiteral("Restarting download (%1 restarts left).").arg(retryCounter_));
    openRemoteConnection(request, continuesBody);
    return true;
}

// --- queue and sender ----------------------------------------------------

void KVRProxyConnection::enqueue(const KVRProxyDataChunkPtr& chunk, bool startSender)
{
    if (throttling_) return;  // arrived after the pause: the resume asks for it again
    // A chunk is stamped with the position of its first byte before the position moves past it.
    chunk->setPosition(filePosition_);
    dataChunks_.push_back(chunk);
    if (chunk->type() == KVRProxyDataChunk::Body) {
        const uint64_t n = chunk->length();
        receivedBytesCounter_ += n;
        bytesCurrentlyEnqueued_ += n;
        bytesReceived_ += n;
        filePosition_ += n;
        filePositionForDescription_.store(filePosition_);
        // Cancelling drops whatever the download still had in flight; filePosition_ marks where a
        // resume must start.
        if (bytesCurrentlyEnqueued_ > kPauseThreshold) {
            log(QStringLiteral("Queue full."));
            throttling_ = true;
            cancelRemote();
        }
    }
    if (startSender) runSender();
}

void KVRProxyConnection::runSender()
{
    if (closed_.load() || closeRequested_) return;
    // The connection closes only when nothing is queued or being written and closing is marked or
    // loading finished; the service closes it when there is one.
    if (dataChunks_.empty() && !currentDataChunk_ && (shouldCloseConnection_ || didFinishLoading_)) {
        if (closureReason_.isEmpty()) closureReason_ = QStringLiteral("Finished");
        if (proxyService_)
            proxyService_->closeProxyConnection(shared_from_this());
        else
            close();
        return;
    }
    // Only one write is out at a time; onWritten clears currentDataChunk_ and calls back in.
    if (currentDataChunk_ || dataChunks_.empty()) return;
    // The first waiting chunk is the current one; the chunks right behind it
    // go out in the same write (up to kMaxWriteBytes), which keeps the
    // television's side from waking for every small piece.
    currentDataChunk_ = dataChunks_.front();
    dataChunks_.pop_front();
    writeBatch_.clear();
    writeBatch_.push_back(currentDataChunk_);
    uint64_t batchBytes = currentDataChunk_->length();
    // The first chunk goes even when it alone exceeds kMaxWriteBytes; later chunks join only while
    // the total still fits.
    while (!dataChunks_.empty() && batchBytes + dataChunks_.front()->length() <= kMaxWriteBytes) {
        batchBytes += dataChunks_.front()->length();
        writeBatch_.push_back(dataChunks_.front());
        dataChunks_.pop_front();
    }
    // bytesCurrentlyEnqueued_ counts body bytes not yet handed to a write, so it drops as soon as
    // a batch starts, before the write completes.
    for (const auto& chunk : writeBatch_)
        if (chunk->type() == KVRProxyDataChunk::Body) bytesCurrentlyEnqueued_ -= chunk->length();
    // A paused download below kResumeThreshold ends in one of three ways: complete when the last
    // byte was already received, closing when the position is unknown, or resumed with a Range
    // from filePosition_.
    if (bytesCurrentlyEnqueued_ < kResumeThreshold && throttling_ && knownEnd_ && filePosition_ >= *knownEnd_) {
        // Paused right after the last byte: nothing to resume.
        throttling_ = false;
        didFinishLoading_ = true;
        markForClosing(QStringLiteral("Finished loading data"));
    } else if (bytesCurrentlyEnqueued_ < kResumeThreshold && throttling_ && !positionKnown_) {
        throttling_ = false;
        log(QStringLiteral("Cannot resume: the position in the remote resource is not known."));
        markForClosing(QStringLiteral("Cannot resume the remote download"));
    } else if (bytesCurrentlyEnqueued_ < kResumeThreshold && throttling_ && effectiveURLRequest_ &&
               !shouldCloseConnection_) {
        retryCounter_ = kRestarts;
        const QByteArray range = rangeFieldValue(filePosition_, rangeTo_);
        log(QStringLiteral("Resuming download. Range: %1").arg(QString::fromLatin1(range)));
        KVRProxyRemoteFetch::Request request = *effectiveURLRequest_;
        request.fields.removeIf([](const KVRProxyRemoteFetch::Field& f) {
            return f.first.compare("Range", Qt::CaseInsensitive) == 0;
        });
        request.fields.append({"Range", range});
        openRemoteConnection(request, true);
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writeBatch_.size());
    // The buffers point into chunks held by writeBatch_, which is cleared only in onWritten, so
    // their data stays alive for the whole write.
    for (const auto& chunk : writeBatch_) buffers.emplace_back(chunk->data().constData(), size_t(chunk->data().size()));
    auto self = shared_from_this();
    KVRProxyDataChunkPtr chunk = currentDataChunk_;
    // Asio's transfer_all hands at most 64 KiB to each send, which makes a
    // syscall, a reactor pass and a completion for every 64 KiB. Offer the
    // whole rest of the batch each time: the kernel takes what fits, and the
    // write still completes only when every byte went out (or on an error).
    const auto wholeRest = [](const std::error_code& ec, std::size_t) -> std::size_t {
        // An error gives 0, which stops the write; otherwise all remaining bytes are offered each
        // time.
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    };
    asio::async_write(socket_, buffers, wholeRest,
                      [self, chunk](const std::error_code& ec, std::size_t) { self->onWritten(ec, chunk); });
}

void KVRProxyConnection::onWritten(const std::error_code& ec, const KVRProxyDataChunkPtr& chunk)
{
    if (closed_.load()) return;
    if (ec) {
        log(QStringLiteral("Socket disconnected with error: %1").arg(QString::fromStdString(ec.message())));
        closeWithReason(QString::fromStdString(ec.message()));
        return;
    }
    // A completion for a chunk that is no longer current is not counted and starts no further
    // write.
    if (chunk != currentDataChunk_) {
        log(QStringLiteral("didWriteDataWithTag for a different chunk (%1) than the current one (%2)")
                .arg(chunk->description(), currentDataChunk_ ? currentDataChunk_->description() : QStringLiteral("(null)")));
        Q_ASSERT(false);
        return;
    }
    // Only body chunks count as sent; header chunks do not.
    for (const auto& written : writeBatch_) {
        if (written->type() != KVRProxyDataChunk::Body) continue;
        totalBytesSent_ += written->length();
        sentBytesCounter_ += written->length();
        if (localConnectionStalledWarningShown_) {
            log(QStringLiteral("Sending data to the MediaRenderer is working again."));
            localConnectionStalledWarningShown_ = false;
        }
    }
    writeBatch_.clear();
    // Clearing the current chunk lets runSender start the next batch.
    currentDataChunk_.reset();
    runSender();
}

void KVRProxyConnection::markForClosing(const QString& reason)
{
    // Closing only takes effect when runSender finds everything written.
    shouldCloseConnection_ = true;
    closureReason_ = reason;
}

void KVRProxyConnection::sendResponseWithCode(int code)
{
    const QByteArray head = KVRProxyHTTPMessage::responseWithStatus(code).serializedResponse();
    // The head is queued like any other chunk, so anything queued before it goes out first.
    enqueue(KVRProxyDataChunk::headerChunkWithData(head), false);
    responseSent_ = true;
    markForClosing(QStringLiteral("Sent %1 response").arg(code));
    runSender();
}

// --- timer ---------------------------------------------------------------

void KVRProxyConnection::tick()
{
    if (closed_.load() || closeRequested_) return;
    // 1. The television's side.
    if (sentBytesCounter_ > 0) {
        noTransferCounter_ = 0;
        if (localConnectionStalledWarningShown_) {
            log(QStringLiteral("Connection to the MediaRenderer is working again!"));
            localConnectionStalledWarningShown_ = false;
        }
    } else {
        ++noTransferCounter_;
        // After kTelevisionStallTicks ticks without a write, the warning is logged once and the
        // sender is run again.
        if (noTransferCounter_ >= kTelevisionStallTicks) {
            if (!localConnectionStalledWarningShown_) {
                log(QStringLiteral("There seems to be a problem with sending data to the MediaRenderer."));
                localConnectionStalledWarningShown_ = true;
            }
            runSender();
            // runSender may have started the close.
            if (closed_.load() || closeRequested_) return;
        }
    }
    // 2. The remote side. A download that finished has nothing left to stall.
    const bool flowing = (receivedBytesCounter_ > 0 && responseSent_) || throttling_ || didFinishLoading_ ||
                         shouldCloseConnection_;
    if (!flowing) {
        if (internetConnectionStalledWarningShown_) {
            restart();
        } else {
            log(responseSent_ ? QStringLiteral("There seems to be a problem downloading data from the remote server!")
                              : QStringLiteral("Didn't receive a response from the remote server. Still waiting."));
            internetConnectionStalledWarningShown_ = true;
        }
    } else if (internetConnectionStalledWarningShown_) {
        log(QStringLiteral("Connection to the remote server is working again!"));
        internetConnectionStalledWarningShown_ = false;
    }
    // 3. Speeds.
    log(QStringLiteral("DL %1kB/s, UL %2kB/s [sent: %3 bytes, buffer: %4 bytes (%5 chunks)]")
            .arg(double(receivedBytesCounter_ / 1024) / 2.0, 0, 'f', 2)
            .arg(double(sentBytesCounter_ / 1024) / 2.0, 0, 'f', 2)
            .arg(totalBytesSent_)
            .arg(bytesCurrentlyEnqueued_)
            .arg(qulonglong(dataChunks_.size())));
    receivedBytesCounter_ = 0;
    sentBytesCounter_ = 0;
    // 4. Is the network thread alive?
    if (runLoopState_ == 0) {
        runLoopState_ = 1;
        std::weak_ptr<KVRProxyConnection> weak = weak_from_this();
        KVRNetworkThreadHook::async([weak] {
            if (auto self = weak.lock()) self->queue_.post([self] { self->runLoopState_ = 0; });
        });
    } else if (runLoopState_ == 1) {
        log(QStringLiteral("Networking run loop didn't respond!"));
        runLoopState_ = 2;
    }
}

// --- closing -------------------------------------------------------------

void KVRProxyConnection::closeWithReason(const QString& reason)
{
    // Nothing more from the remote is relayed from here on.
    if (queue_.isCurrent()) cancelRemote();
    auto self = shared_from_this();
    // The close itself runs later on queue_, and the check there drops a second close.
    queue_.post([self, reason] {
        if (self->closed_.load() || self->closeRequested_) return;
        self->closureReason_ = reason;
        if (self->proxyService_)
            self->proxyService_->closeProxyConnection(self);
        else
            self->close();
    });
}

void KVRProxyConnection::close()
{
    auto self = shared_from_this();
    // Ticking stops at once, on any thread, before the close is queued.
    ticking_.store(false);
    if (queue_.isCurrent()) {
        closeOnQueue();
        return;
    }
    queue_.post([self] { self->closeOnQueue(); });
}

void KVRProxyConnection::closeOnQueue()
{
    // The close runs only once; closeRequested_ stops runSender, tick and the sink from doing
    // further work.
    if (closed_.load()) return;
    closeRequested_ = true;
    ticking_.store(false);
    cancelRemote();
    std::error_code ec;
    // Unread request bytes would turn the close into a reset that can
    // overtake the last response bytes: read them away first.
    socket_.non_blocking(true, ec);
    char scrap[4096];
    // At most 16 reads of 4 KiB each; on the non-blocking socket a read with nothing left fails
    // with would_block and ends the loop.
    for (int i = 0; i < 16 && !ec; ++i) socket_.read_some(asio::buffer(scrap), ec);
    ec.clear();
    // Errors from the shutdown and the close are ignored: the connection is ending either way.
    socket_.shutdown(Socket::shutdown_send, ec);
    socket_.close(ec);
    closed_.store(true);
    log(QStringLiteral("Connection closed. Reason: %1. Downloaded: %2 bytes, uploaded: %3 bytes")
            .arg(closureReason_.isEmpty() ? QStringLiteral("(null)") : closureReason_)
            .arg(filePosition_)
            .arg(totalBytesSent_));
}
