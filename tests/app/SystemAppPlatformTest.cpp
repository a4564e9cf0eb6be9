// Alerts of the real platform layer on the offscreen platform: message
// boxes that are not modal, plain text, buttons in order, the pressed
// button's index, and an Escape that never runs the action button.
#include "app/SystemAppPlatform.h"

#include "app/AppDelegate.h"
#include "platform/audio/FakeAudioHardware.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "tests/app/ShellFakes.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

TEST(SystemAppPlatformAlert, NonModalPlainTextWithButtonsInOrderAndSafeEscape)
{
    struct Case {
        QStringList buttons;
        int press;
        QString escape;  // empty: Escape answers nothing
    };
    const Case cases[] = {
        {{}, 0, "OK"},
        {{"Stop", "Try again"}, 1, "Stop"},
        {{"Install", "Cancel"}, 0, "Cancel"},
        {{"Close", "Submit diagnostic information"}, 1, "Close"},
        {{"Yes", "Maybe"}, 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<int> answers;
        QPointer<QMessageBox> box = SystemAppPlatform::presentAlert(
            {AppAlert::Style::Warning, "<b>Living room</b>", "Failed playback at <i>TV</i>.", c.buttons},
            [&](int b) { answers.push_back(b); });
        ASSERT_FALSE(box.isNull());
        EXPECT_FALSE(box->isModal());
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), "<b>Living room</b>");
        EXPECT_EQ(box->informativeText(), "Failed playback at <i>TV</i>.");
        const QStringList expected = c.buttons.isEmpty() ? QStringList{"OK"} : c.buttons;
        QList<QAbstractButton*> buttons;
        for (const QString& title : expected)
            for (QAbstractButton* b : box->buttons())
                if (b->text() == title) buttons << b;
        ASSERT_EQ(buttons.size(), expected.size());
        EXPECT_EQ(box->escapeButton() ? box->escapeButton()->text() : QString(), c.escape);
        buttons[c.press]->click();
        EXPECT_EQ(answers, std::vector<int>({c.press}));
        if (box) box->close();
    }
}

// Vantrel names its audio item after the virtual device at every menu
// validation (each status refresh, every second while mirroring). The
// answer comes from the platform's device monitor: the main thread never
// asks the sound server, which may take seconds to answer.
TEST(SystemAppPlatformAudio, MenuValidationNeverAsksTheSoundServerOnTheMainThread)
{
    class CountingHardware final : public AudioHardware {
    public:
        AudioStatus listOutputDevices(std::vector<AudioDevice>& d) override { return fake.listOutputDevices(d); }
        AudioStatus defaultOutputDevice(std::string& n) override { return fake.defaultOutputDevice(n); }
        AudioStatus setDefaultOutputDevice(const std::string& n) override { return fake.setDefaultOutputDevice(n); }
        AudioStatus captureDeviceExists(const std::string& name, bool& exists) override
        {
            if (std::this_thread::get_id() == mainThread) ++queriesOnMain;
            return fake.captureDeviceExists(name, exists);
        }
        AudioStatus createVirtualOutputDevice(const std::string& n, const std::string& d) override
        {
            return fake.createVirtualOutputDevice(n, d);
        }
        FakeAudioHardware fake;
        std::thread::id mainThread = std::this_thread::get_id();
        std::atomic<int> queriesOnMain{0};
    };

    Editions::setCurrent(Edition::Vantrel);
    CountingHardware hardware;
    SystemAppPlatform platform(hardware, /*followAudioServerEvents=*/false);
    QTemporaryDir dir;
    Defaults defaults(dir.filePath("settings.ini"));
    defaults.setBool("showLaunchWindow", false);
    FakeScheduler scheduler;
    FakeMirroringFacade facade;
    {
        AppDelegate app(facade, platform, scheduler, defaults);
        app.applicationDidFinishLaunching();
        for (int i = 0; i < 60; ++i) {
            app.refreshStatusGUI();
            app.menuWillOpen(app.statusMenu());
        }
        EXPECT_EQ(app.miEnableAudio()->text(), "Learn how to enable audio");
        EXPECT_EQ(hardware.queriesOnMain, 0);

        // Installing the device from the menu counts at once.
        ASSERT_TRUE(platform.installAudioDriver());
        app.refreshStatusGUI();
        EXPECT_EQ(app.miEnableAudio()->text(), "Enable audio");
        EXPECT_EQ(hardware.queriesOnMain, 0);
    }
    Editions::setCurrent(Edition::Ostrel);
}
