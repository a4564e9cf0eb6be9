/*
 * Tests SystemAudioOutput on fake hardware: switching the default output saves the previous
 * default in memory and in a per-test state file, restore brings it back and deletes the file, and
 * restoreAfterAbnormalExit recovers from a file an earlier run left behind. The fixture gives
 * every test two real devices plus the virtual one, with Speakers as the default. A final test
 * checks that VirtualAudioDevice installs at most once and finds it by name.
 */
#include "platform/audio/FakeAudioHardware.h"
#include "platform/audio/SystemAudioOutput.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

class SystemAudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test name in the path gives each test its own state file; removing it first keeps a
        // file from an earlier run of the same test from looking like an unrestored switch.
        stateFile = testsupport::temporaryHome().toStdString() + "/state/" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/audio-output.state";
        std::filesystem::remove(stateFile);
        hw.addOutputDevice("Speakers");
        hw.addOutputDevice("Headphones");
        hw.setDefault("Speakers");
        // After this the fake lists three outputs: Speakers, Headphones and the virtual device
        // named SkyvaneTV.
        ASSERT_TRUE(VirtualAudioDevice::install(hw));
    }

    bool stateFileExists() const { return std::filesystem::exists(stateFile); }

    // Writes a state file in the format this test assumes: the saved default on the first line and
    // the device switched to on the second, as a run that never restored would leave it.
    void writeLeftOver(const std::string& saved, const std::string& switchedTo)
    {
        std::filesystem::create_directories(std::filesystem::path(stateFile).parent_path());
        std::ofstream(stateFile) << saved << '\n' << switchedTo << '\n';
    }

    FakeAudioHardware hw;
    std::string stateFile;
};

TEST_F(SystemAudioOutputTest, SwitchSavesTheDefaultAndRestoreBringsItBack)
{
    SystemAudioOutput output(hw, stateFile);
    ASSERT_TRUE(output.switchTo("SkyvaneTV"));
    EXPECT_EQ(hw.currentDefault(), "SkyvaneTV");
    EXPECT_EQ(output.savedDevice(), "Speakers");
    EXPECT_TRUE(stateFileExists()) << "a crash now must still be recoverable";

    ASSERT_TRUE(output.restore());
    EXPECT_EQ(hw.currentDefault(), "Speakers");
    EXPECT_FALSE(stateFileExists());
    EXPECT_FALSE(output.hasSavedDevice());

    // A second restore has nothing left to do and changes nothing.
    hw.setDefault("Headphones");
    // With nothing saved, restore succeeds and leaves the user's later choice of Headphones alone.
    EXPECT_TRUE(output.restore());
    EXPECT_EQ(hw.currentDefault(), "Headphones");
}

TEST_F(SystemAudioOutputTest, ASecondSwitchKeepsTheFirstSavedDevice)
{
    SystemAudioOutput output(hw, stateFile);
    ASSERT_TRUE(output.switchTo("SkyvaneTV"));
    // The second switch finds SkyvaneTV already the default; if it saved that, restore would
    // return to SkyvaneTV instead of Speakers.
    ASSERT_TRUE(output.switchTo("SkyvaneTV"));
    ASSERT_TRUE(output.restore());
    EXPECT_EQ(hw.currentDefault(), "Speakers");
}

TEST_F(SystemAudioOutputTest, SwitchAfterARunThatDidNotRestoreKeepsItsSavedDevice)
{
    // The leftover file says Headphones was saved; the new switch must take that over rather than
    // save the current default, which is the virtual device itself.
    writeLeftOver("Headphones", "SkyvaneTV");
    hw.setDefault("SkyvaneTV");
    SystemAudioOutput output(hw, stateFile);
    ASSERT_TRUE(output.switchTo("SkyvaneTV"));
    EXPECT_EQ(output.savedDevice(), "Headphones");
    ASSERT_TRUE(output.restore());
    EXPECT_EQ(hw.currentDefault(), "Headphones");
}

TEST_F(SystemAudioOutputTest, FailuresAreReportedAndRestoreStaysSafe)
{
    {
        SystemAudioOutput output(hw, stateFile);
        // A failed switch saves nothing, so the following restore has nothing to do and Speakers
        // stays the default.
        hw.setFailSwitch(true);
        AudioStatus status = output.switchTo("SkyvaneTV");
        EXPECT_EQ(status.error(), AudioError::SwitchFailed);
        EXPECT_EQ(hw.currentDefault(), "Speakers");
        hw.setFailSwitch(false);
        EXPECT_TRUE(output.restore());
        EXPECT_EQ(hw.currentDefault(), "Speakers");
    }
    {
        SystemAudioOutput output(hw, stateFile);
        EXPECT_EQ(output.switchTo("NoSuchDevice").error(), AudioError::DeviceNotFound);
        EXPECT_EQ(hw.currentDefault(), "Speakers");
        EXPECT_TRUE(output.restore());
    }
    {
        SystemAudioOutput output(hw, stateFile);
        // With no server the current default cannot be read, so nothing is saved.
        hw.setFailure(AudioError::NoServer);
        EXPECT_EQ(output.switchTo("SkyvaneTV").error(), AudioError::NoServer);
        EXPECT_FALSE(output.hasSavedDevice());
        hw.setFailure(AudioError::None);
    }
    {
        // The saved device disappeared while mirroring.
        SystemAudioOutput output(hw, stateFile);
        ASSERT_TRUE(output.switchTo("SkyvaneTV"));
        // The saved device is gone, so restore reports RestoreFailed, yet the state file is still
        // removed and no later run retries it.
        hw.removeOutputDevice("Speakers");
        EXPECT_EQ(output.restore().error(), AudioError::RestoreFailed);
        EXPECT_FALSE(stateFileExists());
    }
}

TEST_F(SystemAudioOutputTest, RecoveryAtStartRestoresOnlyWhatTheLastRunLeftSwitched)
{
    struct Case {
        const char* current;
        const char* expected;
    };
    // When the default is still SkyvaneTV, as the file recorded, Speakers is restored; when the
    // user has moved to Headphones, the default is left alone. The file is deleted in both cases.
    for (const Case& c : {Case{"SkyvaneTV", "Speakers"}, Case{"Headphones", "Headphones"}}) {
        SCOPED_TRACE(c.current);
        writeLeftOver("Speakers", "SkyvaneTV");
        hw.setDefault(c.current);
        EXPECT_TRUE(SystemAudioOutput::restoreAfterAbnormalExit(hw, stateFile));
        EXPECT_EQ(hw.currentDefault(), c.expected);
        EXPECT_FALSE(stateFileExists());
    }

    // Nothing left behind: nothing to do.
    hw.setDefault("SkyvaneTV");
    EXPECT_TRUE(SystemAudioOutput::restoreAfterAbnormalExit(hw, stateFile));
    EXPECT_EQ(hw.currentDefault(), "SkyvaneTV");

    // No server yet: the file stays for a later attempt.
    writeLeftOver("Speakers", "SkyvaneTV");
    hw.setFailure(AudioError::NoServer);
    // With no server the file is kept, so the next attempt, once the server answers, still
    // restores Speakers.
    EXPECT_EQ(SystemAudioOutput::restoreAfterAbnormalExit(hw, stateFile).error(), AudioError::NoServer);
    EXPECT_TRUE(stateFileExists());
    hw.setFailure(AudioError::None);
    EXPECT_TRUE(SystemAudioOutput::restoreAfterAbnormalExit(hw, stateFile));
    EXPECT_EQ(hw.currentDefault(), "Speakers");
}

TEST_F(SystemAudioOutputTest, RestoreAllRestoresEveryPendingSwitch)
{
    SystemAudioOutput output(hw, stateFile);
    ASSERT_TRUE(output.switchTo("SkyvaneTV"));
    // restoreAll is static and reaches the live instance that holds a pending switch, clearing its
    // saved device too.
    SystemAudioOutput::restoreAll();
    EXPECT_EQ(hw.currentDefault(), "Speakers");
    EXPECT_FALSE(output.hasSavedDevice());
}

TEST(VirtualAudioDevice, InstallCreatesTheDeviceOnceAndFindsIt)
{
    FakeAudioHardware hw;
    hw.addOutputDevice("Speakers");
    EXPECT_FALSE(VirtualAudioDevice::isInstalled(hw));
    AudioDevice device;
    EXPECT_EQ(VirtualAudioDevice::find(hw, device).error(), AudioError::DeviceNotFound);

    ASSERT_TRUE(VirtualAudioDevice::install(hw));
    // A second install must not add a device: the list stays at Speakers plus SkyvaneTV.
    ASSERT_TRUE(VirtualAudioDevice::install(hw));
    std::vector<AudioDevice> devices;
    ASSERT_TRUE(hw.listOutputDevices(devices));
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_TRUE(VirtualAudioDevice::isInstalled(hw));
    ASSERT_TRUE(VirtualAudioDevice::find(hw, device));
    EXPECT_EQ(device.name, "SkyvaneTV");

    // Two devices of the same name: the first one listed is the one.
    hw.addOutputDevice("SkyvaneTV", "second");
    ASSERT_TRUE(VirtualAudioDevice::find(hw, device));
    // Two devices share the name; find returns the earlier listed one, which is the device first
    // installed at index 1.
    EXPECT_EQ(device.index, devices[1].index);

    hw.setFailure(AudioError::NoServer);
    // With no server isInstalled answers false rather than failing, while install passes the
    // NoServer error on.
    EXPECT_FALSE(VirtualAudioDevice::isInstalled(hw));
    EXPECT_EQ(VirtualAudioDevice::install(hw).error(), AudioError::NoServer);
}

}  // namespace
