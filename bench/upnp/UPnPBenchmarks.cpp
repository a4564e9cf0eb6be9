// The UPnP control point at rest, in process, on the loopback interface:
//  - BM_ServiceAtRest: threads and resident memory the started service adds,
//    and the CPU it uses over 2 s between search ticks (should be ~0);
//  - BM_ActionAnswerToTask: from an action's answer (as text) to the task's
//    result entry, parse included;
//  - BM_DescriptionFetchQueueFlood: the inspection queue's bookkeeping for one
//    announcement of a flood (3000 from six hosts, the queue full at 256
//    waiting), the UPnP library thread's cost per announcement.
// Discovery times against real sets (start -> "added" by search and by scan)
// need network namespaces: discovery_bench.py beside this file.
#include "KVRDLNA/renderer/upnp/KVRDescriptionFetchQueue.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"
#include "bench/support/ProcessCpu.h"

#include <benchmark/benchmark.h>

#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

long threadCount()
{
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

long rssKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_ServiceAtRest(benchmark::State& state)
{
    for (auto _ : state) {
        const long threads0 = threadCount();
        const long rss0 = rssKiB();
        KVRUPnPService service;
        KVRNetworkInterface lo;
        lo.name = QStringLiteral("lo");
        lo.address = 0x7F000001;
        lo.netmask = 0xFF000000;
        lo.flags = IFF_UP | IFF_LOOPBACK;
        QString error;
        if (!service.start(lo, &error)) {
            state.SkipWithError(("start on lo: " + error.toStdString()).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first search tick
        const double cpu0 = cpuSecondsOfProcess(getpid());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu1 = cpuSecondsOfProcess(getpid());
        state.counters["threads_added"] = double(threadCount() - threads0);
        state.counters["rss_added_KiB"] = double(rssKiB() - rss0);
        state.counters["cpu_ms_per_s_at_rest"] = (cpu1 - cpu0) * 1000.0 / 2.0;
        service.stop();
    }
}
BENCHMARK(BM_ServiceAtRest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class NullTask : public KVRActionResultReceiver {
public:
    qint32 taskType() const override { return 0; }
    bool isValid() const override { return true; }
    QString description() const override { return {}; }
    void handleTimeout() override {}
    void handleErrorDescription(qint32, const QString&) override {}
    void handleActionResponseErrorDescription(qint32, const QString&) override {}
    void handleTaskInvalid() override {}
    void onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(qint32, const QString&,
                                                                                const QString&, double,
                                                                                double position) override
    {
        benchmark::DoNotOptimize(position);
    }
};

void BM_ActionAnswerToTask(benchmark::State& state)
{
    KVRUPnPService service;
    auto task = std::make_shared<NullTask>();
    KVRUPnPActionOutcome outcome;
    outcome.out = {{"Track", "1"},
                   {"TrackDuration", "0:00:00"},
                   {"TrackMetaData", QString(800, QLatin1Char('x'))},
                   {"TrackURI", "http://192.168.1.2:8080/mirror/0123456789abcdef0123456789abcdef01234567"},
                   {"RelTime", "0:12:34"},
                   {"AbsTime", "NOT_IMPLEMENTED"},
                   {"RelCount", "2147483647"},
                   {"AbsCount", "2147483647"}};
    for (auto _ : state)
        service.mediaController().OnActionResponse("tv", "GetPositionInfo", outcome, task);
}
BENCHMARK(BM_ActionAnswerToTask);

void BM_DescriptionFetchQueueFlood(benchmark::State& state)
{
    const QStringList hosts{"10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14", "10.0.0.15", "10.0.0.16"};
    for (auto _ : state) {
        KVRDescriptionFetchQueue queue({KVRUPnPControlPoint::kMaxInspections, KVRUPnPControlPoint::kMaxInspectionsPerHost,
                                  KVRUPnPControlPoint::kMaxWaitingInspections, KVRUPnPControlPoint::kFloodBacklog},
                                 {});
        for (int i = 0; i < 3000; ++i) {
            const QString& host = hosts[i % hosts.size()];
            queue.submit(KVRDescriptionFetchQueue::Id(i), host, host + QStringLiteral(":18200"));
        }
        benchmark::DoNotOptimize(queue.queuedCount());
    }
    state.SetItemsProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_DescriptionFetchQueueFlood)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
