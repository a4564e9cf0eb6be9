/*
 * Runs the proxy's listening socket and keeps its shared state. start binds the first port from
 * kFirstPort to kLastPort that takes a listener, and acceptNext keeps one asynchronous accept
 * pending on proxyQueue_, handing each accepted socket to a new KVRProxyConnection that works on
 * connectionQueue_. The public URL is rebuilt lazily from the Wi-Fi address and the bound port,
 * and createContextForMediaItem files a context under a token in the shared mapping dictionary so
 * that a later "/proxy/<token>" request can find it. mutex_ guards the connection list, the
 * context pool, the IP and the cached URL string, while the accept state is touched only on
 * proxyQueue_. Failed accepts are retried after a growing delay by a timer that reaches the
 * service only through acceptRetry_.
 */
#include "KVRDLNA/Proxy/KVRProxyService.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KVRSecurityUtils.h"
#include "KVRDLNA/Common/KVRNetworking.h"

#include <asio/socket_base.hpp>

#include <QFileInfo>

#include <algorithm>

namespace {
void logService(const QString& message)
{
    KVRLogWithSender(KVRSender("KVRProxyService"), message);
}
}  // namespace

// Without a scheduler, timers run on connectionQueue_ itself. The retry holder learns its service
// here, so back-off timers can find it until the destructor clears it.
KVRProxyService::KVRProxyService(Scheduler* timers) : timers_(timers ? timers : &connectionQueue_)
{
    acceptRetry_->service = this;
}

// Order matters here. acceptRetry_ is detached first, under its lock, so a back-off timer that
// fires later finds no service and posts nothing. Only then does stop close the connections and
// the listener.
KVRProxyService::~KVRProxyService()
{
    {
        std::lock_guard lock(acceptRetry_->mutex);
        acceptRetry_->service = nullptr;
    }
    stop();
    // Let the connections' closing steps run while everything still exists.
    connectionQueue_.sync([] {});
    // The acceptor is released on proxyQueue_, the only queue that touches it.
    proxyQueue_.sync([this] { listeningSocket_.reset(); });
}

std::optional<QString> KVRProxyService::IP() const
{
    std::lock_guard lock(mutex_);
    return IP_;
}

// Every call is logged, even with an unchanged address. The cached URL string is dropped only on a
// real change, so URLString rebuilds it with the new host.
void KVRProxyService::setIP(const std::optional<QString>& ip)
{
    logService(QStringLiteral("Proxy IP is: %1").arg(ip.value_or(QStringLiteral("(null)"))));
    std::lock_guard lock(mutex_);
    if (ip != IP_) {
        IP_ = ip;
        URLString_.reset();
    }
}

// The cache is cleared under mutex_ so that the next URLString call builds the string with the new
// port.
void KVRProxyService::setPortNumber(uint16_t port)
{
    portNumber_.store(port);
    std::lock_guard lock(mutex_);
    URLString_.reset();
}

std::optional<QString> KVRProxyService::URLString()
{
    std::lock_guard lock(mutex_);
    if (!URLString_ && IP_ && !IP_->isEmpty())
        URLString_ = QStringLiteral("http://%1:%2").arg(*IP_).arg(portNumber_.load());
    return URLString_;
}

std::optional<QUrl> KVRProxyService::URL()
{
    const auto text = URLString();
    if (!text) return std::nullopt;
    return QUrl(*text);
}

// A call while running returns true without rebinding. The observer is registered through a weak
// pointer to observerToken_, which is the key stop unregisters with; until then the IP follows
// Wi-Fi address changes.
bool KVRProxyService::start()
{
    if (running_.load()) {
        logService(QStringLiteral("Proxy already running."));
        return true;
    }
    // The IP is set before binding, so the URL can be built as soon as the port is known.
    setIP(KVRNetworking::instance().wifiIPAddress());
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(observerToken_), KVRNetworkingWiFiIPAddressChangedNotification,
        [this](const KVRNotification&) { setIP(KVRNetworking::instance().wifiIPAddress()); });

    bool bound = false;
    // Binding runs on proxyQueue_ because the acceptor belongs to its context; sync makes start
    // wait for the outcome.
    proxyQueue_.sync([&] {
        // Ports are tried in order, and the loop stops at the first one where open, option, bind
        // and listen all succeed. Example: if 8081 is taken and 8082 binds, the port becomes 8082.
        // The 32-bit counter cannot wrap when it steps past kLastPort.
        for (uint32_t port = kFirstPort; port <= kLastPort && !bound; ++port) {
            auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(proxyQueue_.context());
            std::error_code ec;
            const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), uint16_t(port));
            acceptor->open(endpoint.protocol(), ec);
            // SO_REUSEADDR only (never SO_REUSEPORT): a port another program
            // listens on stays taken, so the probe of the range is honest.
            if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) acceptor->bind(endpoint, ec);
            if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
            // An error at any step skips the remaining steps, and the acceptor for that port is
            // dropped when the iteration ends.
            if (ec) continue;
            listeningSocket_ = std::move(acceptor);
            setPortNumber(uint16_t(port));
            bound = true;
        }
        // The first accept is queued only once a listener exists.
        if (bound) acceptNext();
    });
    // running_ records whether a port was bound, so a later start tries again.
    running_.store(bound);
    if (bound)
        logService(QStringLiteral("Proxy started on port: %1").arg(portNumber_.load()));
    else
        logService(QStringLiteral("ERROR: Proxy couldn't start!"));
    return bound;
}

// At most one accept is kept outstanding: acceptPending_ turns away a second call, such as a
// back-off retry that arrives while an accept is waiting. Each peer socket is made on
// connectionQueue_'s context, so the connection's I/O runs there.
void KVRProxyService::acceptNext()
{
    if (!listeningSocket_ || !listeningSocket_->is_open() || acceptPending_) return;
    acceptPending_ = true;
    listeningSocket_->async_accept(
        connectionQueue_.context(), [this](const std::error_code& ec, asio::ip::tcp::socket socket) {
            acceptPending_ = false;
            // An aborted operation, which is what stop's close of the listener produces, or a
            // closed listener ends the loop without re-arming.
            if (ec == asio::error::operation_aborted || !listeningSocket_ || !listeningSocket_->is_open()) return;
            // Any other error goes to the back-off instead of an immediate retry.
            if (ec) {
                acceptFailed(ec);
                return;
            }
            // A success after failures resets the delay, so the next failure starts again at
            // kFirstAcceptBackoff.
            if (acceptBackoff_.count() > 0) {
                logService(QStringLiteral("Accepting proxy connections works again."));
                acceptBackoff_ = std::chrono::milliseconds(0);
            }
            {
                std::error_code peerError;
                const auto peer = socket.remote_endpoint(peerError);
                const QString address =
                    peerError ? QStringLiteral("(unknown)") : QString::fromStdString(peer.address().to_string());
                logService(QStringLiteral("[KVRProxyService] new proxy connection from: %1").arg(address));
                // The limit is checked after the accept, so a refused client sees its connection
                // closed at once rather than waiting in the backlog.
                if (connectionCount() >= kMaxConnections) {
                    logService(QStringLiteral("Too many open proxy connections (%1): refusing %2")
                                   .arg(kMaxConnections)
                                   .arg(address));
                    std::error_code ignored;
                    socket.close(ignored);
                } else {
                    // A failure to set no_delay only overwrites peerError, which is not read
                    // again; the connection opens either way.
                    socket.set_option(asio::ip::tcp::no_delay(true), peerError);
                    auto connection = KVRProxyConnection::initWithAsyncSocketProxyServiceQueue(
                        std::move(socket), this, connectionQueue_, *timers_);
                    openProxyConnection(connection);
                }
            }
            // Re-arms the accept for the next client. acceptPending_ was cleared at the top of the
            // handler, so this call goes through.
            acceptNext();
        });
}

// Counts the failure and doubles the delay up to the cap: 100, 200, 400, 800, then 1000 ms for
// every further failure in the run. The timer holds only a weak pointer to acceptRetry_.
void KVRProxyService::acceptFailed(const std::error_code& ec)
{
    ++acceptFailures_;
    if (acceptBackoff_.count() == 0) {
        // Once per run of failures: the retries would flood the log.
        logService(QStringLiteral("Accepting a proxy connection failed: %1. Retrying after %2 ms, then less often.")
                       .arg(QString::fromStdString(ec.message()))
                       .arg(kFirstAcceptBackoff.count()));
        acceptBackoff_ = kFirstAcceptBackoff;
    } else {
        acceptBackoff_ = std::min(acceptBackoff_ * 2, kMaxAcceptBackoff);
    }
    std::weak_ptr<AcceptRetry> weak = acceptRetry_;
    timers_->after(acceptBackoff_, [weak] {
        auto retry = weak.lock();
        if (!retry) return;
        // The retry holds acceptRetry_'s mutex while it reads service and posts, so the destructor
        // cannot clear service between the check and the post.
        std::lock_guard lock(retry->mutex);
        // The retry is posted to proxyQueue_ because acceptNext and the state it uses belong to
        // that queue.
        if (KVRProxyService* service = retry->service) service->proxyQueue_.post([service] { service->acceptNext(); });
    });
}

// Does nothing unless running. Connections are closed first, then the listener is closed on
// proxyQueue_, which aborts the pending accept so its handler returns without re-arming. The
// acceptor object itself is kept for the destructor to release.
void KVRProxyService::stop()
{
    if (!running_.load()) return;
    closeAllConnections();
    proxyQueue_.sync([this] {
        if (listeningSocket_) {
            std::error_code ec;
            listeningSocket_->close(ec);
        }
    });
    running_.store(false);
    KVRNotifications::UnregisterObserver(observerToken_.get());
    logService(QStringLiteral("Proxy stopped"));
}

// The same URI always maps to the same token. Example: an item with the file name "clip.mp4" gets
// the hash of its URI followed by ".mp4"; with no file name, or no suffix, the token is the hash
// alone.
QString KVRProxyService::tokenForMediaItem(const KVRMediaItemPtr& item)
{
    QString token = KVRSecurityUtils::stringToMD5(item->uri());
    const QString extension = QFileInfo(item->filename().value_or(QString())).suffix();
    if (!extension.isEmpty()) token += QLatin1Char('.') + extension;
    return token;
}

// Returns null for a null item. Otherwise the new context is registered in the mapping dictionary
// and appended to a pool that keeps the newest kPoolSize contexts; with kPoolSize at 20, the 21st
// context pushes the oldest out.
KVRProxyContextPtr KVRProxyService::createContextForMediaItem(const KVRMediaItemPtr& item)
{
    if (!item) return nullptr;
    const QString token = tokenForMediaItem(item);
    auto context = KVRProxyContext::initWithMediaItemToken(item, token);
    mappingDict_->setContext(token, context);
    // dropped outlives the lock scope, so the oldest context is released only after mutex_ is
    // unlocked.
    KVRProxyContextPtr dropped;
    {
        std::lock_guard lock(mutex_);
        proxyMappingPool_.append(context);
        if (proxyMappingPool_.size() > kPoolSize) dropped = proxyMappingPool_.takeFirst();
    }
    dropped.reset();  // may end the oldest context, which takes its token out
    context->setMappingDict(mappingDict_);
    // The proxy URL takes the form "<base>/proxy/<token>"; while no IP is known, it starts with
    // "(null)".
    context->setProxyURL(QStringLiteral("%1/%2/%3").arg(URLString().value_or(QStringLiteral("(null)")),
                                                        QStringLiteral("proxy"), token));
    return context;
}

KVRProxyContextPtr KVRProxyService::contextForToken(const QString& token)
{
    return mappingDict_->contextForToken(token);
}

// The connection is listed before it opens, so connectionCount includes it and
// closeProxyConnection can find it from then on.
void KVRProxyService::openProxyConnection(const KVRProxyConnectionPtr& connection)
{
    {
        std::lock_guard lock(mutex_);
        connections_.append(connection);
    }
    connection->setProxyURL(URLString().value_or(QString()));
    connection->open();
}

// The removal under the lock means close runs once per connection: a second call for the same
// connection returns at once. The log shows how many connections remain after the removal.
void KVRProxyService::closeProxyConnection(const KVRProxyConnectionPtr& connection)
{
    int remaining = 0;
    {
        std::lock_guard lock(mutex_);
        if (!connections_.removeOne(connection)) return;
        remaining = int(connections_.size());
    }
    connection->close();
    logService(QStringLiteral("Proxy connection closed: %1 (open connections: %2)")
                   .arg(connection->description())
                   .arg(remaining));
}

void KVRProxyService::closeAllConnections()
{
    // Iterates over a copy, because closeProxyConnection removes entries from connections_.
    for (const auto& c : connections()) closeProxyConnection(c);
}

void KVRProxyService::closeAllConnectionsFromHost(const QString& host)
{
    // Hosts are compared as exact strings against each connection's requestingHost.
    for (const auto& c : connections())
        if (c->requestingHost() == host) closeProxyConnection(c);
}

std::optional<QString> KVRProxyService::mangledUrlForRealUrl(const std::optional<QString>& url)
{
    if (!url) {
        KVRLogWithSender(KVRSender("KVRProxyService", this),
                         QStringLiteral("%1 : ERROR: URL is nil! There must be a bug somewhere.")
                             .arg(QStringLiteral("mangledUrlForRealUrl")));
        return std::nullopt;
    }
    if (!running_.load()) return url;
    const QUrl real(*url);
    if (real.scheme().isEmpty()) return std::nullopt;
    const auto base = URLString();
    if (!base) return std::nullopt;
    QString rest = *url;
    const QString prefix = QStringLiteral("%1://").arg(real.scheme());
    if (rest.startsWith(prefix)) rest = rest.mid(prefix.size());
    // NormalizePathSegments collapses "." and ".." in the joined path, so
    // "<base>/http/host/x/../a.mp4" becomes "<base>/http/host/a.mp4".
    return QUrl(QStringLiteral("%1/%2/%3").arg(*base, real.scheme(), rest)).adjusted(QUrl::NormalizePathSegments).toString();
}

int KVRProxyService::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return int(connections_.size());
}

// Returns a copy taken under the lock, so callers can iterate while connections are being removed.
QList<KVRProxyConnectionPtr> KVRProxyService::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

int KVRProxyService::poolCount() const
{
    std::lock_guard lock(mutex_);
    return int(proxyMappingPool_.size());
}
