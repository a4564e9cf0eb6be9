// The capture engine's system audio against a real PulseAudio server (one
// private daemon per test): tsdump mirrors the moving pattern with
// --audio capture, paplay plays a tone into the default output, and FFmpeg
// judges the stream. Also the silent fallbacks without the virtual device
// and without a server.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/dispatch/Clock.h"
#include "tests/platform/audio/PulseDaemon.h"
#include "tests/platform/display/XvfbServer.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr double kFrameSeconds = 1024.0 / 44100.0;

struct Packets {
    std::vector<double> video;  // PTS in seconds
    std::vector<double> audio;
    std::vector<int> audioSizes;
};

class AudioCaptureOnPulse : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = PulseDaemon::missingTool();
        if (!missing.isEmpty()) GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir.isValid());
    }

    void startServer(bool withDevice)
    {
        const QString error = daemon.start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        bool ok = false;
        PulseDaemon::run("pactl", {"load-module", "module-null-sink", "sink_name=Speakers"}, &ok);
        ASSERT_TRUE(ok);
        if (withDevice) {
            ASSERT_TRUE(VirtualAudioDevice::install(PulseAudioHardware::shared()).ok());
        }
        PulseDaemon::run("pactl", {"set-default-sink", "Speakers"}, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(defaultSink(), "Speakers");
    }

    static QString defaultSink() { return PulseDaemon::run("pactl", {"get-default-sink"}).trimmed(); }

    // Starts tsdump; returns when it has told the monotonic time of its
    // first video frame (0 when it did not within 10 s).
    // xDisplay: mirror that X display instead of the pattern.
    uint64_t startTsdump(const QString& edition, double seconds, const std::string& xDisplay = {})
    {
        log.clear();
        tsdump.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        testsupport::endWithTest(tsdump);
        QStringList args = {"--edition", edition, "--preset", "2", "--seconds", QString::number(seconds)};
        if (xDisplay.empty())
            args << "--source" << "pattern";
        else
            args << "--source" << "display" << "--display" << QString::fromStdString(xDisplay);
        tsdump.start(TSDUMP_PATH, args << "--audio" << "capture" << output());
        if (!tsdump.waitForStarted(5000)) return 0;
        static const QRegularExpression re("tsdump: first video frame at (\\d+) ns");
        const uint64_t deadline = Clock::monotonicNanoseconds() + 10'000'000'000ULL;
        while (Clock::monotonicNanoseconds() < deadline) {
            tsdump.waitForReadyRead(50);
            log += QString::fromLocal8Bit(tsdump.readAllStandardError());
            const auto m = re.match(log);
            if (m.hasMatch()) return m.captured(1).toULongLong();
            if (tsdump.state() == QProcess::NotRunning) break;
        }
        return 0;
    }

    // Waits for tsdump's end; true when it succeeded.
    bool finishTsdump()
    {
        const bool finished = tsdump.waitForFinished(30000);
        log += QString::fromLocal8Bit(tsdump.readAllStandardError());
        if (!finished) tsdump.kill();
        return finished && tsdump.exitStatus() == QProcess::NormalExit && tsdump.exitCode() == 0;
    }

    QString output() const { return dir.path() + "/out.ts"; }

    Packets packets() const
    {
        Packets p;
        const QString text = PulseDaemon::run(
            "ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,pts_time,size", "-of", "csv=p=0", output()});
        for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.trimmed().split(',');
            if (f.size() < 3) continue;
            if (f[0] == "video") p.video.push_back(f[1].toDouble());
            if (f[0] == "audio") {
                p.audio.push_back(f[1].toDouble());
                p.audioSizes.push_back(f[2].toInt());
            }
        }
        return p;
    }

    // The audio track decoded to mono 16-bit samples at 44,100 Hz, gaps
    // filled by their timestamps, from the first audio PTS on.
    std::vector<int16_t> decodedAudio() const
    {
        QProcess ffmpeg;
        testsupport::endWithTest(ffmpeg);
        ffmpeg.start("ffmpeg", {"-v", "error", "-i", output(), "-map", "0:a", "-af", "aresample=async=1", "-ac", "1",
                                "-ar", "44100", "-f", "s16le", "-"});
        ffmpeg.waitForFinished(30000);
        const QByteArray raw = ffmpeg.readAllStandardOutput();
        std::vector<int16_t> samples(size_t(raw.size()) / 2);
        std::memcpy(samples.data(), raw.constData(), samples.size() * 2);
        return samples;
    }

    int countInFirstSeconds(const Packets& p, double seconds) const
    {
        int n = 0;
        for (double t : p.audio)
            if (t >= p.video.front() && t < p.video.front() + seconds) ++n;
        return n;
    }

    QTemporaryDir dir;
    PulseDaemon daemon;
    QProcess tsdump;
    QString log;
};

// A 1 kHz tone played into the default output while mirroring: the output
// was switched to "SkyvaneTV", the tone comes out of the stream at 1 kHz in
// time with the pictures, and the output is back on "Speakers" afterwards.
TEST_F(AudioCaptureOnPulse, ToneComesOutOfTheStreamInTimeAndTheOutputIsRestored)
{
    ASSERT_NO_FATAL_FAILURE(startServer(true));
    const QString tone = dir.path() + "/tone.wav";
    bool ok = false;
    PulseDaemon::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:duration=1", "-ac",
                                "2", "-ar", "44100", tone},
                     &ok);
    ASSERT_TRUE(ok);

    // The pattern in both editions, and a real X display when Xvfb is here.
    std::unique_ptr<XvfbServer> xvfb;
    if (XvfbServer::available()) {
        xvfb = std::make_unique<XvfbServer>(640, 360);
        ASSERT_TRUE(xvfb->running());
        xvfb->fill(0, 0, 640, 360, 0x203040);
    } else {
        std::printf("Xvfb is not installed: the display source is not tried\n");
    }
    struct Run {
        const char* edition;
        std::string display;
    };
    std::vector<Run> runs = {{"ostrel", {}}, {"vantrel", {}}};
    if (xvfb) runs.push_back({"ostrel", xvfb->display()});

    for (const Run& run : runs) {
        const char* edition = run.edition;
        SCOPED_TRACE(std::string(edition) + (run.display.empty() ? " pattern" : " display"));
        log.clear();
        const uint64_t start = startTsdump(edition, 3, run.display);
        ASSERT_NE(start, 0u) << log.toStdString();
        // Play the tone from about 1 s of media time on.
        while (Clock::monotonicNanoseconds() < start + 1'000'000'000ULL) QThread::msleep(2);
        EXPECT_EQ(defaultSink(), "SkyvaneTV");
        QProcess paplay;
        testsupport::endWithTest(paplay);
        const uint64_t launched = Clock::monotonicNanoseconds();
        paplay.start("paplay", {tone});  // to the default output
        ASSERT_TRUE(finishTsdump()) << log.toStdString();
        paplay.waitForFinished(10000);
        EXPECT_EQ(defaultSink(), "Speakers") << "the output is restored at the stop";

        const Packets p = packets();
        ASSERT_FALSE(p.video.empty());
        ASSERT_FALSE(p.audio.empty());
        EXPECT_LT(std::fabs(p.audio.front() - p.video.front()), 0.1) << "first audio and video PTS";
        for (size_t i = 1; i < p.audio.size(); ++i) ASSERT_GT(p.audio[i], p.audio[i - 1]) << i;

        const std::vector<int16_t> pcm = decodedAudio();
        size_t on = 0, off = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (std::abs(pcm[i]) > 1000) {
                if (!on) on = i;
                off = i;
            }
        }
        ASSERT_NE(on, 0u) << "the tone is in the stream";
        // Where the tone begins in media time, against when paplay was
        // started; the upper bound allows for paplay's own start-up.
        const double onset = p.audio.front() + double(on) / 44100.0 - p.video.front();
        const double expected = double(launched - start) / 1e9;
        EXPECT_GT(onset - expected, -0.1) << onset << " vs " << expected;
        EXPECT_LT(onset - expected, 0.15) << onset << " vs " << expected;
        EXPECT_NEAR(double(off - on) / 44100.0, 1.0, 0.05) << "the whole tone, nothing lost";
        // Rising zero crossings over 0.5 s, from 0.1 s into the tone.
        ASSERT_GT(off, on + 26460);
        int crossings = 0;
        for (size_t i = on + 4410; i < on + 4410 + 22050; ++i)
            if (pcm[i - 1] < 0 && pcm[i] >= 0) ++crossings;
        EXPECT_NEAR(crossings * 2.0, 1000.0, 20.0);
        std::printf("%s %s: first audio - first video PTS %.4f s, tone onset - paplay start %.4f s, %d Hz\n", edition,
                    run.display.empty() ? "pattern" : "display", p.audio.front() - p.video.front(), onset - expected, crossings * 2);
    }
}

// A mirroring run that ends by a termination signal restores the output
// on its way out; one that is killed outright leaves it switched, and the
// next run's start puts it back.
TEST_F(AudioCaptureOnPulse, OutputIsRestoredAfterATerminationSignalAndAfterAKill)
{
    ASSERT_NO_FATAL_FAILURE(startServer(true));
    ASSERT_NE(startTsdump("ostrel", 30), 0u) << log.toStdString();
    EXPECT_EQ(defaultSink(), "SkyvaneTV");
    tsdump.terminate();  // SIGTERM
    ASSERT_TRUE(tsdump.waitForFinished(10000));
    EXPECT_EQ(defaultSink(), "Speakers");

    ASSERT_NE(startTsdump("ostrel", 30), 0u) << log.toStdString();
    EXPECT_EQ(defaultSink(), "SkyvaneTV");
    tsdump.kill();  // SIGKILL: nothing runs on the way out
    ASSERT_TRUE(tsdump.waitForFinished(10000));
    EXPECT_EQ(defaultSink(), "SkyvaneTV");

    log.clear();
    ASSERT_NE(startTsdump("ostrel", 1), 0u) << log.toStdString();
    ASSERT_TRUE(finishTsdump()) << log.toStdString();
    EXPECT_EQ(defaultSink(), "Speakers");
    EXPECT_TRUE(log.contains("a previous run left the audio output on")) << log.toStdString();
}

// Without the virtual device the stream still carries its audio track: the
// stored silent frames on their grid, 430 +- 1 in 10 s, and the log says why.
TEST_F(AudioCaptureOnPulse, WithoutTheDeviceTheStreamCarriesSilenceOnItsGrid)
{
    ASSERT_NO_FATAL_FAILURE(startServer(false));
    ASSERT_NE(startTsdump("ostrel", 10.5), 0u) << log.toStdString();
    ASSERT_TRUE(finishTsdump()) << log.toStdString();
    EXPECT_TRUE(log.contains("ERROR: audio device \"SkyvaneTV\" is not found!")) << log.toStdString();
    EXPECT_TRUE(log.contains("the stream carries silent audio")) << log.toStdString();
    EXPECT_EQ(defaultSink(), "Speakers");

    const Packets p = packets();
    ASSERT_FALSE(p.video.empty());
    ASSERT_FALSE(p.audio.empty());
    EXPECT_NEAR(countInFirstSeconds(p, 10.0), 430, 1);
    EXPECT_LT(p.audio.front() - p.video.front(), 0.1);
    for (size_t i = 1; i < p.audio.size(); ++i)
        ASSERT_NEAR(p.audio[i] - p.audio[i - 1], kFrameSeconds, 0.0005) << "fixed grid at " << i;
    for (int size : p.audioSizes) ASSERT_EQ(size, p.audioSizes.front()) << "only the stored silent frame";
    for (int16_t s : decodedAudio()) ASSERT_EQ(s, 0);
}

// Without a sound server: silence, and the log says why.
TEST_F(AudioCaptureOnPulse, WithoutASoundServerTheStreamCarriesSilence)
{
    daemon.useEmptyRuntimeFolder();
    ASSERT_NE(startTsdump("vantrel", 2), 0u) << log.toStdString();
    ASSERT_TRUE(finishTsdump()) << log.toStdString();
    EXPECT_TRUE(log.contains("ERROR: cannot reach the sound server")) << log.toStdString();
    EXPECT_TRUE(log.contains("the stream carries silent audio")) << log.toStdString();

    const Packets p = packets();
    ASSERT_FALSE(p.video.empty());
    ASSERT_FALSE(p.audio.empty());
    EXPECT_NEAR(countInFirstSeconds(p, 1.5), 65, 1);
    for (int16_t s : decodedAudio()) ASSERT_EQ(s, 0);
}

}  // namespace
