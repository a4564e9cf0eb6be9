// What the trace seam of the dispatch layer costs a deferred call.
//  - BM_TraceCheck: DeferredCallTrace::apply on a block with no tracer
//    installed (the check every deferred call now makes) against the same
//    loop without it (/0 baseline, /1 with the check);
//  - BM_MainThreadAsync: a batch of blocks queued on the main loop and run,
//    per block: /0 the queued invokeMethod that MainThread::async was before
//    the seam, /1 MainThread::async untraced, /2 MainThread::async with the
//    perform-call debugger installed (scheduling stack, description);
//  - BM_MainThreadSchedulerPost: the same through MainThreadScheduler::post,
//    /0 untraced, /1 traced.
// Run for the figures: ./bin/bench_dispatch --benchmark_repetitions=5
#include "KVRCommon/KVRDDPerformDebugger.h"
#include "platform/dispatch/DeferredCallTrace.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr int kBatch = 1000;

// Installs the debugger's tracer for the traced runs, nothing otherwise.
void setTraced(bool traced)
{
    if (traced)
        setenv("DDPerformDebug", "1", 1);
    else
        unsetenv("DDPerformDebug");
    KVRDDPerformDebugger::reloadForTesting();
    KVRDDPerformDebugger::installDeferredCallTracing();
}

void runUntil(const int& counter, int target)
{
    while (counter < target) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void BM_TraceCheck(benchmark::State& state)
{
    setTraced(false);
    const bool check = state.range(0) == 1;
    int counter = 0;
    std::function<void()> block = [&counter] { ++counter; };
    for (auto _ : state) {
        if (check) DeferredCallTrace::apply(block, "bench");
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceCheck)->Arg(0)->Arg(1);

void BM_MainThreadAsync(benchmark::State& state)
{
    const int mode = int(state.range(0));
    setTraced(mode == 2);
    auto* app = QCoreApplication::instance();
    int counter = 0;
    for (auto _ : state) {
        counter = 0;
        for (int i = 0; i < kBatch; ++i) {
            if (mode == 0)
                QMetaObject::invokeMethod(app, [&counter] { ++counter; }, Qt::QueuedConnection);
            else
                MainThread::async([&counter] { ++counter; });
        }
        runUntil(counter, kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    setTraced(false);
}
BENCHMARK(BM_MainThreadAsync)->Arg(0)->Arg(1)->Arg(2);

void BM_MainThreadSchedulerPost(benchmark::State& state)
{
    setTraced(state.range(0) == 1);
    auto& scheduler = MainThreadScheduler::shared();
    int counter = 0;
    for (auto _ : state) {
        counter = 0;
        for (int i = 0; i < kBatch; ++i) scheduler.post([&counter] { ++counter; });
        runUntil(counter, kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    setTraced(false);
}
BENCHMARK(BM_MainThreadSchedulerPost)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
