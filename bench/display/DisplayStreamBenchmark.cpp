// The whole display stream against a private 2560x1440 Xvfb: MIT-SHM grab,
// XFixes cursor, scale and NV12 conversion, delivery. Frames are taken back
// to back; the counters give the CPU time per frame of this process (the
// capture thread and the consumer) and of the X server (which copies the
// picture into shared memory).
//
//   build/bin/bench_display_stream
#include "bench/support/ProcessCpu.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/display/DisplayStream.h"
#include "tests/platform/display/XvfbServer.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

XvfbServer* server()
{
    static std::unique_ptr<XvfbServer> s = [] {
        auto x = std::make_unique<XvfbServer>(2560, 1440);
        if (x->running()) {
            // Something to grab that is not one flat colour.
            for (int i = 0; i < 32; ++i) x->fill(i * 80, 0, 80, 1440, uint32_t(i * 0x070503));
        }
        return x;
    }();
    return s->running() ? s.get() : nullptr;
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double serverCpuSeconds(int pid)
{
    return cpuSecondsOfProcess(pid);
}

void DisplayStreamFromXvfb(benchmark::State& state)
{
    XvfbServer* x = server();
    if (!x) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    long frames = 0;
    SerialQueue queue("bench.display");
    DisplayStream::Properties props;
    props.minimumFrameTimeNs = 1;  // back to back
    auto stream = DisplayStream::create(
        0, int(state.range(0)), int(state.range(1)), props, &queue,
        [&](DisplayStreamFrameStatus status, NV12SurfaceRef, DisplayStreamError) {
            std::lock_guard l(m);
            if (status == DisplayStreamFrameStatus::FrameComplete) ++frames;
            cv.notify_all();
        },
        x->display());
    if (!stream->start()) {
        state.SkipWithError("the stream did not start");
        return;
    }
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return frames > 0; });
    }
    long first = 0;
    {
        std::lock_guard l(m);
        first = frames;
    }
    const double cpu0 = processCpuSeconds(), srv0 = serverCpuSeconds(x->pid());
    for (auto _ : state) {
        std::unique_lock l(m);
        const long seen = frames;
        cv.wait(l, [&] { return frames > seen; });
    }
    const double cpu1 = processCpuSeconds(), srv1 = serverCpuSeconds(x->pid());
    long last = 0;
    {
        std::lock_guard l(m);
        last = frames;
    }
    stream->stop();
    queue.sync([] {});
    const double n = double(std::max(1L, last - first));
    state.counters["client_cpu_ms_per_frame"] = (cpu1 - cpu0) * 1000 / n;
    state.counters["server_cpu_ms_per_frame"] = (srv1 - srv0) * 1000 / n;
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(DisplayStreamFromXvfb)
    ->ArgNames({"dstW", "dstH"})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Args({640, 360})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
