/*
 * Scans a subnet for renderers by opening TCP connections to a fixed list of ports and fetching a
 * description from each port that accepts. scanNetwork posts probe onto the serial queue. probe
 * works through the target addresses in rounds of non-blocking connects and polls, and each
 * accepted connection starts a fetch through the injected fetcher. Fetch results are parsed
 * wherever the fetcher calls back, but their bookkeeping is posted back to the queue, so
 * pendingFetches_, probing_ and finished_ are touched only there or after stop has shut the queue.
 * The finished handler runs once: when probing and every counted fetch have ended, or from stop.
 */
#include "KVRDLNA/renderer/upnp/KVRPortScanner.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>

namespace {

void log(const QString& line) { KVRLogWithSender(KVRSender("KVRPortScanner"), line); }

bool isPrivateOrLinkLocal(uint32_t a)
{
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
}

} // namespace

const QList<QPair<quint16, QString>>& KVRPortScanner::knownRenderers()
{
    static const QList<QPair<quint16, QString>> table = {
        {56634, QString()},
        {55000, QStringLiteral("dmr/ddd.xml")},
        {52323, QStringLiteral("dmr.xml")},
        {52235, QStringLiteral("dmr/SamsungMRDesc.xml")},
        {10184, QString()},
        {37904, QStringLiteral("MediaRenderer1.xml")},
    };
    return table;
}

std::shared_ptr<KVRPortScanner> KVRPortScanner::create(const KVRNetworkInterface& interface,
                                                       std::weak_ptr<KVRPortScannerDelegate> delegate, Fetcher fetcher)
{
    return std::shared_ptr<KVRPortScanner>(new KVRPortScanner(interface, std::move(delegate), std::move(fetcher)));
}

KVRPortScanner::KVRPortScanner(const KVRNetworkInterface& interface, std::weak_ptr<KVRPortScannerDelegate> delegate,
                               Fetcher fetcher)
    : interface_(interface), delegate_(std::move(delegate)), fetcher_(std::move(fetcher))
{
}

// Dropping the queued blocks means a probe or fetch bookkeeping block still waiting on the queue
// never runs against a scanner being destroyed.
KVRPortScanner::~KVRPortScanner() { responseQueue_.stop(SerialQueue::StopMode::Drop); }

void KVRPortScanner::setFinishedHandler(std::function<void()> handler)
{
    // The assignment runs on the queue, so it cannot race fetchEnded, which reads and clears the
    // handler there.
    responseQueue_.sync([&] { finished_ = std::move(handler); });
}

void KVRPortScanner::setProbeHooksForTesting(ProbeHooks hooks)
{
    responseQueue_.sync([&] { hooks_ = std::move(hooks); });
}

void KVRPortScanner::stop()
{
    // Only the first call goes on; later calls, and calls after the handler already ran, do
    // nothing.
    if (stopped_.exchange(true)) return;
    // Waits for the block that probes: it looks at the queue before each
    // round. After the join nothing else runs on the queue, so its state is
    // this thread's now.
    responseQueue_.stop(SerialQueue::StopMode::Drop);
    probing_ = false;
    pendingFetches_ = 0;
    // The handler is cleared explicitly because a moved-from std::function is not guaranteed to be
    // empty, and a later fetchEnded must not call it a second time.
    if (auto finished = std::move(finished_)) {
        finished_ = nullptr;
        log(QStringLiteral("scan stopped"));
        finished();
    }
}

bool KVRPortScanner::mayScan(const KVRNetworkInterface& interface)
{
    return interface.address && (interface.flags & IFF_UP) && !(interface.flags & IFF_LOOPBACK) &&
           isPrivateOrLinkLocal(*interface.address);
}

std::vector<uint32_t> KVRPortScanner::addressesToScan(uint32_t address, uint32_t netmask)
{
    std::vector<uint32_t> out;
    // A contiguous mask only; anything else is not a subnet we can trust.
    if (netmask != 0 && (~netmask & (~netmask + 1)) != 0) return out;
    // A zero mask has a popcount of 0, so it also widens to a /24 here.
    int prefix = std::popcount(netmask);
    if (prefix < 24) {
        prefix = 24;
        netmask = 0xFFFFFF00u;
    }
    // A /32 has no other host.
    if (prefix >= 32) return out;
    const uint32_t network = address & netmask;
    const uint32_t broadcast = network | ~netmask;
    const bool pointToPoint = prefix == 31;  // both addresses are hosts
    for (uint32_t a = pointToPoint ? network : network + 1; a <= (pointToPoint ? broadcast : broadcast - 1); ++a) {
        if (a != address) out.push_back(a);
        // Without this break, a /31 at the top of the address space would wrap a back to 0 and the
        // loop would never end.
        if (a == UINT32_MAX) break;
    }
    return out;
}

void KVRPortScanner::scanNetwork()
{
    if (!interface_.address) {
        log(QStringLiteral("no IPv4 address: nothing to scan"));
        return;
    }
    const QString myIP = KVRNetworkInterfaces::addressText(*interface_.address);
    log(QStringLiteral("MY IP %1").arg(myIP));
    // Logs the dotted address up to and including its last dot.
    log(QStringLiteral("ADDRESS BASE: %1").arg(myIP.left(myIP.lastIndexOf(QLatin1Char('.')) + 1)));
    // The queued block holds only a weak reference, so a scanner released before the block runs is
    // simply skipped.
    std::weak_ptr<KVRPortScanner> weak = weak_from_this();
    responseQueue_.async([weak] {
        if (auto self = weak.lock()) self->probe();
    });
}

void KVRPortScanner::probe()
{
    // While this is set, fetches that finish mid-scan cannot end the scan through fetchEnded.
    probing_ = true;
    // Test hooks bypass the interface check, so a scan can run over injected targets.
    if (!hooks_ && !mayScan(interface_)) {
        log(QStringLiteral("%1 is not an up interface with a private address: no scan").arg(interface_.name));
    } else {
        const auto targets = hooks_ ? hooks_->targets : addressesToScan(*interface_.address, interface_.netmask);
        const auto& ports = knownRenderers();
        struct Probe {
            int fd;
            uint32_t address;
            quint16 port;
        };
        // Each round takes up to kParallelAddresses addresses with one socket per known port,
        // which is up to 192 sockets at a time.
        for (size_t start = 0; start < targets.size(); start += kParallelAddresses) {
            // stop() marks the queue stopped and then waits for this block, so checking here ends
            // the scan after at most one round.
            if (responseQueue_.isStopped()) break;
            if (!stillOnUpInterface()) {
                log(QStringLiteral("%1 is down or lost its address: scan ended").arg(interface_.name));
                break;
            }
            std::vector<Probe> probes;
            for (size_t i = start; i < std::min(targets.size(), start + kParallelAddresses); ++i) {
                for (const auto& [port, path] : ports) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd < 0) continue;
                    sockaddr_in sa{};
                    sa.sin_family = AF_INET;
                    sa.sin_port = htons(port);
                    sa.sin_addr.s_addr = htonl(targets[i]);
                    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                    // A non-blocking connect either succeeds at once or reports EINPROGRESS. Any
                    // other failure closes the socket, and that address and port are not probed.
                    if (rc == 0 || errno == EINPROGRESS) probes.push_back({fd, targets[i], port});
                    else ::close(fd);
                }
            }
            // Every probe of this round ends by the deadline: connected,
            // refused, or given up.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
            std::vector<bool> done(probes.size(), false);
            size_t open = probes.size();
            while (open > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // The time left is recomputed on every pass, so a poll interrupted by EINTR, or
                // woken by one socket, never extends the round beyond its deadline.
                if (left.count() <= 0) break;
                std::vector<pollfd> fds;
                std::vector<size_t> index;
                for (size_t i = 0; i < probes.size(); ++i) {
                    if (done[i]) continue;
                    fds.push_back({probes[i].fd, POLLOUT, 0});
                    index.push_back(i);
                }
                const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
                if (n < 0 && errno != EINTR) break;
                for (size_t k = 0; k < fds.size(); ++k) {
                    // Any event, whether writable, error or hang-up, settles the probe. Only a
                    // writable socket whose SO_ERROR is 0 counts as an open port.
                    if (!fds[k].revents) continue;
                    const size_t i = index[k];
                    done[i] = true;
                    --open;
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(probes[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err == 0 && (fds[k].revents & POLLOUT)) {
                        const QString host = KVRNetworkInterfaces::addressText(probes[i].address);
                        log(QStringLiteral("IS CONNECTED TO %1:%2 -> %3").arg(host).arg(probes[i].port).arg(1));
                        requestDescriptionAtAddressPort(host, probes[i].port);
                    }
                }
            }
            // Sockets still connecting at the deadline are closed here together with the finished
            // ones, which gives them up.
            for (const auto& p : probes) ::close(p.fd);
        }
    }
    probing_ = false;
    // If no fetch is pending, the finished handler runs here on the queue.
    fetchEnded();
}

bool KVRPortScanner::stillOnUpInterface() const
{
    if (hooks_ && hooks_->interfaceUp) return hooks_->interfaceUp();
    for (const auto& iface : KVRNetworkInterfaces::list())
        if (iface.name == interface_.name && iface.address == interface_.address && iface.netmask == interface_.netmask)
            return mayScan(iface);
    return false;
}

void KVRPortScanner::requestDescriptionAtAddressPort(const QString& host, quint16 port)
{
    QString path;
    for (const auto& [p, descriptionPath] : knownRenderers())
        if (p == port) path = descriptionPath;
    const QString url = QStringLiteral("http://%1:%2/%3").arg(host).arg(port).arg(path);
    // Without a fetcher nothing is counted, so the scan does not wait for this address.
    if (!fetcher_) return;
    ++pendingFetches_;
    std::weak_ptr<KVRPortScanner> weak = weak_from_this();
    fetcher_(url, [weak, url](std::optional<QByteArray> body) {
        auto self = weak.lock();
        // A stopped scan does not decrement the counter either: stop already zeroed it and shut
        // the queue.
        if (!self || self->stopped_) return;  // a stopped scan reports nothing more
        if (body) {
            log(QStringLiteral("DATA FROM DESCRIPTOR: %1").arg(url));
            const auto uuid = KVRUPnPValues::udnFromDescription(*body);
            // A description without a UDN is skipped silently; only one whose UDN is present but
            // not a valid UUID is logged.
            if (uuid && KVRUPnPValues::isValidUuid(*uuid)) {
                log(QStringLiteral("UUID %1").arg(*uuid));
                if (auto delegate = self->delegate_.lock()) delegate->inspectDeviceFromPortScannerWithUUIDUrl(*uuid, url);
            } else if (uuid) {
                log(QStringLiteral("ignoring a malformed UDN at %1").arg(url));
            }
        }
        // The fetcher may call back on any thread, so the counter is decremented back on the
        // queue, where probe increments it.
        self->responseQueue_.async([weak] {
            if (auto s = weak.lock()) {
                --s->pendingFetches_;
                s->fetchEnded();
            }
        });
    });
}

void KVRPortScanner::fetchEnded()
{
    // The handler is cleared after its call, so it runs at most once even when several fetches end
    // afterwards.
    if (probing_ || pendingFetches_ > 0) return;
    if (auto finished = std::move(finished_)) {
        finished_ = nullptr;
        finished();
    }
}
