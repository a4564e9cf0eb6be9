// The device monitor against a private PulseAudio daemon: it follows the
// server's device events without being asked, and a server that stops
// answering leaves the reader with the last answer instead of a wait and a
// wrong "not installed".
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/audio/VirtualAudioDeviceMonitor.h"
#include "tests/platform/audio/PulseDaemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

bool waitFor(const std::function<bool()>& predicate, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

QString pactl(const QStringList& arguments)
{
    bool ok = false;
    const QString out = PulseDaemon::run("pactl", arguments, &ok);
    EXPECT_TRUE(ok) << "pactl " << arguments.join(' ').toStdString();
    return out.trimmed();
}

}  // namespace

TEST(VirtualAudioDeviceMonitorPulse, FollowsTheServersDeviceEventsAndSurvivesAStalledServer)
{
    if (const QString missing = PulseDaemon::missingTool(); !missing.isEmpty()) GTEST_SKIP() << missing.toStdString();
    PulseDaemon daemon;
    const QString error = daemon.start();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    PulseAudioHardware hardware(std::chrono::milliseconds(1000));
    VirtualAudioDeviceMonitor monitor(hardware);
    EXPECT_FALSE(monitor.isInstalled());
    ASSERT_TRUE(waitFor([&] { return monitor.isFollowingEvents(); }));

    // Someone else loads and unloads the device: no refresh is asked for.
    const QString module = pactl({"load-module", "module-null-sink", "sink_name=SkyvaneTV"});
    ASSERT_TRUE(waitFor([&] { return monitor.isInstalled(); })) << "the new device was not noticed";
    pactl({"unload-module", module});
    ASSERT_TRUE(waitFor([&] { return !monitor.isInstalled(); })) << "the removed device was not noticed";
    ASSERT_TRUE(VirtualAudioDevice::install(hardware).ok());
    ASSERT_TRUE(waitFor([&] { return monitor.isInstalled(); }));

    // The server stalls. A direct query would wait for its time-out and
    // then say "not installed"; the monitor answers what it knows.
    ASSERT_EQ(::kill(pid_t(daemon.pid()), SIGSTOP), 0);
    const uint64_t answers = monitor.answerCount();
    monitor.refresh();  // the monitor's own thread waits, not this one
    EXPECT_TRUE(monitor.isInstalled());
    ASSERT_TRUE(waitFor([&] { return monitor.answerCount() > answers; })) << "the check never ended";
    EXPECT_TRUE(monitor.isInstalled()) << "a stalled server is not a missing device";
    ::kill(pid_t(daemon.pid()), SIGCONT);
    ASSERT_TRUE(waitFor([&] { return monitor.isInstalled(); }));

    // The server goes away: "not installed", and the monitor keeps running.
    daemon.stop();
    ASSERT_TRUE(waitFor([&] { return !monitor.isInstalled(); }));
    EXPECT_FALSE(monitor.isFollowingEvents());
}
