// The cached answer to "is the virtual audio device there": found on the
// monitor's thread, never on the caller's, refreshed when asked, and a known
// answer recorded at once.
#include "platform/audio/FakeAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/audio/VirtualAudioDeviceMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The fake layer, counting the device queries made on the test's thread.
class CountingHardware final : public AudioHardware {
public:
    explicit CountingHardware(std::thread::id caller) : caller_(caller) {}
    AudioStatus listOutputDevices(std::vector<AudioDevice>& d) override { return fake.listOutputDevices(d); }
    AudioStatus defaultOutputDevice(std::string& n) override { return fake.defaultOutputDevice(n); }
    AudioStatus setDefaultOutputDevice(const std::string& n) override { return fake.setDefaultOutputDevice(n); }
    AudioStatus captureDeviceExists(const std::string& name, bool& exists) override
    {
        ++queries;
        if (std::this_thread::get_id() == caller_) ++queriesOnCaller;
        return fake.captureDeviceExists(name, exists);
    }
    AudioStatus createVirtualOutputDevice(const std::string& n, const std::string& d) override
    {
        return fake.createVirtualOutputDevice(n, d);
    }

    FakeAudioHardware fake;
    std::atomic<int> queries{0};
    std::atomic<int> queriesOnCaller{0};

private:
    std::thread::id caller_;
};

bool waitFor(const std::function<bool()>& predicate)
{
    for (int i = 0; i < 500; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

}  // namespace

TEST(VirtualAudioDeviceMonitor, AnswersFromItsCacheAndAsksTheServerOnItsOwnThread)
{
    CountingHardware hardware(std::this_thread::get_id());
    VirtualAudioDeviceMonitor monitor(hardware, /*followServerEvents=*/false);
    EXPECT_FALSE(monitor.isInstalled());  // the first answer, awaited once

    // The device appears: the cached answer holds until a refresh lands.
    ASSERT_TRUE(VirtualAudioDevice::install(hardware).ok());
    const int before = hardware.queries;
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(monitor.isInstalled());
    EXPECT_EQ(hardware.queries, before) << "reads must not reach the sound server";
    const uint64_t answers = monitor.answerCount();
    monitor.refresh();
    ASSERT_TRUE(waitFor([&] { return monitor.answerCount() > answers; }));
    EXPECT_TRUE(monitor.isInstalled());

    // A known answer counts at once (the device was just made), and the
    // server's answer still replaces it later.
    hardware.fake.removeOutputDevice(VirtualAudioDevice::kDeviceName);
    monitor.refresh();
    ASSERT_TRUE(waitFor([&] { return !monitor.isInstalled(); }));
    ASSERT_TRUE(VirtualAudioDevice::install(hardware).ok());
    monitor.setInstalled(true);
    EXPECT_TRUE(monitor.isInstalled());

    // A server that answers late keeps the last answer; one that is gone
    // answers "not installed".
    hardware.fake.setFailure(AudioError::Timeout);
    const uint64_t beforeTimeout = monitor.answerCount();
    monitor.refresh();
    ASSERT_TRUE(waitFor([&] { return monitor.answerCount() > beforeTimeout; }));
    EXPECT_TRUE(monitor.isInstalled());
    hardware.fake.setFailure(AudioError::NoServer);
    monitor.refresh();
    ASSERT_TRUE(waitFor([&] { return !monitor.isInstalled(); }));
    EXPECT_EQ(hardware.queriesOnCaller, 0);
}
