// The capture engine against a private Xvfb with moving content: tsdump
// mirrors the display per preset and FFmpeg judges the files; a stop ends a
// waiting read; a reader that stalls costs a bounded amount of memory.
// TSDUMP_E2E_SECONDS sets the length of each file (default 5).

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/GrabbingEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/settings/Edition.h"
#include "tests/platform/display/XvfbServer.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs a shell command through popen and returns everything it wrote to standard output; callers
// append "2>&1" when they want error text in the result too. If popen itself fails the result is
// empty and *status is left as the caller set it, which the preset test pre-sets to -1 so that
// case fails its status check.
std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the raw wait status rather than the exit code; the tests only compare it with
    // 0, which holds when the command exited normally with code 0.
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

bool haveTool(const char* name)
{
    // "command -v" exits with 0 only when the name resolves to a command; its output is discarded
    // so only the exit status decides.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

double fileSeconds()
{
    const char* v = std::getenv("TSDUMP_E2E_SECONDS");
    // atof yields 0 for text it cannot parse, so an unset, unparsable, zero or negative value all
    // fall back to 5 seconds; "2.5" gives 2.5.
    double s = v ? std::atof(v) : 5.0;
    return s > 0 ? s : 5.0;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // A line reads like "VmRSS:   123456 kB"; atol skips the blanks after the six-character prefix
    // and stops at " kB", so the number is in KiB. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Each test gets its own 1920x1080 server on a dark background and a painter thread that keeps
// redrawing a moving box until TearDown, so every capture sees pixels that change.
class CaptureOnXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        server = std::make_unique<XvfbServer>(1920, 1080);
        ASSERT_TRUE(server->running());
        server->fill(0, 0, 1920, 1080, 0x203040);
        // The background is flushed before the painter starts, so the first captured pictures
        // already show it.
        server->sync();
        painter = std::thread([this] {
            // A box moving across the screen, the pointer following it.
            int x = 0;
            while (!stopPainting) {
                // The box is first erased at its old place with the background colour, then moved
                // 37 px; the wrap at 1600 keeps the 240-px box inside the width (at most 1599 +
                // 240 = 1839).
                server->fill(x, 300, 240, 240, 0x203040);
                x = (x + 37) % 1600;
                // XOR with x * 2557 gives the box a different colour at each position, so
                // consecutive pictures differ in colour as well as place.
                server->fill(x, 300, 240, 240, 0xF0C020 ^ uint32_t(x * 2557));
                server->warpPointer(x + 120, 600);
                server->sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void TearDown() override
    {
        // The painter uses the server, so it must be stopped and joined before the server is
        // destroyed.
        stopPainting = true;
        if (painter.joinable()) painter.join();
        server.reset();
        // The edition is global state; restoring it keeps a Vantrel test from leaking into the
        // next one.
        Editions::setCurrent(Edition::Ostrel);
    }

    std::unique_ptr<XvfbServer> server;
    std::thread painter;
    // Atomic because the test thread writes it while the painter thread reads it.
    std::atomic<bool> stopPainting{false};
};

TEST_F(CaptureOnXvfb, TsdumpMirrorsTheDisplayAtEveryPreset)
{
    for (const char* tool : {"ffprobe", "ffmpeg"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const double seconds = fileSeconds();
    struct Case {
        int preset;
        const char* edition;
        int width, height, fps;
    } cases[] = {{0, "ostrel", 1920, 1080, 30}, {1, "vantrel", 1280, 720, 24}, {2, "vantrel", 640, 360, 24}};
    // The process id in the name keeps parallel runs from sharing files.
    auto dir = std::filesystem::temp_directory_path() / ("capture-xvfb-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edition) + " preset " + std::to_string(c.preset));
        const std::string file = (dir / ("preset" + std::to_string(c.preset) + ".ts")).string();
        int status = -1;
        std::ostringstream cmd;
        // Errors are merged into the output so a nonzero status is reported with tsdump's own
        // messages.
        cmd << TSDUMP_PATH << " --edition " << c.edition << " --preset " << c.preset << " --seconds " << seconds
            << " --source display --display " << server->display() << " " << file << " 2>&1";
        std::string out = run(cmd.str(), &status);
        ASSERT_EQ(status, 0) << out;

        QJsonObject info = QJsonDocument::fromJson(QByteArray::fromStdString(
                                                       run("ffprobe -v error -select_streams v -show_streams -of json " + file)))
                               .object();
        QJsonArray streams = info.value("streams").toArray();
        // Only video streams are selected, so exactly one is expected.
        ASSERT_EQ(streams.size(), 1);
        QJsonObject v = streams.at(0).toObject();
        EXPECT_EQ(v.value("codec_name").toString(), "h264");
        EXPECT_EQ(v.value("width").toInt(), c.width);
        EXPECT_EQ(v.value("height").toInt(), c.height);
        // The frame rate is judged from the timestamps below: ffprobe's
        // r_frame_rate guess turns into a multiple of it as soon as a late
        // frame is skipped on a loaded machine.
        const QString guessedRate = v.value("r_frame_rate").toString();

        // Video timestamps increase from packet to packet.
        std::istringstream pts(run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + file));
        std::string line;
        long long last = -1;
        int frames = 0;
        std::vector<long long> deltas;
        while (std::getline(pts, line)) {
            if (line.empty()) continue;
            ASSERT_NE(line, "N/A");
            long long p = std::atoll(line.c_str());
            EXPECT_GT(p, last) << "frame " << frames;
            if (last >= 0) deltas.push_back(p - last);
            last = p;
            ++frames;
        }
        // Frames sit one period apart (90 kHz clock), apart from skipped ones.
        ASSERT_FALSE(deltas.empty());
        // nth_element moves the median delta into the middle without a full sort. At 24 fps the
        // period is 90000 / 24 = 3750 ticks with a 375-tick tolerance; a skipped frame gives a
        // 7500 delta, which only moves the median if half the frames were skipped.
        std::nth_element(deltas.begin(), deltas.begin() + deltas.size() / 2, deltas.end());
        const double period = 90000.0 / c.fps;
        EXPECT_NEAR(double(deltas[deltas.size() / 2]), period, period * 0.1)
            << "median frame interval; ffprobe guessed " << guessedRate.toStdString();
        // Late frames are skipped on a busy machine, never added.
        EXPECT_GE(frames, int(0.5 * seconds * c.fps));
        EXPECT_LE(frames, int(seconds * c.fps) + 3);

        // The decoded pictures change over time.
        std::istringstream md5(run("ffmpeg -nostdin -v error -i " + file + " -map 0:v -f framemd5 -"));
        std::set<std::string> hashes;
        int decoded = 0;
        while (std::getline(md5, line)) {
            if (line.empty() || line[0] == '#') continue;
            hashes.insert(line.substr(line.rfind(',') + 1));
            ++decoded;
        }
        EXPECT_GE(decoded, frames - 1);
        // With a box that moves every 20 ms, at least half the decoded pictures must have distinct
        // hashes.
        EXPECT_GE(hashes.size(), size_t(decoded / 2)) << "the moving box should change most frames";
    }
    std::filesystem::remove_all(dir);
}

TEST_F(CaptureOnXvfb, StopEndsAReadWaitingForADisplayThatNeverDelivers)
{
    std::vector<QString> logs;
    // The engine's log callback may run on other threads, so the collected lines are guarded.
    std::mutex logMutex;
    GrabbingEngine::Environment env;
    env.xDisplay = server->display();
    env.log = [&](const QString& l) {
        std::lock_guard g(logMutex);
        logs.push_back(l);
    };
    GrabbingEngine engine(env);
    // Audio capture that runs but never delivers a frame (a failed start
    // would bring the silent frames), so that nothing at all is muxed.
    struct NoAudio : AudioFrameSource {
        bool start(SerialQueue&, Handlers) override { return true; }
        void stop() override {}
    };
    engine.setAudioFrameSourceFactory([] { return std::make_unique<NoAudio>(); });
    engine.prepareSession(4242, 2, true);  // no such display: no frame ever comes
    // The read starts the capture through the main loop, then waits.
    auto reader = std::async(std::launch::async, [&] { return engine.tsDataOfMaxLength(65536); });
    ASSERT_TRUE(testsupport::spinUntil([&] { return engine.isGrabbing(); }));
    testsupport::spinFor(std::chrono::milliseconds(300));
    // After 300 ms the read has still not returned: it is waiting, not failing.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    engine.stopGrabbing();
    // The stop wakes the waiting read, which returns no data.
    EXPECT_TRUE(reader.get().isEmpty());
    EXPECT_FALSE(engine.isGrabbing());
    std::lock_guard g(logMutex);
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(logs.front().startsWith("ERROR: the display stream stopped: ")) << logs.front().toStdString();
}

TEST_F(CaptureOnXvfb, StalledReaderDoesNotGrowMemoryAndThenGetsWholeBuffers)
{
    // Each edition gets a fresh engine, and TearDown restores the edition afterwards.
    for (Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        SCOPED_TRACE(edition == Edition::Vantrel ? "Vantrel" : "Ostrel");
        Editions::setCurrent(edition);
        GrabbingEngine::Environment env;
        env.xDisplay = server->display();
        env.log = [](const QString&) {};
        GrabbingEngine engine(env);
        engine.prepareSession(0, 0, false);
        // One read with a 1 MiB limit confirms output flows; after it nothing reads for three
        // seconds.
        ASSERT_FALSE(engine.tsDataOfMaxLength(1 << 20).isEmpty());

        // The reader stops reading: the output queue fills up, then frames
        // are dropped before they are encoded.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Memory and statistics are sampled twice 1.5 s apart, after the queues have had 1.5 s to
        // fill; between the samples resident memory may grow by less than 32 * 1024 KiB, 32 MiB.
        const long before = residentKiB();
        const auto early = engine.statistics();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long after = residentKiB();
        const auto late = engine.statistics();
        EXPECT_LE(late.queuedOutputBuffers, 8u);
        EXPECT_LE(late.queuedVideoChunks, 3u);
        EXPECT_LT(late.queuedAudioChunks, 400u);
        EXPECT_GT(late.framesCaptured + late.framesDropped, early.framesCaptured + early.framesDropped)
            << "the video loop keeps running";
        EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";

        // Reading again works. A buffer with a newer one behind it is full.
        const bool full = late.queuedOutputBuffers >= 2;
        std::printf("after the stall: %zu output buffers queued, %llu frames dropped\n", late.queuedOutputBuffers,
                    (unsigned long long)late.framesDropped);
        if (edition == Edition::Ostrel) {
            TransportStreamData d = engine.tsDataOfMaxLength(65536);
            ASSERT_FALSE(d.isEmpty());
            if (full) {
                // 376000 bytes are 2000 packets of 188 bytes, handed out in one read despite the
                // 65536 limit.
                EXPECT_EQ(d.size(), 376000u) << "Ostrel hands out the whole buffer";
            }
        } else {
            std::vector<size_t> sizes;
            for (int i = 0; i < 6; ++i) sizes.push_back(engine.tsDataOfMaxLength(65536).size());
            if (full) {
                // Vantrel serves the same buffer in pieces of at most 65536: five full ones make
                // 327680, and the rest is 376000 - 327680 = 48320.
                EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 65536, 65536, 65536, 48320}));
            }
            TransportStreamData next = engine.tsDataOfMaxLength(65536);
            ASSERT_FALSE(next.isEmpty());
            if (full) {
                // Once the buffer is drained, the next read begins a new buffer on a packet
                // boundary, whose first byte is the sync byte 0x47.
                EXPECT_EQ(next.data()[0], 0x47);
            }
        }
        engine.stopGrabbing();
        EXPECT_FALSE(engine.isGrabbing());
    }
}

TEST_F(CaptureOnXvfb, LaggingPositionsOpenAWindowAndTheStreamSkipsItsLength)
{
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Editions::setCurrent(Edition::Vantrel);  // 3 s margin at every preset
    std::vector<QString> logs;
    std::mutex logMutex;
    GrabbingEngine::Environment env;
    env.xDisplay = server->display();
    env.log = [&](const QString& l) {
        std::lock_guard g(logMutex);
        logs.push_back(l);
    };
    GrabbingEngine engine(env);
    engine.prepareSession(0, 2, false);

    std::vector<uint8_t> stream;
    // Reads as reader 1 until a read comes back empty, which the stop below causes; the vector is
    // touched by the test only after the join.
    std::thread reader([&] {
        for (;;) {
            TransportStreamData d = engine.tsDataOfMaxLength(65536, 1);
            if (d.isEmpty()) break;
            stream.insert(stream.end(), d.data(), d.data() + d.size());
        }
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return engine.startPlaybackTimestamp() != 0; }));
    const uint64_t origin = engine.startPlaybackTimestamp();
    // Waits until 4.2 s have passed since the first picture, with 10 s to get there.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return Clock::monotonicNanoseconds() - origin >= 4'200'000'000ULL; }, std::chrono::seconds(10)));
    // The television still shows the very start: 4.2 s late, 1.2 s over the margin.
    engine.updateCurrentTrackPosition(0.0);
    const uint64_t windowStart = engine.playbackAccelerationStart();
    ASSERT_NE(windowStart, 0u);
    const double window = double(engine.playbackAccelerationEnd() - windowStart) / 1e9;
    EXPECT_NEAR(window, 1.2, 0.1);
    // The window is closed once its start reads 0 again; one more second of stream then follows
    // it.
    ASSERT_TRUE(testsupport::spinUntil([&] { return engine.playbackAccelerationStart() == 0; }));
    testsupport::spinFor(std::chrono::milliseconds(1000));
    const double cut = double(engine.playbackTimeOffset()) / 1e9;
    const double wall = double(Clock::monotonicNanoseconds() - origin) / 1e9;
    engine.stopGrabbing();
    reader.join();
    EXPECT_NEAR(cut, window, 0.1);

    // A read can end inside a packet, so the partial tail is cut off to leave whole 188-byte
    // packets for ffprobe.
    stream.resize(stream.size() - stream.size() % 188);
    auto file = std::filesystem::temp_directory_path() / ("capture-window-" + std::to_string(getpid()) + ".ts");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    std::istringstream pts(
        run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + file.string()));
    std::filesystem::remove(file);
    std::vector<double> times;
    std::string line;
    while (std::getline(pts, line))
        if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()) / 90000.0);
    ASSERT_GT(times.size(), 50u);
    double largestStep = 0;
    for (size_t i = 1; i < times.size(); ++i) largestStep = std::max(largestStep, times[i] - times[i - 1]);
    // The stream runs on without a gap, but its clock lost the window.
    EXPECT_LT(largestStep, 0.25);
    // The stream's span is the wall time minus the window: for example about 6.5 s of wall time
    // with a 1.2 s window leaves about 5.3 s of timestamps, within 0.35 s.
    EXPECT_NEAR(times.back() - times.front(), wall - window, 0.35);
    std::lock_guard g(logMutex);
    EXPECT_NE(std::find(logs.begin(), logs.end(), QString("Finished playback acceleration")), logs.end());
}

}  // namespace
