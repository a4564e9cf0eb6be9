#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ADTSFrame.h"
#include "app/FrameManager.h"
#include "app/GrabbingEngine.h"
#include "app/MPEG2TSEncoder.h"
#include "app/SystemAudioCaptureSession.h"
#include "tests/app/TsTestHelpers.h"
#include "platform/audio/FakeAudioCapture.h"
#include "platform/audio/FakeAudioHardware.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/display/FakeDisplaySource.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTemporaryDir>

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;
constexpr uint64_t kP30 = 33'333'333;
constexpr uint64_t kP24 = 41'666'666;

TEST(GrabbingEnginePresets, TableForBothEditions)
{
    struct Case {
        int64_t preset;
        Edition edition;
        uint32_t w, h, fps, vbv;
        int32_t margin;
    } cases[] = {
        {0, Edition::Ostrel, 1920, 1080, 30, 300, 2}, {1, Edition::Ostrel, 1280, 720, 24, 150, 3},
        {2, Edition::Ostrel, 640, 360, 24, 50, 4},    {7, Edition::Ostrel, 640, 360, 24, 50, 4},
        {-1, Edition::Ostrel, 640, 360, 24, 50, 4},   {0, Edition::Vantrel, 1920, 1080, 30, 300, 3},
        {1, Edition::Vantrel, 1280, 720, 24, 150, 3}, {2, Edition::Vantrel, 640, 360, 24, 50, 3},
    };
    for (const Case& c : cases) {
        auto s = GrabbingEngine::videoSettingsForPreset(c.preset, c.edition);
        EXPECT_EQ(s.width, c.w) << c.preset;
        EXPECT_EQ(s.height, c.h) << c.preset;
        EXPECT_EQ(s.framesPerSecond, c.fps) << c.preset;
        EXPECT_EQ(s.vbvBufferSize, c.vbv) << c.preset;
        EXPECT_EQ(s.playbackAccelerationMargin, c.margin) << c.preset << " " << int(c.edition);
    }
}

TEST(GrabbingEnginePacing, DecisionsOnTheGrid)
{
    const uint64_t due = 10 * kS;
    struct Case {
        const char* name;
        uint64_t now, nextDue, period;
        uint64_t dueTime, wait, missed;
    } cases[] = {
        {"first frame captures at once", 5 * kS, 0, kP30, 5 * kS, 0, 0},
        {"on time", due, due, kP30, due, 0, 0},
        {"early wake-up keeps the grid", due - kMs, due, kP30, due, 0, 0},
        {"5 ms late captures at once", due + 5 * kMs, due, kP30, due, 0, 0},
        {"exactly 10 ms late captures at once", due + 10 * kMs, due, kP30, due, 0, 0},
        {"15 ms late skips to the next due time", due + 15 * kMs, due, kP30, due + kP30, kP30 - 15 * kMs, 1},
        {"two periods late", due + 2 * kP30, due, kP30, due + 3 * kP30, kP30, 3},
        {"just under two periods late", due + 2 * kP30 - 1, due, kP30, due + 2 * kP30, 1, 2},
        {"24 fps, 50 ms late", due + 50 * kMs, due, kP24, due + 2 * kP24, 2 * kP24 - 50 * kMs, 2},
    };
    for (const Case& c : cases) {
        auto d = GrabbingEngine::pacingDecision(c.now, c.nextDue, c.period);
        EXPECT_EQ(d.dueTime, c.dueTime) << c.name;
        EXPECT_EQ(d.waitNs, c.wait) << c.name;
        EXPECT_EQ(d.missed, c.missed) << c.name;
        // A capture never happens before now and never off the grid.
        EXPECT_GE(c.now + d.waitNs, c.now) << c.name;
        if (c.nextDue) {
            EXPECT_EQ((d.dueTime - c.nextDue) % c.period, 0u) << c.name;
        }
    }
}

TEST(GrabbingEngineLatency, DecisionTable)
{
    const uint64_t now = 100 * kS;
    struct Case {
        const char* name;
        int64_t delay, margin, lastDelay;
        uint64_t lastEnd;
        int64_t cap;
        bool accepted, open;
        int64_t excess;
    } cases[] = {
        {"2.5 s late with a 2 s margin opens 0.5 s", 2'500'000'000, 2'000'000'000, 0, now - 5 * kS, 0, true, true,
         500'000'000},
        {"grew by 0.5 s and exceeds by 0.5 s only", 2'500'000'000, 2'000'000'000, 2'000'000'000, now - 5 * kS, 0,
         true, false, 0},
        {"exceeds the margin by more than 1 s", 3'100'000'000, 2'000'000'000, 3'000'000'000, now - 5 * kS, 0, true,
         true, 1'100'000'000},
        {"excess of 20 ms is below one period", 2'020'000'000, 2'000'000'000, 0, now - 5 * kS, 0, true, false, 0},
        {"0.5 s after a window is ignored", 9 * int64_t(kS), 2'000'000'000, 0, now - 500 * kMs, 0, false, false, 0},
        {"exactly 1 s after a window counts", 2'500'000'000, 2'000'000'000, 0, now - kS, 0, true, true,
         500'000'000},
        {"3 s ahead opens nothing", -3 * int64_t(kS), 2'000'000'000, 0, now - 5 * kS, 0, true, false, 0},
        {"negative margin turns the control off", 9 * int64_t(kS), -1, 0, now - 5 * kS, 0, false, false, 0},
        {"10 s late, 3 s margin, capped at 4 s", 10 * int64_t(kS), 3'000'000'000, 0, now - 5 * kS,
         4'000'000'000, true, true, 4'000'000'000},
        {"10 s late without a cap", 10 * int64_t(kS), 3'000'000'000, 0, now - 5 * kS, 0, true, true,
         7'000'000'000},
    };
    for (const Case& c : cases) {
        GrabbingEngine::AccelerationInput in;
        in.now = now;
        in.delay = c.delay;
        in.margin = c.margin;
        in.lastDelay = c.lastDelay;
        in.lastEndTime = c.lastEnd;
        in.periodNs = kP30;
        in.excessCap = c.cap;
        auto d = GrabbingEngine::accelerationDecision(in);
        EXPECT_EQ(d.accepted, c.accepted) << c.name;
        EXPECT_EQ(d.openWindow, c.open) << c.name;
        EXPECT_EQ(d.excess, c.excess) << c.name;
    }
}

// An engine on virtual time: the video and silence loops run only when the
// test moves the fake scheduler; the display is fake; the multiplexer runs
// on its real queue.
class StalledAudioHardware;

class EngineOnFakeTime : public ::testing::Test {
protected:
    void SetUp() override { Editions::setCurrent(Edition::Ostrel); }
    void TearDown() override
    {
        engine.reset();
        Editions::setCurrent(Edition::Ostrel);
    }

    // mainThreadHop: the first read starts the capture through the real hop
    // to the main thread (the test's own loop must turn for it).
    void make(bool mainThreadHop = false)
    {
        GrabbingEngine::Environment env;
        env.clock = &sched.fakeClock();
        env.videoScheduler = &sched;
        env.audioScheduler = &sched;
        env.log = [this](const QString& line) {
            std::lock_guard l(logMutex);
            logs.push_back(line);
        };
        if (!mainThreadHop) {
            env.runOnMainThread = [this](const std::function<void()>& block) {
                if (beforeStartOnMainThread) beforeStartOnMainThread();
                block();
                return true;
            };
        }
        engine = std::make_unique<GrabbingEngine>(env);
    }

    // An engine with the system's audio (through the real main-thread hop)
    // over a sound server that does not answer until `hw` is released, and a
    // session prepared with audio on.
    void makeWithStalledSoundServer(StalledAudioHardware& hw, const QTemporaryDir& stateDir);

    // A preset-2 session whose first frame has been captured.
    void startWithFirstFrame()
    {
        make();
        engine->prepareSession(0, 2, false);
        engine->startGrabbing();
        ASSERT_TRUE(engine->isGrabbing());
        deliverFrame(100);
        sched.runPending();
        ASSERT_NE(engine->startPlaybackTimestamp(), 0u);
    }

    void deliverFrame(uint8_t luma)
    {
        display.deliverFrame(luma);
        engine->displayStreamSerialQueue().sync([] {});
    }

    // One picture and one frame period, then waits until the multiplexer
    // has taken what the step queued: virtual time must not outrun the real
    // encoder threads, or a busy machine drops pictures that real time never
    // would. (The step schedules the muxing run before it returns.)
    void stepOneFrame(uint8_t luma)
    {
        deliverFrame(luma);
        sched.advance(std::chrono::nanoseconds(kP24));
        while (engine->isMpeg2tsEncodingSerialQueueRunning()) std::this_thread::yield();
    }

    // A read that may be a join: the engine then waits for the next
    // picture, so the display and the clock move on until it returns.
    TransportStreamData readCapturing(uint64_t maxLength, uint64_t readerID)
    {
        auto reader = std::async(std::launch::async, [&] { return engine->tsDataOfMaxLength(maxLength, readerID); });
        uint8_t luma = 20;
        while (reader.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            deliverFrame(luma += 7);
            sched.advance(std::chrono::nanoseconds(kP24));
        }
        return reader.get();
    }

    // The system audio starts and stops on its own queue: waits until what
    // was asked for so far has run.
    void settleAudio() { engine->audioControlSerialQueue().sync([] {}); }

    int countLogs(const QString& text)
    {
        std::lock_guard l(logMutex);
        int n = 0;
        for (const auto& line : logs)
            if (line == text) ++n;
        return n;
    }
    bool loggedStartingWith(const QString& prefix)
    {
        std::lock_guard l(logMutex);
        for (const auto& line : logs)
            if (line.startsWith(prefix)) return true;
        return false;
    }

    FakeScheduler sched;
    FakeDisplaySource display;
    std::function<void()> beforeStartOnMainThread;
    std::mutex logMutex;
    std::vector<QString> logs;
    std::unique_ptr<GrabbingEngine> engine;
};

TEST_F(EngineOnFakeTime, ReadBeforeAnySessionIsEmptyAndStartsNothing)
{
    make();
    EXPECT_TRUE(engine->tsDataOfMaxLength(65536).isEmpty());
    EXPECT_FALSE(engine->isGrabbing());
    EXPECT_EQ(display.streamsCreated(), 0);
    EXPECT_TRUE(engine->terminateOperation());
}

TEST_F(EngineOnFakeTime, FirstReadStartsTheCaptureAndGetsAWholeBuffer)
{
    make();
    engine->prepareSession(0, 2, false);
    EXPECT_FALSE(engine->isGrabbing());
    auto reader = std::async(std::launch::async, [&] { return engine->tsDataOfMaxLength(1000); });
    while (!engine->isGrabbing()) std::this_thread::yield();
    EXPECT_EQ(display.lastWidth(), 640);
    EXPECT_EQ(display.lastHeight(), 360);
    EXPECT_TRUE(display.lastProperties().preserveAspectRatio);
    EXPECT_TRUE(display.lastProperties().showCursor);
    // Pictures no faster than the video loop samples them.
    EXPECT_EQ(display.lastProperties().minimumFrameTimeNs, kP24);
    deliverFrame(80);
    sched.runPending();
    TransportStreamData data = reader.get();
    // Ostrel hands out whole buffers whatever length was asked.
    ASSERT_GT(data.size(), 1000u);
    EXPECT_EQ(data.size() % 188, 0u);
    for (size_t i = 0; i < data.size(); i += 188) ASSERT_EQ(data.data()[i], 0x47) << i;

    engine->stopGrabbing();
    EXPECT_FALSE(engine->isGrabbing());
    EXPECT_FALSE(engine->isSessionPrepared());
    EXPECT_EQ(engine->startPlaybackTimestamp(), 0u);
    EXPECT_FALSE(engine->isVideoEncodingSerialQueueRunning());
    EXPECT_FALSE(engine->isAudioCaptureSerialQueueRunning());
    EXPECT_FALSE(engine->isMpeg2tsEncodingSerialQueueRunning());
    EXPECT_FALSE(engine->isDisplayStreamSerialQueueRunning());
    engine->stopGrabbing();  // a second stop changes nothing
    EXPECT_FALSE(engine->isGrabbing());
    EXPECT_TRUE(engine->tsDataOfMaxLength(1000).isEmpty());
}

// Before: a delivery held the activity lock while polling for a buffer that
// never came (no frame yet), and the stop waited for that lock forever.
TEST_F(EngineOnFakeTime, StopEndsAReaderWaitingForDataAndAVideoStepWaitingForItsFirstPicture)
{
    make();
    engine->prepareSession(0, 2, false);
    engine->startGrabbing();
    // The first video step waits for a picture that never comes.
    std::thread step([&] { sched.runPending(); });
    auto reader = std::async(std::launch::async, [&] { return engine->tsDataOfMaxLength(65536); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    engine->stopGrabbing();
    EXPECT_TRUE(reader.get().isEmpty());
    step.join();
    EXPECT_FALSE(engine->isGrabbing());
    EXPECT_EQ(display.runningStreams(), 0);
}

// Before: a reader's start, queued on the main thread before the shell's
// stop, ran after it and started a capture nobody would stop.
TEST_F(EngineOnFakeTime, StartQueuedBeforeAStopDoesNotStartAfterIt)
{
    make();
    engine->prepareSession(0, 2, false);
    beforeStartOnMainThread = [this] { engine->stopGrabbing(); };
    EXPECT_TRUE(engine->tsDataOfMaxLength(65536).isEmpty());
    EXPECT_FALSE(engine->isGrabbing());
    EXPECT_EQ(display.streamsCreated(), 0);
    EXPECT_TRUE(engine->terminateOperation());
}

TEST_F(EngineOnFakeTime, LateStepsFollowTheGridAndReportMultipleDrops)
{
    struct Case {
        uint64_t lateBy;
        bool dropLog;
        uint64_t missed;
    } cases[] = {{5 * kMs, false, 0}, {15 * kMs, false, 1}, {2 * kP24, true, 3}};
    for (const Case& c : cases) {
        logs.clear();
        startWithFirstFrame();
        const uint64_t firstCapture = engine->prevScreenFrameCaptureTime();
        const uint64_t nextDue = firstCapture + kP24;
        sched.fakeClock().set(nextDue + c.lateBy);
        sched.runPending();
        if (c.missed == 0) {
            // Captured at once, still counted on the grid.
            EXPECT_EQ(engine->prevScreenFrameCaptureTime(), nextDue + c.lateBy) << c.lateBy;
        } else {
            EXPECT_EQ(engine->prevScreenFrameCaptureTime(), firstCapture) << "waits for the next due time";
            sched.advanceTo(nextDue + c.missed * kP24);
            EXPECT_EQ(engine->prevScreenFrameCaptureTime(), nextDue + c.missed * kP24) << c.lateBy;
        }
        EXPECT_EQ(countLogs(QString("Dropping multiple screen capture frames:  %1").arg(c.missed)), c.dropLog ? 1 : 0)
            << c.lateBy;
        engine.reset();
    }
}

// Before: after a dropped frame the step measured its lateness from the
// media-time origin. Now the next frame is due one period after the missed
// due time.
TEST_F(EngineOnFakeTime, AfterADroppedFrameTheNextIsDueOnePeriodAfterTheMissedOne)
{
    startWithFirstFrame();
    const uint64_t due = engine->prevScreenFrameCaptureTime() + kP24;
    // A picture the encoder cannot take: that frame is dropped.
    display.deliverSurface(FakeDisplaySource::makeSurface(320, 180, 50));
    engine->displayStreamSerialQueue().sync([] {});
    sched.advanceTo(due);
    EXPECT_EQ(engine->prevScreenFrameCaptureTime(), due);
    EXPECT_EQ(engine->statistics().framesDropped, 1u);
    deliverFrame(60);
    sched.advanceTo(due + kP24 - 1);
    EXPECT_EQ(engine->statistics().framesCaptured, 1u);
    sched.advanceTo(due + kP24);
    EXPECT_EQ(engine->statistics().framesCaptured, 2u);
    EXPECT_EQ(engine->prevScreenFrameCaptureTime(), due + kP24);
    EXPECT_EQ(countLogs("Dropping multiple screen capture frames:  2"), 0);
}

TEST_F(EngineOnFakeTime, LatencyWindowCutsItsLengthOutOfMediaTime)
{
    startWithFirstFrame();
    const uint64_t origin = engine->startPlaybackTimestamp();
    EXPECT_EQ(engine->playbackAccelerationMargin(), int64_t(4 * kS));  // preset 2, Ostrel
    // Media time 7.5 s, the television at 6.0 s: 1.5 s late, under the margin.
    sched.fakeClock().set(origin + 7'500'000'000);
    engine->updateCurrentTrackPosition(6.0);
    EXPECT_EQ(engine->playbackAccelerationStart(), 0u);
    EXPECT_EQ(engine->lastPlaybackDelay(), 1'500'000'000);
    // At 2.0 s: 5.5 s late, 1.5 s over the margin.
    engine->updateCurrentTrackPosition(2.0);
    const uint64_t start = engine->playbackAccelerationStart();
    ASSERT_EQ(start, origin + 7'500'000'000);
    EXPECT_EQ(engine->playbackAccelerationEnd(), start + 1'500'000'000);
    EXPECT_EQ(countLogs("TV playback is 5.500000 sec late, accelerating by 1.500000 sec"), 1);
    EXPECT_EQ(countLogs("Increasing the playback acceleration safety margin to 4.100000"), 1);
    EXPECT_EQ(engine->playbackAccelerationMargin(), 4'100'000'000);
    // While the window is open, updates are ignored.
    engine->updateCurrentTrackPosition(0.0);
    EXPECT_EQ(engine->lastPlaybackDelay(), 5'500'000'000);

    // Steps inside the window capture nothing.
    const uint64_t captured = engine->statistics().framesCaptured;
    sched.fakeClock().advance(kMs);
    sched.advance(std::chrono::nanoseconds(1'500'000'000 - 2 * kP24));
    EXPECT_EQ(engine->statistics().framesCaptured, captured);
    EXPECT_NE(engine->playbackAccelerationStart(), 0u);
    sched.advance(std::chrono::nanoseconds(2 * kP24));
    EXPECT_EQ(engine->playbackAccelerationStart(), 0u);
    EXPECT_EQ(countLogs("Finished playback acceleration"), 1);
    EXPECT_EQ(countLogs("Dropping multiple screen capture frames:  36"), 0);
    EXPECT_GT(engine->statistics().framesCaptured, captured);
    const uint64_t offset = engine->playbackTimeOffset();
    EXPECT_GE(offset, 1'500'000'000 - kP24);
    EXPECT_LT(offset, 1'500'000'000u);
    // The frame after the window continues from the media time of the window's start.
    const uint64_t lastMedia = engine->prevScreenFrameCaptureTime() - origin - offset;
    EXPECT_NEAR(double(lastMedia), 7.501e9, double(kP24));

    // Settling: an update 0.5 s after the end is ignored entirely.
    sched.fakeClock().advance(500 * kMs);
    engine->updateCurrentTrackPosition(0.0);
    EXPECT_EQ(engine->playbackAccelerationStart(), 0u);
    EXPECT_EQ(engine->lastPlaybackDelay(), 5'500'000'000);
}

// Before: position updates that came before the first video frame were
// measured against a start timestamp of 0.
TEST_F(EngineOnFakeTime, UpdatesBeforeTheFirstFrameAreIgnored)
{
    make();
    engine->prepareSession(0, 2, false);
    engine->startGrabbing();
    sched.fakeClock().advance(20 * kS);
    engine->updateCurrentTrackPosition(0.0);
    engine->updateCurrentTrackPosition(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(engine->playbackAccelerationStart(), 0u);
    EXPECT_EQ(engine->lastPlaybackDelay(), 0);
    EXPECT_TRUE(logs.empty());
}

TEST_F(EngineOnFakeTime, VantrelReportsATelevisionAheadAndCapsTheWindow)
{
    Editions::setCurrent(Edition::Vantrel);
    startWithFirstFrame();
    const uint64_t origin = engine->startPlaybackTimestamp();
    EXPECT_EQ(engine->playbackAccelerationMargin(), int64_t(3 * kS));
    sched.fakeClock().set(origin + 5 * kS);
    engine->updateCurrentTrackPosition(7.0);
    EXPECT_EQ(countLogs("TV playback seems to be 2.000000 sec ahead!"), 1);
    EXPECT_EQ(engine->lastPlaybackDelay(), 0);
    EXPECT_EQ(engine->playbackAccelerationStart(), 0u);

    sched.fakeClock().set(origin + 20 * kS);
    engine->updateCurrentTrackPosition(10.0);  // 10 s late, 3 s margin
    EXPECT_EQ(engine->playbackAccelerationEnd() - engine->playbackAccelerationStart(), 4 * kS);
    EXPECT_EQ(countLogs("TV playback is 10.000000 sec late, accelerating by 4.000000 sec"), 1);
    // The lead is reported even while a window is open.
    engine->updateCurrentTrackPosition(30.0);
    EXPECT_EQ(countLogs("TV playback seems to be 10.000000 sec ahead!"), 1);
}

// Before: the rest of a buffer was kept once for everybody, so a second
// connection could start in the middle of a packet.
TEST_F(EngineOnFakeTime, VantrelRestBelongsToItsReaderAndANewReaderStartsOnAPacket)
{
    Editions::setCurrent(Edition::Vantrel);
    startWithFirstFrame();
    std::vector<uint8_t> first;
    TransportStreamData piece = readCapturing(1000, 1);
    ASSERT_EQ(piece.size(), 1000u);
    first.insert(first.end(), piece.data(), piece.data() + piece.size());

    // More data, then a second television connects.
    deliverFrame(140);
    sched.advance(std::chrono::nanoseconds(kP24));
    TransportStreamData other = readCapturing(1000, 2);
    ASSERT_FALSE(other.isEmpty());
    EXPECT_EQ(other.data()[0], 0x47);

    // The first reader gets the rest of its own buffer, up to 1000 bytes a time.
    for (;;) {
        piece = engine->tsDataOfMaxLength(1000, 1);
        ASSERT_FALSE(piece.isEmpty());
        ASSERT_LE(piece.size(), 1000u);
        first.insert(first.end(), piece.data(), piece.data() + piece.size());
        if (first.size() % 188 == 0) break;
        ASSERT_EQ(piece.size(), 1000u);
    }
    for (size_t i = 0; i < first.size(); i += 188) ASSERT_EQ(first[i], 0x47) << i;
    EXPECT_EQ(first[1] & 0x1F, 0x00);  // a reader begins with the SDT
    EXPECT_EQ(first[2], 0x11);
    engine->readerFinished(2);
}

// Before: a Vantrel read with a maximum length of 0 returned an empty block,
// which the live response takes for the end of the stream.
TEST_F(EngineOnFakeTime, VantrelReadWithoutALimitKeepsTheStreamGoing)
{
    Editions::setCurrent(Edition::Vantrel);
    startWithFirstFrame();
    TransportStreamData piece = readCapturing(1000, 1);
    ASSERT_EQ(piece.size(), 1000u);
    TransportStreamData rest = engine->tsDataOfMaxLength(0, 1);
    ASSERT_FALSE(rest.isEmpty());
    EXPECT_EQ((1000 + rest.size()) % 188, 0u) << "the whole rest, ending on a packet boundary";
    deliverFrame(30);
    sched.advance(std::chrono::nanoseconds(kP24));
    TransportStreamData next = engine->tsDataOfMaxLength(0, 1);
    ASSERT_FALSE(next.isEmpty());
    EXPECT_EQ(next.size() % 188, 0u);
}

// The payload bytes of the audio PID in some transport-stream data.
std::vector<uint8_t> audioPayload(const TransportStreamData& data)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 188 <= data.size(); i += 188) {
        const uint8_t* p = data.data() + i;
        if ((((p[1] & 0x1F) << 8) | p[2]) != 0x101) continue;
        size_t o = 4;
        if (p[3] & 0x20) o += 1 + p[4];
        if (o < 188) out.insert(out.end(), p + o, p + 188);
    }
    return out;
}

int countHeaders(const std::vector<uint8_t>& bytes, std::vector<uint8_t> header)
{
    int n = 0;
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), header.begin(), header.end())) != bytes.end();
         ++it)
        ++n;
    return n;
}

const std::vector<uint8_t> kSilentHeader(ADTSFrame::silentFrame(), ADTSFrame::silentFrame() + ADTSFrame::kHeaderSize);

// Waits until the multiplexer has taken everything queued.
void drainMux(GrabbingEngine& engine)
{
    while (engine.isMpeg2tsEncodingSerialQueueRunning() || engine.statistics().queuedAudioChunks > 0 ||
           engine.statistics().queuedVideoChunks > 0)
        std::this_thread::yield();
}

struct FakeAudioState {
    AudioFrameSource::FrameHandler frames;
    AudioFrameSource::DropHandler dropped;
    AudioFrameSource::FailHandler failed;
    bool startResult = true;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
};

class FakeAudioSource : public AudioFrameSource {
public:
    explicit FakeAudioSource(std::shared_ptr<FakeAudioState> state) : state_(std::move(state)) {}
    bool start(SerialQueue&, Handlers handlers) override
    {
        state_->frames = std::move(handlers.frames);
        state_->dropped = std::move(handlers.dropped);
        state_->failed = std::move(handlers.failed);
        state_->started = true;
        return state_->startResult;
    }
    void stop() override { state_->stopped = true; }

private:
    std::shared_ptr<FakeAudioState> state_;
};

TEST_F(EngineOnFakeTime, CapturedAudioIsFramedAndSkipsTimeBeforeTheFirstFrameAndInsideAWindow)
{
    make();
    auto audio = std::make_shared<FakeAudioState>();
    engine->setAudioFrameSourceFactory([audio] { return std::make_unique<FakeAudioSource>(audio); });
    engine->prepareSession(0, 2, true);
    engine->startGrabbing();
    settleAudio();
    ASSERT_TRUE(audio->started);
    const std::vector<uint8_t> aac(300, 0x11);
    auto feed = [&](uint64_t pts) {
        engine->audioCaptureSerialQueue().sync([&] { audio->frames(aac.data(), aac.size(), pts); });
    };
    feed(sched.nowNanoseconds());  // before the first video frame: ignored
    deliverFrame(90);
    sched.runPending();
    const uint64_t origin = engine->startPlaybackTimestamp();
    feed(origin - 5 * kMs);  // captured before the first frame, delivered after it: dropped
    feed(origin + 10 * kMs);
    feed(origin + 33 * kMs);
    engine->setPlaybackAccelerationStart(origin + 100 * kMs);
    engine->setPlaybackAccelerationEnd(origin + 600 * kMs);
    feed(origin + 200 * kMs);  // inside the window: dropped
    feed(origin + 100 * kMs);  // at its start and at its end: kept
    feed(origin + 600 * kMs);
    engine->audioCaptureSerialQueue().sync([&] { audio->dropped(); });
    drainMux(*engine);

    TransportStreamData data = engine->tsDataOfMaxLength(65536);
    // 300 bytes of AAC behind a header for L = 307 (.. 80 26 7F FC).
    std::vector<uint8_t> header(ADTSFrame::kHeaderSize);
    ADTSFrame::writeHeader(header.data(), 307);
    EXPECT_EQ(header[3], 0x80);
    EXPECT_EQ(header[4], 0x26);
    EXPECT_EQ(header[5], 0x7F);
    header.push_back(0x11);  // followed by the AAC bytes
    EXPECT_EQ(countHeaders(audioPayload(data), header), 4);
    EXPECT_EQ(countHeaders(audioPayload(data), kSilentHeader), 0) << "no silence while audio is captured";
    EXPECT_EQ(countLogs("WARNING: Audio grabber dropped an audio sample buffer!"), 1);
    engine->stopGrabbing();
    settleAudio();
    EXPECT_TRUE(audio->stopped);
    EXPECT_FALSE(engine->isAudioCaptureSerialQueueRunning());
}

TEST_F(EngineOnFakeTime, SilenceFollowsAFixedGridAndPausesDuringAWindow)
{
    startWithFirstFrame();
    sched.advance(std::chrono::seconds(1));
    drainMux(*engine);
    // The first silence step (queued with the first video step) found no
    // media time yet; the grid starts at the next one, 23.22 ms in, so
    // frames k = 0 .. 42 lie at 23.22 ms + k * 1024 / 44100 s <= 1 s.
    EXPECT_EQ(countHeaders(audioPayload(engine->tsDataOfMaxLength(1 << 20)), kSilentHeader), 43);

    const uint64_t now = sched.nowNanoseconds();
    engine->setPlaybackAccelerationStart(now);
    engine->setPlaybackAccelerationEnd(now + 500 * kMs);
    sched.advance(std::chrono::milliseconds(400));
    drainMux(*engine);
    auto quiet = engine->statistics();
    EXPECT_EQ(quiet.queuedOutputBuffers, 0u) << "nothing captured, nothing muxed in the window";
    EXPECT_EQ(quiet.queuedAudioChunks, 0u);

    sched.advance(std::chrono::milliseconds(600));
    EXPECT_EQ(engine->playbackAccelerationStart(), 0u);
    drainMux(*engine);
    // Media time went on for about 0.5 s after the window (0.6 s minus the
    // part of the window that had not yet been cut).
    const int after = countHeaders(audioPayload(engine->tsDataOfMaxLength(1 << 20)), kSilentHeader);
    EXPECT_GE(after, 20);
    EXPECT_LE(after, 28);
}

// The capture could not start (no sound server, no device, switch failed)
// or broke later: the stored silent frames carry the announced audio track.
TEST_F(EngineOnFakeTime, SilenceTakesOverWhenTheCaptureCannotStartOrBreaks)
{
    for (const bool breakLater : {false, true}) {
        SCOPED_TRACE(breakLater ? "capture breaks" : "capture cannot start");
        make();
        auto audio = std::make_shared<FakeAudioState>();
        audio->startResult = breakLater;
        engine->setAudioFrameSourceFactory([audio] { return std::make_unique<FakeAudioSource>(audio); });
        engine->prepareSession(0, 2, true);
        engine->startGrabbing();
        settleAudio();
        ASSERT_TRUE(audio->started);
        deliverFrame(90);
        sched.runPending();
        if (breakLater) {
            sched.advance(std::chrono::milliseconds(500));
            drainMux(*engine);
            EXPECT_EQ(countHeaders(audioPayload(engine->tsDataOfMaxLength(1 << 20)), kSilentHeader), 0)
                << "no silence while the capture runs";
            engine->audioCaptureSerialQueue().sync([&] { audio->failed(QStringLiteral("the server went away")); });
            EXPECT_TRUE(loggedStartingWith("ERROR: the system audio capture stopped: the server went away"));
        }
        sched.advance(std::chrono::seconds(1));
        drainMux(*engine);
        const int frames = countHeaders(audioPayload(engine->tsDataOfMaxLength(1 << 20)), kSilentHeader);
        EXPECT_GE(frames, 42);
        EXPECT_LE(frames, 44);
        engine->stopGrabbing();
        settleAudio();
        EXPECT_TRUE(audio->stopped) << "a session that existed is always stopped (restoring the output)";
        EXPECT_FALSE(engine->isAudioCaptureSerialQueueRunning());
        engine.reset();
        logs.clear();
    }
}

// A silence step that runs late (the audio queue stalled) pushes every
// frame whose grid time has passed, so the count stays that of the grid;
// in both editions.
TEST_F(EngineOnFakeTime, LateSilenceStepCatchesUpOnTheGrid)
{
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        SCOPED_TRACE(Editions::name(edition).toStdString());
        Editions::setCurrent(edition);
        startWithFirstFrame();
        sched.advance(std::chrono::milliseconds(100));
        // 250 ms pass before anything runs again.
        sched.fakeClock().advance(250 * kMs);
        sched.runPending();
        sched.advance(std::chrono::milliseconds(650));
        drainMux(*engine);
        // As without the stall: grid from 23.22 ms, k = 0 .. 42 up to 1 s.
        std::vector<uint8_t> audio;
        for (int i = 0; i < 4 && engine->statistics().queuedOutputBuffers > 0; ++i) {
            auto more = audioPayload(engine->tsDataOfMaxLength(1 << 20));
            audio.insert(audio.end(), more.begin(), more.end());
        }
        EXPECT_EQ(countHeaders(audio, kSilentHeader), 43);
        engine.reset();
    }
}


// What a reader's data shows about where it starts.
struct ReaderView {
    std::vector<uint16_t> pids;                  // every packet's PID, in order
    std::vector<std::vector<uint8_t>> pictures;  // video access units (PES payloads)
    std::vector<uint64_t> picturePts;
    std::vector<uint64_t> audioPts;
    bool firstPictureHasPcr = false;
    bool firstPictureRandomAccess = false;
    int firstVideoContinuity = -1;
    int lastVideoContinuity = -1;
};

ReaderView viewOf(const TransportStreamData& data)
{
    ReaderView v;
    for (size_t i = 0; i + 188 <= data.size(); i += 188) {
        const ParsedPacket p = parsePacket(data.data() + i);
        v.pids.push_back(p.pid);
        if (p.pid == 0x101 && p.pts) v.audioPts.push_back(*p.pts);
        if (p.pid != 0x100) continue;
        if (v.firstVideoContinuity < 0) v.firstVideoContinuity = p.continuity;
        v.lastVideoContinuity = p.continuity;
        if (p.unitStart) {
            if (v.pictures.empty()) {
                v.firstPictureHasPcr = p.pcr.has_value();
                v.firstPictureRandomAccess = p.adaptationFlags & 0x40;
            }
            v.pictures.emplace_back();
            v.picturePts.push_back(p.pts.value_or(0));
            v.pictures.back().insert(v.pictures.back().end(), p.payload + p.pesHeaderSize, p.payload + p.payloadSize);
        } else if (!v.pictures.empty()) {
            v.pictures.back().insert(v.pictures.back().end(), p.payload, p.payload + p.payloadSize);
        }
    }
    return v;
}

// NAL unit types of one Annex B access unit, in order.
std::vector<int> nalTypes(const std::vector<uint8_t>& au)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1F);
    return types;
}

int idrPictures(const ReaderView& v)
{
    int n = 0;
    for (const auto& au : v.pictures) {
        const auto t = nalTypes(au);
        n += std::count(t.begin(), t.end(), 5) > 0;
    }
    return n;
}

// The join rule: a reader's first read, a takeover and the first read after
// the last reader left all start clean (nothing unread from before, the
// table round, then an IDR picture with SPS and PPS captured after the
// read came in, with a PCR); a reader that keeps reading goes on where it
// was, with no forced IDR.
TEST_F(EngineOnFakeTime, JoinRuleTable)
{
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        SCOPED_TRACE(Editions::name(edition).toStdString());
        Editions::setCurrent(edition);
        startWithFirstFrame();
        const uint64_t origin = engine->startPlaybackTimestamp();
        auto frames = [&](int n) {
            for (int i = 0; i < n; ++i) stepOneFrame(uint8_t(40 + 9 * i));
            drainMux(*engine);
        };
        frames(5);  // output that nobody reads

        struct Step {
            const char* name;
            uint64_t reader;
            std::function<void()> before;
            bool join;
        };
        const std::vector<Step> steps = {
            {"first read", 1, [] {}, true},
            {"steady reader", 1, [&] { frames(4); }, false},
            {"takeover", 2, [&] { frames(4); }, true},
            {"steady after the takeover", 2, [&] { frames(3); }, false},
            {"read after a gap", 3, [&] { engine->readerFinished(2); frames(24); }, true},
        };
        const std::vector<uint16_t> tables = edition == Edition::Vantrel ? std::vector<uint16_t>{0x11, 0x0, 0x1000}
                                                                         : std::vector<uint16_t>{0x0, 0x1000};
        const uint64_t lead = edition == Edition::Vantrel ? 36'000 : 0;
        int lastContinuity = -1;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.before();
            const uint64_t joins = engine->joinCount();
            const uint64_t newestBefore = engine->prevScreenFrameCaptureTime() - origin - engine->playbackTimeOffset();
            const ReaderView v = viewOf(readCapturing(1 << 20, step.reader));
            ASSERT_FALSE(v.pictures.empty());
            EXPECT_EQ(engine->joinCount(), joins + (step.join ? 1 : 0));
            if (step.join) {
                ASSERT_GE(v.pids.size(), tables.size() + 1);
                EXPECT_EQ(std::vector<uint16_t>(v.pids.begin(), v.pids.begin() + tables.size()), tables);
                const auto types = nalTypes(v.pictures.front());
                ASSERT_GE(types.size(), 4u);
                EXPECT_EQ(types[0], 9);  // access unit delimiter
                EXPECT_EQ(types[1], 7);  // SPS
                EXPECT_EQ(types[2], 8);  // PPS
                EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
                EXPECT_TRUE(v.firstPictureHasPcr);
                EXPECT_TRUE(v.firstPictureRandomAccess);
                EXPECT_EQ(idrPictures(v), 1);
                // Nothing stale: the first picture was captured after the read.
                EXPECT_GT(v.picturePts.front(), newestBefore * 9 / 100'000 + lead);
                for (uint64_t pts : v.audioPts) EXPECT_GE(pts, v.picturePts.front());
            } else {
                EXPECT_EQ(idrPictures(v), 0) << "only joins force an IDR";
                EXPECT_EQ(v.firstVideoContinuity, (lastContinuity + 1) & 0x0F) << "nothing cut out";
            }
            lastContinuity = v.lastVideoContinuity;
        }
        EXPECT_EQ(GrabbingEngine::readKind(0, false), GrabbingEngine::ReadKind::Steady)
            << "a reader without an id is served as it comes";
        engine.reset();
    }
}

// Before: after a join's IDR picture one came every second for the whole
// session ({1, 2, 3, ...} s here, or from the join on). Now a joining reader
// gets its IDR picture and follow-ups in its first 1.4 s only while it
// stays, and the stream has no IDR picture after them. A reader without an
// id (served as it comes) reads along and sees what the stream carries.
TEST_F(EngineOnFakeTime, AJoiningReaderGetsFollowUpKeyframesWhileItStaysAndNoneAfter)
{
    struct Case {
        const char* name;
        uint64_t leaveAfter;             // after its first picture; 0: stays
        std::vector<uint64_t> expected;  // IDR pictures after its first, in ms
    };
    const std::vector<Case> cases = {
        {"stays", 0, {600, 800, 1'000, 1'200, 1'400}},
        {"leaves after 0.7 s", 700 * kMs, {600}},
        {"leaves at once", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startWithFirstFrame();
        for (int i = 0; i < 30; ++i) stepOneFrame(uint8_t(40 + 9 * i));  // more than a second before the join
        drainMux(*engine);
        const ReaderView first = viewOf(readCapturing(1 << 20, 9));
        ASSERT_FALSE(first.pictures.empty());
        ASSERT_EQ(idrPictures(first), 1);
        const uint64_t joinPts = first.picturePts.front();

        ReaderView all = first;
        bool left = false;
        for (int i = 0; i < 24 * 6; ++i) {
            stepOneFrame(uint8_t(60 + 7 * i));
            const uint64_t since = uint64_t(i + 1) * kP24;
            if (c.leaveAfter && !left && since >= c.leaveAfter) {
                engine->readerFinished(9);
                left = true;
            }
            const ReaderView v = viewOf(engine->tsDataOfMaxLength(1 << 20, left ? 0 : 9));
            all.pictures.insert(all.pictures.end(), v.pictures.begin(), v.pictures.end());
            all.picturePts.insert(all.picturePts.end(), v.picturePts.begin(), v.picturePts.end());
        }
        std::vector<uint64_t> idrAfter;  // ms after the first picture, rounded to the picture
        for (size_t k = 1; k < all.pictures.size(); ++k) {
            const auto types = nalTypes(all.pictures[k]);
            if (std::find(types.begin(), types.end(), 5) == types.end()) continue;
            // Delimiter, SPS, PPS, then the picture.
            EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), std::vector<int>({9, 7, 8}));
            idrAfter.push_back(all.picturePts[k] - joinPts);
        }
        ASSERT_EQ(idrAfter.size(), c.expected.size());
        for (size_t k = 0; k < idrAfter.size(); ++k) {
            // On the first picture at or after the time (90 kHz ticks; the
            // period of 41,666,666 ns puts picture 12 a little before 0.5 s).
            const uint64_t due = c.expected[k] * 90;
            EXPECT_GE(idrAfter[k] + 1, due) << k;
            EXPECT_LE(idrAfter[k], due + kP24 * 9 / 100'000 + 1) << k;
        }
        // Six seconds of pictures went out to the readers.
        EXPECT_GE(all.pictures.size(), 24u * 6u);
        engine.reset();
    }
}

// Before: with nobody reading, muxing paused at the output cap but audio
// kept queueing (about 43 frames a second), and on resume the stale sound
// went out ahead of new pictures.
TEST_F(EngineOnFakeTime, AudioStaysBoundWhileNobodyReads)
{
    startWithFirstFrame();
    // Preset 2 fills the 8 output buffers in about 20 s; then 10 s more.
    for (int i = 0; i < 30 * 24; ++i) stepOneFrame(uint8_t(i * 13));
    auto muxIdle = [&] {
        while (engine->isMpeg2tsEncodingSerialQueueRunning()) std::this_thread::yield();
    };
    muxIdle();
    auto stats = engine->statistics();
    ASSERT_EQ(stats.queuedOutputBuffers, MPEG2TSEncoder::kMaxQueuedOutputBuffers);
    EXPECT_EQ(stats.queuedVideoChunks, FrameManager::kMaxQueuedVideoChunks);
    // The sound of three queued pictures and 0.1 s after them.
    EXPECT_LE(stats.queuedAudioChunks, 12u);

    // The same reader reads on: no sound older than the first queued picture
    // comes after it.
    ReaderView all;
    for (int i = 0; i < 10; ++i) {
        muxIdle();
        if (engine->statistics().queuedOutputBuffers == 0) break;
        const ReaderView v = viewOf(engine->tsDataOfMaxLength(1 << 20));
        all.picturePts.insert(all.picturePts.end(), v.picturePts.begin(), v.picturePts.end());
        all.audioPts.insert(all.audioPts.end(), v.audioPts.begin(), v.audioPts.end());
    }
    ASSERT_FALSE(all.audioPts.empty());
    for (size_t i = 1; i < all.audioPts.size(); ++i) ASSERT_GT(all.audioPts[i], all.audioPts[i - 1]);
}

// Before: a frame captured just before an acceleration window ended but
// delivered after it was given the new offset, so audio time went backwards.
TEST_F(EngineOnFakeTime, CapturedAudioTimeNeverRunsBackwardsAcrossAWindow)
{
    make();
    auto audio = std::make_shared<FakeAudioState>();
    engine->setAudioFrameSourceFactory([audio] { return std::make_unique<FakeAudioSource>(audio); });
    engine->prepareSession(0, 2, true);
    engine->startGrabbing();
    settleAudio();
    deliverFrame(90);
    sched.runPending();
    const uint64_t origin = engine->startPlaybackTimestamp();
    const std::vector<uint8_t> aac(200, 0x22);
    auto feed = [&](uint64_t pts) {
        engine->audioCaptureSerialQueue().sync([&] { audio->frames(aac.data(), aac.size(), pts); });
    };
    feed(origin + 10 * kMs);
    const uint64_t windowStart = origin + 500 * kMs;
    sched.fakeClock().set(windowStart);
    engine->setPlaybackAccelerationStart(windowStart);
    engine->setPlaybackAccelerationEnd(windowStart + 400 * kMs);
    feed(windowStart - 20 * kMs);  // captured before the window, delivered in it
    sched.fakeClock().advance(kMs);
    sched.advance(std::chrono::milliseconds(500));
    ASSERT_EQ(engine->playbackAccelerationStart(), 0u);
    const uint64_t offset = engine->playbackTimeOffset();
    ASSERT_GT(offset, 300 * kMs);
    // Delivered after the window ended: captured before it (keeps the old
    // offset, but is not newer than what went out), inside it (dropped),
    // then after it.
    feed(windowStart - 5 * kMs);
    feed(windowStart + 100 * kMs);
    const uint64_t end = sched.nowNanoseconds();
    feed(end + 10 * kMs);
    feed(end + 33 * kMs);
    drainMux(*engine);

    std::vector<uint64_t> pts;
    for (int i = 0; i < 2 && engine->statistics().queuedOutputBuffers > 0; ++i) {
        const ReaderView v = viewOf(engine->tsDataOfMaxLength(1 << 20));
        pts.insert(pts.end(), v.audioPts.begin(), v.audioPts.end());
    }
    ASSERT_EQ(pts.size(), 5u);
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]) << i;
    // The frame captured 5 ms before the window is at its capture time.
    EXPECT_EQ(pts[2], (495 * kMs) * 9 / 100'000);
}

// A sound server that does not answer (each call waits until the test lets
// it go, or 10 s): the audio hardware layer as the capture session uses it,
// recording the thread of every call.
class StalledAudioHardware final : public AudioHardware {
public:
    StalledAudioHardware()
    {
        fake_.addOutputDevice("Speakers");
        fake_.setDefault("Speakers");
        fake_.createVirtualOutputDevice("SkyvaneTV", "SkyvaneTV");
    }

    void setStalled(bool stalled)
    {
        {
            std::lock_guard l(mutex_);
            stalled_ = stalled;
        }
        released_.notify_all();
    }
    bool isBlockedNow() const
    {
        std::lock_guard l(mutex_);
        return blocked_ > 0;
    }
    std::vector<std::thread::id> callThreads() const
    {
        std::lock_guard l(mutex_);
        return threads_;
    }
    std::string currentDefault() const { return fake_.currentDefault(); }

    AudioStatus listOutputDevices(std::vector<AudioDevice>& devices) override
    {
        return call([&] { return fake_.listOutputDevices(devices); });
    }
    AudioStatus defaultOutputDevice(std::string& name) override
    {
        return call([&] { return fake_.defaultOutputDevice(name); });
    }
    AudioStatus setDefaultOutputDevice(const std::string& name) override
    {
        return call([&] { return fake_.setDefaultOutputDevice(name); });
    }
    AudioStatus captureDeviceExists(const std::string& name, bool& exists) override
    {
        return call([&] { return fake_.captureDeviceExists(name, exists); });
    }
    AudioStatus createVirtualOutputDevice(const std::string& name, const std::string& description) override
    {
        return call([&] { return fake_.createVirtualOutputDevice(name, description); });
    }

private:
    AudioStatus call(const std::function<AudioStatus()>& body)
    {
        {
            std::unique_lock l(mutex_);
            threads_.push_back(std::this_thread::get_id());
            ++blocked_;
            const bool answered = released_.wait_for(l, std::chrono::seconds(10), [this] { return !stalled_; });
            --blocked_;
            if (!answered) return {AudioError::Timeout, "the sound server did not answer"};
        }
        return body();
    }

    FakeAudioHardware fake_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stalled_ = false;
    int blocked_ = 0;
    std::vector<std::thread::id> threads_;
};

void EngineOnFakeTime::makeWithStalledSoundServer(StalledAudioHardware& hw, const QTemporaryDir& stateDir)
{
    hw.setStalled(true);
    make(true);
    engine->setAudioFrameSourceFactory([&hw, &stateDir] {
        return std::make_unique<SystemAudioCaptureSession>(
            hw, std::make_unique<FakeAudioCapture>(), true, [](const QString&) {},
            (stateDir.path() + "/audio-output.state").toStdString());
    });
    engine->prepareSession(0, 2, true);
}

// With audio on and a sound server that does not answer, the main loop
// keeps turning at the start and at the stop of a session: switching the
// output and starting the capture, then stopping it and putting the output
// back, happen on the audio control queue, never on the main thread. The
// television's first read waits for the capture (sound and pictures begin
// together) and is served once the server answers; nothing is left switched
// afterwards.
TEST_F(EngineOnFakeTime, StalledSoundServerNeverHoldsTheMainThreadAtStartOrStop)
{
    QTemporaryDir stateDir;
    StalledAudioHardware hw;
    makeWithStalledSoundServer(hw, stateDir);
    const auto mainThread = std::this_thread::get_id();

    // The main loop turns when a call queued to it runs while the server
    // holds its caller.
    const auto mainLoopTurns = [&] {
        bool ran = false;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
        return testsupport::spinUntil([&] { return ran; }, std::chrono::seconds(5));
    };
    // The test's thread is the main thread: its loop turns while pictures
    // come and virtual time moves, until `done` or 30 s.
    uint8_t luma = 20;
    const auto turnUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            deliverFrame(luma += 7);
            sched.advance(std::chrono::nanoseconds(kP24));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };

    // The first read, as an HTTP connection makes it, starts the session.
    auto reader = std::async(std::launch::async, [&] { return engine->tsDataOfMaxLength(65536); });
    const auto served = [&] { return reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(turnUntil([&] { return hw.isBlockedNow(); })) << "the start asks the server";
    EXPECT_TRUE(mainLoopTurns()) << "while the start waits for the server";
    EXPECT_TRUE(engine->isGrabbing());
    EXPECT_FALSE(served()) << "pictures wait for the sound";

    hw.setStalled(false);
    ASSERT_TRUE(turnUntil(served));
    EXPECT_FALSE(reader.get().isEmpty());
    EXPECT_EQ(hw.currentDefault(), "SkyvaneTV");

    // The server stalls again; the stop returns at once, and the output
    // comes back once the server answers.
    hw.setStalled(true);
    engine->stopGrabbing();
    EXPECT_TRUE(testsupport::spinUntil([&] { return hw.isBlockedNow(); }, std::chrono::seconds(5)))
        << "the restore waits for the server after the stop returned";
    EXPECT_TRUE(mainLoopTurns()) << "while the restore waits for the server";
    hw.setStalled(false);
    std::thread::id controlThread;
    engine->audioControlSerialQueue().sync([&] { controlThread = std::this_thread::get_id(); });
    EXPECT_EQ(hw.currentDefault(), "Speakers");

    const auto threads = hw.callThreads();
    ASSERT_FALSE(threads.empty());
    for (const auto& id : threads) {
        EXPECT_NE(id, mainThread) << "a sound-server call on the main thread";
        EXPECT_EQ(id, controlThread) << "a sound-server call off the audio control queue";
    }
}

// A session stopped while its start still waits for the server: the read
// ends empty at once, and when the server answers the start is undone -
// the output is put back and no picture is taken.
TEST_F(EngineOnFakeTime, StopWhileTheStartWaitsForTheServerUndoesTheStart)
{
    QTemporaryDir stateDir;
    StalledAudioHardware hw;
    makeWithStalledSoundServer(hw, stateDir);
    auto reader = std::async(std::launch::async, [&] { return engine->tsDataOfMaxLength(65536); });
    ASSERT_TRUE(testsupport::spinUntil([&] { return hw.isBlockedNow(); }, std::chrono::seconds(10)));

    engine->stopGrabbing();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(reader.get().isEmpty());

    hw.setStalled(false);
    settleAudio();
    EXPECT_EQ(hw.currentDefault(), "Speakers");
    deliverFrame(50);
    sched.advance(std::chrono::seconds(1));
    EXPECT_EQ(engine->statistics().framesCaptured, 0u);
    EXPECT_FALSE(engine->isAudioCaptureSerialQueueRunning());
    EXPECT_FALSE(engine->isVideoEncodingSerialQueueRunning());
}
}  // namespace
