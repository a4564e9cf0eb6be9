/*
 * Tests for the movie-player controls, their controller and the widgets around them. The pure
 * helpers are covered first: time text, the labels and the slider. Then the tests cover adopting
 * the cast button, the hand-off of the playing item to the observer singleton, and the
 * controller's fade, which runs on a FakeScheduler so that five seconds pass at once. The
 * container, the info HUD and the glossy button come last. Several tests touch process-wide state:
 * the observer singleton, the cast-button provider, the log tap and the current edition. Each of
 * them resets or restores that state so that later tests start clean.
 */
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRModel/MediaItems/KVRMediaItemResource.h"
#include "KVRModel/MediaItems/KVRMediaPlayList.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRViews/MoviePlayer/KVRFakeMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRGlossyButton.h"
#include "KVRViews/MoviePlayer/KVRInfoView.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerController.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControlsContainer.h"
#include "KVRViews/MoviePlayer/KVRProgressSlider.h"
#include "KVRViews/MoviePlayer/KVRTestPlayVC.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Edition.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionSlider>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>

using namespace std::chrono_literals;

namespace {

// NaN and infinity stand for times a backend may report. The cases below expect them to blank the
// labels to "0:00" and leave the slider untouched.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A short spin of the event loop delivers posted notifications, show events and pending layout
// before a test reads geometry or collects posts.
void spin()
{
    testsupport::spinFor(5ms);
}

// --- Time display ----------------------------------------------------------------------

TEST(MoviePlayerControls, StringWithSeconds)
{
    // Minutes are never split into hours, so 3600 gives "60:00". INT_MAX is 2147483647 =
    // 35791394·60 + 7, giving "35791394:07". INT_MIN's magnitude, 2147483648, is one more and ends
    // in ":08", so the sign must be handled without losing that extra second.
    const std::pair<int, const char*> cases[] = {
        {75, "1:15"}, {-75, "-1:15"}, {0, "0:00"}, {59, "0:59"}, {3600, "60:00"},
        {INT_MAX, "35791394:07"}, {INT_MIN, "-35791394:08"},
    };
    // Streaming the input into the failure message tells which case failed, since the loop has no
    // trace of its own.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(KVRMoviePlayerControls::stringWithSeconds(seconds), text) << seconds;
}

// One row of the table. When sliderMoves is false, the slider must keep the seeded range 1000 and
// value 123.
struct ControlsTimeCase {
    const char* name;
    double time;
    double duration;
    const char* elapsed;
    const char* remaining;
    bool sliderMoves;
};

TEST(MoviePlayerControls, PlaybackTimeLabelsAndSlider)
{
    KVRMoviePlayerControls controls;
    // Elapsed time is floored: 12.7 gives "0:12". With an unknown duration of 0, the remaining
    // label repeats the elapsed time without a sign. A time of 1e10 is past INT_MAX, about 2.1e9,
    // so it is treated like NaN.
    const ControlsTimeCase cases[] = {
        {"middle, floored", 12.7, 60.2, "0:12", "-0:48", true},
        {"start", 0, 90, "0:00", "-1:30", true},
        {"at the end", 60, 60, "1:00", "0:00", true},
        {"unknown duration", 5, 0, "0:05", "0:05", true},
        {"NaN time", kNaN, 60, "0:00", "0:00", false},
        {"NaN duration", 10, kNaN, "0:00", "0:00", false},
        {"infinite duration", 10, kInf, "0:00", "0:00", false},
        {"beyond int", 1e10, 2e10, "0:00", "0:00", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slider is reseeded with unusual values before each case, so a case that must not
        // move it cannot pass on a value left by the previous case.
        controls.progressSlider()->setMaximumValue(1000);
        controls.progressSlider()->setFloatValue(123);
        // The last argument asks for the slider to be updated as well as the labels.
        controls.updateCurrentPlaybackTimeDurationUpdateSlider(c.time, c.duration, true);
        EXPECT_EQ(controls.elapsedTimeLabel()->text(), c.elapsed);
        EXPECT_EQ(controls.remainingTimeLabel()->text(), c.remaining);
        if (c.sliderMoves) {
            // The expected range is the duration rounded to thousandths, e.g. 60.2 stays 60.2. For
            // the zero-duration case the range is 0, so the value is min(5, 0) = 0.
            EXPECT_DOUBLE_EQ(controls.progressSlider()->maximumValue(), std::round(c.duration * 1000) / 1000);
            // The slider keeps its value inside its range.
            EXPECT_DOUBLE_EQ(controls.progressSlider()->floatValue(), std::min(c.time, c.duration));
        } else {
            EXPECT_DOUBLE_EQ(controls.progressSlider()->maximumValue(), 1000);
            EXPECT_DOUBLE_EQ(controls.progressSlider()->floatValue(), 123);
        }
    }
    // Without the flag the slider is left alone.
    controls.progressSlider()->setFloatValue(7);
    // With the flag false only the labels change, so the slider keeps the 7 set just before.
    controls.updateCurrentPlaybackTimeDurationUpdateSlider(30, 60, false);
    EXPECT_DOUBLE_EQ(controls.progressSlider()->floatValue(), 7);
}

TEST(MoviePlayerControls, AwakeFromNibResetsTheSliderAndPlayImageFollowsState)
{
    // A freshly built control already has the slider reset to range 1 and value 0, with nothing
    // else called.
    KVRMoviePlayerControls controls;
    EXPECT_DOUBLE_EQ(controls.progressSlider()->maximumValue(), 1);
    EXPECT_DOUBLE_EQ(controls.progressSlider()->floatValue(), 0);
    // Icons are compared by cacheKey, so the button must carry the very pixmap held in pauseImage
    // or playImage, not merely a similar picture.
    controls.updatePlayButtonImageWithState(1);
    EXPECT_EQ(controls.playPauseButton()->icon().cacheKey(), controls.pauseImage.cacheKey());
    controls.updatePlayButtonImageWithState(2);
    EXPECT_EQ(controls.playPauseButton()->icon().cacheKey(), controls.playImage.cacheKey());
}

// Re-exports the protected initStyleOption, so the test can build the same style option the slider
// uses when it is drawn.
class OpenSlider : public KVRProgressSlider {
public:
    using KVRProgressSlider::initStyleOption;
};

TEST(MoviePlayerControls, ProgressSliderThumbSitsTwoPointsLower)
{
    OpenSlider slider;
    // A real size is needed so that the style computes a handle rectangle inside 200×30 rather
    // than inside an empty widget.
    slider.resize(200, 30);
    slider.setMaximumValue(10);
    slider.setFloatValue(5);
    QStyleOptionSlider option;
    slider.initStyleOption(&option);
    const QRect platform = slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, &slider);
    // The thumb for value 5 of 10 must be the platform style's handle rectangle moved down by
    // exactly 2 pixels, with the same size and x position.
    EXPECT_EQ(slider.thumbRectForBoundsTrackRectValue(slider.rect(), slider.rect(), 5), platform.translated(0, 2));
}

// --- Adopting the cast button ----------------------------------------------------------------

TEST(MoviePlayerControls, AdoptedButtonTakesThePlaceholdersPlace)
{
    // The adopted button stays the giver's: the controls hand it back when
    // they go, and it is deleted after them.
    auto owned = std::make_unique<QPushButton>(QStringLiteral("TV"));
    // The raw pointer keeps access to the button after ownership questions arise. The unique_ptr
    // is declared before host, so it is destroyed after it.
    QPushButton* button = owned.get();
    QWidget host;
    host.resize(480, 120);
    // Owned by host through the parent, so the controls and the placeholder they create die with
    // host.
    auto* controls = new KVRMoviePlayerControls(&host);
    controls->setGeometry(host.rect());
    host.show();
    // Lets the layout run, so the placeholder's geometry read below is its laid-out frame.
    spin();
    QWidget* placeholder = controls->viewWithTag(KVRMoviePlayerControls::kKVRButtonPlaceholderTag);
    ASSERT_TRUE(placeholder);
    const QRect frame = placeholder->geometry();
    QWidget* parent = placeholder->parentWidget();
    // QPointer turns null when the placeholder is deleted, which is how its removal is detected.
    QPointer<QWidget> watch(placeholder);

    // The property is set first so that the next checks can prove adoption clears it.
    button->setProperty("inCustomControls", true);
    controls->setKVRButton(button);
    EXPECT_EQ(controls->kvrButton(), button);
    EXPECT_EQ(button->parentWidget(), parent);
    EXPECT_EQ(button->geometry(), frame);
    EXPECT_TRUE(watch.isNull());  // the placeholder is gone
    EXPECT_FALSE(button->property("inCustomControls").toBool());
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(button->isWindow());

    // It resizes as the placeholder did: same size, moved with the bar.
    const QRect before = button->geometry();
    // Widening the bar must move the button right without resizing it, as the placeholder's
    // geometry rules did.
    host.resize(720, 120);
    controls->setGeometry(host.rect());
    spin();
    EXPECT_EQ(button->size(), before.size());
    EXPECT_GT(button->x(), before.x());
}

TEST(MoviePlayerControls, AdoptedButtonWithoutPlaceholderStaysHiddenUntilParented)
{
    // The second constructor argument gives controls without a placeholder, as the assertion on
    // the next line checks.
    KVRMoviePlayerControls controls(nullptr, false);
    ASSERT_FALSE(controls.viewWithTag(KVRMoviePlayerControls::kKVRButtonPlaceholderTag));
    auto button = std::make_unique<QPushButton>(QStringLiteral("TV"));
    // With nowhere to go, the button gets an empty size and no parent.
    controls.setKVRButton(button.get());
    EXPECT_EQ(button->geometry().size(), QSize(0, 0));
    EXPECT_EQ(button->parentWidget(), nullptr);
    EXPECT_FALSE(button->isVisible());

    // The button's own visibility logic shows it: still no window of its own.
    button->show();
    spin();
    EXPECT_FALSE(button->isVisible());
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w == button.get() && w->isVisible());

    // Given a parent it shows normally.
    QWidget host;
    host.resize(200, 100);
    host.show();
    // Once given a real parent, show() works normally and the attribute that kept it off screen is
    // cleared.
    button->setParent(&host);
    button->setGeometry(10, 10, 40, 40);
    button->show();
    spin();
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(button->isWindow());
    EXPECT_FALSE(button->testAttribute(Qt::WA_DontShowOnScreen));
    // The button is declared before host, so host dies first and would delete its child before the
    // unique_ptr deletes it again. Unparenting avoids that.
    button->setParent(nullptr);
}

TEST(MoviePlayerControls, ControllerAdoptsThePlayersCastButtonThroughTheProvider)
{
    // The provider keeps its button, as the observer does; the controls
    // only borrow it and hand it back when they go.
    std::unique_ptr<QPushButton> owned;
    QPointer<QWidget> provided;
    // The provider is a static hook. It is called while the controller is constructed, and the
    // button it returns stays owned by this test.
    KVRMoviePlayer::setCastButtonProvider([&owned, &provided] {
        owned = std::make_unique<QPushButton>(QStringLiteral("TV"));
        owned->setObjectName(QStringLiteral("kvrButton"));
        provided = owned.get();
        return owned.get();
    });
    KVRFakeMoviePlayer player;
    FakeScheduler scheduler;
    // Heap-allocated because the controller takes the controls over; a later test shows they are
    // deleted with it.
    auto* controls = new KVRMoviePlayerControls;
    KVRMoviePlayerController controller(&player, controls, &scheduler);
    // The provider is cleared at once so that controllers built by later tests do not call a
    // lambda holding references to this test's locals.
    KVRMoviePlayer::setCastButtonProvider({});
    ASSERT_TRUE(provided);
    EXPECT_EQ(controls->kvrButton(), provided.data());
    // isAncestorOf accepts any depth, so the button only has to sit somewhere inside the controls'
    // widget tree.
    EXPECT_TRUE(controls->isAncestorOf(provided));
    EXPECT_FALSE(controls->viewWithTag(KVRMoviePlayerControls::kKVRButtonPlaceholderTag));
}

// --- The hand-off from the host's player ---------------------------------------------------

// The picker's hand-off in the movie-player context takes the item the
// controller's player plays, with its position and duration (a duration of
// 0 would leave the now-playing panel without its time row); once the
// controller is gone the hand-off has nothing to take.
TEST(MoviePlayerController, PickerHandOffTakesThePlayersItemPositionAndDuration)
{
    // The observer is a singleton. Resetting clears the context, flags and player registrations
    // left by earlier tests, and the reset at the end does the same for later ones.
    KVRMoviePlayerObserver::resetForTesting();
    // The registration is tied to a weak pointer to this token, so it lasts only as long as the
    // token.
    auto token = std::make_shared<int>(0);
    QList<KVRMediaPlayListPtr> posted;
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(token), KVR_SET_RENDERER_PLAYLIST, [&posted](const KVRNotification& n) {
            // objectAs yields null for any object that is not a playlist pointer, so such posts
            // are skipped.
            if (const auto* list = n.objectAs<KVRMediaPlayListPtr>()) posted << *list;
        });
    auto& observer = KVRMoviePlayerObserver::sharedInstance();
    observer.setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);
    observer.setStandalone(false);
    KVRFakeMoviePlayer player;
    player.setURL(QUrl(QStringLiteral("http://10.0.0.5/movie.mp4")));
    // A duration of 60.4 is expected back as 60 on the resource, while the position 12.5 must
    // arrive unchanged.
    player.setDuration(60.4);
    player.setCurrentPlaybackTime(12.5);
    FakeScheduler scheduler;
    {
        // The block bounds the controller's life, so the second hand-off below runs after it is
        // destroyed.
        KVRMoviePlayerController controller(&player, new KVRMoviePlayerControls, &scheduler);
        // The playlist is posted as a notification; the spin delivers it to the lambda before the
        // count is checked.
        observer.transferPlaybackToCurrentRenderer();
        spin();
        ASSERT_EQ(posted.size(), 1);
        const auto item = posted.at(0)->itemAtIndex(0);
        ASSERT_TRUE(item && item->mainResource());
        EXPECT_EQ(item->uri(), QStringLiteral("http://10.0.0.5/movie.mp4"));
        EXPECT_EQ(item->mainResource()->duration(), 60);
        EXPECT_DOUBLE_EQ(posted.at(0)->currentTrackPosition(), 12.5);
    }
    observer.transferPlaybackToCurrentRenderer();
    spin();
    ASSERT_EQ(posted.size(), 2);
    // With no controller left, a playlist is still posted, but its item has an empty URI.
    EXPECT_TRUE(posted.at(1)->itemAtIndex(0)->uri().isEmpty());
    KVRMoviePlayerObserver::resetForTesting();
}

// There was one movie-player source: with two players, the newest one's
// going left the other's hand-off without a URL. The hand-off takes the
// newest player that remains.
TEST(MoviePlayerController, PickerHandOffFallsBackToTheRemainingPlayer)
{
    KVRMoviePlayerObserver::resetForTesting();
    auto token = std::make_shared<int>(0);
    QStringList posted;
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(token), KVR_SET_RENDERER_PLAYLIST, [&posted](const KVRNotification& n) {
            // Only the first item's URI is kept, which is all these cases compare.
            if (const auto* list = n.objectAs<KVRMediaPlayListPtr>()) posted << (*list)->itemAtIndex(0)->uri();
        });
    auto& observer = KVRMoviePlayerObserver::sharedInstance();
    observer.setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);
    FakeScheduler scheduler;
    KVRFakeMoviePlayer first, second, third;
    first.setURL(QUrl(QStringLiteral("http://10.0.0.5/first.mp4")));
    second.setURL(QUrl(QStringLiteral("http://10.0.0.5/second.mp4")));
    third.setURL(QUrl(QStringLiteral("http://10.0.0.5/third.mp4")));
    // Each call triggers one hand-off and pops the newest post, so every check sees only its own
    // result. "(none)" marks a hand-off that posted nothing.
    auto handOff = [&] {
        observer.transferPlaybackToCurrentRenderer();
        spin();
        return posted.isEmpty() ? QStringLiteral("(none)") : posted.takeLast();
    };

    // The first controller outlives the second one's block, so after that block closes it is the
    // only player left.
    auto firstController = std::make_unique<KVRMoviePlayerController>(&first, new KVRMoviePlayerControls, &scheduler);
    {
        KVRMoviePlayerController secondController(&second, new KVRMoviePlayerControls, &scheduler);
        EXPECT_EQ(handOff(), QStringLiteral("http://10.0.0.5/second.mp4"));
    }
    EXPECT_EQ(handOff(), QStringLiteral("http://10.0.0.5/first.mp4"));

    // The older one going first leaves the newest in place.
    auto thirdController = std::make_unique<KVRMoviePlayerController>(&third, new KVRMoviePlayerControls, &scheduler);
    // Destroying the older controller while a newer one exists must leave the newer one as the
    // source.
    firstController.reset();
    EXPECT_EQ(handOff(), QStringLiteral("http://10.0.0.5/third.mp4"));
    thirdController.reset();
    EXPECT_EQ(handOff(), QString());  // no player left: no URL
    // Unregistered before the token goes, so no later post reaches the lambda, which captures a
    // local list.
    KVRNotifications::UnregisterObserver(token.get());
    KVRMoviePlayerObserver::resetForTesting();
}

// --- The controller's fade -------------------------------------------------------------------

class RecordingDelegate : public KVRMoviePlayerControllerDelegate {
public:
    // The period is formatted with arg, so 0.4 is recorded as "out 0.4".
    void controlsWillFadeOutWithPeriod(double p) override { calls << QStringLiteral("out %1").arg(p); }
    void controlsWillFadeInWithPeriod(double p) override { calls << QStringLiteral("in %1").arg(p); }
    QStringList calls;
};

class ControllerTest : public ::testing::Test {
protected:
    // The controls go to the controller before the delegate is set. The delegate is set before the
    // controls are added, so that the fade-in on adding is recorded as "in 0.4".
    void SetUp() override
    {
        controls = new KVRFullscreenControls;
        controller = std::make_unique<KVRMoviePlayerController>(&player, controls, &scheduler);
        controller->setDelegate(&delegate);
        window.resize(640, 360);
        // The player's view fills the shown window, so the controls added over it get a real size.
        player.view()->setParent(&window);
        player.view()->setGeometry(window.rect());
        window.show();
        controller->addControlsToViewHierarchy();
        // Jumps the fade-in to its end, so each test starts from fully shown controls at alpha 1.
        finishFade();
    }
    void TearDown() override
    {
        // The controller goes before the window. The player's view is then unparented, so
        // destroying the window does not delete a view the player uses.
        controller.reset();
        player.view()->setParent(nullptr);
    }
    void finishFade()
    {
        // fadeAnimation may be null when no fade has run. Setting the current time to the duration
        // applies the end value at once.
        if (auto* a = controller->fadeAnimation()) a->setCurrentTime(a->duration());
    }
    // Seconds are turned into nanoseconds for the virtual clock; 4.9 becomes 4,900,000,000 ns.
    void advance(double seconds) { scheduler.advance(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9))); }

    QWidget window;
    KVRFakeMoviePlayer player;
    FakeScheduler scheduler;
    RecordingDelegate delegate;
    KVRFullscreenControls* controls = nullptr;
    std::unique_ptr<KVRMoviePlayerController> controller;
};

TEST_F(ControllerTest, ControlsFadeInOverThePlayerWhenAdded)
{
    // The controller's view is placed inside the player's view and fills it.
    EXPECT_EQ(controller->view()->parentWidget(), player.view());
    EXPECT_EQ(controller->view()->geometry(), player.view()->rect());
    EXPECT_FALSE(controller->controlsHidden());
    EXPECT_DOUBLE_EQ(controller->controlsAlpha(), 1.0);
    EXPECT_EQ(delegate.calls, QStringList{"in 0.4"});
    EXPECT_TRUE(controls->isVisible());
}

TEST_F(ControllerTest, WhilePlayingControlsFadeOutAfterFiveSeconds)
{
    // Play starts both timers and switches the button to the pause image.
    player.play();
    EXPECT_TRUE(controller->fadeTimerRunning());
    EXPECT_TRUE(controller->progressTimerRunning());
    EXPECT_EQ(controls->playPauseButton()->icon().cacheKey(), controls->pauseImage.cacheKey());
    // Advancing 4.9 s and then 0.1 s pins the fade to exactly 5 s after play.
    advance(4.9);
    EXPECT_FALSE(controller->controlsHidden());
    advance(0.1);
    EXPECT_TRUE(controller->controlsHidden());
    ASSERT_TRUE(controller->fadeAnimation());
    // The 400 ms animation matches the 0.4 period reported to the delegate.
    EXPECT_EQ(controller->fadeAnimation()->duration(), 400);
    EXPECT_EQ(controller->fadeAnimation()->endValue().toDouble(), 0.0);
    finishFade();
    EXPECT_DOUBLE_EQ(controller->controlsAlpha(), 0.0);
    EXPECT_EQ(delegate.calls.last(), "out 0.4");
    // Hidden controls let presses through to the overlay.
    EXPECT_TRUE(controls->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(controller->fadeTimerRunning());
    // The progress timer keeps running, every second.
    advance(3);
    EXPECT_TRUE(controller->progressTimerRunning());
}

TEST_F(ControllerTest, WhilePausedNoFadeTimerRunsAndTheControlsStayUp)
{
    player.play();
    player.pause();
    // Pausing stops both timers, so even 30 s of virtual time leave the controls up.
    EXPECT_FALSE(controller->fadeTimerRunning());
    EXPECT_FALSE(controller->progressTimerRunning());
    EXPECT_EQ(controls->playPauseButton()->icon().cacheKey(), controls->playImage.cacheKey());
    advance(30);
    EXPECT_FALSE(controller->controlsHidden());
}

TEST_F(ControllerTest, TapsHideAndShowAndRestartTheFadeTimerWhenPlaying)
{
    player.play();
    // Three seconds into playback, before the automatic fade.
    advance(3);
    // A tap on the overlay hides the controls over 0.4 s.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The press is sent to the overlay view at (5, 5), not to the controls.
    QApplication::sendEvent(controller->view(), &press);
    EXPECT_TRUE(controller->controlsHidden());
    EXPECT_EQ(controller->fadeAnimation()->duration(), 400);
    // Hiding by tap stops the fade timer, since there is nothing left to fade.
    EXPECT_FALSE(controller->fadeTimerRunning());
    finishFade();
    // A second tap shows them, and they fade 5 s after that tap.
    QApplication::sendEvent(controller->view(), &press);
    EXPECT_FALSE(controller->controlsHidden());
    EXPECT_TRUE(controller->fadeTimerRunning());
    finishFade();
    EXPECT_DOUBLE_EQ(controller->controlsAlpha(), 1.0);
    // Counted from the second tap, 4.9 s later the controls are still up. Counted from play it
    // would already be 7.9 s.
    advance(4.9);
    EXPECT_FALSE(controller->controlsHidden());
    advance(0.1);
    EXPECT_TRUE(controller->controlsHidden());
}

TEST_F(ControllerTest, FullscreenControlsRememberTheirFrame)
{
    controls->setGeometry(0, 100, 640, 200);
    // Hiding stores the current frame in oldFrame, and showing puts it back.
    controller->hideControls();
    EXPECT_EQ(controls->oldFrame(), QRect(0, 100, 640, 200));
    controller->showControls();
    EXPECT_EQ(controls->geometry(), QRect(0, 100, 640, 200));
    controller->hideControls();
    // If the frame changes while the controls are hidden, showing expects a top of 20: neither the
    // saved 100 nor the moved 50.
    controls->setGeometry(0, 50, 640, 200);
    controller->showControls();
    EXPECT_EQ(controls->geometry().top(), 20);
}

TEST_F(ControllerTest, PlayPauseAndSeekingPassToThePlayer)
{
    // Each toggle flips the fake player between Playing and Paused.
    controller->togglePlayPause();
    EXPECT_EQ(player.playbackState(), KVRMoviePlayer::Playing);
    controller->togglePlayPause();
    EXPECT_EQ(player.playbackState(), KVRMoviePlayer::Paused);
    controller->beginSeekingForward();
    // With playAfterSeek set, ending the seek plays again and clears the flag. That gives two
    // recorded calls containing "play" and restarts the progress timer.
    controller->setPlayAfterSeek(true);
    controller->endSeeking();
    EXPECT_FALSE(controller->playAfterSeek());
    EXPECT_EQ(player.calls.filter("play").size(), 2);
    EXPECT_TRUE(controller->progressTimerRunning());
    controller->goFullscreen();
    EXPECT_TRUE(player.isFullscreen());
}

TEST_F(ControllerTest, ContainerWithoutAWindowTakesTheControlsOut)
{
    QWidget other;
    other.resize(100, 100);
    other.show();
    // The container only borrows the controller; attaching it to a window moves the controls into
    // the controller's view, sized to fill it.
    KVRMoviePlayerControlsContainer container(controller.get());
    EXPECT_EQ(container.controller(), controller.get());
    container.setParent(&other);
    EXPECT_EQ(controls->parentWidget(), controller->view());
    EXPECT_EQ(controls->geometry(), controller->view()->rect());
    // Leaving every window takes the controls out and hides them; a new parent puts them back and
    // shows them.
    container.setParent(nullptr);
    EXPECT_EQ(controls->parentWidget(), nullptr);
    EXPECT_FALSE(controls->isVisible());
    container.setParent(&other);
    EXPECT_EQ(controls->parentWidget(), controller->view());
    EXPECT_TRUE(controls->isVisible());
    // Detached again before `other` is destroyed, so the container does not move the controls
    // while its parent window is being torn down.
    container.setParent(nullptr);
}

// The controls are the controller's wherever they are: taken out of their
// window and never put back, they still go with the controller.
TEST_F(ControllerTest, ControlsOutsideTheirWindowGoWithTheController)
{
    QWidget other;
    other.resize(100, 100);
    other.show();
    QPointer<KVRMoviePlayerControls> watchControls(controls);
    QPointer<QWidget> watchView(controller->view());
    {
        KVRMoviePlayerControlsContainer container(controller.get());
        container.setParent(&other);
        container.setParent(nullptr);
        ASSERT_EQ(controls->parentWidget(), nullptr);
    }
    // The controls have no parent now, yet resetting the controller must delete both the view and
    // the controls.
    controller.reset();
    EXPECT_TRUE(watchView.isNull());
    EXPECT_TRUE(watchControls.isNull());
}

TEST_F(ControllerTest, DetachForgetsThePlayerAndStopsTheTimers)
{
    player.play();
    // Detaching stops both timers, forgets the player and takes the view out of the player's view.
    controller->detachFromMoviePlayer();
    EXPECT_FALSE(controller->fadeTimerRunning());
    EXPECT_FALSE(controller->progressTimerRunning());
    EXPECT_EQ(controller->playerController(), nullptr);
    EXPECT_EQ(controller->view()->parentWidget(), nullptr);
    EXPECT_FALSE(controller->view()->isVisible());
    // Pausing and advancing after detaching must reach no controller state; the test passes if
    // nothing happens.
    player.pause();  // no longer observed
    advance(10);
}

TEST(MoviePlayerControls, FullscreenScaleItemOnlyLogs)
{
    KVRFullscreenControls controls;
    QStringList lines;
    // The tap collects log lines into a local list and is cleared before the assertions, so
    // nothing logs into the list after it goes.
    KVRLogSetTapForTesting([&lines](const QString& l) { lines << l; });
    QAction* item = controls.rightBarButtonItem();
    EXPECT_EQ(item->text(), "Scale");
    item->trigger();
    KVRLogSetTapForTesting({});
    EXPECT_EQ(lines.filter("Toggle scale").size(), 1);
    // Orientation 4 is accepted by the test player's rotation rule.
    EXPECT_TRUE(KVRTestPlayVC::shouldAutorotateToInterfaceOrientation(4));
}

// --- The HUD and the glossy button -------------------------------------------------------------

TEST(InfoView, CentredHudWithTextAndSpinnerThroughTheObserver)
{
    KVRMoviePlayerObserver::resetForTesting();
    // Routes the observer's info-view calls to KVRInfoView, so the observer call below creates a
    // real HUD.
    KVRInfoView::installObserverHooks();
    QWidget host;
    host.resize(600, 400);
    host.show();
    KVRMoviePlayerObserver::sharedInstance().showInfoViewInView(QStringLiteral("Waiting for device..."), &host);
    QPointer<KVRInfoView> first = KVRInfoView::current();
    ASSERT_TRUE(first);
    // The HUD is 200×200 and centred in 600×400, at (200, 100).
    EXPECT_EQ(first->geometry(), QRect(200, 100, 200, 200));
    EXPECT_EQ(first->text(), "Waiting for device...");
    // The label keeps 20 px margins, so it is 160 wide, and its height is 180 less the spinner's
    // width.
    EXPECT_EQ(first->label()->geometry(), QRect(20, 0, 160, 180 - first->spinner()->width()));
    EXPECT_TRUE(first->label()->font().bold());
    EXPECT_TRUE(first->spinner()->isVisible());

    // A second one replaces the first; hiding removes it.
    KVRMoviePlayerObserver::sharedInstance().showInfoViewInView(QStringLiteral("Again"), &host);
    QPointer<KVRInfoView> second = KVRInfoView::current();
    EXPECT_NE(first, second);
    // The replaced HUD is deleted later, not at once, so the test waits for the QPointer to clear.
    EXPECT_TRUE(guitestsupport::spinUntil([&] { return first.isNull(); }));
    KVRMoviePlayerObserver::sharedInstance().hideInfoView();
    EXPECT_TRUE(guitestsupport::spinUntil([&] { return second.isNull(); }));
    EXPECT_EQ(KVRInfoView::current(), nullptr);
    KVRMoviePlayerObserver::resetForTesting();
}

// Removing the HUD used to switch its parent's mouse input on, a state it
// had never saved: hidden controls, which let presses through, took them
// again. The parent's input is as it was before the HUD.
TEST(InfoView, RemovalLeavesTheParentsMouseInputAsItWas)
{
    // Both starting states of the parent are tried, so the attribute cannot pass by matching a
    // fixed value.
    for (const bool transparent : {true, false}) {
        SCOPED_TRACE(transparent ? "transparent parent" : "parent taking presses");
        QWidget parent;
        parent.resize(320, 240);
        parent.setAttribute(Qt::WA_TransparentForMouseEvents, transparent);
        parent.show();
        QPointer<KVRInfoView> hud = KVRInfoView::showInViewWithText(&parent, QStringLiteral("Waiting for device..."));
        spin();
        ASSERT_TRUE(hud);
        hud->removeView();
        ASSERT_TRUE(guitestsupport::spinUntil([&] {
            // Deleted-later objects are flushed explicitly inside the wait, so the HUD's deletion
            // is observed.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return hud.isNull();
        }));
        EXPECT_EQ(parent.testAttribute(Qt::WA_TransparentForMouseEvents), transparent);
    }
}

TEST(GlossyButton, SelectedWhilePressedAndDrawnInItsColour)
{
    QWidget host;
    // Hue 0.6 is given in HSV, so the drawn body can be checked for that hue below.
    auto* button = KVRGlossyButton::fromInterfaceFile(&host, QColor::fromHsvF(0.6f, 0.8f, 0.8f));
    ASSERT_TRUE(button);
    button->setGeometry(0, 0, 80, 50);
    host.show();
    int clicks = 0;
    // The click counter shows that the press and release pair emits exactly one click.
    QObject::connect(button, &QAbstractButton::clicked, [&clicks] { clicks++; });
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 25), QPointF(40, 25), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(40, 25), QPointF(40, 25), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    EXPECT_TRUE(button->selected());
    const QImage pressed = button->grab().toImage();
    QApplication::sendEvent(button, &release);
    EXPECT_FALSE(button->selected());
    EXPECT_EQ(clicks, 1);

    const QImage image = button->grab().toImage();
    // The body's middle carries the hue; the corners outside the body are clear.
    const QColor centre = image.pixelColor(image.width() / 2, image.height() * 3 / 4);
    EXPECT_NEAR(centre.hsvHueF(), 0.6, 0.05);
    // Pixel (1, 1) lies outside the rounded body and must be fully transparent.
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);
    EXPECT_NE(pressed, image);  // selection darkens and glosses
    // The toggled state draws differently from the plain released state.
    button->setToggled(true);
    EXPECT_NE(button->grab().toImage(), image);

    // Under this edition the factory returns no button. The edition is set back to Ostrel
    // afterwards, so later tests see it.
    Editions::setCurrent(Edition::Vantrel);
    EXPECT_EQ(KVRGlossyButton::fromInterfaceFile(&host), nullptr);
    Editions::setCurrent(Edition::Ostrel);
}

}  // namespace
