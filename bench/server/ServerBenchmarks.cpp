// The live path of the HTTP media server on a loopback socket:
//  - BM_CompletionToLastByte: from the delegate's completion with a
//    376000-byte buffer to the last byte of it read by the client (p50/p99);
//  - BM_WaitingReaderCPU: process CPU used while a reader waits for data
//    that does not come (must be near zero: no spinning);
//  - BM_GetToFirstByte: from sending the GET to the first body byte.
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/server/KVRHTTPServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Bytes handed back by each delegate read: 2000 transport packets of 188 bytes, each starting with
// 0x47.
constexpr int kBlock = 376000;

// What the delegate does on each read, set by the benchmark.
struct Source {
    // Stands in for the delegate's reads. With hold set, completions are stored and not called;
    // with freeRun, every read completes at once; otherwise each read blocks until a grant is
    // counted.
    std::mutex mutex;
    std::condition_variable cv;
    int grants = 0;                     // reads allowed to complete now
    bool hold = false;                  // keep the completion, do not call it
    bool freeRun = false;               // every read completes at once
    std::vector<KelvoroTVDelegate::DataCompletion> held;
    Clock::time_point completedAt;
    QByteArray block;

    // Blocks the server's calling thread on cv until a grant or freeRun. completedAt is taken just
    // before the completion, which runs after the lock is released, so the latency measured starts
    // when the data is handed back.
    void read(uint64_t, KelvoroTVDelegate::DataCompletion completion)
    {
        std::unique_lock l(mutex);
        if (hold) {
            held.push_back(std::move(completion));
            return;
        }
        cv.wait(l, [&] { return grants > 0 || freeRun; });
        if (!freeRun) --grants;
        completedAt = Clock::now();
        l.unlock();
        completion(block);
    }
    // Allows exactly one more read to complete when freeRun is off.
    void grant()
    {
        std::lock_guard l(mutex);
        ++grants;
        cv.notify_all();
    }
};

// Created by the first Fixture and kept for the process; the delegate installed then calls it, so
// every later Fixture shares this Source and its destructor has to reset its state.
Source* gSource = nullptr;

struct Fixture {
    QTemporaryDir home;
    KVRHTTPServer server;
    KVRHLSClientContextPtr context;
    std::string path;
    int port = 0;

    Fixture()
    {
        if (!gSource) {
            gSource = new Source();
            gSource->block = QByteArray(kBlock, '\0');
            for (int i = 0; i < kBlock; i += 188) gSource->block[i] = 0x47;
            auto delegate = std::make_shared<KelvoroTVDelegate>();
            delegate->readDataOfLengthCompletionBlock = [](uint64_t n, KelvoroTVDelegate::DataCompletion c) {
                gSource->read(n, std::move(c));
            };
            KVRDelegateAccess::setDelegate(delegate);
        }
        // Port 0 lets the system choose a port; the real one is read back after start. Clients GET
        // /mirror/<context id>.
        server.setDocumentRoot(home.path());
        server.setPort(0);
        server.setBindAddress(QStringLiteral("127.0.0.1"));
        server.start();
        port = server.port();
        context = KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(
            QUrl(QStringLiteral("mirror://OurScreen")), nullptr);
        path = "/mirror/" + context->contextID().toStdString();
    }
    ~Fixture()
    {
        // Release a read that may still wait, then stop.
        {
            // Four extra grants, hold and freeRun cleared and every held completion answered with
            // an empty buffer let any read still waiting return before server.stop.
            std::lock_guard l(gSource->mutex);
            gSource->grants += 4;
            gSource->hold = false;
            gSource->freeRun = false;
            for (auto& c : gSource->held) c(QByteArray());
            gSource->held.clear();
        }
        gSource->cv.notify_all();
        server.stop();
        KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
        std::lock_guard l(gSource->mutex);
        // Clears grants left over from the release above, so the next benchmark starts with none.
        gSource->grants = 0;
    }

    // Returns the socket after sending the request, or -1 if connect or send fails. TCP_NODELAY
    // keeps the small request from being held back by Nagle's algorithm.
    int connectAndGet() const
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), 0) != ssize_t(request.size())) return -1;
        return fd;
    }
};

// Reads the response head; returns the body bytes that came with it.
size_t readHead(int fd)
{
    // Collects reads until the blank line ending the head and returns the body bytes that arrived
    // in the same reads, e.g. a 120-byte head in a 4096-byte read gives 3976. Returns 0 on close
    // or error, the same as no body bytes.
    std::string head;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return 0;
        head.append(buffer, size_t(n));
        auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) return head.size() - end - 4;
    }
}

bool readBytes(int fd, size_t count)
{
    // One 1 MiB buffer shared by all calls, its contents discarded; each recv asks for at most
    // count bytes, so no bytes of the next block are consumed.
    static std::vector<char> sink(1 << 20);
    while (count > 0) {
        ssize_t n = ::recv(fd, sink.data(), std::min(sink.size(), count), 0);
        if (n <= 0) return false;
        count -= size_t(n);
    }
    return true;
}

void reportPercentiles(benchmark::State& state, std::vector<double> samplesUs)
{
    if (samplesUs.empty()) return;
    std::sort(samplesUs.begin(), samplesUs.end());
    // Index floor(q * n), clamped to the last sample: with 100 samples p50 is index 50 and p99
    // index 99; with one sample both are index 0.
    auto at = [&](double q) { return samplesUs[std::min(samplesUs.size() - 1, size_t(q * double(samplesUs.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void BM_CompletionToLastByteLatency(benchmark::State& state)
{
    Fixture f;
    int fd = f.connectAndGet();
    gSource->grant();  // the first buffer carries the head along
    // The head and the rest of the first block are drained before timing, so each iteration starts
    // on a block boundary.
    size_t extra = readHead(fd);
    readBytes(fd, kBlock - extra);
    std::vector<double> samples;
    for (auto _ : state) {
        gSource->grant();
        if (!readBytes(fd, kBlock)) {
            state.SkipWithError("connection ended");
            break;
        }
        const auto done = Clock::now();
        Clock::time_point completed;
        {
            std::lock_guard l(gSource->mutex);
            completed = gSource->completedAt;
        }
        // Manual time, from completedAt to the last byte read, not the loop's wall time.
        const double us = std::chrono::duration<double, std::micro>(done - completed).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    reportPercentiles(state, samples);
    ::close(fd);
}
BENCHMARK(BM_CompletionToLastByteLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WaitingReaderCPU(benchmark::State& state)
{
    Fixture f;
    {
        std::lock_guard l(gSource->mutex);
        gSource->hold = true;  // the completion comes later, from elsewhere
    }
    int fd = f.connectAndGet();
    // With hold set the read never completes, so the whole process CPU measured over each 500 ms
    // sleep is what the waiting costs; four iterations give two seconds in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is now waiting
    double cpuMs = 0, wallMs = 0;
    for (auto _ : state) {
        timespec c0, c1;
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        cpuMs += double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
        wallMs += std::chrono::duration<double, std::milli>(Clock::now() - w0).count();
    }
    state.counters["cpu_percent_while_waiting"] = wallMs > 0 ? 100.0 * cpuMs / wallMs : 0;
    ::close(fd);
}
BENCHMARK(BM_WaitingReaderCPU)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_GetToFirstByte(benchmark::State& state)
{
    Fixture f;
    {
        // A source with data ready: the first byte waits only for the server.
        std::lock_guard l(gSource->mutex);
        gSource->freeRun = true;
    }
    // Wakes a read that may already be waiting for a grant, now that freeRun is set.
    gSource->cv.notify_all();
    std::vector<double> samples;
    for (auto _ : state) {
        // Each sample includes connect and send on a new connection; when the head already brought
        // body bytes, no further read is needed.
        const auto t0 = Clock::now();
        int fd = f.connectAndGet();
        size_t extra = readHead(fd);
        if (extra == 0 && !readBytes(fd, 1)) {
            state.SkipWithError("no body");
            ::close(fd);
            break;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
        ::close(fd);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_GetToFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
