// Live mirroring of a private 1920x1080 Xvfb with a moving box, in one run:
// the capture engine at preset 0 (1080p30) read as a television reads it,
// against FFmpeg's x11grab + libx264 ultrafast/zerolatency + MPEG-TS.
// Counters: CPU seconds per mirrored second of this process and of the X
// server, capture-to-delivery age p50/p99 (media time at delivery minus the
// PTS of the first video frame in the delivered data) and peak memory.
//
//   build/bin/bench_capture_engine [--seconds=10]
#include "bench/support/ProcessCpu.h"
#include "app/GrabbingEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/settings/Edition.h"
#include "tests/platform/display/XvfbServer.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wall seconds each mirroring run lasts; main sets it from --seconds= with a floor of 0.5.
double g_seconds = 10;

struct Screen {
    std::unique_ptr<XvfbServer> server;
    std::thread painter;
    std::atomic<bool> stop{false};
    // Joins the painter before any member is destroyed, so the thread never draws on a server that
    // is gone.
    ~Screen()
    {
        stop = true;
        if (painter.joinable()) painter.join();
    }
};

Screen* screen()
{
    // Built once, on the first call. When Xvfb does not start, no painter is created, and every
    // call returns null.
    static std::unique_ptr<Screen> s = [] {
        auto x = std::make_unique<Screen>();
        x->server = std::make_unique<XvfbServer>(1920, 1080);
        if (!x->server->running()) return x;
        x->server->fill(0, 0, 1920, 1080, 0x203040);
        // Each step erases the box, moves it 37 px right, draws it again and syncs, then sleeps 20
        // ms. The position wraps below 1600, so 1591 becomes 28, and the 240 px box always fits in
        // 1920.
        x->painter = std::thread([p = x.get()] {
            int pos = 0;
            while (!p->stop) {
                p->server->fill(pos, 300, 240, 240, 0x203040);
                pos = (pos + 37) % 1600;
                // The colour changes with the position, so each frame differs in content as well
                // as in placement.
                p->server->fill(pos, 300, 240, 240, 0xF0C020 ^ uint32_t(pos * 2557));
                p->server->sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        return x;
    }();
    return s->server->running() ? s.get() : nullptr;
}

// Counts the CPU time of every thread in this process, including the engine's own threads.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Counts only children that have ended and been waited for; std::system waits, so ffmpeg is
// included once it returns.
double childrenCpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double serverCpuSeconds(int pid)
{
    return cpuSecondsOfProcess(pid);
}

// VmHWM is the peak resident set over the whole life of the process. atol reads the number after
// the leading spaces and stops at " kB".
long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// PTS (90 kHz) of the first video PES that starts in the data, or -1.
int64_t firstVideoPts(const uint8_t* d, size_t n)
{
    // Walks only whole 188-byte packets. With n = 400, packets start at 0 and 188; a packet at 376
    // would need 564 bytes, so it is skipped.
    for (size_t i = 0; i + 188 <= n; i += 188) {
        const uint8_t* p = d + i;
        // Keeps only packets with sync byte 0x47 and the payload-start bit set, on PID 0x100. The
        // PID is 13 bits: the low 5 bits of p[1], then p[2].
        if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != 0x100) continue;
        size_t o = 4;
        // When an adaptation field is present, skips its length byte plus that many bytes.
        if (p[3] & 0x20) o += 1 + p[4];
        // Needs room through the end of the PTS, the 00 00 01 start code, and the PTS-present flag
        // in the PES flags byte.
        if (o + 14 > 188 || p[o] || p[o + 1] || p[o + 2] != 1 || !(p[o + 7] & 0x80)) continue;
        // The PTS follows the 9-byte fixed PES header. Its 33 bits are gathered from five bytes,
        // with the marker bits masked or shifted out.
        const uint8_t* t = p + o + 9;
        return (int64_t(t[0] & 0x0E) << 29) | (int64_t(t[1]) << 22) | (int64_t(t[2] & 0xFE) << 14) |
               (int64_t(t[3]) << 7) | (t[4] >> 1);
    }
    return -1;
}

void BM_EngineMirroring1080p30(benchmark::State& state)
{
    Screen* s = screen();
    if (!s) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    Editions::setCurrent(Edition::Ostrel);
    std::vector<double> ages;
    double cpu = 0, xcpu = 0, mirrored = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        GrabbingEngine::Environment env;
        env.xDisplay = s->server->display();
        env.log = [](const QString&) {};
        GrabbingEngine engine(env);
        engine.prepareSession(0, 0, false);
        const double cpu0 = processCpuSeconds(), x0 = serverCpuSeconds(s->server->pid());
        const uint64_t wall0 = Clock::monotonicNanoseconds();
        for (;;) {
            // Reads at most 1 MiB per call; empty data ends the run before the time is up.
            TransportStreamData d = engine.tsDataOfMaxLength(1 << 20);
            if (d.isEmpty()) break;
            bytes += d.size();
            const int64_t pts = firstVideoPts(d.data(), d.size());
            const uint64_t now = Clock::monotonicNanoseconds();
            if (pts >= 0) {
                // Media time is the time since playback started, less the engine's offset. For
                // example, 2.5 s of media and a PTS of 216000 (2.4 s) give an age of 100 ms.
                const double media =
                    double(now - engine.startPlaybackTimestamp() - engine.playbackTimeOffset()) / 1e9;
                ages.push_back(media - double(pts) / 90000.0);
            }
            // The time limit is checked only after each read, so a run can overshoot g_seconds by
            // one read.
            if (double(now - wall0) / 1e9 >= g_seconds) break;
        }
        // Uses the measured wall time rather than g_seconds, so the rates stay right when a run
        // ends early.
        mirrored += double(Clock::monotonicNanoseconds() - wall0) / 1e9;
        cpu += processCpuSeconds() - cpu0;
        xcpu += serverCpuSeconds(s->server->pid()) - x0;
        engine.stopGrabbing();
    }
    std::sort(ages.begin(), ages.end());
    // The index is truncated: with 101 ages, p99 is index 99. With no ages, both percentiles are
    // 0.
    auto pct = [&](double q) { return ages.empty() ? 0.0 : ages[size_t(q * double(ages.size() - 1))]; };
    state.counters["cpu_s_per_s"] = cpu / mirrored;
    state.counters["xserver_cpu_s_per_s"] = xcpu / mirrored;
    state.counters["age_p50_ms"] = pct(0.5) * 1000;
    state.counters["age_p99_ms"] = pct(0.99) * 1000;
    state.counters["peak_rss_MiB"] = double(peakResidentKiB()) / 1024;
    // Megabits are decimal (1e6 bits) per mirrored second.
    state.counters["Mbit_per_s"] = double(bytes) * 8 / 1e6 / mirrored;
}
BENCHMARK(BM_EngineMirroring1080p30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_FfmpegX11grab1080p30(benchmark::State& state)
{
    Screen* s = screen();
    if (!s || std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        state.SkipWithError("Xvfb or ffmpeg is not available");
        return;
    }
    double cpu = 0, xcpu = 0, mirrored = 0;
    for (auto _ : state) {
        std::ostringstream cmd;
        // ffmpeg encodes g_seconds of the same screen and throws the output away; its CPU time is
        // counted through childrenCpuSeconds.
        cmd << "ffmpeg -nostdin -v error -f x11grab -framerate 30 -video_size 1920x1080 -i " << s->server->display()
            << " -t " << g_seconds
            << " -c:v libx264 -preset ultrafast -tune zerolatency -f mpegts -y /dev/null";
        const double c0 = childrenCpuSeconds(), x0 = serverCpuSeconds(s->server->pid());
        const uint64_t wall0 = Clock::monotonicNanoseconds();
        // std::system blocks until ffmpeg exits, so the wall and CPU figures cover the whole
        // encode.
        if (std::system(cmd.str().c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        mirrored += double(Clock::monotonicNanoseconds() - wall0) / 1e9;
        cpu += childrenCpuSeconds() - c0;
        xcpu += serverCpuSeconds(s->server->pid()) - x0;
    }
    state.counters["cpu_s_per_s"] = cpu / mirrored;
    state.counters["xserver_cpu_s_per_s"] = xcpu / mirrored;
}
BENCHMARK(BM_FfmpegX11grab1080p30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Removes --seconds= before benchmark::Initialize sees it. A value below 0.5, or one atof
        // cannot read (0), becomes 0.5.
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            g_seconds = std::max(0.5, std::atof(argv[i] + 10));
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
