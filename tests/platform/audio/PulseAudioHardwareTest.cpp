/*
 * Drives PulseAudioHardware, VirtualAudioDevice and SystemAudioOutput against a private server.
 * pactl adds output devices and reads back the default sink and the sink each playing stream uses.
 * Streams come from paplay processes kept in players, which TearDown kills before stopping the
 * daemon. The tests cover installing the virtual device once, switching and restoring both streams
 * and the default, restoring from a helper process that exits or is signalled, repairing a switch
 * that was never restored, and failing fast with NoServer. The state file sits beside the runtime
 * folder, and its presence marks a switch that has not been restored.
 */
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/SystemAudioOutput.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "tests/platform/audio/PulseDaemon.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>


namespace {

class PulseAudioHardwareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString missing = PulseDaemon::missingTool(); !missing.isEmpty()) GTEST_SKIP() << missing.toStdString();
        const QString error = daemon.start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        // The state file path is built from the daemon's runtime folder, so each test gets its own
        // state file.
        stateFile = daemon.runtimeFolder().toStdString() + "/../state/audio-output.state";
    }

    void TearDown() override
    {
        // Players are killed first so their streams end while the server is still up.
        for (auto& p : players) {
            p->kill();
            p->waitForFinished(2000);
        }
        players.clear();
        daemon.stop();
    }

    static QString pactl(const QStringList& arguments)
    {
        bool ok = false;
        const QString out = PulseDaemon::run("pactl", arguments, &ok);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void;
        // a failing pactl marks the test but still returns its output.
        EXPECT_TRUE(ok) << "pactl " << arguments.join(' ').toStdString();
        return out.trimmed();
    }

    // Adds an ordinary output device and makes it the default.
    static void addSpeakers()
    {
        pactl({"load-module", "module-null-sink", "sink_name=Speakers", "sink_properties=device.description=Speakers"});
        pactl({"set-default-sink", "Speakers"});
    }

    static std::map<QString, QString> sinkIndexes()  // index -> name
    {
        std::map<QString, QString> sinks;
        // Each line of short sink output is tab-separated, with the index in field 0 and the name
        // in field 1.
        for (const QString& line : pactl({"list", "short", "sinks"}).split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split('\t');
            if (f.size() > 1) sinks[f[0]] = f[1];
        }
        return sinks;
    }

    // The output device of every playing stream.
    static QStringList streamOutputs()
    {
        const auto sinks = sinkIndexes();
        QStringList outputs;
        for (const QString& line : pactl({"list", "short", "sink-inputs"}).split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split('\t');
            // Field 1 of a sink input is its sink's index; an index missing from the map is kept
            // as it stands. Sorting makes the comparisons independent of stream order.
            if (f.size() > 1) outputs << (sinks.count(f[1]) ? sinks.at(f[1]) : f[1]);
        }
        outputs.sort();
        return outputs;
    }

    QString makeTone(int seconds)
    {
        const QString path = daemon.runtimeFolder() + "/../tone.wav";
        bool ok = false;
        PulseDaemon::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                    QStringLiteral("sine=frequency=1000:duration=%1").arg(seconds), "-ac", "2", "-ar",
                                    "44100", path},
                         &ok, 20000);
        EXPECT_TRUE(ok);
        return path;
    }

    void play(const QString& file, const QString& device = {})
    {
        auto p = std::make_unique<QProcess>();
        testsupport::endWithTest(*p);
        QStringList args;
        if (!device.isEmpty()) args << "--device=" + device;
        args << file;
        p->start("paplay", args);
        // Allowed here because play() returns void.
        ASSERT_TRUE(p->waitForStarted(5000));
        players.push_back(std::move(p));
    }

    bool waitForStreams(int count)
    {
        // Polls for up to about 3 s (100 tries, 30 ms apart) until exactly count streams are
        // playing.
        for (int i = 0; i < 100; ++i) {
            if (streamOutputs().size() == count) return true;
            QThread::msleep(30);
        }
        return false;
    }

    PulseDaemon daemon;
    std::string stateFile;
    std::vector<std::unique_ptr<QProcess>> players;
};

TEST_F(PulseAudioHardwareTest, InstallCreatesTheVirtualDeviceOnce)
{
    addSpeakers();
    PulseAudioHardware hw;
    EXPECT_FALSE(VirtualAudioDevice::isInstalled(hw));
    AudioDevice device;
    EXPECT_EQ(VirtualAudioDevice::find(hw, device).error(), AudioError::DeviceNotFound);

    ASSERT_TRUE(VirtualAudioDevice::install(hw));
    ASSERT_TRUE(VirtualAudioDevice::install(hw));
    // Two null-sink modules in total show that the second install() added nothing.
    EXPECT_EQ(pactl({"list", "short", "modules"}).count("module-null-sink"), 2) << "Speakers and SkyvaneTV only";
    EXPECT_TRUE(VirtualAudioDevice::isInstalled(hw));
    ASSERT_TRUE(VirtualAudioDevice::find(hw, device));
    EXPECT_EQ(device.name, "SkyvaneTV");
    EXPECT_EQ(device.description, "SkyvaneTV");

    std::vector<AudioDevice> devices;
    ASSERT_TRUE(hw.listOutputDevices(devices));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Speakers");
    EXPECT_EQ(devices[1].name, "SkyvaneTV");
    std::string name;
    ASSERT_TRUE(hw.defaultOutputDevice(name));
    EXPECT_EQ(name, "Speakers") << "installing does not change the default output";

    bool exists = true;
    // The call itself succeeds; the absence of the device is reported through exists.
    ASSERT_TRUE(hw.captureDeviceExists("NoSuchDevice.monitor", exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(hw.setDefaultOutputDevice("NoSuchDevice").error(), AudioError::DeviceNotFound);
    // Names are handed to the server as module arguments: only plain words.
    EXPECT_EQ(hw.createVirtualOutputDevice("Skyvane TV sink_name=x", "x").error(), AudioError::InvalidArgument);
    EXPECT_EQ(hw.createVirtualOutputDevice("Other", "a\" b=c").error(), AudioError::InvalidArgument);
}

TEST_F(PulseAudioHardwareTest, SwitchMovesPlayingStreamsAndRestoreBringsThemBack)
{
    addSpeakers();
    PulseAudioHardware hw;
    ASSERT_TRUE(VirtualAudioDevice::install(hw));
    const QString tone = makeTone(8);
    // One stream is pinned to Speakers and one follows the default; switchTo() moves both, and
    // restore() brings both back.
    play(tone, "Speakers");  // pinned to its device
    play(tone);              // follows the default
    ASSERT_TRUE(waitForStreams(2));
    EXPECT_EQ(streamOutputs(), QStringList({"Speakers", "Speakers"}));

    SystemAudioOutput output(hw, stateFile);
    ASSERT_TRUE(output.switchTo(VirtualAudioDevice::kDeviceName));
    EXPECT_EQ(pactl({"get-default-sink"}), "SkyvaneTV");
    EXPECT_EQ(streamOutputs(), QStringList({"SkyvaneTV", "SkyvaneTV"}));
    // The state file exists only between switchTo() and restore().
    EXPECT_TRUE(QFile::exists(QString::fromStdString(stateFile)));

    ASSERT_TRUE(output.restore());
    EXPECT_EQ(pactl({"get-default-sink"}), "Speakers");
    EXPECT_EQ(streamOutputs(), QStringList({"Speakers", "Speakers"}));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(stateFile)));
}

TEST_F(PulseAudioHardwareTest, TheDefaultComesBackWhenTheProgramEndsWithoutStopping)
{
    addSpeakers();
    {
        PulseAudioHardware hw;
        ASSERT_TRUE(VirtualAudioDevice::install(hw));
    }

    // Another process switches and is then ended by SIGTERM, or exits
    // without restoring; its hooks restore the default on the way out.
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "exit");
        QProcess helper;
        testsupport::endWithTest(helper);
        // The helper takes the state file path and a mode, "wait" or "exit", and prints a line
        // starting with "ready" once it has switched.
        helper.start(AUDIO_EXIT_HELPER, {QString::fromStdString(stateFile), bySignal ? "wait" : "exit"});
        ASSERT_TRUE(helper.waitForStarted(5000));
        ASSERT_TRUE(helper.waitForReadyRead(10000));
        const QString line = QString::fromLocal8Bit(helper.readLine()).trimmed();
        if (!line.startsWith("ready")) {
            helper.kill();
            helper.waitForFinished(2000);
            FAIL() << line.toStdString();
        }
        if (bySignal) {
            // Checked only in the signal case: in exit mode the helper may already have ended and
            // restored the default.
            EXPECT_EQ(pactl({"get-default-sink"}), "SkyvaneTV");
            helper.terminate();  // SIGTERM
        }
        ASSERT_TRUE(helper.waitForFinished(10000));
        if (bySignal) {
            // CrashExit shows the hooks restore the default and then let SIGTERM still end the
            // process.
            EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit) << "the signal still ends the program";
        } else {
            EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(helper.exitCode(), 0);
        }
        EXPECT_EQ(pactl({"get-default-sink"}), "Speakers");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(stateFile)));
    }
}

TEST_F(PulseAudioHardwareTest, ACrashedRunIsRepairedAtTheNextStart)
{
    addSpeakers();
    PulseAudioHardware hw;
    ASSERT_TRUE(VirtualAudioDevice::install(hw));
    {
        // Left switched: the object goes away without restore(), as in a crash.
        SystemAudioOutput output(hw, stateFile);
        ASSERT_TRUE(output.switchTo(VirtualAudioDevice::kDeviceName));
    }
    EXPECT_EQ(pactl({"get-default-sink"}), "SkyvaneTV");
    // Reads the state file left by the abandoned switch and puts the previous default back.
    ASSERT_TRUE(SystemAudioOutput::restoreAfterAbnormalExit(hw, stateFile));
    EXPECT_EQ(pactl({"get-default-sink"}), "Speakers");
}

TEST_F(PulseAudioHardwareTest, WithoutAServerEveryCallFailsQuickly)
{
    daemon.stop();
    daemon.useEmptyRuntimeFolder();
    // The 1.5 s timeout bounds each call's wait for a server that is not there.
    PulseAudioHardware hw(std::chrono::milliseconds(1500));
    std::vector<AudioDevice> devices;
    EXPECT_EQ(hw.listOutputDevices(devices).error(), AudioError::NoServer);
    std::string name;
    EXPECT_EQ(hw.defaultOutputDevice(name).error(), AudioError::NoServer);
    EXPECT_EQ(VirtualAudioDevice::install(hw).error(), AudioError::NoServer);
    EXPECT_FALSE(VirtualAudioDevice::isInstalled(hw));
    SystemAudioOutput output(hw, stateFile);
    const AudioStatus status = output.switchTo(VirtualAudioDevice::kDeviceName);
    EXPECT_EQ(status.error(), AudioError::NoServer);
    EXPECT_FALSE(status.message().empty());
    // restore() succeeds when the failed switch left nothing to undo.
    EXPECT_TRUE(output.restore());
}

}  // namespace
