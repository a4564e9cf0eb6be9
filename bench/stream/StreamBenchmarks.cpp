// Stream-core benchmarks:
//  - x264 encode time per frame at each quality preset, with the program's
//    encoder settings (BM_X264EncodeFrame/<preset>);
//  - multiplexer throughput in transport packets per second on one thread
//    (BM_Multiplex), against FFmpeg's MPEG-TS muxer remuxing the same
//    elementary streams with "ffmpeg -c copy -f mpegts" (BM_FFmpegRemuxMpegts).
//    BM_FFmpegRemuxNull runs the same FFmpeg command into the null muxer, so
//    the difference of the two is FFmpeg's muxing alone (process start,
//    demuxing and parsing excluded).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/ADTSFrame.h"
#include "app/FrameManager.h"
#include "app/MPEG2TSEncoder.h"
#include "platform/dispatch/Clock.h"
#include "tools/PatternSource.h"

namespace {

// Width, height, frame rate and VBV value passed to FrameManager; the benchmarks pick one by
// index.
struct Preset {
    uint32_t width, height, fps, vbv;
};
// Indexes 0, 1 and 2 match the Arg values of BM_X264EncodeFrame.
constexpr Preset kPresets[] = {{1920, 1080, 30, 300}, {1280, 720, 24, 150}, {640, 360, 24, 50}};

// One encoded video chunk or one audio frame, with its timestamp in nanoseconds and its
// random-access flag; audio frames always have the flag set.
struct Chunk {
    std::vector<uint8_t> data;
    uint64_t timestamp;
    bool keyframe;
};

// 30 s of preset-1 video from the pattern source and of silent audio.
struct ElementaryStreams {
    std::vector<Chunk> video;
    std::vector<Chunk> audio;
    std::filesystem::path folder;
    std::filesystem::path videoFile;
    std::filesystem::path audioFile;

    // Encodes 30 * 24 = 720 frames of preset 1 against a FakeClock, so the timestamps are the same
    // on every run: before frame i the clock is set to start + i * period + 1, with period 1e9 /
    // 24 = 41666666 ns after integer division.
    ElementaryStreams()
    {
        const Preset& p = kPresets[1];
        const int frameCount = 30 * int(p.fps);
        const uint64_t period = 1'000'000'000ULL / p.fps;
        FakeClock clock(1'000'000'000);
        FrameManager frames(p.width, p.height, p.fps, p.vbv, clock);
        PatternSource pattern(int(p.width), int(p.height));
        const uint64_t start = clock.nowNanoseconds();
        for (int i = 0; i < frameCount; ++i) {
            clock.set(start + uint64_t(i) * period + 1);
            frames.updateLatestVideoFrame(pattern.frame(uint64_t(i)));
            frames.pushVideoFrame(start);
            auto chunk = frames.popVideoChunk();
            video.push_back({std::vector<uint8_t>(chunk.data.get(), chunk.data.get() + chunk.size), chunk.timestamp,
                             chunk.randomAccess});
        }
        const uint64_t end = uint64_t(frameCount) * period;
        // Silent audio frames every kFrameDurationNs from 1 ns until the end of the video.
        for (uint64_t t = 1; t < end; t += ADTSFrame::kFrameDurationNs) {
            const uint8_t* f = ADTSFrame::silentFrame();
            audio.push_back({std::vector<uint8_t>(f, f + ADTSFrame::kSilentFrameSize), t, true});
        }

        // mkdtemp rewrites the XXXXXX in place, hence the writable array.
        char pattern_[] = "/tmp/bench_stream_XXXXXX";
        folder = mkdtemp(pattern_);
        videoFile = folder / "video.h264";
        audioFile = folder / "audio.aac";
        // Chunks are written back to back, the form ffmpeg reads with -f h264 and -f aac.
        std::ofstream v(videoFile, std::ios::binary), a(audioFile, std::ios::binary);
        for (const auto& c : video) v.write(reinterpret_cast<const char*>(c.data.data()), std::streamsize(c.data.size()));
        for (const auto& c : audio) a.write(reinterpret_cast<const char*>(c.data.data()), std::streamsize(c.data.size()));
    }
    // The folder and its files are removed when the static is destroyed at exit.
    ~ElementaryStreams() { std::filesystem::remove_all(folder); }
};

ElementaryStreams& streams()
{
    // Built on the first call, before the timed loop of BM_Multiplex or runFFmpeg, and shared by
    // all of them.
    static ElementaryStreams s;
    return s;
}

void BM_X264EncodeFrame(benchmark::State& state)
{
    const Preset& p = kPresets[state.range(0)];
    FrameManager frames(p.width, p.height, p.fps, p.vbv);
    PatternSource pattern(int(p.width), int(p.height));
    std::vector<NV12SurfaceRef> pictures;
    for (int i = 0; i < 48; ++i) pictures.push_back(pattern.frame(uint64_t(i)));
    // One nanosecond before now, so start is already in the past for the first push.
    const uint64_t start = Clock::monotonicNanoseconds() - 1;
    size_t i = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        frames.updateLatestVideoFrame(pictures[i++ % pictures.size()]);
        frames.pushVideoFrame(start);
        // Each iteration cycles through 48 prepared pictures and encodes one frame; bytes/frame is
        // the mean chunk size.
        bytes += frames.popVideoChunk().size;
    }
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
    state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height));
}
BENCHMARK(BM_X264EncodeFrame)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Multiplex(benchmark::State& state)
{
    auto& es = streams();
    uint64_t packets = 0;
    for (auto _ : state) {
        // Untimed: a new clock, FrameManager and multiplexer, and copies of every chunk pushed
        // into it.
        state.PauseTiming();
        FakeClock clock(1'000'000'000);
        FrameManager frames(64, 64, 24, 50, clock);
        MPEG2TSEncoder mux(true, &frames, TransportStreamProfile::forEdition(Edition::Vantrel), clock);
        mux.startPlaybackTimestamp = 1;
        for (const auto& c : es.video) {
            std::unique_ptr<uint8_t[]> d(new uint8_t[c.data.size()]);
            std::memcpy(d.get(), c.data.data(), c.data.size());
            frames.pushVideoChunk(std::move(d), c.data.size(), c.timestamp, c.keyframe);
        }
        for (const auto& c : es.audio) {
            std::unique_ptr<uint8_t[]> d(new uint8_t[c.data.size()]);
            std::memcpy(d.get(), c.data.data(), c.data.size());
            frames.pushAudioFrame(std::move(d), c.data.size(), c.timestamp);
        }
        state.ResumeTiming();
        // Timed: encode and drain all output, round after round, until a round delivers nothing.
        for (;;) {
            mux.encodeAvailableData();
            uint64_t length = 0, earliest = 0;
            bool any = false;
            while (auto data = mux.deliverAvailableMPEG2TSData(length, earliest)) {
                benchmark::DoNotOptimize(data.get());
                any = true;
            }
            if (!any) break;
        }
        packets += mux.packetsWritten();
    }
    // Summed packets over the timed loop give packets/s; packets is the count per iteration.
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["packets"] = double(packets) / double(state.iterations());
}
BENCHMARK(BM_Multiplex)->Unit(benchmark::kMillisecond);

void runFFmpeg(benchmark::State& state, const char* format, bool countOutput)
{
    auto& es = streams();
    const auto out = es.folder / (std::string("out.") + format);
    // One thread, like the multiplexer; -r 24 matches the rate the video was encoded at. Without
    // counting, output goes to /dev/null.
    const std::string command = "ffmpeg -nostdin -v error -y -threads 1 -r 24 -f h264 -i '" + es.videoFile.string() +
                                "' -f aac -i '" + es.audioFile.string() + "' -map 0 -map 1 -c copy -f " + format +
                                " '" + (countOutput ? out.string() : std::string("/dev/null")) + "'";
    uint64_t packets = 0;
    for (auto _ : state) {
        // Any non-zero exit skips the benchmark, e.g. when ffmpeg is missing.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed (is it installed?)");
            return;
        }
        // Packets counted as output file size / 188.
        if (countOutput) packets += std::filesystem::file_size(out) / 188;
    }
    if (countOutput) {
        state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
        state.counters["packets"] = double(packets) / double(state.iterations());
    }
    // The label shows the full command that was run.
    state.SetLabel(command);
}

void BM_FFmpegRemuxMpegts(benchmark::State& state)
{
    runFFmpeg(state, "mpegts", true);
}
BENCHMARK(BM_FFmpegRemuxMpegts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FFmpegRemuxNull(benchmark::State& state)
{
    runFFmpeg(state, "null", false);
}
BENCHMARK(BM_FFmpegRemuxNull)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
