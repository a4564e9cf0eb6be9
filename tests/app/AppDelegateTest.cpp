// The menu-bar shell on virtual time, with a fake SDK facade and platform:
// menus per edition, settings, the session's states, the watchdog and its
// restarts, alerts and quitting.
#include "app/AppDelegate.h"
#include "KVRCommon/KVRLog.h"
#include "platform/display/DisplayReconfigurationWatcher.h"
#include "platform/settings/Edition.h"
#include "tests/app/ShellFakes.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QMenu>
#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// gtest picks up this overload to print QString values as quoted text in failure messages instead
// of as raw bytes.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Builds a device from uuid, friendly name and maker, and leaves the fourth member empty.
MirroringDevice tv(const QString& uuid, const QString& name, const QString& maker)
{
    return MirroringDevice{uuid, name, maker, {}};
}

const MirroringDevice kSamsung = tv("uuid-samsung", "Living room", "Samsung Electronics");
const MirroringDevice kSamsung2 = tv("uuid-samsung-2", "Bedroom", "SAMSUNG");
const MirroringDevice kLG = tv("uuid-lg", "Kitchen", "LG Electronics");

// Test harness that owns every fake the delegate runs against: temporary settings, a virtual-time
// scheduler, the SDK facade and the platform. It also captures log lines. The delegate is only
// built in launch(), so a test can preset settings, devices and platform answers first.
struct Shell {
    explicit Shell(Edition edition)
    {
        // The edition is global state and must be set before the settings and the delegate read
        // it.
        Editions::setCurrent(edition);
        defaults = std::make_unique<Defaults>(dir.filePath("settings.ini"));
        // Without this the launch window would open on every launch; tests that check it set or
        // remove the key themselves.
        defaults->setBool("showLaunchWindow", false);
        // Every log line is appended under logMutex; loggedLine and countLogged take the same lock
        // when they read.
        KVRLogSetTapForTesting([this](const QString& line) {
            QMutexLocker l(&logMutex);
            logged << line;
        });
        // Two displays with ids 101 and 102; the second has an empty third field, so the menu
        // titles it by its second field, "DP-1".
        platform.displays = std::vector<DisplayInfo>{{101, "HDMI-1", "Studio Display", 0, 0, 1920, 1080, 60, true},
                                                     {102, "DP-1", "", 1920, 0, 1280, 1024, 60, false}};
    }
    ~Shell()
    {
        // Members are destroyed in reverse order, so logged and logMutex would go before app.
        // Resetting app first lets its teardown logging still reach a live list. Clearing the tap
        // afterwards stops later shells' logs from calling into this one.
        app.reset();
        KVRLogSetTapForTesting({});
    }

    void launch()
    {
        // The delegate holds on to the fakes and the settings, so they must outlive it; the
        // destructor ensures that.
        app = std::make_unique<AppDelegate>(facade, platform, scheduler, *defaults);
        app->applicationDidFinishLaunching();
        // The SDK finds the televisions after it started.
        if (!facade.devices.empty()) facade.setDevices(facade.devices);
    }

    QList<QAction*> between(QAction* first, QAction* last) const
    {
        const QList<QAction*> all = app->statusMenu()->actions();
        // Returns the actions strictly between the two marker actions: markers at indexes 3 and 6
        // give mid(4, 2), items 4 and 5.
        return all.mid(all.indexOf(first) + 1, all.indexOf(last) - all.indexOf(first) - 1);
    }
    QStringList titles(const QList<QAction*>& items) const
    {
        QStringList out;
        for (QAction* a : items) out << a->text();
        return out;
    }
    // Device items sit between miDevices and its separator, display items between miDisplays and
    // its separator.
    QStringList deviceTitles() const { return titles(between(app->miDevices(), app->miDevicesSeparator())); }
    QStringList displayTitles() const { return titles(between(app->miDisplays(), app->miDisplaysSeparator())); }
    QAction* item(const QString& title) const
    {
        // Matches the first action whose text is exactly the title, so callers must pass names
        // with "&" already doubled as the menu shows them.
        for (QAction* a : app->statusMenu()->actions())
            if (a->text() == title) return a;
        return nullptr;
    }
    void click(const QString& title)
    {
        QAction* a = item(title);
        // On failure the assertion only leaves this helper, and the message lists every menu title
        // to show what was there.
        ASSERT_NE(a, nullptr) << title.toStdString() << " not in " << titles(app->statusMenu()->actions()).join(" | ").toStdString();
        a->trigger();
    }
    // Choose a television and let it play.
    void mirror(const MirroringDevice& device)
    {
        // The click only schedules the start; advancing 100 ms runs it and puts the session in
        // kStarting.
        click("Start mirroring at " + device.friendlyName);
        scheduler.advance(100ms);
        ASSERT_EQ(app->playbackState(), AppDelegate::kStarting);
        // The playing report alone moves the state to kMirroring. The position then gives the
        // watchdog a last position, so later time-outs count from this moment.
        facade.publishTransportState(MirroringFacade::kTransportPlaying);
        facade.publishTrackPosition(1.0);
        ASSERT_EQ(app->playbackState(), AppDelegate::kMirroring);
    }
    bool loggedLine(const QString& text)
    {
        QMutexLocker l(&logMutex);
        // Substring match, so a caller can look for part of a longer log line.
        for (const QString& line : logged)
            if (line.contains(text)) return true;
        return false;
    }
    int countLogged(const QString& text)
    {
        QMutexLocker l(&logMutex);
        int n = 0;
        // Counts every matching line, including repeats of the same message.
        for (const QString& line : logged) n += line.contains(text) ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    std::unique_ptr<Defaults> defaults;
    FakeScheduler scheduler;
    FakeMirroringFacade facade;
    FakeAppPlatform platform;
    std::unique_ptr<AppDelegate> app;
    QMutex logMutex;
    QStringList logged;
};

class OstrelShell : public ::testing::Test {
protected:
    // Each test gets a fresh Shell for its edition, since the constructor sets the edition
    // globally.
    Shell shell{Edition::Ostrel};
};

class VantrelShell : public ::testing::Test {
protected:
    Shell shell{Edition::Vantrel};
};

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and settings

TEST(ShellLaunch, FirstLaunchRegistersTheEditionsDefaults)
{
    // The expected values are QVariants because objectForKey compares type as well as value: one
    // edition registers its defaults as strings, the other as numbers and bools.
    struct Case {
        Edition edition;
        QVariant preset, startTimeout, positionTimeout, launchWindow;
        // Index into High, Average, Low: preset 1 checks Average, preset 0 checks High.
        int checkedPreset;
    };
    const Case cases[] = {
        {Edition::Ostrel, QString("1"), QString("20"), QString("10"), QString("YES"), 1},
        {Edition::Vantrel, 0, 20, 10, true, 0},
    };
    for (const Case& c : cases) {
        Shell shell(c.edition);
        // Removing the key makes this a first launch, so the edition's registered default for the
        // launch window applies.
        shell.defaults->removeObject("showLaunchWindow");
        shell.launch();
        SCOPED_TRACE(Editions::currentName().toStdString());
        const Defaults& d = *shell.defaults;
        EXPECT_EQ(d.objectForKey("videoSettingsPreset"), c.preset);
        // Launch applies the audio setting, which stores it again.
        EXPECT_FALSE(d.boolForKey("enableAudio"));
        EXPECT_EQ(d.objectForKey("startTvPlaybackTimeout"), c.startTimeout);
        EXPECT_EQ(d.objectForKey("trackPositionUpdateTimeout"), c.positionTimeout);
        EXPECT_EQ(d.objectForKey("showLaunchWindow"), c.launchWindow);
        QAction* quality[] = {shell.app->miHighQuality(), shell.app->miAverageQuality(), shell.app->miLowQuality()};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(quality[i]->isChecked(), i == c.checkedPreset) << i;
        EXPECT_FALSE(shell.app->miEnableAudio()->isChecked());
        EXPECT_EQ(shell.app->trackPositionUpdateTimeout(), 10.0);
        EXPECT_EQ(shell.app->startTvPlaybackTimeout(), 20.0);
        EXPECT_EQ(shell.app->statusText(), "Currently idle");
        EXPECT_EQ(shell.app->statusImageName(), "menubar_icon");
        // Both editions register the launch window as shown, so it exists until the menu opens.
        ASSERT_NE(shell.app->launchWindow(), nullptr);
        EXPECT_EQ(shell.app->launchWindow()->windowTitle(), AppDelegate::applicationName());
        // Opening the menu closes the launch window for good.
        emit shell.app->statusMenu()->aboutToShow();
        EXPECT_EQ(shell.app->launchWindow(), nullptr);
        // The SDK gets a delegate that supplies live data.
        ASSERT_TRUE(shell.facade.delegate);
        EXPECT_TRUE(bool(shell.facade.delegate->readDataOfLengthCompletionBlock));
        // At launch no session runs, and the delegate has no packets to hand out.
        EXPECT_FALSE(shell.app->nextTsPackets(7).has_value());
    }
}

TEST(ShellLaunch, WithoutATrayTheLaunchWindowSaysSoAndOffersQuit)
{
    // The offscreen platform has no tray: the window must not send the user
    // to an icon that is not there, and Quit must be reachable.
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        Shell shell(edition);
        shell.defaults->setBool("showLaunchWindow", true);
        shell.launch();
        ASSERT_FALSE(shell.app->hasStatusTray());
        ASSERT_NE(shell.app->launchWindow(), nullptr);
        auto* text = shell.app->launchWindow()->findChild<QLabel*>("launchText");
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->text().startsWith("No system tray was found")) << text->text().toStdString();
        EXPECT_FALSE(text->text().contains("Click its icon"));
        auto* quit = shell.app->launchWindow()->findChild<QPushButton*>("launchQuitButton");
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->text(), "Quit");
        // Clicking the window's Quit button asks the platform to terminate once.
        quit->click();
        EXPECT_EQ(shell.platform.terminateCount, 1);
    }
}

TEST_F(OstrelShell, TrayIconImageIsSetOnlyWhenItChanges)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    ASSERT_NE(shell.app->statusItem(), nullptr);
    const int atLaunch = shell.app->statusImageUpdates();
    // Launch sets the idle image once; each later change of image adds exactly one.
    EXPECT_EQ(atLaunch, 1);
    shell.mirror(kSamsung);
    EXPECT_EQ(shell.app->statusImageUpdates(), atLaunch + 1);  // the active image
    // 18 one-second steps with a position each; the status line is rewritten each time, but the
    // image stays the same.
    for (int s = 2; s < 20; ++s) {  // the watchdog refreshes the status every second
        shell.scheduler.advance(1s);
        shell.facade.publishTrackPosition(s);
    }
    EXPECT_EQ(shell.app->statusImageUpdates(), atLaunch + 1);
    EXPECT_FALSE(shell.app->statusItem()->icon().pixmap(22).isNull()) << "the tray images are carried by the program";
    // The clock started when the session reached starting; the loop's 18 advances of 1 s give
    // 00:00:18.
    EXPECT_EQ(shell.app->statusToolTip(), AppDelegate::applicationName() + ": Mirroring at Living room (00:00:18)");
    shell.click("Stop mirroring at Living room");
    EXPECT_EQ(shell.app->statusImageUpdates(), atLaunch + 2);  // idle again
}

TEST(ShellLaunch, AboutItemAndDiagnosticsPerEdition)
{
    {
        Shell shell(Edition::Ostrel);
        shell.launch();
        EXPECT_EQ(shell.app->miAbout()->text(), "About");
        EXPECT_EQ(shell.app->miDiagnostics(), nullptr);
    }
    {
        Shell shell(Edition::Vantrel);
        shell.launch();
        EXPECT_EQ(shell.app->miAbout()->text(), "About " + AppDelegate::applicationName());
        ASSERT_NE(shell.app->miDiagnostics(), nullptr);
        QString opened;
        // The presenter is static, so it is cleared again at the end to keep it from reaching
        // later tests.
        AppDelegate::setDiagnosticWindowPresenter([&](const QString& title) { opened = title; });
        shell.app->miDiagnostics()->trigger();
        EXPECT_EQ(opened, AppDelegate::applicationName() + " - Diagnostics");
        AppDelegate::setDiagnosticWindowPresenter({});
    }
}

TEST_F(OstrelShell, StoredSettingsAreReadAtLaunch)
{
    // Stored strings are parsed at launch: preset "2" checks the Low item and "7.5" keeps its
    // fraction.
    shell.defaults->setString("videoSettingsPreset", "2");
    shell.defaults->setString("trackPositionUpdateTimeout", "4");
    shell.defaults->setString("startTvPlaybackTimeout", "7.5");
    // The stored audio setting only turns the item on when the driver is present; the Vantrel test
    // below shows launch without the driver leaving it unchecked.
    shell.platform.driverInstalled = true;
    shell.defaults->setString("enableAudio", "YES");
    shell.launch();
    EXPECT_TRUE(shell.app->miLowQuality()->isChecked());
    EXPECT_FALSE(shell.app->miAverageQuality()->isChecked());
    EXPECT_EQ(shell.app->trackPositionUpdateTimeout(), 4.0);
    EXPECT_EQ(shell.app->startTvPlaybackTimeout(), 7.5);
    EXPECT_TRUE(shell.app->miEnableAudio()->isChecked());
}

TEST(ShellLaunch, TimeOutSettingsOutsideTheRangeFallBackToTheirDefaults)
{
    // Seconds from 1 to 3600 are taken; anything else reads as the
    // registered default (start 20, positions 10) and is logged.
    struct Case {
        QVariant stored;
        // 0 is never a valid stored value here, so it marks the cases where the edition's default
        // is expected.
        double expected;  // 0: the default
    };
    // Rejected: zero, negatives, text, NaN, infinity, overflowing and out-of-range numbers, values
    // under 1 such as 0.5, and the empty string. Accepted: 1, 3600, 2.5 and the integer 45.
    const Case cases[] = {
        {QString("0"), 0},      {QString("-5"), 0},      {QString("abc"), 0},      {QString("nan"), 0},
        {QString("inf"), 0},    {QString("1e300"), 0},   {QString("3601"), 0},     {QString("0.5"), 0},
        {qQNaN(), 0},           {-1, 0},                 {QString(""), 0},         {QString("1"), 1},
        {QString("3600"), 3600}, {QString("2.5"), 2.5},  {45, 45},
    };
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.stored.toString().toStdString());
            // A fresh shell per case, so each launch reads the stored value once and logs its own
            // rejection.
            Shell shell(edition);
            shell.defaults->setObject("trackPositionUpdateTimeout", c.stored);
            shell.defaults->setObject("startTvPlaybackTimeout", c.stored);
            shell.launch();
            EXPECT_EQ(shell.app->trackPositionUpdateTimeout(), c.expected ? c.expected : 10.0);
            EXPECT_EQ(shell.app->startTvPlaybackTimeout(), c.expected ? c.expected : 20.0);
            // A rejection is logged per setting; an accepted value logs nothing.
            EXPECT_EQ(shell.loggedLine("The setting trackPositionUpdateTimeout"), c.expected == 0);
            EXPECT_EQ(shell.loggedLine("The setting startTvPlaybackTimeout"), c.expected == 0);
        }
    }
}

TEST_F(OstrelShell, ZeroTimeOutNoLongerRestartsEveryPosition)
{
    // A position time-out of 0 restarted the session at every tick; the
    // default of 10 s keeps a session whose positions arrive every second.
    shell.defaults->setString("trackPositionUpdateTimeout", "0");
    shell.defaults->setString("startTvPlaybackTimeout", "abc");
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    shell.facade.calls.clear();
    // 28 one-second ticks, each followed by a position, keep the gap at 1 s, well under the 10 s
    // time-out, so no stop or play is sent.
    for (int s = 2; s < 30; ++s) {
        shell.scheduler.advance(1s);
        shell.facade.publishTrackPosition(s);
    }
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kMirroring);
    EXPECT_TRUE(shell.facade.calls.empty()) << shell.facade.callLog().join(", ").toStdString();
}

TEST_F(OstrelShell, QualityItemStoresThePresetAndRestartsARunningSession)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    shell.facade.calls.clear();
    shell.app->miHighQuality()->trigger();
    // The preset is stored as its index, 0 for High, and the quality items behave as a single
    // choice.
    EXPECT_EQ(shell.defaults->integerForKey("videoSettingsPreset"), 0);
    EXPECT_TRUE(shell.app->miHighQuality()->isChecked());
    EXPECT_FALSE(shell.app->miAverageQuality()->isChecked());
    shell.scheduler.advance(100ms);
    // The stop goes out at once and the play follows after the 100 ms delay, which leaves the
    // session starting again.
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung"}));
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);
}

// ---------------------------------------------------------------------------
// Television items

TEST(ShellDevices, ListsTheEditionsMakerOnly)
{
    // Mixed makers, mixed letter case and one device without a friendly name; the expected lists
    // show the maker is matched without regard to case and nameless devices are left out.
    const std::vector<MirroringDevice> network = {
        kSamsung, kLG, kSamsung2, tv("uuid-nameless", "", "Samsung"), tv("uuid-sony", "Den", "Sony"),
        tv("uuid-lg2", "Hall", "lg electronics"),
    };
    struct Case {
        Edition edition;
        std::vector<MirroringDevice> devices;
        QStringList expected;
    };
    // Items keep the order of the network list. Only the Vantrel edition shows the help item when
    // none of its maker's sets is found.
    const Case cases[] = {
        {Edition::Ostrel, network, {"Start mirroring at Living room", "Start mirroring at Bedroom"}},
        {Edition::Vantrel, network, {"Start mirroring at Kitchen", "Start mirroring at Hall"}},
        {Edition::Ostrel, {kLG}, {}},
        {Edition::Vantrel, {kSamsung}, {"Why is my TV not detected?"}},
        {Edition::Vantrel, {}, {"Why is my TV not detected?"}},
    };
    for (const Case& c : cases) {
        Shell shell(c.edition);
        shell.launch();
        // Devices arrive after launch through setDevices, as the SDK would report them.
        shell.facade.setDevices(c.devices);
        EXPECT_EQ(shell.deviceTitles(), c.expected) << Editions::currentName().toStdString();
    }
}

TEST_F(VantrelShell, HelpItemShowsTheHelpAlertWhoseSecondButtonOpensDiagnostics)
{
    // The stored support address is what the help text quotes.
    shell.defaults->setString("supportEmailAddress", "help@example.org");
    shell.launch();
    EXPECT_EQ(shell.deviceTitles(), QStringList({"Why is my TV not detected?"}));
    QString opened;
    AppDelegate::setDiagnosticWindowPresenter([&](const QString& title) { opened = title; });
    shell.click("Why is my TV not detected?");
    ASSERT_EQ(shell.platform.alerts.size(), 1u);
    const AppAlert& alert = shell.platform.alerts[0].alert;
    EXPECT_EQ(alert.messageText, AppDelegate::applicationName());
    EXPECT_TRUE(alert.informativeText.startsWith("Please switch on the TV. If it is not detected"));
    EXPECT_TRUE(alert.informativeText.contains("Make sure " + AppDelegate::applicationName() + " is allowed"));
    EXPECT_TRUE(alert.informativeText.endsWith("send us a Facebook message or e-mail (help@example.org)."));
    EXPECT_EQ(alert.buttons, QStringList({"Close", "Submit diagnostic information"}));
    // Button indexes follow the buttons list: 0 closes without effect, 1 opens the diagnostics
    // window.
    shell.platform.alerts[0].handler(0);
    EXPECT_TRUE(opened.isEmpty());
    shell.platform.alerts[0].handler(1);
    EXPECT_EQ(opened, AppDelegate::applicationName() + " - Diagnostics");
    AppDelegate::setDiagnosticWindowPresenter({});
    // A LG set appears: the help item gives way to it.
    shell.facade.setDevices({kLG});
    // Once a matching set is listed, the help item is removed, not shown beside it.
    EXPECT_EQ(shell.deviceTitles(), QStringList({"Start mirroring at Kitchen"}));
}

// ---------------------------------------------------------------------------
// The session

TEST_F(OstrelShell, ChoosingATelevisionMirrorsAndTheStatusLineCountsTime)
{
    shell.facade.devices = {kSamsung, kSamsung2};
    shell.launch();
    shell.click("Start mirroring at Living room");
    // Choosing a television goes through the restart path, which logs before the delayed start.
    EXPECT_TRUE(shell.loggedLine("Restart streaming"));
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kIdle);  // 100 ms later
    shell.scheduler.advance(100ms);
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);
    ASSERT_EQ(shell.facade.calls.size(), 1u);
    EXPECT_EQ(shell.facade.calls[0].url, "mirror://OurScreen");
    EXPECT_EQ(shell.facade.calls[0].uuid, "uuid-samsung");
    // The stream is set up on the chosen display, by default the first one, id 101.
    EXPECT_EQ(shell.platform.initializedDisplays, std::vector<uint32_t>({101}));
    EXPECT_EQ(shell.app->statusText(), "Starting at Living room (00:00:00)");
    EXPECT_EQ(shell.app->statusImageName(), "menubar_icon-active");
    // The chosen set's item turns into a stop item while the others still offer a start.
    EXPECT_EQ(shell.deviceTitles(), QStringList({"Stop mirroring at Living room", "Start mirroring at Bedroom"}));

    shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kMirroring);
    // Positions keep the watchdog quiet and reach the engine.
    for (int s = 1; s <= 3725; ++s) {
        shell.facade.publishTrackPosition(s);
        shell.scheduler.advance(1s);
    }
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kMirroring);
    EXPECT_EQ(shell.platform.positions.back(), 3725.0);
    // 3725 s is 1 h, 2 min and 5 s, shown as 01:02:05.
    EXPECT_EQ(shell.app->statusText(), "Mirroring at Living room (01:02:05)");
    EXPECT_EQ(shell.app->statusToolTip(), AppDelegate::applicationName() + ": Mirroring at Living room (01:02:05)");
    // Still the single play from the start: no restart happened in over an hour.
    EXPECT_EQ(shell.facade.calls.size(), 1u);
}

TEST(ShellDevices, PeerNamesAreShownAsTheyAreNotAsShortcutsFormatsOrMarkup)
{
    // "&" would become a shortcut marker in a menu item; "%1" and "%2" were
    // filled by the later arguments of the status line (the clock).
    struct Case {
        Edition edition;
        QString name;
        QString maker;
    };
    // Names with "&", numbered placeholders and HTML-like text; each must appear literally in
    // every place it is shown.
    const Case cases[] = {
        {Edition::Ostrel, "Tom & Jerry %1 %2 %3", "Samsung"},
        {Edition::Vantrel, "R&D %2%1 (100%)", "LG"},
        {Edition::Ostrel, "&&%L1", "Samsung"},
        // Markup in a name is text, not a picture or bold type.
        {Edition::Ostrel, "<img src=\"http://10.0.0.9/x.png\"><b>Living</b> room", "Samsung"},
        {Edition::Vantrel, "&lt;b&gt;TV&lt;/b&gt; & <i>co</i>", "LG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        Shell shell(c.edition);
        const MirroringDevice device = tv("uuid-x", c.name, c.maker);
        shell.facade.devices = {device};
        shell.launch();
        QString shown = c.name;
        // Only menu item titles double "&", so the expected titles use this escaped copy.
        shown.replace("&", "&&");
        EXPECT_EQ(shell.deviceTitles(), QStringList({"Start mirroring at " + shown}));
        shell.click("Start mirroring at " + shown);
        shell.scheduler.advance(100ms);
        shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
        // One 3725 s advance moves the session clock to 01:02:05 before the position is published.
        shell.scheduler.advance(3725s);
        shell.facade.publishTrackPosition(1);
        EXPECT_EQ(shell.deviceTitles(), QStringList({"Stop mirroring at " + shown}));
        // The menu item escapes "&"; the text and the tooltip show the name.
        const QString text = "Mirroring at " + c.name + " (01:02:05)";
        EXPECT_EQ(shell.app->statusText(), text);
        EXPECT_EQ(shell.app->miStatus()->text(), "Mirroring at " + shown + " (01:02:05)");
        EXPECT_EQ(shell.app->statusToolTip(), AppDelegate::applicationName() + ": " + text);
        // The tray shows its tool tip as a label does (rich text when it
        // looks like it): the name reads as it is.
        bool markup = true;
        // The helper reports through markup whether the text would be taken as rich text; false
        // shows the tags come out as written.
        EXPECT_EQ(guitestsupport::shownText(shell.app->statusItem()->toolTip(), Qt::AutoText, &markup),
                  AppDelegate::applicationName() + ": " + text);
        EXPECT_FALSE(markup);
    }
}

// Without a network nothing can be found; the status line says why the menu
// is empty, and follows the SDK's reports of the network going and coming.
TEST_F(OstrelShell, StatusLineSaysNoNetworkWhileTheSDKHasNone)
{
    shell.facade.network = false;
    shell.launch();
    // With the facade reporting no network, the status line shows this instead of the idle text.
    EXPECT_EQ(shell.app->statusText(), "No network");
    ASSERT_TRUE(shell.facade.delegate && shell.facade.delegate->kelvorotvStatusChanged);

    shell.facade.network = true;
    shell.facade.delegate->kelvorotvStatusChanged(KelvoroTVStatus::ServicesRunning);
    // The event loop is spun briefly so the status change is handled before the status line is
    // read.
    testsupport::spinFor(5ms);
    EXPECT_EQ(shell.app->statusText(), "Currently idle");

    shell.facade.network = false;
    shell.facade.delegate->kelvorotvStatusChanged(KelvoroTVStatus::WiFiLost);
    testsupport::spinFor(5ms);
    EXPECT_EQ(shell.app->statusText(), "No network");
}

TEST_F(OstrelShell, SecondClickStopsAndAnotherTelevisionStopsThePreviousOneFirst)
{
    shell.facade.devices = {kSamsung, kSamsung2};
    shell.launch();
    shell.mirror(kSamsung);
    shell.facade.calls.clear();

    // Another television: the stop goes to the one that was mirroring.
    shell.click("Start mirroring at Bedroom");
    shell.scheduler.advance(100ms);
    // The stop is sent to the set that was mirroring, and the play to the new one 100 ms later.
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung-2"}));
    EXPECT_EQ(shell.app->currentDevice()->uuid, "uuid-samsung-2");
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);

    // The mirroring television again: mirroring ends, the choice is cleared.
    shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
    shell.facade.calls.clear();
    // Clicking the set that is mirroring stops it at once and schedules no new start.
    shell.click("Stop mirroring at Bedroom");
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung-2"}));
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kIdle);
    EXPECT_FALSE(shell.app->currentDevice().has_value());
    EXPECT_EQ(shell.app->statusText(), "Currently idle");
    EXPECT_EQ(shell.deviceTitles(), QStringList({"Start mirroring at Living room", "Start mirroring at Bedroom"}));
    // 30 s of virtual time show that no delayed start or watchdog is left behind once idle.
    shell.scheduler.advance(30s);
    EXPECT_EQ(shell.facade.calls.size(), 1u);
    EXPECT_EQ(shell.scheduler.pendingCount(), 0u) << "no timer left running when idle";
}

TEST_F(OstrelShell, WatchdogRestartsWhenPositionsStopOnlyAfterTheTimeOut)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);  // last position now
    shell.facade.calls.clear();
    // The last position came inside mirror(), so 9 s of silence stays under the 10 s time-out.
    shell.scheduler.advance(9s);
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kMirroring);
    EXPECT_TRUE(shell.facade.calls.empty());
    // The watchdog restarts only when the gap is strictly greater than the time-out, so 10 s
    // passes.
    shell.scheduler.advance(1s);  // exactly 10 s: not more than the time-out
    EXPECT_TRUE(shell.facade.calls.empty());
    // The check on the next tick, at 11 s, sends the stop at once; the play follows 100 ms later.
    shell.scheduler.advance(1s);  // 11 s
    EXPECT_TRUE(shell.loggedLine("trackPosition updates timeout. Restart streaming!"));
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung"}));
    shell.scheduler.advance(100ms);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung"}));
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);
}

TEST_F(OstrelShell, PositionsBeforePlayingDoNotArmTheWatchdog)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.click("Start mirroring at Living room");
    shell.scheduler.advance(100ms);
    // Positions are neither passed to the platform nor used by the watchdog until the set reports
    // playing.
    shell.facade.publishTrackPosition(3);  // still starting: ignored
    EXPECT_TRUE(shell.platform.positions.empty());
    // 15 s is also under the 20 s start time-out, so only the first play is recorded.
    shell.scheduler.advance(15s);
    EXPECT_EQ(shell.facade.calls.size(), 1u);
}

TEST_F(OstrelShell, StartThatNeverPlaysStopsThenAlertsAndTryAgainRestarts)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.click("Start mirroring at Living room");
    shell.scheduler.advance(100ms);
    // 20 s after the start the session is still allowed to be starting.
    shell.scheduler.advance(20s);
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);
    // At 21 s the start time-out has passed: the set is stopped and the session goes idle.
    shell.scheduler.advance(1s);  // 21 s
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kIdle);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"play uuid-samsung", "stop uuid-samsung"}));
    EXPECT_TRUE(shell.platform.alerts.empty());
    // The alert is shown one second after the stop, not together with it.
    shell.scheduler.advance(1s);
    ASSERT_EQ(shell.platform.alerts.size(), 1u);
    const AppAlert& alert = shell.platform.alerts[0].alert;
    EXPECT_EQ(alert.style, AppAlert::Style::Warning);
    EXPECT_EQ(alert.messageText, AppDelegate::applicationName());
    EXPECT_EQ(alert.informativeText, "Failed playback at Living room. Please check your network connection.");
    EXPECT_EQ(alert.buttons, QStringList({"Stop", "Try again"}));
    // The device is kept so that Try again can start it again.
    EXPECT_TRUE(shell.app->currentDevice().has_value());

    shell.platform.alerts[0].handler(0);  // Stop
    shell.scheduler.advance(1s);
    // Answering Stop sends nothing more: still only the play and the stop.
    EXPECT_EQ(shell.facade.calls.size(), 2u);
    shell.platform.alerts[0].handler(1);  // Try again
    shell.scheduler.advance(100ms);
    // Try again goes through the usual delayed start and plays 100 ms later.
    EXPECT_EQ(shell.facade.callLog().last(), "play uuid-samsung");
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);
}

TEST_F(OstrelShell, RestartWaitsForTheStoppedReportButNotForEver)
{
    shell.facade.devices = {kSamsung};
    // The fake no longer reports stopped by itself after a stop, so the test decides when that
    // report arrives.
    shell.facade.publishStoppedOnStop = false;
    shell.launch();
    shell.mirror(kSamsung);
    shell.facade.calls.clear();

    // The television still reports playing: the restart waits for its stop.
    shell.app->restartStreaming(false);
    EXPECT_TRUE(shell.app->restartWhenStopped());
    shell.scheduler.advance(1s);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung"}));
    // The stopped report starts the held-back play at once, without the usual 100 ms delay, and
    // clears the waiting flag.
    shell.facade.publishTransportState(MirroringFacade::kTransportStopped);
    EXPECT_TRUE(shell.loggedLine("Restart streaming when stopped"));
    EXPECT_FALSE(shell.app->restartWhenStopped());
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung"}));
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);

    // A television that never reports stopped: the restart goes ahead after the bound.
    shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
    shell.facade.calls.clear();
    shell.app->restartStreaming(true);
    // Just under the bound only the stop has gone out.
    shell.scheduler.advance(AppDelegate::kRestartWaitForStopLimit - 100ms);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung"}));
    // At the bound the play goes ahead even though no stopped report came.
    shell.scheduler.advance(100ms);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung"}));
    EXPECT_FALSE(shell.app->restartWhenStopped());
    // Its late stopped report while starting is a stop during the session, not a second start.
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kStarting);
}

TEST_F(OstrelShell, TelevisionThatStopsAtOnceIsGivenUpAfterTheRestartBound)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    shell.facade.calls.clear();
    int plays = 0;
    // Capped at 20 rounds so the loop also ends if the bound is never reached; it normally ends as
    // soon as the session is idle.
    for (int round = 0; round < 20 && shell.app->playbackState() != AppDelegate::kIdle; ++round) {
        // Playing reported, then stopped again, without a single position.
        shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
        shell.facade.publishTransportState(MirroringFacade::kTransportStopped);
        shell.scheduler.advance(100ms);
        // The calls were cleared after mirroring started, so this counts only the restarts.
        plays = int(shell.facade.callLog().filter("play").size());
    }
    // Each stop logs the message, including the last one, which is over the bound and leads to
    // idle instead of another play.
    EXPECT_EQ(shell.countLogged("Stopped for unclear reason when should be playing. Restart streaming!"),
              AppDelegate::kMaxConsecutiveRestarts + 1);
    EXPECT_EQ(plays, AppDelegate::kMaxConsecutiveRestarts);
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kIdle);
    shell.scheduler.advance(1s);
    // The give-up shows the same failure alert as a start that never played, one second later.
    ASSERT_EQ(shell.platform.alerts.size(), 1u);
    EXPECT_EQ(shell.platform.alerts[0].alert.informativeText,
              "Failed playback at Living room. Please check your network connection.");
}

TEST_F(OstrelShell, RestartsTheUserAskedForDoNotCountTowardsTheBound)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    // Alternating the two quality items makes every trigger a change of preset, and each one
    // restarts the session.
    for (int round = 0; round < 4 * AppDelegate::kMaxConsecutiveRestarts; ++round) {
        // A quality change restarts; the set's polled state still says
        // stopped after the new start, which restarts once more.
        (round % 2 ? shell.app->miHighQuality() : shell.app->miAverageQuality())->trigger();
        shell.scheduler.advance(100ms);
        // 4 is a transport state other than playing or stopped; the stopped report after it counts
        // as an unexplained stop.
        shell.facade.publishTransportState(4);  // transitioning
        shell.facade.publishTransportState(MirroringFacade::kTransportStopped);
        shell.scheduler.advance(100ms);
        shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
        ASSERT_EQ(shell.app->playbackState(), AppDelegate::kMirroring) << round;
    }
    // One unexplained stop per round, 4 times the bound in all, yet no alert: restarts started by
    // the user do not add to the count.
    EXPECT_EQ(shell.countLogged("Stopped for unclear reason"), 4 * AppDelegate::kMaxConsecutiveRestarts);
    EXPECT_TRUE(shell.platform.alerts.empty());
}

TEST_F(OstrelShell, PlayingTelevisionResetsTheRestartCount)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    // Each round ends with a playing report and a position, which, as the test name says, starts
    // the count again, so 3 times the bound never gives up.
    for (int round = 0; round < 3 * AppDelegate::kMaxConsecutiveRestarts; ++round) {
        shell.facade.publishTransportState(MirroringFacade::kTransportStopped);
        shell.scheduler.advance(100ms);
        shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
        shell.facade.publishTrackPosition(round);
    }
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kMirroring);
    EXPECT_TRUE(shell.platform.alerts.empty());
}

TEST_F(OstrelShell, TelevisionLeavingTheListEndsTheSessionAndTheChoice)
{
    shell.facade.devices = {kSamsung, kSamsung2};
    shell.launch();
    shell.mirror(kSamsung);
    // A device list without the current set stops it at once and drops the choice; the stop item
    // becomes a start item only for the set still listed.
    shell.facade.setDevices({kSamsung2});
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kIdle);
    EXPECT_FALSE(shell.app->currentDevice().has_value());
    EXPECT_EQ(shell.facade.callLog().last(), "stop uuid-samsung");
    EXPECT_EQ(shell.deviceTitles(), QStringList({"Start mirroring at Bedroom"}));
}

TEST_F(OstrelShell, QuitIsImmediateWhenIdleAndGivesTheTelevisionASecond)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    // Quit while mirroring sends the stop at once and delays the termination.
    shell.click("Quit");
    EXPECT_EQ(shell.facade.callLog().last(), "stop uuid-samsung");
    EXPECT_EQ(shell.app->playbackState(), AppDelegate::kIdle);
    // The termination comes exactly 1 s after the quit: not at 900 ms, but at 1000 ms.
    shell.scheduler.advance(900ms);
    EXPECT_EQ(shell.platform.terminateCount, 0);
    shell.scheduler.advance(100ms);
    EXPECT_EQ(shell.platform.terminateCount, 1);

    // With nothing to stop, quit terminates at once.
    shell.click("Quit");  // idle now
    EXPECT_EQ(shell.platform.terminateCount, 2);
}

TEST_F(OstrelShell, QuitDropsARestartThatIsAboutToStart)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.click("Start mirroring at Living room");  // starts 100 ms later
    // The start was still in its 100 ms delay, so no session exists; quit terminates at once and
    // the pending start is dropped.
    shell.click("Quit");
    EXPECT_EQ(shell.platform.terminateCount, 1);
    shell.scheduler.advance(10s);
    EXPECT_TRUE(shell.facade.calls.empty()) << shell.facade.callLog().join(", ").toStdString();

    // The same for a restart that waits for the television's stopped report.
    Shell waiting(Edition::Ostrel);
    waiting.facade.devices = {kSamsung};
    // This time the restart waits for a stopped report that never comes.
    waiting.facade.publishStoppedOnStop = false;
    waiting.launch();
    waiting.mirror(kSamsung);
    waiting.app->restartStreaming(false);
    ASSERT_TRUE(waiting.app->restartWhenStopped());
    waiting.click("Quit");
    waiting.scheduler.advance(10s);
    // Only the first play and the restart's stop are recorded; after the quit neither the report
    // wait nor its bound start a play.
    EXPECT_EQ(waiting.facade.callLog(), QStringList({"play uuid-samsung", "stop uuid-samsung"}));
}

TEST_F(OstrelShell, ItemsThatChangeTheSessionAreDisabledWhileStarting)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.click("Start mirroring at Living room");
    shell.scheduler.advance(100ms);
    // Item enabling is refreshed when the menu is about to show, so the menu is opened before each
    // check.
    emit shell.app->statusMenu()->aboutToShow();
    QList<QAction*> sessionItems = shell.between(shell.app->miDevices(), shell.app->miDevicesSeparator()) +
                                   shell.between(shell.app->miDisplays(), shell.app->miDisplaysSeparator());
    sessionItems << shell.app->miEnableAudio() << shell.app->miHighQuality() << shell.app->miAverageQuality()
                 << shell.app->miLowQuality();
    for (QAction* a : sessionItems) EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    // About, support and quit stay usable in every state.
    for (QAction* a : {shell.app->miAbout(), shell.app->miSupport(), shell.app->miQuit()}) EXPECT_TRUE(a->isEnabled());
    shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
    // Once playing is reported, the next opening of the menu enables the session items again.
    emit shell.app->statusMenu()->aboutToShow();
    for (QAction* a : shell.between(shell.app->miDevices(), shell.app->miDevicesSeparator()))
        EXPECT_TRUE(a->isEnabled());
    EXPECT_TRUE(shell.app->miEnableAudio()->isEnabled());
}

TEST_F(OstrelShell, LeftClicksOnTheTrayIconOpenTheMenuEvenAsTheSecondOfADoubleClick)
{
    shell.launch();
    QMenu* menu = shell.app->statusMenu();
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        bool opens;
    } cases[] = {{QSystemTrayIcon::Trigger, true},
                 {QSystemTrayIcon::DoubleClick, true},
                 {QSystemTrayIcon::MiddleClick, false},
                 // The icon opens its context menu itself on a right click.
                 {QSystemTrayIcon::Context, false}};
    for (const auto& c : cases) {
        // Hiding first keeps each case from seeing the menu left open by the one before.
        menu->hide();
        shell.app->statusItemActivated(c.reason);
        EXPECT_EQ(menu->isVisible(), c.opens) << int(c.reason);
    }

    // Click, Escape, click again within the double-click time: the second
    // press arrives as DoubleClick and opens the menu all the same.
    menu->hide();
    shell.app->statusItemActivated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(menu->isVisible());
    menu->hide();
    shell.app->statusItemActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(menu->isVisible());
    // A menu that is open stays open where it is.
    const QPoint at = menu->pos();
    shell.app->statusItemActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), at);
    menu->hide();
}

TEST_F(OstrelShell, LiveDataComesFromTheEngine)
{
    shell.launch();
    QByteArray got;
    // The anonymous read is answered with 188 bytes, one transport-stream packet, for a 65536-byte
    // request.
    shell.facade.delegate->readDataOfLengthCompletionBlock(65536, [&](const QByteArray& d) { got = d; });
    EXPECT_EQ(got.size(), 188);
    EXPECT_EQ(shell.platform.requestedLengths, std::vector<uint64_t>({65536}));
    // Anonymous requests reach the platform as reader 0.
    EXPECT_EQ(shell.platform.requestReaders, std::vector<uint64_t>({0}));
}

// Before: the program offered only the anonymous read, so the engine could
// not tell a television's second connection (the real request after its
// probe) from the first: the new reader got the stream from wherever the
// multiplexer was, a few audio packets before the next table round and no
// picture to start on. Every live response is now a reader of its own, in
// both editions, and its end is reported.
TEST(ShellLiveData, EachLiveResponseIsAReaderOfItsOwn)
{
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        SCOPED_TRACE(Editions::name(edition).toStdString());
        Shell shell(edition);
        shell.launch();
        const auto& delegate = shell.facade.delegate;
        ASSERT_TRUE(delegate);
        ASSERT_TRUE(bool(delegate->readDataOfLengthForReaderCompletionBlock));
        ASSERT_TRUE(bool(delegate->liveReaderFinished));
        std::vector<int> sizes;
        // Reader ids pass through unchanged and can repeat: two requests from reader 7, then one
        // from reader 8.
        for (uint64_t reader : {7u, 7u, 8u})
            delegate->readDataOfLengthForReaderCompletionBlock(65536, reader,
                                                               [&](const QByteArray& d) { sizes.push_back(d.size()); });
        // Finishing reader 7 is passed on to the platform; reader 8 stays open.
        delegate->liveReaderFinished(7);
        EXPECT_EQ(sizes, std::vector<int>({188, 188, 188}));
        EXPECT_EQ(shell.platform.requestReaders, std::vector<uint64_t>({7, 7, 8}));
        EXPECT_EQ(shell.platform.requestedLengths, std::vector<uint64_t>({65536, 65536, 65536}));
        EXPECT_EQ(shell.platform.finishedReaders, std::vector<uint64_t>({7}));
    }
}

// ---------------------------------------------------------------------------
// Displays

TEST_F(OstrelShell, DisplayListChoiceAndReconfiguration)
{
    shell.facade.devices = {kSamsung};
    shell.launch();
    EXPECT_TRUE(shell.app->displayRegistrationCallbackSet());
    // The first display is chosen at launch, and the second is titled by its second field because
    // its third is empty.
    EXPECT_EQ(shell.displayTitles(), QStringList({"Studio Display", "DP-1"}));
    EXPECT_EQ(shell.app->displayID(), 101u);
    EXPECT_TRUE(shell.item("Studio Display")->isChecked());

    shell.mirror(kSamsung);
    shell.facade.calls.clear();
    // Clicking the display already chosen sends no stop or play.
    shell.click("Studio Display");  // the chosen one: nothing happens
    EXPECT_TRUE(shell.facade.calls.empty());
    EXPECT_TRUE(shell.item("Studio Display")->isChecked());
    shell.click("DP-1");
    EXPECT_EQ(shell.app->displayID(), 102u);
    EXPECT_TRUE(shell.item("DP-1")->isChecked());
    EXPECT_FALSE(shell.item("Studio Display")->isChecked());
    // Choosing another display restarts the session, which is then set up on display 102.
    shell.scheduler.advance(100ms);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung"}));
    EXPECT_EQ(shell.platform.initializedDisplays.back(), 102u);

    // The chosen display goes away: the list is read again after the change
    // report, not at its beginning, and the first display is chosen.
    shell.platform.displays = std::vector<DisplayInfo>{{101, "HDMI-1", "Studio Display", 0, 0, 1920, 1080, 60, true}};
    // A begin-configuration report alone does not reread the list.
    shell.platform.displayCallback(102, DisplayBeginConfigurationFlag);
    EXPECT_EQ(shell.displayTitles(), QStringList({"Studio Display", "DP-1"}));
    // The remove report rereads the list; display 102 is gone, so the first display, 101, becomes
    // the choice.
    shell.platform.displayCallback(102, DisplayRemoveFlag);
    EXPECT_EQ(shell.displayTitles(), QStringList({"Studio Display"}));
    EXPECT_EQ(shell.app->displayID(), 101u);
    // A detection error keeps the list.
    shell.platform.displays.reset();
    shell.platform.displayCallback(101, DisplayBeginConfigurationFlag);
    shell.platform.displayCallback(101, DisplaySetModeFlag);
    EXPECT_EQ(shell.displayTitles(), QStringList({"Studio Display"}));
}

// ---------------------------------------------------------------------------
// Audio

TEST(ShellAudio, EnablingWithoutTheDriverAsksThenInstallsAndLeavesAudioOff)
{
    struct Case {
        Edition edition;
        int answer;
        bool installSucceeds;
        QString firstMessage;
        int installs;
        bool failureAlert;
    };
    // The answer is the button index given to the first alert's handler; in the Vantrel edition 1
    // cancels.
    const Case cases[] = {
        {Edition::Ostrel, 0, true, "Missing the audio driver!", 1, false},
        {Edition::Ostrel, 0, false, "Missing the audio driver!", 1, true},
        {Edition::Vantrel, 0, true, "Enabling audio", 1, false},
        {Edition::Vantrel, 1, true, "Enabling audio", 0, false},  // Cancel
        {Edition::Vantrel, 0, false, "Enabling audio", 1, true},
    };
    for (const Case& c : cases) {
        Shell shell(c.edition);
        shell.platform.installSucceeds = c.installSucceeds;
        shell.launch();
        SCOPED_TRACE(Editions::currentName().toStdString() + " answer " + std::to_string(c.answer));
        shell.app->miEnableAudio()->trigger();
        // The setting and the item stay off both before and after the answer, even when the
        // install succeeds.
        EXPECT_FALSE(shell.defaults->boolForKey("enableAudio"));
        EXPECT_FALSE(shell.app->miEnableAudio()->isChecked());
        ASSERT_EQ(shell.platform.alerts.size(), 1u);
        EXPECT_EQ(shell.platform.alerts[0].alert.messageText, c.firstMessage);
        // Triggering the item only shows the alert; the install waits for the user's answer.
        EXPECT_EQ(shell.platform.installCount, 0) << "nothing runs before the user answered";
        shell.platform.alerts[0].handler(c.answer);
        EXPECT_EQ(shell.platform.installCount, c.installs);
        // A failed install adds a second alert with the failure text.
        EXPECT_EQ(shell.platform.alerts.size(), c.failureAlert ? 2u : 1u);
        if (c.failureAlert)
            EXPECT_EQ(shell.platform.alerts[1].alert.informativeText, "Failed to load or install the audio driver.");
        EXPECT_FALSE(shell.defaults->boolForKey("enableAudio"));
    }
}

TEST_F(OstrelShell, AudioSwitchWithTheDriverStoresAndRestartsTheSession)
{
    shell.platform.driverInstalled = true;
    shell.facade.devices = {kSamsung};
    shell.launch();
    shell.mirror(kSamsung);
    shell.facade.calls.clear();
    // With the driver present, the switch needs no alert: it stores the setting, checks the item
    // and restarts the session.
    shell.app->miEnableAudio()->trigger();
    EXPECT_TRUE(shell.defaults->boolForKey("enableAudio"));
    EXPECT_TRUE(shell.app->miEnableAudio()->isChecked());
    EXPECT_TRUE(shell.platform.alerts.empty());
    shell.scheduler.advance(100ms);
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-samsung", "play uuid-samsung"}));
    // Playing must be reported before the second trigger, which turns audio off and stores false.
    shell.facade.publishTransportState(MirroringFacade::kTransportPlaying);
    shell.app->miEnableAudio()->trigger();
    EXPECT_FALSE(shell.defaults->boolForKey("enableAudio"));
}

TEST_F(VantrelShell, AudioItemTitleFollowsTheDriverAndLaunchLeavesTheSettingWithoutIt)
{
    // The stored value is left as it is, but without the driver the item shows audio as off.
    shell.defaults->setBool("enableAudio", true);
    shell.launch();
    EXPECT_TRUE(shell.defaults->boolForKey("enableAudio"));  // left as stored
    EXPECT_FALSE(shell.app->miEnableAudio()->isChecked());
    EXPECT_TRUE(shell.platform.alerts.empty());
    emit shell.app->statusMenu()->aboutToShow();
    // The title is chosen when the menu opens, based on whether the driver is installed at that
    // moment.
    EXPECT_EQ(shell.app->miEnableAudio()->text(), "Learn how to enable audio");
    shell.platform.driverInstalled = true;
    emit shell.app->statusMenu()->aboutToShow();
    EXPECT_EQ(shell.app->miEnableAudio()->text(), "Enable audio");
}

// ---------------------------------------------------------------------------
// Vantrel's watchdog and failure texts

TEST_F(VantrelShell, DataRequestsThatStopRestartTheSession)
{
    shell.facade.devices = {kLG};
    shell.launch();
    shell.mirror(kLG);
    shell.facade.calls.clear();
    // 1316 bytes is the length used for each data request here.
    auto request = [&] { shell.facade.delegate->readDataOfLengthCompletionBlock(1316, [](const QByteArray&) {}); };
    request();
    // Positions keep coming, data requests do not.
    for (int s = 1; s <= 10; ++s) {
        shell.scheduler.advance(1s);
        shell.facade.publishTrackPosition(s);
    }
    EXPECT_TRUE(shell.facade.calls.empty());
    // In this edition the watchdog also watches data requests: 11 s after the last one it
    // restarts, though positions never stopped.
    shell.scheduler.advance(1s);  // 11 s since the last request
    EXPECT_TRUE(shell.loggedLine("trackPosition updates or TV data requests timeout. Restart streaming!"));
    EXPECT_EQ(shell.facade.callLog(), QStringList({"stop uuid-lg"}));
}

TEST(ShellVantrel, FailureTextTellsWhetherTheTelevisionEverAskedForData)
{
    for (bool asked : {false, true}) {
        Shell shell(Edition::Vantrel);
        shell.facade.devices = {kLG};
        shell.launch();
        shell.click("Start mirroring at Kitchen");
        shell.scheduler.advance(100ms);
        // The television reads the stream (or never reaches it) but never reports playing.
        for (int s = 0; s < 23; ++s) {
            // Requests only while a session exists, so the failure is reached with at least one
            // request made.
            if (asked && shell.app->playbackState() != AppDelegate::kIdle)
                shell.facade.delegate->readDataOfLengthCompletionBlock(1316, [](const QByteArray&) {});
            shell.scheduler.advance(1s);
        }
        ASSERT_EQ(shell.platform.alerts.size(), 1u) << asked << " state " << shell.app->playbackState() << " "
                                                    << shell.facade.callLog().join(",").toStdString();
        const QString text = shell.platform.alerts[0].alert.informativeText;
        // The failure text starts with the set's name and a blank line, then explains the likely
        // cause.
        EXPECT_TRUE(text.startsWith("Failed playback at Kitchen.\n\n")) << text.toStdString();
        // The explanation depends on whether the set made any data request during the attempt.
        if (asked) {
            EXPECT_TRUE(text.contains("If your computer screen appears on the TV but the playback regularly breaks"));
            EXPECT_TRUE(text.endsWith("For example, copying files to/from a NAS."));
        } else {
            EXPECT_TRUE(text.contains("It looks like the TV cannot reach the application."));
            EXPECT_TRUE(text.contains("Make sure " + AppDelegate::applicationName() + " is allowed"));
        }
        EXPECT_EQ(shell.platform.alerts[0].alert.buttons, QStringList({"Stop", "Try again"}));
    }
}
