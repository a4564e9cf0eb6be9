// tsdump: writes N seconds of the live transport stream to a file, read
// through the multiplexer's delivery operation as a television's reads are.
// A test and benchmark aid for the stream core. With --source display the
// capture engine mirrors a real X display and the file is read through its
// tsDataOfMaxLength, in the reads a television makes. --audio capture
// mirrors the system audio through the engine (the output is switched to
// the virtual device "SkyvaneTV" for the run), with either source: the
// pattern then stands in for the display inside the engine.
//
// --input FILE encodes recorded pictures instead: FILE holds raw NV12
// pictures of the preset's size, one after another (ffmpeg -pix_fmt nv12
// -f rawvideo). They are encoded as fast as the encoder goes, on media
// times one period apart, so picture k of the file is access unit k of the
// stream; quality measurements compare the two.
//
// Keyframes are placed as the programs place them: the file is the stream
// of one reader that joined at its start (its IDR picture, then its
// follow-ups, KeyframeSchedule), with no periodic keyframe; through the
// capture engine the reads are that reader's. --rejoin SECONDS (with
// --input) has the reader leave and join again that often, as a set that
// keeps reconnecting. --keyframe-interval (0: x264's own interval of 250
// pictures) and --intra-refresh place periodic keyframes instead, for
// comparisons; no reader joins then.
//
//   tsdump --edition ostrel|vantrel --preset 0|1|2 --seconds N
//          [--source pattern|display] [--display :N] [--input FILE]
//          [--keyframe-interval SECONDS] [--intra-refresh] [--rejoin SECONDS]
//          [--audio none|silence|capture] OUT.ts

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/ADTSFrame.h"
#include "app/FrameManager.h"
#include "app/GrabbingEngine.h"
#include "app/KeyframeSchedule.h"
#include "app/MPEG2TSEncoder.h"
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/SystemAudioOutput.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/settings/Edition.h"
#include "tools/PatternDisplayStream.h"
#include "tools/PatternSource.h"

namespace {

struct Preset {
    uint32_t width, height, framesPerSecond, vbvBufferSize;
};

constexpr Preset kPresets[] = {{1920, 1080, 30, 300}, {1280, 720, 24, 150}, {640, 360, 24, 50}};

int usage(const char* message)
{
    if (message) std::fprintf(stderr, "tsdump: %s\n", message);
    std::fprintf(stderr,
                 "usage: tsdump --edition ostrel|vantrel --preset 0|1|2 --seconds N\n"
                 "              [--source pattern|display] [--display :N] [--input FILE]\n"
                 "              [--keyframe-interval SECONDS] [--intra-refresh] [--rejoin SECONDS]\n"
                 "              [--audio none|silence|capture] OUT.ts\n");
    return 2;
}

struct Options {
    Edition edition = Edition::Ostrel;
    int preset = 2;
    double seconds = 5;
    std::string source = "pattern";
    std::string display;
    std::string audio = "silence";
    std::string output;
    std::string input;
    H264Encoder::KeyframeSettings keyframes;
    bool keyframesChosen = false;
    double rejoinSeconds = 0;
};

// The reader the file is written for, as the programs see one: it joins at
// the start, then (with rejoinSeconds) leaves and joins again as a new
// reader that often. Nothing joins when periodic keyframes were chosen.
class SimulatedReader {
public:
    explicit SimulatedReader(const Options& options)
        : active_(!options.keyframesChosen), rejoinNs_(uint64_t(options.rejoinSeconds * 1e9))
    {
    }

    // Before each picture, with its capture time: whether it must be an IDR
    // picture (the reader's first, or a follow-up).
    bool keyframeFor(uint64_t now)
    {
        if (!active_) return false;
        bool join = false;
        if (!joined_ || (rejoinNs_ && now >= lastJoin_ + rejoinNs_)) {
            if (joined_) schedule_.leave(readerID_++);
            schedule_.join(readerID_);
            joined_ = true;
            lastJoin_ = now;
            join = true;
        }
        return schedule_.keyframeDue(now) || join;
    }

private:
    const bool active_;
    const uint64_t rejoinNs_;
    KeyframeSchedule schedule_;
    bool joined_ = false;
    uint64_t lastJoin_ = 0;
    uint64_t readerID_ = 1;
};

// The live pipeline of one session: a paced source, the video loop, the
// silence generator and the multiplexer, each on its own serial queue.
class Pipeline {
public:
    Pipeline(const Options& options, const Preset& preset)
        : preset_(preset),
          pattern_(int(preset.width), int(preset.height)),
          frames_(preset.width, preset.height, preset.framesPerSecond, preset.vbvBufferSize, Clock::system(),
                  X264Loader::shared(), options.keyframes),
          mux_(options.audio != "none", &frames_),
          withSilence_(options.audio == "silence"),
          periodNs_(1'000'000'000ULL / preset.framesPerSecond),
          reader_(options)
    {
    }

    bool encoderOpen() const { return frames_.isOpen(); }

    void start()
    {
        frames_.updateLatestVideoFrame(pattern_.frame(0));
        displayQueue_.async([this] { deliverPattern(1); });
        videoQueue_.async([this] { grabVideoFrame(); });
        if (withSilence_) audioQueue_.async([this] { generateSilence(); });
    }

    // Reads buffers as a television does until the given media time has
    // passed, writing them to out. Returns the bytes written, or -1.
    int64_t read(FILE* out, uint64_t durationNs)
    {
        int64_t written = 0;
        for (;;) {
            // A stream that produces nothing for 5 s is broken; do not hang.
            uint64_t waitStart = Clock::monotonicNanoseconds();
            while (mux_.queuedBufferCount() == 0) {
                if (Clock::monotonicNanoseconds() - waitStart > 5'000'000'000ULL) {
                    std::fprintf(stderr, "tsdump: the multiplexer produced no data for 5 s\n");
                    return -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            mux_.deliverRequested = true;
            uint64_t length = 0, earliest = 0;
            auto data = mux_.deliverAvailableMPEG2TSData(length, earliest);
            scheduleMux();
            if (data && length) {
                if (std::fwrite(data.get(), 1, length, out) != length) return -1;
                written += int64_t(length);
            }
            uint64_t start = mux_.startPlaybackTimestamp;
            if (start && Clock::monotonicNanoseconds() - start >= durationNs) break;
        }
        return written;
    }

    // Stops every queue, then muxes and writes what is still queued.
    int64_t stop(FILE* out)
    {
        stopping_ = true;
        frames_.cancelWaiting();
        displayQueue_.stop(SerialQueue::StopMode::Drop);
        videoQueue_.stop(SerialQueue::StopMode::Drop);
        audioQueue_.stop(SerialQueue::StopMode::Drop);
        tsQueue_.stop(SerialQueue::StopMode::Drain);
        displayQueue_.sync([] {});
        int64_t written = 0;
        for (;;) {
            mux_.encodeAvailableData();
            uint64_t length = 0, earliest = 0;
            auto data = mux_.deliverAvailableMPEG2TSData(length, earliest);
            if (!data) break;
            if (std::fwrite(data.get(), 1, length, out) != length) return -1;
            written += int64_t(length);
        }
        return written;
    }

    uint64_t packets() const { return mux_.packetsWritten(); }

private:
    void deliverPattern(uint64_t index)
    {
        if (stopping_) return;
        frames_.updateLatestVideoFrame(pattern_.frame(index));
        displayQueue_.after(std::chrono::nanoseconds(periodNs_), [this, index] { deliverPattern(index + 1); });
    }

    // Frames are captured on a grid of one period from the first frame; a
    // step more than 10 ms behind its due time skips to the next grid point,
    // so two captures are never closer than the grid allows.
    void grabVideoFrame()
    {
        if (stopping_) return;
        if (mux_.startPlaybackTimestamp == 0) mux_.startPlaybackTimestamp = Clock::monotonicNanoseconds();
        const uint64_t base = mux_.startPlaybackTimestamp + mux_.playbackTimeOffset;
        uint64_t now = Clock::monotonicNanoseconds();
        if (now > base + frameIndex_ * periodNs_ + 10'000'000) {
            frameIndex_ = (now - base) / periodNs_ + 1;
            std::this_thread::sleep_for(std::chrono::nanoseconds(base + frameIndex_ * periodNs_ - now));
        }
        if (reader_.keyframeFor(Clock::monotonicNanoseconds())) frames_.requestKeyframe();
        frames_.pushVideoFrame(base);
        ++frameIndex_;
        uint64_t due = base + frameIndex_ * periodNs_;
        uint64_t after = Clock::monotonicNanoseconds();
        videoQueue_.after(std::chrono::nanoseconds(due > after ? due - after : 0), [this] { grabVideoFrame(); });
        scheduleMux();
    }

    // Silent frames sit on a grid of one frame from the first video frame:
    // each wake-up pushes every frame that has fallen due, so a late timer
    // on a busy machine delays frames but never loses them.
    void generateSilence()
    {
        if (stopping_) return;
        uint64_t delay = ADTSFrame::kFrameDurationNs;
        const uint64_t start = mux_.startPlaybackTimestamp;
        if (start) {
            const uint64_t origin = start + mux_.playbackTimeOffset;
            const uint64_t now = Clock::monotonicNanoseconds();
            const uint64_t mediaNow = now > origin ? now - origin : 0;
            bool pushed = false;
            for (;;) {
                const uint64_t t = silentFrameIndex_ * ADTSFrame::kFrameDurationNs;
                if (t > mediaNow) {
                    delay = t - mediaNow;
                    break;
                }
                frames_.pushAudioFrame(ADTSFrame::copySilentFrame(), ADTSFrame::kSilentFrameSize, t);
                ++silentFrameIndex_;
                pushed = true;
            }
            if (pushed) scheduleMux();
        }
        audioQueue_.after(std::chrono::nanoseconds(delay), [this] { generateSilence(); });
    }

    void scheduleMux()
    {
        if (stopping_ || mux_.isEncoding) return;
        tsQueue_.async([this] { mux_.encodeAvailableData(); });
    }

    const Preset preset_;
    PatternSource pattern_;
    FrameManager frames_;
    MPEG2TSEncoder mux_;
    const bool withSilence_;
    const uint64_t periodNs_;
    SimulatedReader reader_;
    uint64_t frameIndex_ = 0;
    uint64_t silentFrameIndex_ = 0;
    std::atomic<bool> stopping_{false};
    SerialQueue displayQueue_{"SkyvaneTVDisplayStreamSerialQueue"};
    SerialQueue videoQueue_{"SkyvaneTVVideoCaptureSerialQueue"};
    SerialQueue audioQueue_{"SkyvaneTVAudioCaptureSerialQueue"};
    SerialQueue tsQueue_{"SkyvaneTVMpeg2tsEncodingSerialQueue"};
};

// Mirrors an X display (or the pattern) through the capture engine for the
// given time. Returns 0, or 1 when no data came or writing failed.
int dumpThroughEngine(const Options& options, FILE* out)
{
    const bool capture = options.audio == "capture";
    if (capture) {
        // A run that was killed may have left the output on the virtual
        // device; the engine restores at stop, the hooks at exit.
        SystemAudioOutput::restoreAfterAbnormalExit(PulseAudioHardware::shared());
        SystemAudioOutput::installExitHooks();
    }
    if (options.source == "pattern") PatternDisplayStream::install(kPresets[options.preset].framesPerSecond);

    GrabbingEngine::Environment environment;
    environment.xDisplay = options.display;
    environment.log = [](const QString& line) { std::fprintf(stderr, "%s\n", line.trimmed().toUtf8().constData()); };
    GrabbingEngine engine(environment);
    engine.prepareSession(0, options.preset, capture);

    // A stream that produces nothing for 5 s is broken: stop the engine,
    // which makes the waiting read return empty.
    std::mutex m;
    std::condition_variable cv;
    uint64_t lastData = Clock::monotonicNanoseconds();
    bool finished = false, timedOut = false;
    std::thread watchdog([&] {
        std::unique_lock l(m);
        while (!finished) {
            if (cv.wait_for(l, std::chrono::milliseconds(100), [&] { return finished; })) break;
            if (Clock::monotonicNanoseconds() - lastData > 5'000'000'000ULL) {
                timedOut = true;
                l.unlock();
                engine.stopGrabbing();
                return;
            }
        }
    });

    // Vantrel honours the read length: read as a television does, in 64 KiB,
    // and as one reader of the programs (its first read is a join).
    const uint64_t readLength = options.edition == Edition::Vantrel ? 65536 : 1 << 20;
    constexpr uint64_t kReaderID = 1;
    const uint64_t durationNs = uint64_t(options.seconds * 1e9);
    int64_t written = 0;
    int status = 0;
    bool toldStart = false;
    for (;;) {
        TransportStreamData data = engine.tsDataOfMaxLength(readLength, kReaderID);
        if (data.isEmpty()) {
            std::fprintf(stderr, "tsdump: the capture engine delivered no data%s\n",
                         timedOut ? " for 5 s" : "");
            status = 1;
            break;
        }
        {
            std::lock_guard l(m);
            lastData = Clock::monotonicNanoseconds();
        }
        if (std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
            status = 1;
            break;
        }
        written += int64_t(data.size());
        uint64_t start = engine.startPlaybackTimestamp();
        if (start && !toldStart) {
            // Media time 0 on the monotonic clock, for tests that time
            // what they play against the stream.
            std::fprintf(stderr, "tsdump: first video frame at %llu ns\n", (unsigned long long)start);
            toldStart = true;
        }
        // Whole packets only: a Vantrel read may end inside one.
        if (start && Clock::monotonicNanoseconds() - start >= durationNs && written % 188 == 0) break;
    }
    {
        std::lock_guard l(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    engine.readerFinished(kReaderID);
    engine.stopGrabbing();
    if (options.source == "pattern") PatternDisplayStream::uninstall();
    if (status == 0)
        std::fprintf(stderr, "tsdump: wrote %lld bytes from the %s\n", (long long)written,
                     options.source == "pattern" ? "pattern" : "display");
    return status;
}

// Encodes the raw NV12 pictures of options.input, at most options.seconds
// of them, on virtual time: picture k is captured at media time k periods,
// silent audio (unless --audio none) fills the same span. Returns 0, or 1
// when the input cannot be read or writing fails.
int dumpRecordedPictures(const Options& options, const Preset& preset, FILE* out)
{
    FILE* in = std::fopen(options.input.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "tsdump: cannot read %s: %s\n", options.input.c_str(), std::strerror(errno));
        return 1;
    }
    const int width = int(preset.width), height = int(preset.height);
    const size_t lumaBytes = size_t(width) * size_t(height);
    const size_t chromaRowBytes = size_t(2 * ((width + 1) / 2));
    const size_t pictureBytes = lumaBytes + chromaRowBytes * size_t((height + 1) / 2);
    const uint64_t periodNs = 1'000'000'000ULL / preset.framesPerSecond;
    const uint64_t maxPictures = uint64_t(options.seconds * preset.framesPerSecond + 0.5);

    FakeClock clock(1'000'000'000ULL);
    FrameManager frames(preset.width, preset.height, preset.framesPerSecond, preset.vbvBufferSize, clock,
                        X264Loader::shared(), options.keyframes);
    if (!frames.isOpen()) {
        std::fclose(in);
        std::fprintf(stderr, "tsdump: the H.264 encoder could not be opened\n");
        return 1;
    }
    const bool audio = options.audio != "none";
    MPEG2TSEncoder mux(audio, &frames, TransportStreamProfile::forEdition(options.edition), clock);
    mux.startPlaybackTimestamp = clock.nowNanoseconds();
    const uint64_t origin = mux.startPlaybackTimestamp;

    int64_t written = 0;
    auto drain = [&]() -> bool {
        for (;;) {
            uint64_t length = 0, earliest = 0;
            auto data = mux.deliverAvailableMPEG2TSData(length, earliest);
            if (!data) return true;
            if (std::fwrite(data.get(), 1, length, out) != length) return false;
            written += int64_t(length);
        }
    };

    SimulatedReader reader(options);
    std::vector<uint8_t> raw(pictureBytes);
    uint64_t pictures = 0, silentFrames = 0;
    int status = 0;
    while (pictures < maxPictures && std::fread(raw.data(), 1, pictureBytes, in) == pictureBytes) {
        auto surface = NV12Surface::create(width, height);
        for (int row = 0; row < height; ++row)
            std::memcpy(surface->planeY() + size_t(row) * surface->strideY, raw.data() + size_t(row) * width,
                        size_t(width));
        for (int row = 0; row < surface->heightUV(); ++row)
            std::memcpy(surface->planeUV() + size_t(row) * surface->strideUV,
                        raw.data() + lumaBytes + size_t(row) * chromaRowBytes, chromaRowBytes);
        frames.updateLatestVideoFrame(surface);
        if (reader.keyframeFor(clock.nowNanoseconds())) frames.requestKeyframe();
        if (frames.pushVideoFrame(origin) == 0) {
            std::fprintf(stderr, "tsdump: picture %llu was not encoded\n", (unsigned long long)pictures);
            status = 1;
            break;
        }
        ++pictures;
        const uint64_t mediaNow = clock.nowNanoseconds() - origin;
        while (audio && silentFrames * ADTSFrame::kFrameDurationNs <= mediaNow) {
            frames.pushAudioFrame(ADTSFrame::copySilentFrame(), ADTSFrame::kSilentFrameSize,
                                  silentFrames * ADTSFrame::kFrameDurationNs);
            ++silentFrames;
        }
        mux.encodeAvailableData();
        if (!drain()) {
            status = 1;
            break;
        }
        clock.advance(periodNs);
    }
    const bool readError = std::ferror(in) != 0;
    std::fclose(in);
    if (status == 0 && readError) {
        std::fprintf(stderr, "tsdump: reading %s failed\n", options.input.c_str());
        status = 1;
    }
    if (status == 0 && pictures == 0) {
        std::fprintf(stderr, "tsdump: %s holds no whole %dx%d NV12 picture\n", options.input.c_str(), width, height);
        status = 1;
    }
    if (status == 0) {
        mux.encodeAvailableData();
        if (!drain()) status = 1;
    }
    if (status == 0)
        std::fprintf(stderr, "tsdump: wrote %lld bytes (%llu pictures) from %s\n", (long long)written,
                     (unsigned long long)pictures, options.input.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    bool haveEdition = false, havePreset = false, haveSeconds = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tsdump: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--edition") {
            std::string v = value("--edition");
            if (v == "ostrel")
                options.edition = Edition::Ostrel;
            else if (v == "vantrel")
                options.edition = Edition::Vantrel;
            else
                return usage("--edition must be ostrel or vantrel");
            haveEdition = true;
        } else if (arg == "--preset") {
            std::string v = value("--preset");
            if (v != "0" && v != "1" && v != "2") return usage("--preset must be 0, 1 or 2");
            options.preset = std::atoi(v.c_str());
            havePreset = true;
        } else if (arg == "--seconds") {
            char* end = nullptr;
            const char* v = value("--seconds");
            options.seconds = std::strtod(v, &end);
            if (!end || *end || !(options.seconds > 0) || options.seconds > 86400)
                return usage("--seconds must be a positive number of seconds");
            haveSeconds = true;
        } else if (arg == "--source") {
            options.source = value("--source");
        } else if (arg == "--display") {
            options.display = value("--display");
        } else if (arg == "--audio") {
            options.audio = value("--audio");
        } else if (arg == "--input") {
            options.input = value("--input");
        } else if (arg == "--keyframe-interval") {
            char* end = nullptr;
            const char* v = value("--keyframe-interval");
            options.keyframes.intervalSeconds = std::strtod(v, &end);
            if (!end || *end || !(options.keyframes.intervalSeconds >= 0) || options.keyframes.intervalSeconds > 3600)
                return usage("--keyframe-interval must be a number of seconds (0: the encoder's own)");
            options.keyframes.libraryInterval = options.keyframes.intervalSeconds == 0;
            options.keyframesChosen = true;
        } else if (arg == "--intra-refresh") {
            options.keyframes.intraRefresh = true;
            options.keyframesChosen = true;
        } else if (arg == "--rejoin") {
            char* end = nullptr;
            const char* v = value("--rejoin");
            options.rejoinSeconds = std::strtod(v, &end);
            if (!end || *end || !(options.rejoinSeconds > 0) || options.rejoinSeconds > 3600)
                return usage("--rejoin must be a positive number of seconds");
        } else if (arg == "-h" || arg == "--help") {
            usage(nullptr);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (options.output.empty()) {
            options.output = arg;
        } else {
            return usage("only one output file may be given");
        }
    }
    if (!haveEdition || !havePreset || !haveSeconds || options.output.empty())
        return usage("--edition, --preset, --seconds and an output file are required");

    if (options.source != "pattern" && options.source != "display")
        return usage("--source must be pattern or display");
    if (options.audio != "none" && options.audio != "silence" && options.audio != "capture")
        return usage("--audio must be none, silence or capture");
    if (options.source == "display" && options.audio == "none") {
        std::fprintf(stderr, "tsdump: the capture engine always carries audio (--audio silence or capture)\n");
        return 2;
    }
    if (!options.input.empty() && (options.source != "pattern" || options.audio == "capture")) {
        std::fprintf(stderr, "tsdump: --input replaces the capture (no --source display, no --audio capture)\n");
        return 2;
    }
    if (options.keyframesChosen && options.input.empty() && (options.source == "display" || options.audio == "capture")) {
        std::fprintf(stderr, "tsdump: --keyframe-interval and --intra-refresh apply to the pattern and --input, not to the capture engine\n");
        return 2;
    }
    if (options.keyframes.intraRefresh && !(options.keyframes.intervalSeconds > 0)) {
        std::fprintf(stderr, "tsdump: --intra-refresh needs --keyframe-interval SECONDS (the sweep's length)\n");
        return 2;
    }
    if (options.rejoinSeconds > 0 && (options.input.empty() || options.keyframesChosen)) {
        std::fprintf(stderr, "tsdump: --rejoin applies to --input with the programs' keyframes\n");
        return 2;
    }
    if (options.source == "pattern" && !options.display.empty()) {
        std::fprintf(stderr, "tsdump: --display only applies to --source display\n");
        return 2;
    }

    Editions::setCurrent(options.edition);
    const Preset& preset = kPresets[options.preset];

    FILE* out = std::fopen(options.output.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "tsdump: cannot write %s: %s\n", options.output.c_str(), std::strerror(errno));
        return 1;
    }

    int status = 0;
    if (!options.input.empty()) {
        status = dumpRecordedPictures(options, preset, out);
    } else if (options.source == "display" || options.audio == "capture") {
        status = dumpThroughEngine(options, out);
    } else {
        Pipeline pipeline(options, preset);
        if (!pipeline.encoderOpen()) {
            std::fprintf(stderr, "tsdump: the H.264 encoder could not be opened\n");
            std::fclose(out);
            return 1;
        }
        pipeline.start();
        errno = 0;
        int64_t written = pipeline.read(out, uint64_t(options.seconds * 1e9));
        int64_t tail = pipeline.stop(out);
        if (written < 0 || tail < 0) {
            if (errno) std::fprintf(stderr, "tsdump: writing %s failed: %s\n", options.output.c_str(), std::strerror(errno));
            status = 1;
        } else {
            std::fprintf(stderr, "tsdump: wrote %lld bytes (%llu packets) to %s\n", (long long)(written + tail),
                         (unsigned long long)pipeline.packets(), options.output.c_str());
        }
    }
    if (std::fclose(out) != 0 && status == 0) {
        std::fprintf(stderr, "tsdump: writing %s failed: %s\n", options.output.c_str(), std::strerror(errno));
        status = 1;
    }
    return status;
}
