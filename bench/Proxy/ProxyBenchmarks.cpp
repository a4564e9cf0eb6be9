// The media proxy on loopback, with lighttpd as the remote and curl as the
// television:
//  - BM_StalledTelevisionMemory: memory the proxy holds for each connection
//    whose television stops reading (goal: at most 10 MiB each), as growth
//    of the resident set and of the heap in use;
//  - BM_ThroughputProxyVsDirect: one file fetched by curl from lighttpd
//    directly and through the proxy, alternately in the same run; the
//    counter proxy_to_direct is the ratio of the two speeds (goal: 0.8 or
//    more).
//  - BM_NetworkAccessManagerVsDirect: the remote side alone (the network
//    stack the proxy fetches with, data thrown away) against curl.
// --file-mb=N sets the size of the file (256 MiB unless told).
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"
#include "tests/KVRDLNA/Proxy/ProxyTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

qsizetype gFileMB = 256;

class LoopbackRenderer : public KVRProxyRendererHostProvider {
public:
    bool isRendererHost(const QString& address) const override { return address == QLatin1String("127.0.0.1"); }
};

struct Peers {
    proxytest::Lighttpd lighttpd;
    KVRProxyService service;
    KVRProxyContextPtr context;
    QString direct;
    QString proxied;
    bool ok = false;

    Peers()
    {
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true);
        KVRProxyRendererHostProvider::setProvider(std::make_shared<LoopbackRenderer>());
        if (!lighttpd.start() || !service.start()) return;
        service.setIP(QStringLiteral("127.0.0.1"));
        lighttpd.addFile(QStringLiteral("movie.mp4"), gFileMB * 1024 * 1024);
        direct = lighttpd.baseURL() + QStringLiteral("/movie.mp4");
        context = service.createContextForMediaItem(KVRMediaItem::initWithUriTitle(direct, QStringLiteral("bench")));
        proxied = context->proxyURL();
        ok = true;
    }
    static Peers& shared()
    {
        static Peers peers;
        return peers;
    }
};

// Bytes per second curl reported for the whole body.
double fetch(const QString& url)
{
    QProcess p;
    p.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                     QStringLiteral("-w"), QStringLiteral("%{size_download} %{time_total}"), url});
    p.waitForFinished(120000);
    const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 2) return 0;
    const double bytes = parts[0].toDouble();
    const double seconds = parts[1].toDouble();
    return seconds > 0 ? bytes / seconds : 0;
}

qint64 residentKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

// Bytes of heap in use (allocated and not freed), whatever the allocator
// keeps resident besides.
qint64 heapInUseKiB()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64((info.uordblks + info.hblkhd) / 1024);
}

void BM_StalledTelevisionMemory(benchmark::State& state)
{
    Peers& peers = Peers::shared();
    if (!peers.ok) {
        state.SkipWithError("lighttpd or the proxy did not start");
        return;
    }
    const int connections = int(state.range(0));
    const QByteArray request = "GET " + QUrl(peers.proxied).path().toUtf8() + " HTTP/1.1\r\nHost: tv\r\n\r\n";
    double worstPerConnection = 0;
    double worstHeapPerConnection = 0;
    for (auto _ : state) {
        const qint64 before = residentKiB();
        const qint64 heapBefore = heapInUseKiB();
        proxytest::LogCollector log;
        std::vector<int> clients;
        for (int i = 0; i < connections; ++i) {
            const int fd = proxytest::connectAndSend(peers.service.portNumber(), request);
            int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            clients.push_back(fd);
        }
        // Every connection fills its queue and pauses; then watch a while.
        testsupport::spinUntil([&] { return log.count(QStringLiteral("Queue full.")) >= connections; },
                               std::chrono::seconds(30));
        qint64 peak = residentKiB();
        qint64 heapPeak = heapInUseKiB();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) {
            peak = std::max(peak, residentKiB());
            heapPeak = std::max(heapPeak, heapInUseKiB());
            testsupport::spinFor(std::chrono::milliseconds(10));
        }
        const double perConnection = double(peak - before) / 1024.0 / connections;
        worstPerConnection = std::max(worstPerConnection, perConnection);
        worstHeapPerConnection = std::max(worstHeapPerConnection, double(heapPeak - heapBefore) / 1024.0 / connections);
        for (int fd : clients) ::close(fd);
        peers.service.closeAllConnections();
        testsupport::spinUntil([&] { return peers.service.connectionCount() == 0; });
    }
    state.counters["RSS_MiB_per_connection"] = worstPerConnection;
    state.counters["heap_MiB_per_connection"] = worstHeapPerConnection;
    state.counters["paused_connections"] = connections;
}
BENCHMARK(BM_StalledTelevisionMemory)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThroughputProxyVsDirect(benchmark::State& state)
{
    Peers& peers = Peers::shared();
    if (!peers.ok) {
        state.SkipWithError("lighttpd or the proxy did not start");
        return;
    }
    fetch(peers.direct);  // page cache warm
    double direct = 0, proxied = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double d = fetch(peers.direct);
        const double p = fetch(peers.proxied);
        direct += d;
        proxied += p;
        if (d > 0) ratios.push_back(p / d);
    }
    const double mib = 1024.0 * 1024.0;
    const double rounds = double(std::max<size_t>(ratios.size(), 1));
    state.counters["direct_MiBps"] = direct / rounds / mib;
    state.counters["proxy_MiBps"] = proxied / rounds / mib;
    // The median of the round ratios: one round disturbed by the rest of the
    // machine does not move it.
    std::sort(ratios.begin(), ratios.end());
    state.counters["proxy_to_direct"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["file_MiB"] = double(gFileMB);
}
BENCHMARK(BM_ThroughputProxyVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The proxy's remote side alone: the same file read through
// QNetworkAccessManager on the SDK network thread (and thrown away), against
// curl reading it directly. It bounds what the proxy can reach.
double fetchWithNetworkAccessManager(const QString& url)
{
    std::promise<double> done;
    auto result = done.get_future();
    KVRNetworkThreadHook::async([url, &done] {
        const auto start = std::chrono::steady_clock::now();
        QNetworkRequest request{QUrl(url)};
        QNetworkReply* reply = KVRNetworkThreadHook::networkAccessManager()->get(request);
        reply->setReadBufferSize(256 * 1024);
        auto bytes = std::make_shared<qint64>(0);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, bytes] { *bytes += reply->readAll().size(); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, bytes, start, &done] {
            *bytes += reply->readAll().size();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            reply->deleteLater();
            done.set_value(seconds > 0 ? double(*bytes) / seconds : 0);
        });
    });
    return result.get();
}

void BM_NetworkAccessManagerVsDirect(benchmark::State& state)
{
    Peers& peers = Peers::shared();
    if (!peers.ok) {
        state.SkipWithError("lighttpd or the proxy did not start");
        return;
    }
    std::vector<double> ratios;
    for (auto _ : state) {
        const double d = fetch(peers.direct);
        const double q = fetchWithNetworkAccessManager(peers.direct);
        if (d > 0) ratios.push_back(q / d);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["qnam_to_direct"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_NetworkAccessManagerVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--file-mb=", 10) == 0)
            gFileMB = std::max(1, std::atoi(argv[i] + 10));
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    QCoreApplication app(count, args.data());
    testsupport::prepareTemporaryHome();
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
