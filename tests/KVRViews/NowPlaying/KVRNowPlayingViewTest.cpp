/*
 * Tests for the now-playing panel against renderers kept in a RegistryFixture's registry.
 * followPlaying brings a set past its start with a one-item playlist and hands it to the panel.
 * report then delivers one polling cycle. The tests check the labels, the slider, the buttons and
 * the commands recorded in that set's queue log. The fixture makes the registry the program's
 * default wrapper, records observer calls and log lines through hooks, and builds the panel inside
 * a shown host. TearDown undoes these in reverse, so no panel or hook outlives the registry.
 */
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRViews/NowPlaying/KVRNowPlayingLayout.h"
#include "KVRViews/NowPlaying/KVRNowPlayingVC.h"
#include "KVRViews/NowPlaying/KVRNowPlayingView.h"
#include "KVRModel/MediaItems/KVRMediaItemResource.h"
#include "tests/KVRDLNA/renderer/controller/ControllerTestSupport.h"
#include "tests/support/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QSlider>

#include <cmath>
#include <limits>

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

const QString kSamsung = QStringLiteral("Samsung DTV DMR");  // video: VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION
const QString kURI = QStringLiteral("http://10.0.0.1:8080/movie.mp4");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The duration goes on both the item and its main resource, when there is one, since the panel may
// read either. The type defaults to video.
KVRMediaItemPtr videoItem(qint64 duration, qint32 type = KVRMediaItem::MediaTypeVideo)
{
    auto item = KVRMediaItem::initWithUriTitleDuration(kURI, QStringLiteral("Movie"), duration);
    item->setMediaType(type);
    if (auto res = item->mainResource()) res->setDuration(duration);
    return item;
}

class NowPlayingTest : public RegistryFixture {
protected:
    void SetUp() override
    {
        RegistryFixture::SetUp();
        KVRMoviePlayerObserver::resetForTesting();
        // The panel reaches the registry as the program's registry.
        KVRMediaControllerWrapper::setDefaultWrapper(
            std::shared_ptr<KVRMediaControllerWrapper>(registry.get(), [](KVRMediaControllerWrapper*) {}));
        KVRMoviePlayerObserver::ViewHooks hooks;
        hooks.hideNowPlayingView = [this] { observerCalls << "hideNowPlayingView"; };
        // A call aimed at the panel is marked " over panel", so tests can tell where the info view
        // was asked for.
        hooks.showInfoViewInView = [this](const QString& text, QObject* view) {
            observerCalls << "showInfoView " + text + (view == panel ? " over panel" : "");
        };
        hooks.hideInfoView = [this] { observerCalls << "hideInfoView"; };
        KVRMoviePlayerObserver::sharedInstance().installViewHooks(hooks);
        KVRLogSetTapForTesting([this](const QString& line) { logLines << line; });

        host = std::make_unique<QWidget>();
        host->resize(640, 200);
        // The outlets are made first and passed to the panel, so the tests reach the same widgets
        // the panel drives.
        o = KVRNowPlayingLayout::makeOutlets();
        panel = new KVRNowPlayingView(QRect(0, 0, 640, 200), o, KVRNowPlayingLayout::makeIcons(), host.get());
        host->show();
    }
    void TearDown() override
    {
        // The host, and the panel with it, are deleted before the wrapper and the registry they
        // refer to.
        KVRLogSetTapForTesting({});
        host.reset();
        KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
        KVRMoviePlayerObserver::resetForTesting();
        RegistryFixture::TearDown();
    }

    void spin() { testsupport::spinFor(5ms); }

    // A Samsung set, past its start, playing `item` (one-item playlist).
    KVRMediaRendererPtr followPlaying(const KVRMediaItemPtr& item, const QString& uuid = QStringLiteral("a"),
                                      const QString& friendlyName = QString())
    {
        auto r = selectNew(uuid, kSamsung, friendlyName);
        // One cycle takes the set past its start, so later reports are treated as normal updates.
        cycle(*r, "STOPPED", "OK", 0, "");
        auto list = std::make_shared<KVRMediaItemList>();
        list->addItem(item);
        list->setCurrentMediaIndex(0);
        r->setMediaItemList(list);
        EXPECT_TRUE(r->playlist() && r->playlist()->currentMediaItem());
        panel->setMediaRenderer(r);
        panel->redrawUIWithMediaItem(item);
        // The first report after a redraw only clears the skip flag.
        report(r, "STOPPED", 0, 0);
        EXPECT_FALSE(panel->ignoreUpdateForSlider());
        // The log is cleared so tests count only the commands they cause.
        queueOf(r).log.clear();
        return r;
    }

    // One polling cycle of the set, delivered to the panel.
    void report(const KVRMediaRendererPtr& r, const QString& state, double position, double duration)
    {
        // Every cycle reports kURI, the item being followed; the spin delivers the resulting
        // notification to the panel.
        cycle(*r, state, "OK", position, kURI, duration);
        spin();
    }

    QString elapsed() const { return o.playbackTimeLabel->text(); }
    QString remaining() const { return o.playbackTimeRemainingLabel->text(); }
    // The slider runs from 0 to 1000, so a position of 30 out of 60 reads 500.
    int slider() const { return o.playbackProgressSlider->value(); }

    std::unique_ptr<QWidget> host;
    KVRNowPlayingOutlets o;
    KVRNowPlayingView* panel = nullptr;
    QStringList observerCalls;
    QStringList logLines;
};

// --- Time display --------------------------------------------------------------------

struct TimeCase {
    const char* name;
    double time;
    double duration;
    const char* elapsed;    // nullptr: unchanged
    const char* remaining;  // nullptr: unchanged
    int slider;             // -1: unchanged
};

TEST_F(NowPlayingTest, TimeLabelsAndSliderFollowTheDisplayRules)
{
    auto r = followPlaying(videoItem(60));
    ASSERT_TRUE(panel->showPosition());
    // Remaining time has no sign within the item (30/60 gives "0:30") and turns negative past it
    // (90/60 gives "-0:30"). A negative duration counts from it: 5 − (−10) gives "-0:15". The long
    // item shows hours: 3725 s is "1:02:05", 7200 − 3725 = 3475 is "57:55", and 3725/7200·1000 =
    // 517.4 becomes 517.
    const TimeCase cases[] = {
        {"middle", 30, 60, "0:30", "0:30", 500},
        {"past the end clamps the slider", 90, 60, "1:30", "-0:30", 1000},
        {"zero duration: no elapsed text, slider at 0", 5, 0, "", "-0:05", 0},
        {"negative duration", 5, -10, "", "-0:15", 0},
        {"negative time changes nothing", -5, 60, nullptr, nullptr, -1},
        {"NaN time", kNaN, 60, "0:00", "0:00", -1},
        {"NaN duration", 10, kNaN, "0:00", "0:00", -1},
        {"infinite duration", 10, kInf, "0:00", "0:00", -1},
        {"infinite time", kInf, 60, "0:00", "0:00", -1},
        {"beyond int", 3e9, 4e9, "0:00", "0:00", -1},
        {"long item", 3725, 7200, "1:02:05", "57:55", 517},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A known starting point.
        o.playbackTimeLabel->setText("before");
        o.playbackTimeRemainingLabel->setText("before");
        panel->setSliderValue(0.25f);
        // The labels and the slider are redrawn by separate calls, so each rule is checked on its
        // own.
        panel->redrawPlaybackTimerWithTimeDuration(c.time, c.duration);
        panel->redrawPlaybackSliderWithTimeDuration(c.time, c.duration);
        EXPECT_EQ(elapsed(), c.elapsed ? QString(c.elapsed) : QStringLiteral("before"));
        EXPECT_EQ(remaining(), c.remaining ? QString(c.remaining) : QStringLiteral("before"));
        EXPECT_EQ(slider(), c.slider == -1 ? 250 : c.slider);
    }
    EXPECT_EQ(KVRNowPlayingView::formattedTime(kNaN), "0:00");
    EXPECT_EQ(KVRNowPlayingView::formattedTime(-kInf), "0:00");
    EXPECT_EQ(KVRNowPlayingView::formattedTime(75), "1:15");
}

TEST_F(NowPlayingTest, StateUpdatesRedrawTimeUnlessTransitioning)
{
    auto r = followPlaying(videoItem(60));
    report(r, "PLAYING", 12, 60);
    EXPECT_EQ(elapsed(), "0:12");
    EXPECT_EQ(remaining(), "0:48");
    // 12 of 60 seconds is 200 on the 0–1000 slider.
    EXPECT_EQ(slider(), 200);

    // TRANSITIONING changes nothing.
    report(r, "TRANSITIONING", 40, 60);
    EXPECT_EQ(elapsed(), "0:12");
    EXPECT_EQ(slider(), 200);

    // The state's duration, or the item's when the set reports none.
    report(r, "PLAYING", 30, 0);
    EXPECT_EQ(elapsed(), "0:30");
    EXPECT_EQ(slider(), 500);

    // A set that reports nonsense times leaves the slider where it was.
    report(r, "PLAYING", kNaN, 60);
    EXPECT_EQ(elapsed(), "0:00");
    EXPECT_EQ(slider(), 500);
}

TEST_F(NowPlayingTest, ZeroDurationItemHidesTimeLabelsAndSlider)
{
    // The hand-off from the picker posts duration 0: positions are not shown
    // even though the model shows them.
    auto r = followPlaying(videoItem(0));
    // The item's duration is 0 and so is the reported one, so the panel has no length to show
    // positions against.
    report(r, "PLAYING", 12, 0);
    EXPECT_FALSE(panel->showPosition());
    EXPECT_TRUE(o.playbackTimeLabel->isHidden());
    EXPECT_TRUE(o.playbackTimeRemainingLabel->isHidden());
    EXPECT_TRUE(o.playbackProgressSlider->isHidden());

    // With a duration the same set shows them.
    auto r2 = followPlaying(videoItem(60), QStringLiteral("b"));
    report(r2, "PLAYING", 12, 60);
    EXPECT_TRUE(panel->showPosition());
    EXPECT_FALSE(o.playbackTimeLabel->isHidden());
    EXPECT_FALSE(o.playbackProgressSlider->isHidden());
    EXPECT_TRUE(o.playbackProgressSlider->isEnabled());
}

// --- Position slider ---------------------------------------------------------------------

TEST_F(NowPlayingTest, SliderTouchUpSeeksOnceAndSkipsTheNextPositionUpdate)
{
    auto r = followPlaying(videoItem(60));
    report(r, "PLAYING", 5, 60);
    // Touching down stops position updates from moving the slider.
    panel->sliderTouchDown();
    EXPECT_FALSE(panel->updatePositionSlider());
    // While the handle is held, updates from the set leave it alone.
    report(r, "PLAYING", 6, 60);
    // 5/60·1000 = 83.3 gives 83, the value from before the touch.
    EXPECT_EQ(slider(), 83);  // 5/60, the value before the touch

    // Dragging updates the elapsed label at once: 0.5 of 60 is "0:30".
    panel->sliderValueChanged(0.5f);
    EXPECT_EQ(elapsed(), "0:30");
    panel->sliderTouchUp(0.5f);
    panel->sliderTouchUp(0.5f);  // a second touch-up of the same touch
    // The repeated touch-up of the same touch adds no second seek.
    EXPECT_EQ(queueOf(r).log.filter("seek"), QStringList{"seek 30"});
    EXPECT_TRUE(panel->ignoreUpdateForSlider());
    EXPECT_TRUE(panel->updatePositionSlider());

    // The set has not seeked yet: its next report is skipped, the slider
    // does not jump back.
    o.playbackProgressSlider->setValue(500);
    // The first report after the seek is skipped, so the slider keeps 500 instead of jumping to
    // 7/60. The skip flag is then cleared.
    report(r, "PLAYING", 7, 60);
    EXPECT_EQ(slider(), 500);
    EXPECT_FALSE(panel->ignoreUpdateForSlider());
    report(r, "PLAYING", 31, 60);
    EXPECT_EQ(elapsed(), "0:31");
}

struct SeekCase {
    const char* name;
    double duration;
    float value;
    QString seek;
};

TEST_F(NowPlayingTest, SliderReleaseTargetsAreKeptInsideTheItem)
{
    // The cases show the target as value × duration less one second, never below zero. For example
    // 0.995·60 = 59.7 gives 58.7, and 0.5·0.8 = 0.4 gives 0.
    const SeekCase cases[] = {
        {"at the very end: one second before", 60, 1.0f, "seek 59"},
        {"within the last second", 60, 0.995f, "seek 58.7"},
        {"at the start", 60, 0.0f, "seek 0"},
        // An item shorter than a second used to seek to a negative time.
        {"short item, released at the end", 0.5, 1.0f, "seek 0"},
        {"short item, released in the middle", 0.8, 0.5f, "seek 0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh set and a zero-length item, so the duration comes only from the
        // report.
        auto r = followPlaying(videoItem(0), QStringLiteral("set-%1").arg(++n));
        report(r, "PLAYING", 0, c.duration);
        panel->sliderTouchDown();
        panel->sliderTouchUp(c.value);
        EXPECT_EQ(queueOf(r).log.filter("seek"), QStringList{c.seek});
        // Dropping the current device keeps one case's set from receiving the next case's
        // commands.
        registry->unsetCurrentDevice();
        spin();
    }
}

TEST_F(NowPlayingTest, SliderDraggedByItsHandleSeeks)
{
    auto r = followPlaying(videoItem(60));
    report(r, "PLAYING", 5, 60);
    QSlider* s = o.playbackProgressSlider;
    // Moving the handle while it is held and then letting go makes one seek: 250/1000·60 = 15.
    s->setSliderDown(true);  // the handle is pressed
    s->setSliderPosition(250);
    s->setSliderDown(false);
    EXPECT_EQ(queueOf(r).log.filter("seek"), QStringList{"seek 15"});
}

// --- Buttons ---------------------------------------------------------------------------

TEST_F(NowPlayingTest, PlayPauseAndStopMapToTheControllersOperations)
{
    auto r = followPlaying(videoItem(60));
    report(r, "PLAYING", 5, 60);
    EXPECT_FALSE(panel->isPaused());  // the pause icon while the set plays

    // A play was requested: the button pauses, and the icon flips at once.
    o.playPauseButton->click();
    EXPECT_EQ(queueOf(r).log.filter("pause"), QStringList{"pause"});
    EXPECT_TRUE(panel->isPaused());
    // Pressing holds the button against updates from the set.
    EXPECT_FALSE(panel->updatePlayPauseButton());
    report(r, "PLAYING", 6, 60);
    EXPECT_TRUE(panel->isPaused());
    report(r, "PAUSED_PLAYBACK", 6, 60);
    EXPECT_TRUE(panel->isPaused());
    o.playPauseButton->click();
    EXPECT_EQ(queueOf(r).count("pause"), 2);
    EXPECT_FALSE(panel->isPaused());

    // Stop goes through the registry; afterwards play/pause plays the
    // playlist's current item again.
    o.stopButton->click();
    EXPECT_EQ(queueOf(r).log.count("stop"), 1);
    EXPECT_FALSE(panel->isPlaying());
    EXPECT_TRUE(panel->isPaused());
    EXPECT_TRUE(o.stopButton->testAttribute(Qt::WA_TransparentForMouseEvents));

    auto list = std::make_shared<KVRMediaItemList>();
    list->addItem(videoItem(60));
    // A new playlist is given, so the next play/pause press starts its current item instead of
    // resuming.
    r->setMediaItemList(list);
    queueOf(r).log.clear();
    o.playPauseButton->click();
    // Runs the scheduler's pending work, so the play that the click queued reaches the set before
    // the log is read.
    scheduler.runPending();
    spin();
    EXPECT_EQ(queueOf(r).count("play "), 1) << queueOf(r).log.join(", ").toStdString();
    EXPECT_EQ(queueOf(r).count("pause"), 0);
    EXPECT_TRUE(panel->isPlaying());
    EXPECT_FALSE(panel->isPaused());
}

TEST_F(NowPlayingTest, PreviousSeeksToTheStartAndNextPostsDidStopPlaying)
{
    auto r = followPlaying(videoItem(60));
    // Counts posts of the named notification, which the next button must post once.
    CenterCounter stopped(QStringLiteral("KVRDidStopPlayingContent"));
    o.previousButton->click();
    EXPECT_EQ(queueOf(r).log.filter("seek"), QStringList{"seek 0"});
    o.nextButton->click();
    EXPECT_EQ(stopped.count(), 1);
}

TEST_F(NowPlayingTest, MuteTogglesOnTheControllerAndSelectsTheButton)
{
    auto r = followPlaying(videoItem(60));
    ASSERT_FALSE(r->mute());
    o.muteButton->click();
    EXPECT_EQ(queueOf(r).count("mute"), 1);
    EXPECT_TRUE(o.muteButton->isChecked());
    EXPECT_TRUE(panel->muteflag());
    o.muteButton->click();
    EXPECT_FALSE(o.muteButton->isChecked());
    EXPECT_FALSE(panel->muteflag());
}

TEST_F(NowPlayingTest, VolumeSliderSetsTheVolumeOnceOnRelease)
{
    auto r = followPlaying(videoItem(60));
    // The set's volume of 0.2 is posted as an update, which puts the slider at 200.
    r->updateVolumeState(0.2f);
    r->postRenderingControlUpdateNotification();
    spin();
    EXPECT_EQ(o.volumeSlider->value(), 200);

    QSlider* s = o.volumeSlider;
    s->setSliderDown(true);
    // Holding the handle stops volume updates, so the set's old value cannot pull it back from
    // 700.
    EXPECT_FALSE(panel->updateVolumeSlider());
    s->setSliderPosition(700);
    // The set reports its old volume while the handle is held.
    r->postRenderingControlUpdateNotification();
    spin();
    EXPECT_EQ(s->value(), 700);
    s->setSliderDown(false);
    // Only the first release sends a volume: 700/1000 = 0.7. The extra setVolume(0.9) is ignored.
    panel->setVolume(0.9f);  // a second release of the same touch
    EXPECT_EQ(queueOf(r).log.filter("volume"), QStringList{"volume 0.7"});
    EXPECT_TRUE(panel->updateVolumeSlider());
    EXPECT_FLOAT_EQ(r->volume(), 0.7f);
}

TEST_F(NowPlayingTest, AutoplayTogglesPlaylistAndRegistry)
{
    auto r = followPlaying(videoItem(60));
    // Creating the panel sets the registry's autoplay to 0.
    EXPECT_EQ(registry->autoplay(), 0);  // set by the panel's creation
    EXPECT_EQ(o.autoplayButton->text(), "OFF");
    EXPECT_FALSE(o.autoplayButton->isHidden());

    o.autoplayButton->click();
    // Turning autoplay on shows an icon in place of the "OFF" text, and both the playlist and the
    // registry follow.
    EXPECT_EQ(panel->currentAutoplayState(), 1);
    EXPECT_EQ(r->playlist()->autoplay(), 1);
    EXPECT_EQ(registry->autoplay(), 1);
    EXPECT_EQ(o.autoplayButton->text(), "");
    EXPECT_FALSE(o.autoplayButton->icon().isNull());

    o.autoplayButton->click();
    EXPECT_EQ(panel->currentAutoplayState(), 0);
    EXPECT_EQ(r->playlist()->autoplay(), 0);
    EXPECT_EQ(registry->autoplay(), 0);
    EXPECT_EQ(o.autoplayButton->text(), "OFF");
    EXPECT_TRUE(o.autoplayButton->icon().isNull());
}

TEST_F(NowPlayingTest, CloseStopsUnfollowsAndAsksTheObserverToHideThePanel)
{
    auto r = followPlaying(videoItem(60));
    // Closing stops the set, drops it from the panel and asks the observer to hide the panel.
    o.closeButton->click();
    EXPECT_EQ(queueOf(r).log.count("stop"), 1);
    EXPECT_FALSE(panel->currentMediaRenderer());
    EXPECT_TRUE(observerCalls.contains("hideNowPlayingView"));
    // No longer following: the set's reports change nothing.
    o.playbackTimeLabel->setText("closed");
    report(r, "PLAYING", 12, 60);
    EXPECT_EQ(elapsed(), "closed");
}

TEST_F(NowPlayingTest, ViewControllerHidesItsPanelForTheObserver)
{
    KVRNowPlayingVC vc;
    vc.setView(panel);
    // Routes the observer's hide call to this controller's panel.
    vc.installObserverHooks();
    EXPECT_TRUE(KVRNowPlayingVC::shouldAutorotateToInterfaceOrientation(3));
    panel->animateShow();
    ASSERT_TRUE(panel->alphaAnimation());
    EXPECT_EQ(panel->alphaAnimation()->duration(), 400);
    // Jumps the 400 ms animation to its end, so the alpha can be read at once.
    panel->alphaAnimation()->setCurrentTime(400);
    EXPECT_DOUBLE_EQ(panel->alpha(), 1.0);

    KVRMoviePlayerObserver::sharedInstance().hideNowPlayingView();
    ASSERT_TRUE(panel->alphaAnimation());
    EXPECT_EQ(panel->alphaAnimation()->endValue().toDouble(), 0.0);
    // At the end of the fade-out the panel leaves its parent; the spin lets that happen before the
    // checks.
    panel->alphaAnimation()->setCurrentTime(400);
    spin();
    // Out of its parent and not a window of its own.
    EXPECT_EQ(panel->parentWidget(), nullptr);
    EXPECT_FALSE(panel->isVisible());
    // The controller deletes the parentless panel with itself.
    QPointer<KVRNowPlayingView> watch(panel);
    // The fixture's pointer is cleared first, because setView(nullptr) deletes the now parentless
    // panel.
    panel = nullptr;
    vc.setView(nullptr);
    EXPECT_TRUE(watch.isNull());
}

TEST_F(NowPlayingTest, PanelAndContentFollowTheParentsSize)
{
    EXPECT_EQ(o.contentView->parentWidget(), panel);
    host->resize(800, 400);
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 800, 400));
    EXPECT_EQ(o.contentView->geometry(), QRect(0, 0, 800, 400));
    // The frame is taken against the current 800×400 parent, so halving the parent to 400×200
    // halves it to (50, 50, 200, 100).
    panel->setPlayerFrame(QRect(100, 100, 400, 200));
    host->resize(400, 200);
    EXPECT_EQ(panel->geometry(), QRect(50, 50, 200, 100));
    EXPECT_EQ(o.contentView->geometry(), QRect(0, 0, 200, 100));
}

// Scaled with its parent, the panel used to stay 0 wide (or high) for good
// once its parent had been: it comes back to its place and size.
TEST_F(NowPlayingTest, PanelComesBackAfterItsParentWasEmpty)
{
    auto* area = new QWidget(host.get());  // a child, so that it can be 0 wide
    area->setGeometry(0, 0, 400, 200);
    area->show();
    panel->setParent(area);
    panel->setPlayerFrame(QRect(40, 20, 200, 100));
    panel->show();
    struct Step {
        QSize area;
        QRect panel;
    };
    // Every step scales the reference frame (40, 20, 200, 100) from 400×200, not the previous
    // geometry. A zero width makes x and the width 0 but keeps y and the height, and 800×400
    // doubles it back to (80, 40, 400, 200).
    const Step steps[] = {
        {{0, 200}, {0, 20, 0, 100}},      {{800, 400}, {80, 40, 400, 200}}, {{800, 0}, {80, 0, 400, 0}},
        {{0, 0}, {0, 0, 0, 0}},           {{400, 200}, {40, 20, 200, 100}}, {{200, 100}, {20, 10, 100, 50}},
        {{400, 200}, {40, 20, 200, 100}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(step.area.width()).arg(step.area.height()).toStdString());
        area->resize(step.area);
        EXPECT_EQ(panel->geometry(), step.panel);
        EXPECT_EQ(o.contentView->geometry(), QRect(QPoint(0, 0), step.panel.size()));
    }
    // A frame set while the parent has a size is the new reference.
    panel->setPlayerFrame(QRect(0, 0, 100, 100));
    area->resize(0, 0);
    area->resize(800, 400);
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 200, 200));
    panel->setParent(host.get());
}

// --- Notifications ---------------------------------------------------------------------

TEST_F(NowPlayingTest, PlaybackStartedSetsTheTitleAndAsksForTheInfoView)
{
    auto r = followPlaying(videoItem(60));
    // Asking the set for an item is what sets the title and requests the info view over the panel.
    r->setLastRequestedMediaItem(videoItem(60));
    spin();
    EXPECT_EQ(o.titleLabel->text(), "This video is currently playing on your TV a");
    EXPECT_TRUE(logLines.filter("NowPlaying: new title: This video is currently playing on your TV a").size() == 1);
    EXPECT_TRUE(observerCalls.contains("showInfoView Waiting for device... over panel"));
    observerCalls.clear();
    // The first PLAYING report hides the info view again.
    report(r, "PLAYING", 1, 60);
    EXPECT_TRUE(observerCalls.contains("hideInfoView"));
}

// A set's name is peer text: the title shows it as it is, never as markup
// (an image fetched, bold type), while it plays and once it has left.
TEST_F(NowPlayingTest, TheSetsNameInTheTitleIsTextNotMarkup)
{
    const QString names[] = {QStringLiteral("<img src=\"http://10.0.0.9/x.png\"><b>Living</b> room"),
                             QStringLiteral("&lt;i&gt;Den&lt;/i&gt; <a href=\"http://10.0.0.9/\">TV</a>")};
    int n = 0;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString uuid = QStringLiteral("m%1").arg(n++);
        std::weak_ptr<KVRMediaRenderer> weak;
        {
            auto r = followPlaying(videoItem(60), uuid, name);
            r->setLastRequestedMediaItem(videoItem(60));
            spin();
            bool markup = true;
            // shownText gives the text as the label would display it and sets markup when it would
            // be read as rich text. Neither must happen here: the name appears exactly as given.
            EXPECT_EQ(guitestsupport::shownText(o.titleLabel->text(), o.titleLabel->textFormat(), &markup),
                      "This video is currently playing on your " + name);
            EXPECT_FALSE(markup);
            // Only a weak reference leaves the block, so the set's controller is not kept alive by
            // the test.
            weak = r;
        }
        registry->removeDeviceWithUUID(uuid);
        spin();
        // After the set is removed, the title switches to the "no longer available" text, still
        // with the name shown as plain text.
        ASSERT_TRUE(panel->rendererGone());
        bool markup = true;
        EXPECT_EQ(guitestsupport::shownText(o.titleLabel->text(), o.titleLabel->textFormat(), &markup),
                  name + " is no longer available");
        EXPECT_FALSE(markup);
    }
}

TEST_F(NowPlayingTest, ForeignObjectsAndOtherRenderersAreIgnored)
{
    auto r = followPlaying(videoItem(60));
    report(r, "PLAYING", 12, 60);
    // A string is posted where a renderer is expected. The panel logs this once and leaves the
    // display as it was.
    KVRNotifications::PostWithObjectPostNow(KVR_DEVICE_STATE_CHANGED, QStringLiteral("not a renderer"), true);
    spin();
    EXPECT_EQ(logLines.filter("KVRNowPlayingView: object not a KVRMediaRenderer class.").size(), 1);
    EXPECT_EQ(elapsed(), "0:12");
}

TEST_F(NowPlayingTest, PhotoDisablesPlaybackButtonsAndHidesAutoplay)
{
    // A photo disables play/pause and stop and hides autoplay and the slider, but leaves previous
    // enabled.
    auto r = followPlaying(videoItem(0, KVRMediaItem::MediaTypePhoto));
    EXPECT_FALSE(o.playPauseButton->isEnabled());
    EXPECT_FALSE(o.stopButton->isEnabled());
    EXPECT_TRUE(o.autoplayButton->isHidden());
    EXPECT_TRUE(o.playbackProgressSlider->isHidden());
    EXPECT_TRUE(o.previousButton->isEnabled());
}

// --- The followed set leaves -----------------------------------------------------------

TEST_F(NowPlayingTest, SetThatLeavesIsShownAsGoneWithoutADanglingController)
{
    std::weak_ptr<KVRMediaRenderer> weak;
    {
        auto r = followPlaying(videoItem(60));
        report(r, "PLAYING", 12, 60);
        // The test keeps only a weak reference, so removing the device drops the last strong one
        // outside the registry.
        weak = r;
    }
    registry->removeDeviceWithUUID(QStringLiteral("a"));
    // The registry may still hold the taken-down controller for a while; the
    // panel holds none of its own.
    spin();
    EXPECT_TRUE(panel->rendererGone());
    EXPECT_FALSE(panel->currentMediaRenderer());
    // The panel shows the set as gone and disables or hides every playback control.
    EXPECT_EQ(o.titleLabel->text(), "TV a is no longer available");
    EXPECT_FALSE(o.playPauseButton->isEnabled());
    EXPECT_FALSE(o.stopButton->isEnabled());
    EXPECT_FALSE(o.volumeSlider->isEnabled());
    EXPECT_TRUE(o.playbackProgressSlider->isHidden());

    // Whether or not the controller still exists, the controls and later
    // notifications reach nothing.
    KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
    // The wrapper and the registry are both dropped. The handler calls and the post that follow
    // must find nothing to act on.
    registry.reset();
    spin();
    panel->playPauseButton_touchUpInside();
    panel->muteButton_touchUpInside();
    panel->sliderTouchDown();
    panel->sliderTouchUp(0.5f);
    panel->setVolume(0.5f);
    KVRNotifications::Post(KVR_DEVICE_CHANGED);
    spin();
    EXPECT_TRUE(panel->rendererGone());
}

TEST_F(NowPlayingTest, ControllerDestroyedWhileFollowedIsNotUsed)
{
    // A controller released by everyone else while the panel follows it.
    auto r = followPlaying(videoItem(60));
    registry->unsetCurrentDevice();
    spin();
    EXPECT_TRUE(panel->rendererGone());
    // With the set's controller released and the queues cleared, the buttons below must not reach
    // it through any pointer the panel kept.
    r.reset();
    queues.clear();
    panel->prevButton_touchUpInside();
    panel->stopButton_touchUpInside();
    panel->closeButton_clicked();
    EXPECT_FALSE(panel->currentMediaRenderer());
}

}  // namespace
