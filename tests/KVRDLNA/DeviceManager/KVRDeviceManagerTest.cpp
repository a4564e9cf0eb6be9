/*
 * Tests the device picker sheet that KVRDeviceManager shows, through PickerFixture. The fixture's
 * setUpWorld flag chooses between the plain picker and the automatic one. Each test adds
 * renderers, opens a sheet with one of the show calls, then clicks a button, closes the sheet or
 * lets it vanish. It then checks the observer's player state, the registry's current renderer, the
 * view counters, cancelPosts and alerts. Most tests check one rule: a failed show, a close, a
 * reject or a sheet that vanishes without an answer returns the state to idle, so the next show
 * can open.
 */
#include "tests/KVRDLNA/DeviceManager/PickerTestSupport.h"

#include "KVRCommon/KVRNotifications.h"
#include "platform/settings/Edition.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

using namespace pickertest;

namespace {

using S = KVRMoviePlayerObserver;

// The two fixtures differ only in the flag passed to setUpWorld. With the flag set, the list gains
// a first entry for this device, and an empty list raises an alert.
class DeviceManagerTest : public PickerFixture {
protected:
    void SetUp() override { setUpWorld(false); }
};

class AutomaticPickerTest : public PickerFixture {
protected:
    void SetUp() override { setUpWorld(true); }
};

TEST_F(DeviceManagerTest, TwoRenderersOnAPhoneGiveFourButtons)
{
    // The phone idiom appends Cancel and More Information after the renderer buttons. Renderer
    // buttons have empty titles because their text is drawn by a label over them.
    KVRDeviceManager::setUserInterfaceIdiom(KVRDeviceManager::kIdiomPhone);
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    addRenderer(QStringLiteral("uuid-2222"), QStringLiteral("Hall"));
    ASSERT_TRUE(manager().showDevicePicker());
    KVRDevicePicker* sheet = manager().devicePicker();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(titles(*sheet), QStringList({"", "", "Cancel", "More Information"}));
    EXPECT_EQ(sheet->cancelButtonIndex(), 2);
    EXPECT_EQ(sheet->moreInformationButtonIndex(), 3);
    EXPECT_EQ(sheet->autoresizingMask(), 45);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStatePickerShown);
    // Tags start at 1, so the button at index i carries tag i + 1.
    for (qint64 i = 0; i < 4; ++i) EXPECT_EQ(sheet->viewWithTag(i + 1), sheet->buttonAtIndex(i));
}

TEST_F(DeviceManagerTest, ADesktopSheetHasNoCancelButtonAndATestPlayNoMoreInformation)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    // On the default desktop idiom there is no Cancel button, and a test play has no More
    // Information button; -1 means the button is absent.
    ASSERT_TRUE(manager().showDevicePickerToTest(true));
    KVRDevicePicker* sheet = manager().devicePicker();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(titles(*sheet), QStringList({""}));
    EXPECT_EQ(sheet->cancelButtonIndex(), -1);
    EXPECT_EQ(sheet->moreInformationButtonIndex(), -1);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);  // a test play does not mark the sheet
}

TEST_F(DeviceManagerTest, EachRendererButtonIsLabelledWithItsNameAndTheEndOfItsUUID)
{
    // The label shows the name followed by the UUID's ending in parentheses, here "9f3a".
    addRenderer(QStringLiteral("4d696e69-0000-0000-0000-00000000-9f3a"), QStringLiteral("Living Room"));
    ASSERT_TRUE(manager().showDevicePicker());
    KVRDevicePicker* sheet = manager().devicePicker();
    const auto labels = sheet->findChildren<QLabel*>(QStringLiteral("pickerLabel"));
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first()->text(), "Living Room (9f3a)");
    // Placed over the button from its frame: F.x + 16, F.y + 3, F.w - 27 - M, F.h - 8.
    const QRect f = sheet->buttonAtIndex(0)->geometry();
    // m is the wider of the two icons, so the label stops short of the icon area. For example, a
    // 300-wide frame with m = 24 gives a label 300 − 27 − 24 = 249 wide.
    const int m = std::max(observer().playIcon().width(), observer().helpIcon().width());
    EXPECT_EQ(labels.first()->geometry(), QRect(f.x() + 16, f.y() + 3, f.width() - 27 - m, f.height() - 8));
    EXPECT_TRUE(labels.first()->testAttribute(Qt::WA_TransparentForMouseEvents));
    const auto icons = sheet->findChildren<QLabel*>(QStringLiteral("pickerIcon"));
    ASSERT_EQ(icons.size(), 1);
    EXPECT_FALSE(icons.first()->pixmap().isNull());
}

TEST_F(DeviceManagerTest, ChoosingARendererSelectsItAndHandsPlaybackToIt)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    addRenderer(QStringLiteral("uuid-2222"), QStringLiteral("Hall"));
    observer().setContext(S::KVRMoviePlayerContextMoviePlayer);
    QList<KVRMediaPlayListPtr> posted;
    auto token = std::make_shared<int>(0);
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(token), KVR_SET_RENDERER_PLAYLIST, [&](const KVRNotification& n) {
            if (auto* l = n.objectAs<KVRMediaPlayListPtr>()) posted << *l;
        });
    // This playback leaves a last playlist behind. spin delivers its notification, and posted is
    // then cleared so only the replay triggered by the standalone button is counted.
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.9/a.mp4"), 3, 60);
    spin();
    posted.clear();

    ASSERT_TRUE(manager().showDevicePickerStandalone(true));
    KVRDevicePicker* sheet = manager().devicePicker();
    // Index 1 is the second renderer, uuid-2222, since this sheet has no leading entry.
    sheet->buttonAtIndex(1)->click();
    spin();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(registry->currentMediaRenderer()->uuid(), "uuid-2222");
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateNowPlaying);
    EXPECT_TRUE(observer().standalone());
    EXPECT_EQ(views->nowPlaying, 1);
    ASSERT_EQ(posted.size(), 1);  // the standalone button replays the last playlist
    EXPECT_EQ(posted.first()->itemAtIndex(0)->uri(), "http://10.0.0.9/a.mp4");
    KVRNotifications::UnregisterObserver(token.get());
}

TEST_F(DeviceManagerTest, MoreInformationMarksItsState)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    ASSERT_TRUE(manager().showDevicePicker());
    KVRDevicePicker* sheet = manager().devicePicker();
    // The More Information index is taken from the sheet rather than hard-coded, because it moves
    // with the number of renderers.
    sheet->buttonAtIndex(sheet->moreInformationButtonIndex())->click();
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateMoreInformation);
}

// A desktop sheet has no Cancel button: closing it (Escape, its close
// button) must cancel, or the player state would stay at 1 and no sheet
// could open again.
TEST_F(DeviceManagerTest, ClosingTheSheetCancelsAndALaterSheetOpens)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    observer().setContext(S::KVRMoviePlayerContextWebView);
    struct Close {
        const char* how;
        std::function<void(KVRDevicePicker&)> close;
    };
    const Close ways[] = {
        {"Escape", [](KVRDevicePicker& s) {
             // The Escape key press is delivered synchronously through sendEvent, as a user press
             // would be.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&s, &press);
         }},
        {"close button", [](KVRDevicePicker& s) { s.close(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        const int before = cancelPosts;
        ASSERT_TRUE(manager().showDevicePicker());
        KVRDevicePicker* sheet = manager().devicePicker();
        ASSERT_TRUE(sheet);
        way.close(*sheet);
        spin();
        EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
        EXPECT_EQ(cancelPosts, before + 1);
        // After a cancel the manager must drop its pointer to the sheet.
        EXPECT_EQ(manager().devicePicker(), nullptr);
    }
    EXPECT_EQ(views->testPlayHidden, 2);  // web-view context: the test-play view goes
    EXPECT_TRUE(manager().showDevicePicker());
}

// The sheet is a child of the host window it is shown over. When that
// window went while the sheet was up, the sheet went without an answer, the
// player state stayed 1 and every later tap was refused. Going without an
// answer is a cancel.
TEST_F(DeviceManagerTest, ASheetThatGoesWithItsWindowCancels)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    observer().setContext(S::KVRMoviePlayerContextMoviePlayer);
    auto window = std::make_unique<QWidget>();
    window->resize(400, 300);
    window->show();
    // Setting sheetParent makes the next sheet a child of this window, so destroying the window
    // destroys the sheet as well.
    views->sheetParent = window.get();
    ASSERT_TRUE(manager().showDevicePicker());
    QPointer<KVRDevicePicker> sheet = manager().devicePicker();
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->parentWidget(), window.get());
    window.reset();
    // QPointer turns null when the sheet is deleted with its window. The cancel must still be
    // posted.
    EXPECT_TRUE(sheet.isNull());
    spin();
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
    EXPECT_EQ(cancelPosts, 1);
    EXPECT_EQ(manager().devicePicker(), nullptr);
    views->sheetParent = nullptr;

    // A later tap opens a sheet; one that answered and then goes is no
    // second cancel.
    ASSERT_TRUE(manager().showDevicePicker());
    manager().devicePicker()->buttonAtIndex(0)->click();
    spin();
    // Flushing deferred deletes destroys the answered sheet now, so the check below shows its
    // deletion posts no second cancel.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateNowPlaying);
    EXPECT_EQ(cancelPosts, 1);
    // The state is set back to idle by hand before the next show.
    observer().setNewPlayerState(S::KVRMoviePlayerStateIdle);
    ASSERT_TRUE(manager().showDevicePicker());
    // reject counts as an answer, so it is the second cancel.
    manager().devicePicker()->reject();
    spin();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(cancelPosts, 2);
    // A sheet that is up when the manager itself goes is not answered.
    ASSERT_TRUE(manager().showDevicePicker());
    // Destroying the manager while a sheet is up must not post a cancel.
    KVRDeviceManager::resetForTesting();
    EXPECT_EQ(cancelPosts, 2);
}

TEST_F(DeviceManagerTest, ASecondShowWhileASheetIsUpChangesNothing)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    ASSERT_TRUE(manager().showDevicePickerStandalone(false));
    KVRDevicePicker* sheet = manager().devicePicker();
    // The refused show must not change the standalone flag, replace the sheet or show another one.
    EXPECT_FALSE(manager().showDevicePickerStandalone(true));
    EXPECT_FALSE(manager().standalone());
    EXPECT_EQ(manager().devicePicker(), sheet);
    EXPECT_EQ(views->sheetsShown, 1);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStatePickerShown);
}

// A show that found no renderers used to leave the player state at 1,
// which refused every later sheet until a restart.
TEST_F(DeviceManagerTest, AFailedShowGivesTheStateBack)
{
    // No renderers on the plain picker: the show fails without an alert and the state is idle
    // again.
    EXPECT_FALSE(manager().showDevicePicker());
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
    EXPECT_TRUE(alerts.empty());  // the alert is for the automatic picker only

    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    views->canShow = false;  // nowhere to show it: the same
    EXPECT_FALSE(manager().showDevicePicker());
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);

    views->canShow = true;
    EXPECT_TRUE(manager().showDevicePicker());
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStatePickerShown);
}

TEST_F(DeviceManagerTest, ARendererThatWentAwayIsRefusedAndTheFlowIsIdleAgain)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    ASSERT_TRUE(manager().showDevicePicker());
    KVRDevicePicker* sheet = manager().devicePicker();
    // The renderer disappears while its button is on screen. The click is refused and the flow
    // goes back to idle.
    registry->removeDeviceWithUUID(QStringLiteral("uuid-1111"));
    spin();
    sheet->buttonAtIndex(0)->click();
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
}

TEST_F(DeviceManagerTest, VantrelSelectsWithoutPlayingAndLetsTheNextSheetOpen)
{
    // The edition is global, so it is set back at the end. In this edition a pick selects the
    // renderer without playing, and the state stays free for the next sheet.
    Editions::setCurrent(Edition::Vantrel);
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    ASSERT_TRUE(manager().showDevicePicker());
    manager().devicePicker()->buttonAtIndex(0)->click();
    EXPECT_EQ(registry->currentMediaRenderer()->uuid(), "uuid-1111");
    EXPECT_EQ(views->nowPlaying, 0);
    EXPECT_TRUE(manager().showDevicePicker());
    Editions::setCurrent(Edition::Ostrel);
}

TEST_F(AutomaticPickerTest, FirstEntryIsThisDeviceAndCancelsAndTheNextSelectsTheFirstRenderer)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    addRenderer(QStringLiteral("uuid-2222"), QStringLiteral("Hall"));
    ASSERT_TRUE(observer().automaticDevicePicker());
    ASSERT_TRUE(manager().showDevicePicker());
    KVRDevicePicker* sheet = manager().devicePicker();
    // Index 0 is this device and cancels, so renderer buttons shift up by one: index 1 selects the
    // first renderer.
    EXPECT_EQ(titles(*sheet), QStringList({KVRCommon::GetShortDeviceName(), "", "", "More Information"}));
    sheet->buttonAtIndex(0)->click();
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
    EXPECT_EQ(cancelPosts, 1);

    ASSERT_TRUE(manager().showDevicePicker());
    manager().devicePicker()->buttonAtIndex(1)->click();
    EXPECT_EQ(registry->currentMediaRenderer()->uuid(), "uuid-1111");
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateNowPlaying);
}

// In a test play the first entry has no renderer behind it: it used to be
// looked up before the start of the list. It cancels.
TEST_F(AutomaticPickerTest, ThisDeviceInATestPlayCancels)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    const auto before = registry->currentMediaRenderer();
    ASSERT_TRUE(manager().showDevicePickerToTest(true));
    // In a test play the leading entry also only cancels, and the current renderer stays as it
    // was.
    manager().devicePicker()->buttonAtIndex(0)->click();
    EXPECT_EQ(cancelPosts, 1);
    EXPECT_EQ(registry->currentMediaRenderer(), before);  // nothing selected, nothing played
}

TEST_F(AutomaticPickerTest, NoRenderersShowsTheAlert)
{
    EXPECT_FALSE(manager().showDevicePicker());
    // spin is needed because the alert arrives after showDevicePicker returns.
    spin();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front().type, KelvoroTVAlertType::DevicePicker);
    EXPECT_EQ(alerts.front().title, KVRDeviceManager::kNoPlayersText);
    EXPECT_EQ(alerts.front().message, "");
    EXPECT_EQ(alerts.front().cancelButton, std::optional<QString>("OK"));
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
}

}  // namespace

// The registry shows and hides the SDK's modal overlay through its hook.
#include "KVRDLNA/renderer/controller/KVRModalOverlayHook.h"

namespace {

TEST_F(DeviceManagerTest, TheRegistryShowsAndHidesTheModalOverlayThroughItsHook)
{
    // The two hook lambdas record "show <text> <seconds>" and "hide" so the calls can be compared
    // as strings.
    QStringList calls;
    KVRModalOverlayHook::install({
        [&](const QString& text, double seconds) { calls << QStringLiteral("show %1 %2").arg(text).arg(seconds); },
        [&] { calls << "hide"; },
    });
    registry->stopWithText(false);
    EXPECT_TRUE(calls.isEmpty());
    // Only stopWithText(true) shows the overlay, with its text and a 20-second duration.
    registry->stopWithText(true);
    EXPECT_EQ(calls, QStringList({"show Logging out.. 20"}));
    // A renderer found during the initial search hides it.
    calls.clear();
    // The reload starts the initial search, and the first renderer found during it hides the
    // overlay.
    registry->removePlatinumRendererDevicesAndReload(true);
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    EXPECT_EQ(calls, QStringList({"hide"}));
    // The hook is removed so later tests do not write to this test's local `calls`.
    KVRModalOverlayHook::uninstall();
}

}  // namespace
