/*
 * Tests the system audio capture session against fake hardware and a fake capture layer. The
 * fixture builds hardware with a default Speakers output plus a virtual output device. make builds
 * a session around a fresh fake capture. start wires handlers that copy each delivered frame, null
 * frame, drop and failure into got. Deliveries arrive on the serial queue, so a test syncs that
 * queue before reading got, and stop is expected to put the default output back to Speakers.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "app/SystemAudioCaptureSession.h"
#include "platform/audio/AdtsHeader.h"
#include "platform/audio/FakeAudioCapture.h"
#include "platform/audio/FakeAudioHardware.h"
#include "platform/dispatch/SerialQueue.h"

namespace {

struct Received {
    std::vector<std::vector<uint8_t>> frames;  // raw AAC as handed to the engine
    std::vector<uint64_t> times;
    int nullFrames = 0;
    int drops = 0;
    std::vector<QString> failures;
};

class CaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old session goes first, before the hardware it was made with is replaced; the
        // no-capture cases call SetUp again for each case.
        session.reset();
        hwp = std::make_unique<FakeAudioHardware>();
        FakeAudioHardware& hw = *hwp;
        hw.addOutputDevice("Speakers");
        hw.setDefault("Speakers");
        hw.createVirtualOutputDevice("SkyvaneTV", "SkyvaneTV");
    }

    void make(bool constantBitRate = true)
    {
        FakeAudioHardware& hw = *hwp;
        auto capture = std::make_unique<FakeAudioCapture>();
        // The session owns the capture, so fake is a borrowed pointer that stays valid only while
        // session lives.
        fake = capture.get();
        session = std::make_unique<SystemAudioCaptureSession>(
            hw, std::move(capture), constantBitRate, [this](const QString& line) { logs.push_back(line); },
            (dir.path() + "/audio-output.state").toStdString());
    }

    bool start()
    {
        AudioFrameSource::Handlers h;
        h.frames = [this](const uint8_t* aac, size_t length, uint64_t t) {
            // A null buffer is counted apart from real frames; the session hands on null for a
            // delivery that has no ADTS header.
            if (!aac) {
                ++got.nullFrames;
                return;
            }
            got.frames.emplace_back(aac, aac + length);
            got.times.push_back(t);
        };
        h.dropped = [this] { ++got.drops; };
        h.failed = [this](const QString& reason) { got.failures.push_back(reason); };
        return session->start(queue, std::move(h));
    }

    bool logged(const QString& prefix) const
    {
        for (const auto& l : logs)
            if (l.startsWith(prefix)) return true;
        return false;
    }

    QTemporaryDir dir;
    std::unique_ptr<FakeAudioHardware> hwp;
    FakeAudioCapture* fake = nullptr;
    SerialQueue queue{"test.audio"};
    std::unique_ptr<SystemAudioCaptureSession> session;
    std::vector<QString> logs;
    Received got;
};

std::vector<uint8_t> adtsFrame(size_t payload, uint8_t fill)
{
    // The buffer is payload bytes plus the header size, all filled with fill, and the header is
    // written over its start, so exactly payload bytes of fill follow the header.
    std::vector<uint8_t> f(payload + AdtsHeader::kSize, fill);
    AdtsHeader::write(f.data(), f.size());
    return f;
}

TEST_F(CaptureSessionTest, SwitchesToTheDeviceCapturesItsMonitorAndRestoresAtStop)
{
    FakeAudioHardware& hw = *hwp;
    for (const bool cbr : {true, false}) {
        make(cbr);
        ASSERT_TRUE(start());
        // Starting switches the system default to the virtual device and captures its monitor
        // source, in both bit-rate modes.
        EXPECT_EQ(hw.currentDefault(), "SkyvaneTV");
        EXPECT_EQ(fake->lastOptions().captureDevice, "SkyvaneTV.monitor");
        EXPECT_EQ(fake->lastOptions().constantBitRate, cbr);
        session->stop();
        EXPECT_EQ(hw.currentDefault(), "Speakers");
        session->stop();  // idempotent
        EXPECT_EQ(hw.currentDefault(), "Speakers");
    }
}

// The capture layer writes ADTS already; the engine frames every frame
// itself, so the session hands on the raw AAC bytes: framed exactly once.
TEST_F(CaptureSessionTest, HandsOnRawAacWithoutTheCaptureLayersHeader)
{
    make();
    ASSERT_TRUE(start());
    fake->deliver({adtsFrame(300, 0x11), 1'000'000});
    fake->deliver({std::vector<uint8_t>(50, 0x22), 2'000'000});  // no header: handed on empty
    fake->reportDrop();
    fake->reportFailure({AudioError::StreamFailed, "the capture stream ended"});
    // An empty task on the serial queue returns only after the deliveries queued before it have
    // run.
    queue.sync([] {});
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], std::vector<uint8_t>(300, 0x11));
    EXPECT_EQ(got.times[0], 1'000'000u);
    EXPECT_EQ(got.nullFrames, 1);
    EXPECT_EQ(got.drops, 1);
    ASSERT_EQ(got.failures.size(), 1u);
    EXPECT_TRUE(got.failures[0].startsWith("the capture stream ended")) << got.failures[0].toStdString();
    session->stop();
}

TEST_F(CaptureSessionTest, NothingToCaptureIsLoggedAndLeavesTheOutputAsItWas)
{
    struct Case {
        const char* name;
        std::function<void(FakeAudioHardware&, FakeAudioCapture&)> setUp;
        QString why;
    };
    const std::vector<Case> cases = {
        {"no sound server", [](FakeAudioHardware& h, FakeAudioCapture&) { h.setFailure(AudioError::NoServer); },
         "ERROR: cannot reach the sound server"},
        {"no device", [](FakeAudioHardware& h, FakeAudioCapture&) { h.removeOutputDevice("SkyvaneTV"); },
         "ERROR: audio device \"SkyvaneTV\" is not found!"},
        {"switch refused", [](FakeAudioHardware& h, FakeAudioCapture&) { h.setFailSwitch(true); },
         "ERROR: cannot set the system output audio device to \"SkyvaneTV\"!"},
        {"capture does not open",
         [](FakeAudioHardware&, FakeAudioCapture& c) {
             c.setStartResult({AudioError::StreamFailed, "the record stream failed"});
         },
         "ERROR: cannot capture the system audio: the record stream failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FakeAudioHardware& hw = *hwp;
        make();
        c.setUp(hw, *fake);
        EXPECT_FALSE(start());
        EXPECT_TRUE(logged(c.why));
        EXPECT_TRUE(logged("System audio is not captured; the stream carries silent audio"));
        // The failure the case injected is cleared and switching is allowed again before the
        // default is read and stop runs, so both checks see the real state.
        hw.setFailure(AudioError::None);
        EXPECT_EQ(hw.currentDefault(), "Speakers");
        hw.setFailSwitch(false);
        session->stop();
        EXPECT_EQ(hw.currentDefault(), "Speakers");
        session.reset();
        // Logs are cleared so a later case cannot pass on a line an earlier case wrote.
        logs.clear();
    }
}

}  // namespace
