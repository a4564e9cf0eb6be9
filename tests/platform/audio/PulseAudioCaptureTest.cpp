/*
 * Runs the real PulseAudio capture against a private server from PulseDaemon, with the virtual
 * device installed in SetUp. Handlers run on the serial queue while the test thread reads, so
 * frames and failures sit behind one mutex. One test checks that the frames are ADTS AAC by
 * parsing the headers and then probing and decoding them with ffmpeg. Another checks that stop()
 * ends delivery, even when called from inside a handler. A third checks how a missing device, a
 * removed device and a lost server are reported. TearDown stops the capture before the daemon.
 */
#include "platform/audio/PulseAudioCapture.h"
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/platform/audio/PulseDaemon.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

// 1024 × 1e9 / 44100 = 23,219,954.6 ns, truncated.
constexpr uint64_t kFrameNs = 23'219'954;  // 1,024 samples at 44,100 Hz

class PulseAudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips instead of failing when a needed tool is missing.
        if (const QString missing = PulseDaemon::missingTool(); !missing.isEmpty()) GTEST_SKIP() << missing.toStdString();
        const QString error = daemon.start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        PulseAudioHardware hw;
        ASSERT_TRUE(VirtualAudioDevice::install(hw));
        // Scratch files such as tone.wav and capture.aac go in the parent of the runtime folder.
        folder = daemon.runtimeFolder() + "/..";
    }

    void TearDown() override
    {
        // Also covers tests that return early through a failed ASSERT before their own stop().
        capture.stop();
        daemon.stop();
    }

    AudioCapture::Handlers collectingHandlers()
    {
        AudioCapture::Handlers h;
        // Checks that every frame arrives on the queue given to start(); the lock is needed
        // because frameCount() reads the vector from the test thread.
        h.frame = [this](AudioFrame&& f) {
            EXPECT_TRUE(queue.isCurrent());
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
        };
        h.failed = [this](const AudioStatus& s) {
            std::lock_guard lock(mutex);
            failures.push_back(s);
        };
        return h;
    }

    size_t frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    PulseDaemon daemon;
    QString folder;
    SerialQueue queue{"SkyvaneTVAudioCaptureSerialQueue"};
    PulseAudioCapture capture;
    std::mutex mutex;
    std::vector<AudioFrame> frames;
    std::vector<AudioStatus> failures;
};

// Decodes with ffmpeg to mono 16-bit samples.
std::vector<int16_t> decode(const QString& file, const QString& raw)
{
    bool ok = false;
    // ffmpeg downmixes to one channel of 16-bit little-endian samples at 44,100 Hz, so two bytes
    // make one sample; an odd trailing byte is dropped by the division.
    PulseDaemon::run("ffmpeg", {"-v", "error", "-y", "-i", file, "-f", "s16le", "-ac", "1", "-ar", "44100", raw}, &ok, 20000);
    EXPECT_TRUE(ok) << "ffmpeg could not decode the captured AAC";
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

// Frequency of the loud part of the signal, from its zero crossings.
double toneFrequency(const std::vector<int16_t>& s)
{
    // first and last are the outermost samples louder than 1000; with no such sample, first stays
    // at size() and the check below returns 0.
    size_t first = s.size(), last = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) > 1000) {
            first = std::min(first, i);
            last = i;
        }
    }
    // Under half a second (22,050 samples) of loud signal is treated as no tone.
    if (first >= last || last - first < 44100 / 2) return 0;
    const size_t margin = (last - first) / 10;  // skip the edges of the tone
    first += margin;
    last -= margin;
    size_t crossings = 0;
    for (size_t i = first + 1; i <= last; ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    // Each period crosses zero twice. For example, 3,200 crossings over 70,560 samples (1.6 s)
    // give 1,600 / 1.6 = 1,000 Hz.
    return crossings / 2.0 / (double(last - first) / 44100.0);
}

TEST_F(PulseAudioCaptureTest, AToneIntoTheVirtualDeviceComesOutAsAdtsAac)
{
    bool ok = false;
    const QString tone = folder + "/tone.wav";
    PulseDaemon::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:duration=2", "-ac", "2",
                                "-ar", "44100", tone},
                     &ok, 20000);
    ASSERT_TRUE(ok);

    const uint64_t before = Clock::monotonicNanoseconds();
    AudioCapture::Options options;
    ASSERT_TRUE(capture.start(options, queue, collectingHandlers()));
    EXPECT_TRUE(capture.isRunning());
    // Let the idle sink wake up for the capture, then play.
    for (int i = 0; i < 400 && frameCount() < 3; ++i) QThread::msleep(10);
    const uint64_t played = Clock::monotonicNanoseconds();
    PulseDaemon::run("paplay", {"--device=SkyvaneTV", tone}, &ok, 15000);
    ASSERT_TRUE(ok);
    // The extra 300 ms lets the tail of the tone be encoded and delivered before stop().
    QThread::msleep(300);
    capture.stop();
    const uint64_t after = Clock::monotonicNanoseconds();
    EXPECT_FALSE(capture.isRunning());

    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty());
    ASSERT_GT(frames.size(), 80u) << "about 2.3 s of sound at 43 frames a second";

    QByteArray stream;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t>& d = frames[i].data;
        ASSERT_GT(d.size(), 7u);
        // The same 13-bit ADTS length field as in AdtsHeader; it counts the 7-byte header too, so
        // it must equal the whole frame size.
        const unsigned length = ((unsigned(d[3]) & 3) << 11) | (unsigned(d[4]) << 3) | (d[5] >> 5);
        EXPECT_EQ(length, d.size());
        EXPECT_EQ(d[0], 0xFF);
        // 0xF9 is the low syncword nibble, ID 1, layer 0 and protection absent, as written by
        // AdtsHeader.
        EXPECT_EQ(d[1], 0xF9);
        EXPECT_EQ(d[2] >> 6, 1) << "AAC LC";
        EXPECT_EQ((d[2] >> 2) & 0xF, 4) << "44,100 Hz";
        EXPECT_EQ(((d[2] & 1) << 2) | (d[3] >> 6), 2) << "2 channels";
        // A frame may be stamped up to half a second before start() was called, but never after
        // stop() returned.
        EXPECT_GT(frames[i].timestampNs, before - 500'000'000);
        EXPECT_LT(frames[i].timestampNs, after);
        if (i > 0) {
            // Monotonic and never squeezed: the 1,024-sample step, a little
            // off while the capture time is being followed, or a jump ahead.
            ASSERT_GT(frames[i].timestampNs, frames[i - 1].timestampNs);
            const uint64_t step = frames[i].timestampNs - frames[i - 1].timestampNs;
            // Only a lower bound: a step may be much longer when the timing jumps ahead, but never
            // more than 2.5 ms shorter than a frame.
            EXPECT_GT(step, kFrameNs - 2'500'000);
        }
        stream.append(reinterpret_cast<const char*>(d.data()), qsizetype(d.size()));
    }
    const QString aac = folder + "/capture.aac";
    {
        QFile f(aac);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(stream);
    }

    const QString probe = PulseDaemon::run("ffprobe", {"-v", "error", "-show_entries",
                                                       "stream=codec_name,profile,sample_rate,channels", "-of",
                                                       "default=noprint_wrappers=1", aac},
                                           &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(probe.contains("codec_name=aac")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("profile=LC")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("sample_rate=44100")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("channels=2")) << probe.toStdString();

    const std::vector<int16_t> decoded = decode(aac, folder + "/capture.raw");
    EXPECT_NEAR(toneFrequency(decoded), 1000.0, 20.0);

    // The tone's first sample carries the time it was played: when paplay
    // started, or a little later (the time paplay takes to connect; a few
    // milliseconds earlier at most, from the coder's spread at the onset).
    size_t onset = 0;
    while (onset < decoded.size() && std::abs(int(decoded[onset])) < 1000) ++onset;
    ASSERT_LT(onset / 1024, frames.size());
    // Maps the onset sample to its frame by dividing by 1,024, then adds the remainder as time.
    // For example, onset 5000 falls in frame 4, 904 samples in, adding 904 × 1e9 / 44100 ≈ 20.5
    // ms.
    const uint64_t onsetTime = frames[onset / 1024].timestampNs + (onset % 1024) * 1'000'000'000ULL / 44100;
    ASSERT_GT(onsetTime, 50'000'000u);
    EXPECT_GT(onsetTime, played - 50'000'000);
    EXPECT_LT(onsetTime, played + 400'000'000) << "tone timestamped " << (onsetTime - played) / 1000000 << " ms after paplay started";
    // Cast to signed so an onset before paplay started prints as negative instead of wrapping.
    std::printf("tone onset %.1f ms after paplay started\n", double(int64_t(onsetTime - played)) / 1e6);
}

TEST_F(PulseAudioCaptureTest, StopsPromptlyAndDeliversNothingAfterwards)
{
    ASSERT_TRUE(capture.start({}, queue, collectingHandlers()));
    // The null sink's monitor delivers silence continuously, once the idle
    // sink wakes up for the new reader (up to two seconds).
    for (int i = 0; i < 400 && frameCount() < 5; ++i) QThread::msleep(10);
    ASSERT_GE(frameCount(), 5u);
    capture.stop();
    const size_t stopped = frameCount();
    // Waiting 150 ms and then draining the queue gives any late frame time to land; the count must
    // not change.
    QThread::msleep(150);
    queue.sync([] {});
    EXPECT_EQ(frameCount(), stopped);

    // A handler may stop the capture itself; nothing is delivered after that.
    std::atomic<int> afterOwnStop{0};
    std::atomic<bool> stoppedItself{false};
    AudioCapture::Handlers selfStopping;
    selfStopping.frame = [&](AudioFrame&&) {
        if (stoppedItself) ++afterOwnStop;
        // stop() runs on the queue thread from inside a handler; afterOwnStop counts any call that
        // comes after it.
        capture.stop();
        stoppedItself = true;
    };
    ASSERT_TRUE(capture.start({}, queue, selfStopping));
    for (int i = 0; i < 400 && !stoppedItself; ++i) QThread::msleep(10);
    ASSERT_TRUE(stoppedItself);
    QThread::msleep(100);
    queue.sync([] {});
    EXPECT_EQ(afterOwnStop, 0);
    EXPECT_FALSE(capture.isRunning());

    // It can start again after a stop, and a second stop is harmless.
    ASSERT_TRUE(capture.start({}, queue, collectingHandlers()));
    // frames still holds the first run's frames, so growth is measured from stopped.
    for (int i = 0; i < 400 && frameCount() < stopped + 3; ++i) QThread::msleep(10);
    EXPECT_GE(frameCount(), stopped + 3);
    capture.stop();
    // The second stop() on an already stopped capture must be a no-op.
    capture.stop();
}

TEST_F(PulseAudioCaptureTest, ReportsAMissingDeviceARemovedDeviceAndALostServer)
{
    AudioCapture::Options options;
    options.captureDevice = "NoSuchDevice.monitor";
    // The missing device is reported synchronously by start(), not through the failed handler.
    const AudioStatus missing = capture.start(options, queue, collectingHandlers());
    EXPECT_EQ(missing.error(), AudioError::DeviceNotFound);
    EXPECT_FALSE(capture.isRunning());

    // The device goes away while capturing.
    ASSERT_TRUE(capture.start({}, queue, collectingHandlers()));
    bool ok = false;
    // Unloading module-null-sink removes the virtual device under the running capture; the failed
    // handler must then run exactly once, with StreamFailed.
    PulseDaemon::run("pactl", {"unload-module", "module-null-sink"}, &ok);
    ASSERT_TRUE(ok);
    for (int i = 0; i < 300; ++i) {
        QThread::msleep(10);
        std::lock_guard lock(mutex);
        if (!failures.empty()) break;
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].error(), AudioError::StreamFailed);
        failures.clear();
    }
    capture.stop();
    PulseAudioHardware hw;
    // The device is reinstalled so the next part has something to capture from.
    ASSERT_TRUE(VirtualAudioDevice::install(hw));

    // The server goes away while capturing.
    ASSERT_TRUE(capture.start({}, queue, collectingHandlers()));
    for (int i = 0; i < 400 && frameCount() < 3; ++i) QThread::msleep(10);
    daemon.stop();
    bool reported = false;
    for (int i = 0; i < 300 && !reported; ++i) {
        QThread::msleep(10);
        std::lock_guard lock(mutex);
        reported = !failures.empty();
    }
    ASSERT_TRUE(reported);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures.size(), 1u);
        // Either error is accepted when the server dies while capturing.
        EXPECT_TRUE(failures[0].error() == AudioError::NoServer || failures[0].error() == AudioError::StreamFailed);
    }
    capture.stop();

    // No server at all: start() says so instead of waiting.
    daemon.useEmptyRuntimeFolder();
    PulseAudioCapture other(Clock::system(), std::chrono::milliseconds(1500));
    EXPECT_EQ(other.start({}, queue, collectingHandlers()).error(), AudioError::NoServer);
    EXPECT_FALSE(other.isRunning());
}

}  // namespace
