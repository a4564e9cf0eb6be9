/*
 * Serves the television's HTTP requests through libmicrohttpd, one thread per connection.
 * connectionNotify wraps each socket in a KVRHTTPConnection kept as the socket context, and
 * unescapeNotingNul flags decoded NULs on it. handleRequest runs several times per request: the
 * first call creates a RequestState and checks the method, and a later call routes the decoded
 * path and queues one of three responses: a file by descriptor with byte ranges, an endless live
 * body pulled by readLiveBody, or a buffered body. requestCompleted and the close notification
 * release that state. KVRHTTPServer starts and stops the daemon and keeps the document root, the
 * published files and the server URL under mutex_.
 */
#include "KVRDLNA/server/KVRHTTPServer.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/server/KVRHTTPConnection.h"
#include "KVRDLNA/server/KVRHTTPRoute.h"

#include <QDir>
#include <QFileInfo>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

KVRLogSender sender(const KVRHTTPServer* s)
{
    return KVRSender("KVRHTTPServer", s);
}

// kLiveReadLength is what one read asks of the response, and kLiveBlockSize is the buffer size
// given to the library for the callback. A 512 KiB block handed out in at most 128 KiB pieces
// therefore needs at least four callback calls, so the leftover waits in RequestState::carry.
constexpr uint64_t kLiveReadLength = 524288;
constexpr size_t kLiveBlockSize = 128 * 1024;

// Per request: the connection, its response and what of the last block is
// still to be written.
struct RequestState {
    // Shared by the request context and, for a live body, the callback's own holder, so whichever
    // of the two is released last frees it.
    std::shared_ptr<KVRHTTPConnection> connection;
    bool nulInRequest = false;  // the decoded path or query held a NUL
    std::shared_ptr<KVRHTTPResponse> response;
    // carry is the last block read from the response, and carryOffset is how much of it has
    // already gone to the library. socket stays -1 when the library does not report the
    // descriptor, and peerHasLeft then always answers false.
    QByteArray carry;
    qsizetype carryOffset = 0;
    int socket = -1;
};

// Whether the peer closed its end (or the socket broke), without reading.
bool peerHasLeft(int socket)
{
    if (socket < 0) return false;
    // A zero time-out makes this a check that never waits and consumes no data. Only hang-up or
    // error flags count, so pending readable input does not count as a departure.
    pollfd p{socket, POLLRDHUP, 0};
    // A poll error or no event at all is taken as the peer still being there.
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::shared_ptr<KVRHTTPConnection> connectionOf(MHD_Connection* connection)
{
    // The socket context is the heap shared_ptr that connectionNotify stores on start. It is null
    // before that and after the close notification, and the caller then gets nullptr.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return nullptr;
    return *static_cast<std::shared_ptr<KVRHTTPConnection>*>(info->socket_context);
}

// The body of an endless (or unknown-length) response, read through the
// response object. Runs on the connection's own thread and may block there.
ssize_t readLiveBody(void* cls, uint64_t, char* buffer, size_t max)
{
    // cls is the holder made for this callback in handleRequest. It keeps the state alive even
    // after requestCompleted has deleted the request's own holder, until freeLiveBody runs.
    auto& state = **static_cast<std::shared_ptr<RequestState>*>(cls);
    KVRHTTPConnection& connection = *state.connection;
    for (;;) {
        // A pending block is drained before anything new is asked for, so blocks larger than `max`
        // reach the library whole and in order.
        if (state.carryOffset < state.carry.size()) {
            const size_t n = std::min<size_t>(max, size_t(state.carry.size() - state.carryOffset));
            std::memcpy(buffer, state.carry.constData() + state.carryOffset, n);
            state.carryOffset += qsizetype(n);
            // Once a block is fully copied, it is dropped so that the next call reads a fresh one.
            if (state.carryOffset >= state.carry.size()) {
                state.carry.clear();
                state.carryOffset = 0;
            }
            // Only bytes actually handed to the library are counted.
            connection.addBytesSent(n);
            return ssize_t(n);
        }
        // Checked before any read or wait, so a stopping server ends live bodies with an error
        // instead of leaving them blocked.
        if (connection.server()->isStopping()) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (state.response->isDone()) return MHD_CONTENT_READER_END_OF_STREAM;
        // The availability flag is cleared before the read, not after it, so a signal raised while
        // the read runs stays set for the wait below.
        connection.resetDataAvailable();
        std::optional<QByteArray> data = state.response->readDataOfLength(kLiveReadLength);
        if (data) {
            state.carry = std::move(*data);
            state.carryOffset = 0;
            continue;
        }
        // The read may have finished the response without giving data. That case ends the body
        // normally rather than waiting.
        if (state.response->isDone()) return MHD_CONTENT_READER_END_OF_STREAM;
        const int socket = state.socket;
        // Blocks this connection's thread until the response signals data, the peer hangs up, or
        // the stop wakes it. A false answer ends the body with an error.
        if (!connection.waitForData([socket] { return peerHasLeft(socket); }))
            return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void freeLiveBody(void* cls)
{
    // Called by the library when it destroys the live response. It drops only the callback's
    // reference to the state.
    delete static_cast<std::shared_ptr<RequestState>*>(cls);
}

// One byte range of a body of `size` bytes: "bytes=a-b", "bytes=a-",
// "bytes=-n". Anything else (several ranges, garbage) is ignored, as a
// server may; an unsatisfiable range gives an empty optional with `bad` set.
struct Range {
    uint64_t first = 0, last = 0;
};
// Example with size 1000: "bytes=-200" gives 800-999, "bytes=-5000" gives 0-999, "bytes=100-"
// gives 100-999, and "bytes=100-5000" is clamped to 100-999. "bytes=1000-" and "bytes=-0" set
// `bad`. A malformed or multi-range header returns none with `bad` false, so the whole body is
// served.
std::optional<Range> parseRange(const char* header, uint64_t size, bool& bad)
{
    bad = false;
    if (!header) return std::nullopt;
    QString text = QString::fromLatin1(header).trimmed();
    if (!text.startsWith(QLatin1String("bytes="))) return std::nullopt;
    text = text.mid(6).trimmed();
    if (text.contains(QLatin1Char(','))) return std::nullopt;
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash < 0) return std::nullopt;
    bool okA = true, okB = true;
    const QString a = text.left(dash).trimmed(), b = text.mid(dash + 1).trimmed();
    Range r;
    if (a.isEmpty()) {
        uint64_t suffix = b.toULongLong(&okB);
        if (!okB) return std::nullopt;
        // A zero suffix selects no bytes, and an empty body has no bytes to select, so both are
        // unsatisfiable.
        if (suffix == 0 || size == 0) {
            bad = true;
            return std::nullopt;
        }
        r.first = suffix >= size ? 0 : size - suffix;
        r.last = size - 1;
        return r;
    }
    r.first = a.toULongLong(&okA);
    // For an empty body the open end is set to 0 only to avoid the underflow of size - 1. The
    // check below then refuses it, because first (0) is not below size (0).
    r.last = b.isEmpty() ? (size ? size - 1 : 0) : b.toULongLong(&okB);
    if (!okA || !okB) return std::nullopt;
    if (r.first >= size || r.last < r.first) {
        bad = true;
        return std::nullopt;
    }
    // An end past the body is cut to the last byte, as a satisfiable range.
    r.last = std::min(r.last, size - 1);
    return r;
}

MHD_Result queue(MHD_Connection* mhd, int status, MHD_Response* response, const KVRHTTPResponse::Headers& headers)
{
    // Every header is added before queueing, because the response is shared with the library as
    // soon as it is queued.
    for (const auto& [name, value] : headers)
        MHD_add_response_header(response, name.toUtf8().constData(), value.toUtf8().constData());
    MHD_Result result = MHD_queue_response(mhd, unsigned(status), response);
    // The library holds its own reference once the response is queued, so the caller's reference
    // is released on every path, whether queueing worked or failed.
    MHD_destroy_response(response);
    return result;
}

MHD_Result answerStatus(MHD_Connection* mhd, int status, const char* text)
{
    // The texts are string literals, so the library can point at them without copying.
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    return queue(mhd, status, response,
                 {{QStringLiteral("Content-type"), QStringLiteral("text/plain")},
                  {QStringLiteral("Connection"), QStringLiteral("close")},
                  {QStringLiteral("Date"), KVRHTTPConnection::dateAsString()}});
}

// For one request the library calls this first with an empty context (head only), then once for
// each piece of upload data, then with no upload left. Only that last call answers.
MHD_Result handleRequest(void* cls, MHD_Connection* mhd, const char* url, const char* method, const char*,
                         const char*, size_t* uploadSize, void** requestContext)
{
    auto* server = static_cast<KVRHTTPServer*>(cls);
    auto connection = connectionOf(mhd);
    // Without the connection object the request cannot be handled. MHD_NO makes the library close
    // the connection.
    if (!connection) return MHD_NO;
    const QString methodText = QString::fromLatin1(method);
    if (!*requestContext) {
        // First call: only the head is known. Bodies are not accepted. The
        // head is complete, so its short time-out gives way to the idle one.
        MHD_set_connection_option(mhd, MHD_CONNECTION_OPTION_TIMEOUT, KVRHTTPServer::kIdleTimeoutSeconds);
        *requestContext = new std::shared_ptr<RequestState>(std::make_shared<RequestState>());
        // The request context owns a heap shared_ptr, so that a live body can take a second
        // reference to the same state.
        auto& state = **static_cast<std::shared_ptr<RequestState>*>(*requestContext);
        state.connection = connection;
        if (const MHD_ConnectionInfo* fd = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD))
            state.socket = fd->connect_fd;
        // The NUL flag was set on the connection by the unescape callback while the head was
        // parsed. It is moved into this request's state here.
        state.nulInRequest = connection->takeNulInRequest();
        // Methods other than GET and HEAD are answered with 405 on this first call, before any
        // routing.
        if (methodText != QLatin1String("GET") && methodText != QLatin1String("HEAD"))
            return answerStatus(mhd, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n");
        return MHD_YES;
    }
    if (*uploadSize) {
        *uploadSize = 0;  // ignore request bodies of GET/HEAD
        return MHD_YES;
    }
    auto& state = **static_cast<std::shared_ptr<RequestState>*>(*requestContext);
    // A response was already queued on an earlier call, so there is nothing more to do.
    if (state.response) return MHD_YES;

    // The library has decoded the path once; it is used as it is, never
    // decoded again.
    const QString uri = QString::fromUtf8(url);
    // Refuses paths that are not absolute, contain a backslash or a "." or ".." segment, or came
    // with a decoded NUL in the path or query.
    if (!KVRHTTPRoute::isAcceptablePath(uri, state.nulInRequest)) {
        KVRLogWithSender(sender(server), QStringLiteral("Refused request path %1").arg(uri));
        return answerStatus(mhd, MHD_HTTP_BAD_REQUEST, "Bad request\n");
    }
    auto response = connection->httpResponseForMethodURI(methodText, uri);
    if (!response) return answerStatus(mhd, MHD_HTTP_NOT_FOUND, "Not found\n");
    // Kept in the state so that requestCompleted can tell the response when the request ends.
    state.response = response;

    // A response backed by a file is sent from its descriptor with range support. Any other
    // response is either live or buffered in memory.
    if (auto file = response->filePath()) {
        const uint64_t size = response->contentLength();
        bool bad = false;
        auto range = parseRange(MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE), size, bad);
        if (bad) {
            MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            auto headers = connection->preprocessResponse(*response, std::nullopt);
            headers.append({QStringLiteral("Content-Range"), QStringLiteral("bytes */%1").arg(size)});
            return queue(mhd, MHD_HTTP_RANGE_NOT_SATISFIABLE, r, headers);
        }
        // O_NOFOLLOW refuses a final path component that is a symbolic link, and O_CLOEXEC keeps
        // the descriptor out of child processes.
        int fd = ::open(QFile::encodeName(*file).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return answerStatus(mhd, MHD_HTTP_NOT_FOUND, "Not found\n");
        const uint64_t first = range ? range->first : 0;
        // Example: for "bytes=100-199" the response starts at offset 100 and sends 100 bytes.
        // Without a range the whole size is sent from offset 0.
        const uint64_t length = range ? range->last - range->first + 1 : size;
        MHD_Response* r = MHD_create_response_from_fd_at_offset64(length, fd, first);
        // Once a response exists, the library closes the descriptor with it. Only a failed
        // creation leaves it to close here.
        if (!r) {
            ::close(fd);
            return MHD_NO;
        }
        std::optional<QString> contentRange;
        if (range) contentRange = QStringLiteral("bytes %1-%2/%3").arg(range->first).arg(range->last).arg(size);
        auto headers = connection->preprocessResponse(*response, contentRange);
        headers.append({QStringLiteral("Accept-Ranges"), QStringLiteral("bytes")});
        // A HEAD request sends no body, so it counts zero bytes.
        connection->addBytesSent(methodText == QLatin1String("HEAD") ? 0 : length);
        // A range gives 206 with its Content-Range. Otherwise the response's own status is used.
        return queue(mhd, range ? MHD_HTTP_PARTIAL_CONTENT : response->status(), r, headers);
    }

    MHD_Response* r;
    const uint64_t length = response->contentLength();
    if (length == KVRHTTPResponse::kUnknownLength) {
        // The endless live body: no length, no chunking, the body ends when
        // the response is done or the connection closes. A Range header
        // changes nothing.
        auto* cls = new std::shared_ptr<RequestState>(*static_cast<std::shared_ptr<RequestState>*>(*requestContext));
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kLiveBlockSize, &readLiveBody, cls, &freeLiveBody);
        if (!r) {
            delete cls;
            return MHD_NO;
        }
        MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    } else {
        // A body of known length is read completely before sending, in parts of up to 1 MiB. A
        // missing or empty part stops the loop even if the response is not done.
        QByteArray body;
        while (!response->isDone()) {
            auto part = response->readDataOfLength(1 << 20);
            if (!part || part->isEmpty()) break;
            body += *part;
        }
        // MUST_COPY, because `body` is local and goes away when this function returns.
        r = MHD_create_response_from_buffer(size_t(body.size()), body.data(), MHD_RESPMEM_MUST_COPY);
        connection->addBytesSent(methodText == QLatin1String("HEAD") ? 0 : uint64_t(body.size()));
    }
    return queue(mhd, response->status(), r, connection->preprocessResponse(*response, std::nullopt));
}

// What ended a request, as the disconnect line tells it; none for a
// response that went out whole.
std::optional<QString> terminationText(MHD_RequestTerminationCode code)
{
    switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK: return std::nullopt;
    case MHD_REQUEST_TERMINATED_WITH_ERROR: return QStringLiteral("Error while sending the response");
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return QStringLiteral("Connection timed out");
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: return QStringLiteral("Server stopped");
    case MHD_REQUEST_TERMINATED_READ_ERROR: return QStringLiteral("Error while reading the request");
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT: return QStringLiteral("Socket closed by remote peer");
    }
    // Any code not listed above is reported by its number.
    return QStringLiteral("Request ended (code %1)").arg(int(code));
}

// The library's percent-decoding, noting a decoded NUL on the connection:
// the text would end there, so the request is refused instead of served as
// the shorter path.
size_t unescapeNotingNul(void*, MHD_Connection* mhd, char* text)
{
    // The library passes no request context here, so the NUL is recorded on the connection.
    // handleRequest's first call moves it into the request.
    bool nul = false;
    const size_t length = KVRHTTPRoute::unescapeInPlace(text, nul);
    if (nul)
        if (auto connection = connectionOf(mhd)) connection->markNulInRequest();
    return length;
}

void requestCompleted(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode code)
{
    // The context is null when handleRequest never ran for this request.
    if (!*requestContext) return;
    auto* holder = static_cast<std::shared_ptr<RequestState>*>(*requestContext);
    if ((*holder)->connection) (*holder)->connection->requestDidEnd(terminationText(code));
    // Tells a live response that its request is over, so that it can give up its reader.
    if ((*holder)->response) (*holder)->response->connectionDidClose();
    // Only the request's own holder is deleted. A live body's callback may still hold the state
    // until the library frees it.
    delete holder;
    *requestContext = nullptr;
}

void connectionNotify(void* cls, MHD_Connection* mhd, void** socketContext, MHD_ConnectionNotificationCode code)
{
    auto* server = static_cast<KVRHTTPServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        QString host;
        int port = 0;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        // Only IPv4 peers get an address. Any other family leaves the host empty and the port 0.
        if (info && info->client_addr && info->client_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            host = QString::fromLatin1(text);
            port = ntohs(in->sin_port);
        }
        auto connection = std::make_shared<KVRHTTPConnection>(server, host, port);
        *socketContext = new std::shared_ptr<KVRHTTPConnection>(connection);
        server->connectionStarted(connection);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto* holder = static_cast<std::shared_ptr<KVRHTTPConnection>*>(*socketContext);
        // The holder can be null if no context was set for this socket. The open count is
        // decreased either way.
        if (holder) {
            (*holder)->socketDidDisconnect();
            (*holder)->connectionDidDie();
            delete holder;
            *socketContext = nullptr;
        }
        server->connectionEnded();
    }
}

}  // namespace

// Forwards notification-center deliveries to the server that start() registered it for.
struct KVRHTTPServer::Observer : KVRNotificationObserver {
    KVRHTTPServer* server = nullptr;
    void didReceiveNotification(const KVRNotification& notification) override
    {
        server->didReceiveNotification(notification);
    }
};

KVRHTTPServer::KVRHTTPServer()
{
    // The default root. start() creates it if it is missing.
    setDocumentRoot(KVRCommon::documentsDirectoryPath());
}

KVRHTTPServer::~KVRHTTPServer()
{
    stop();
}

void KVRHTTPServer::setDocumentRoot(const QString& root)
{
    std::lock_guard l(mutex_);
    // The canonical root is empty while the directory does not exist. Until start() resolves it,
    // publishedFileForRequestPath refuses everything.
    documentRoot_ = QDir::cleanPath(root);
    canonicalRoot_ = QFileInfo(documentRoot_).canonicalFilePath();
    // Published paths belong to the previous root, so they are forgotten and must be handed out
    // again through URLForLocalPath.
    published_.clear();
}

QString KVRHTTPServer::documentRoot() const
{
    std::lock_guard l(mutex_);
    return documentRoot_;
}

void KVRHTTPServer::connectionStarted(const std::shared_ptr<KVRHTTPConnection>& connection)
{
    // Expired weak pointers are pruned on each start, so the list does not grow with closed
    // connections.
    ++openConnections_;
    std::lock_guard l(connectionsMutex_);
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    connections_.push_back(connection);
}

void KVRHTTPServer::connectionEnded()
{
    const unsigned left = --openConnections_;
    KVRLogWithSender(sender(this), QStringLiteral("HTTPServer: %1 connections still open").arg(left));
}

bool KVRHTTPServer::start(QString* error)
{
    // Starting a server that is already running succeeds and changes nothing.
    if (isRunning()) return true;
    observer_ = std::make_shared<Observer>();
    observer_->server = this;
    // A change of the Wi-Fi address rebuilds the server URL through didReceiveNotification.
    KVRNotifications::RegisterObserverForNotification(observer_, KVRNetworkingWiFiIPAddressChangedNotification);
    {
        std::lock_guard l(mutex_);
        if (canonicalRoot_.isEmpty()) {
            // The root is created here so that its canonical path can be resolved.
            QDir().mkpath(documentRoot_);
            canonicalRoot_ = QFileInfo(documentRoot_).canonicalFilePath();
        }
    }
    stopping_ = false;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port_));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bindAddress_ && ::inet_pton(AF_INET, bindAddress_->toLatin1().constData(), &address.sin_addr) != 1) {
        if (error) *error = QStringLiteral("Invalid listen address %1").arg(*bindAddress_);
        return false;
    }
    // Connections get the short head time-out at first. handleRequest raises it to the idle
    // time-out once a head has arrived. The unescape callback replaces the library's decoding, so
    // NULs can be noted.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, uint16_t(port_),
        nullptr, nullptr, &handleRequest, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_NOTIFY_CONNECTION, &connectionNotify, this,
        MHD_OPTION_NOTIFY_COMPLETED, &requestCompleted, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &unescapeNotingNul, this,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerPeer,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(64 * 1024),
        MHD_OPTION_CONNECTION_TIMEOUT, kRequestHeadTimeoutSeconds,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_END);
    if (!daemon) {
        if (error) *error = QStringLiteral("Cannot listen on port %1: %2").arg(port_).arg(QString::fromLocal8Bit(strerror(errno)));
        KVRNotifications::UnregisterObserver(observer_.get());
        return false;
    }
    // With port 0 the system chooses the port, and it is read back here. If the query fails, the
    // port that was set is kept.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    {
        std::lock_guard l(mutex_);
        daemon_ = daemon;
        boundPort_ = info ? info->port : port_;
    }
    // With no Wi-Fi address the URL stays as it was, and URLForLocalPath answers none while it is
    // unset.
    updateServerURL(KVRNetworking::instance().wifiIPAddress());
    return true;
}

bool KVRHTTPServer::stop()
{
    MHD_Daemon* daemon;
    {
        std::lock_guard l(mutex_);
        // The daemon is taken out under the lock, so concurrent calls stop it only once.
        daemon = daemon_;
        daemon_ = nullptr;
    }
    if (observer_) {
        KVRNotifications::UnregisterObserver(observer_.get());
        observer_.reset();
    }
    // The observer is unregistered even when no daemon was running. The answer then is false.
    if (!daemon) return false;
    // Set before the waking below, so woken readers see the stop in readLiveBody and end.
    stopping_ = true;
    {
        // Readers waiting for live data give up now rather than at their
        // next check.
        std::lock_guard l(connectionsMutex_);
        for (const auto& weak : connections_)
            if (auto c = weak.lock()) c->wakeForStop();
        connections_.clear();
    }
    MHD_stop_daemon(daemon);  // ends every connection and joins its thread
    return true;
}

bool KVRHTTPServer::isRunning() const
{
    std::lock_guard l(mutex_);
    return daemon_ != nullptr;
}

int KVRHTTPServer::port() const
{
    std::lock_guard l(mutex_);
    return daemon_ ? boundPort_ : port_;
}

std::optional<QUrl> KVRHTTPServer::serverURL() const
{
    std::lock_guard l(mutex_);
    return serverURL_;
}

void KVRHTTPServer::updateServerURL(const std::optional<QString>& address)
{
    if (!address) return;
    // port() takes mutex_ itself, so the URL is built before the lock is taken. std::mutex is not
    // recursive.
    const QUrl url(QStringLiteral("http://%1:%2").arg(*address).arg(port()));
    std::lock_guard l(mutex_);
    if (serverURL_ != url) serverURL_ = url;
}

void KVRHTTPServer::didReceiveNotification(const KVRNotification& notification)
{
    if (notification.name != KVRNetworkingWiFiIPAddressChangedNotification) return;
    updateServerURL(KVRNetworking::instance().wifiIPAddress());
}

// Example: with root "/d", "/d/a b.mp4" gives "<base>/a%20b.mp4" and publishes its canonical path.
// ":/bundle/x.png" gives "<base>/_bundle/x.png". Any other path, or a server without a URL, gives
// none.
std::optional<QUrl> KVRHTTPServer::URLForLocalPath(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1String(":/"))) return std::nullopt;
    const auto base = serverURL();
    if (!base) return std::nullopt;
    auto components = [](const QString& p) { return p.split(QLatin1Char('/'), Qt::SkipEmptyParts); };
    const QStringList pathComponents = components(QDir::cleanPath(path));
    auto encoded = [](const QStringList& parts) {
        QStringList out;
        for (const auto& p : parts) out << QString::fromLatin1(QUrl::toPercentEncoding(p));
        return out.join(QLatin1Char('/'));
    };
    auto matches = [&](const QStringList& root) {
        // Matching is whole components, so root "/d" does not match "/d2/x".
        if (pathComponents.size() < root.size()) return false;
        for (qsizetype i = 0; i < root.size(); ++i)
            if (pathComponents[i] != root[i]) return false;
        return true;
    };
    QString root;
    {
        std::lock_guard l(mutex_);
        root = documentRoot_;
    }
    const QStringList rootComponents = components(root);
    if (matches(rootComponents)) {
        const QStringList rest = pathComponents.mid(rootComponents.size());
        const QString canonical = QFileInfo(path).canonicalFilePath();
        // A file that does not exist has no canonical path, so its URL is returned but nothing is
        // published, and requests for it then find no file.
        if (!canonical.isEmpty()) {
            std::lock_guard l(mutex_);
            published_.insert(canonical);
        }
        QString text = base->toString();
        if (!rest.isEmpty()) text += QLatin1Char('/') + encoded(rest);
        return QUrl(text);
    }
    const QStringList bundleComponents = components(QStringLiteral(":/bundle"));
    if (matches(bundleComponents)) {
        const QStringList rest = pathComponents.mid(bundleComponents.size());
        return QUrl(base->toString() + QStringLiteral("/_bundle") + (rest.isEmpty() ? QString() : QLatin1Char('/') + encoded(rest)));
    }
    return std::nullopt;
}

std::optional<QString> KVRHTTPServer::publishedFileForRequestPath(const QString& decodedPath) const
{
    QString root, canonicalRoot;
    {
        std::lock_guard l(mutex_);
        root = documentRoot_;
        canonicalRoot = canonicalRoot_;
    }
    // A decoded path with a backslash, NUL, "." or ".." segment is refused before the filesystem
    // is touched.
    if (canonicalRoot.isEmpty() || KVRHTTPRoute::hasParentSegment(decodedPath)) return std::nullopt;
    // decodedPath starts with "/", having passed isAcceptablePath, so this joins the two parts
    // with one separator.
    const QString candidate = root + decodedPath;
    // Symbolic links are followed only while the target stays inside the root.
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    // The trailing "/" keeps a sibling such as "/r2" from passing as inside "/r", and it also
    // excludes the root directory itself.
    if (canonical.isEmpty() || !canonical.startsWith(canonicalRoot + QLatin1Char('/'))) return std::nullopt;
    std::lock_guard l(mutex_);
    // Only paths handed out through URLForLocalPath are served, compared by their canonical form.
    if (!published_.contains(canonical)) return std::nullopt;
    return canonical;
}
