/*
 * Tests the facade that publishes the current television's devices, transport state, position,
 * duration, mute and completion as Qt properties and forwards play, stop, seek, mute and device
 * changes to the registry. Each test builds a registry over a fake backend and a fake scheduler.
 * The registry is installed as the default wrapper before the observer and facade singletons are
 * reset, and each renderer's task queue is kept in a map so tests can count what was queued. The
 * Changes helper records the values a property's change signal carried, and spin() lets the main
 * loop and the scheduled work run between steps.
 */
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"
#include "tests/KVRDLNA/renderer/controller/ControllerTestSupport.h"


#include <cmath>
#include <limits>

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

const QString kSamsung = QStringLiteral("Samsung DTV DMR");
// Every test item and every last requested URI uses this address, so a poll that reports it
// matches the current item.
const QString kURI = QStringLiteral("http://10.0.0.1:8080/mirror/1");

// The values a property's change signal carried, in order.
class Changes {
public:
    // The generic lambda takes whatever type the signal carries and stores it as a QVariant, so
    // one helper serves int, double and bool properties alike.
    template <class Signal>
    Changes(KelvoroTV_DevicesAndMedia* facade, Signal signal)
    {
        // The connection uses context_ as its receiver, so it is dropped when the Changes object
        // is destroyed and no recording outlives the test's locals.
        QObject::connect(facade, signal, &context_, [this](auto value) { values_ << QVariant::fromValue(value); });
    }
    int size() const { return int(values_.size()); }
    QVariant at(int i) const { return values_.at(i); }
    void clear() { values_.clear(); }

private:
    QObject context_;
    QVariantList values_;
};

// Sets the duration only when the item has a main resource; a duration of 0 lets a test check the
// case where neither the television nor the item knows the length.
KVRMediaItemPtr itemWithDuration(qint64 duration)
{
    auto i = KVRMediaItem::initWithUriTitle(kURI, QStringLiteral("clip"));
    i->setMediaType(KVRMediaItem::MediaTypeVideo);
    if (auto r = i->mainResource()) r->setDuration(duration);
    return i;
}

// The facade over the program's registry: a shared registry over the fake
// network whose renderers record their queues.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shared delegate recorder is cleared first so nothing recorded by an earlier test is
        // counted.
        DelegateRecorder::shared().reset();
        capabilities = builtInCapabilities();
        ASSERT_TRUE(capabilities);
        KVRMediaControllerWrapper::Environment env;
        env.scheduler = &scheduler;
        env.capabilities = capabilities.get();
        // Each renderer's queue is owned by the renderer, and only a raw pointer is kept, keyed by
        // the renderer's address, so it stays valid only while the registry lives.
        env.taskQueueFactory = [this](KVRMediaRenderer& r) {
            auto q = std::make_unique<RecordingTaskQueue>(r);
            queues[&r] = q.get();
            return q;
        };
        registry = std::make_shared<KVRMediaControllerWrapper>(&backend, std::move(env));
        // The registry is made the default before the two singletons are reset and the facade is
        // fetched.
        KVRMediaControllerWrapper::setDefaultWrapper(registry);
        KVRMoviePlayerObserver::resetForTesting();
        KelvoroTV_DevicesAndMedia::resetForTesting();
        facade = &KelvoroTV_DevicesAndMedia::sharedInstance();
    }
    // Tears down in the reverse order of SetUp, then spins briefly so events queued during the
    // test run before the next test starts.
    void TearDown() override
    {
        KelvoroTV_DevicesAndMedia::resetForTesting();
        KVRMoviePlayerObserver::resetForTesting();
        KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
        registry.reset();
        testsupport::spinFor(5ms);
    }

    // Adds, selects and initialises a television that shows `current`.
    KVRMediaRendererPtr showing(const QString& uuid, const KVRMediaItemPtr& current)
    {
        registry->addMediaRenderer(makeDevice(uuid, kSamsung));
        // The false argument is passed to the silent-init parameter; the cycle that follows
        // reports STOPPED with no URI.
        EXPECT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit(uuid, false));
        auto r = registry->currentMediaRenderer();
        cycle(*r, "STOPPED", "OK", 0, "");
        // Without a last requested item, later polls are not published at all, which the test of
        // other televisions relies on.
        if (current) {
            r->setLastRequestedURI(kURI);
            r->setLastRequestedMediaItem(current);
        }
        spin();
        return r;
    }

    // The main loop and what the renderers scheduled (item preparation).
    void spin()
    {
        // The loop is spun both before and after the scheduler's pending tasks so that events
        // posted by those tasks are delivered too.
        testsupport::spinFor(5ms);
        scheduler.runPending();
        testsupport::spinFor(5ms);
    }

    FakeScheduler scheduler;
    FakeBackend backend;
    std::unique_ptr<KVRRendererCapabilitiesManager> capabilities;
    std::shared_ptr<KVRMediaControllerWrapper> registry;
    std::map<const KVRMediaRenderer*, RecordingTaskQueue*> queues;
    KelvoroTV_DevicesAndMedia* facade = nullptr;
};

TEST_F(FacadeTest, StartsStoppedWithNothingKnownAndOnlyTheHostDevice)
{
    EXPECT_EQ(facade->property("deviceCount").toInt(), 0);
    // 3 is the published STOPPED value, that is the renderer state 2 plus one.
    EXPECT_EQ(facade->property("transportState").toInt(), 3);
    EXPECT_EQ(facade->property("relativePlaybackPosition").toInt(), 0);
    EXPECT_FALSE(facade->property("playbackCompleted").toBool());
    EXPECT_EQ(registry->autoplay(), 0);

    const auto devices = KelvoroTV_DevicesAndMedia::detectedMediaRenderers();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.first()->uuid(), "iOS");
    // "iOS" is always a new pseudo device.
    ASSERT_TRUE(KelvoroTV_DevicesAndMedia::rendererByUUID("iOS"));
    // Each lookup of "iOS" returns a fresh pseudo device, so two lookups are never the same
    // object.
    EXPECT_NE(KelvoroTV_DevicesAndMedia::rendererByUUID("iOS"), devices.first());
    EXPECT_FALSE(KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-unknown"));
}

TEST_F(FacadeTest, DeviceCountFollowsTheRegistryAndIsNotifiedOnEveryChange)
{
    Changes counts(facade, &KelvoroTV_DevicesAndMedia::deviceCountChanged);
    registry->addMediaRenderer(makeDevice("uuid-1", kSamsung, "10.0.0.2"));
    registry->addMediaRenderer(makeDevice("uuid-2", kSamsung, "10.0.0.3"));
    EXPECT_EQ(facade->deviceCount(), 2);
    ASSERT_EQ(counts.size(), 2);
    // One signal per added renderer; the second carries 2.
    EXPECT_EQ(counts.at(1).toInt(), 2);
    // The list holds the two registry renderers plus the host device, which comes last.
    EXPECT_EQ(KelvoroTV_DevicesAndMedia::detectedMediaRenderers().size(), 3);
    EXPECT_EQ(KelvoroTV_DevicesAndMedia::detectedMediaRenderers().last()->uuid(), "iOS");
    ASSERT_TRUE(KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-2"));

    registry->removeDeviceWithUUID("uuid-1");
    EXPECT_EQ(facade->deviceCount(), 1);

    // The setter notifies even when the value stays.
    counts.clear();
    // setProperty goes through the Qt property system to the setter, which emits even though the
    // count is already 1.
    facade->setProperty("deviceCount", 1);
    EXPECT_EQ(counts.size(), 1);
}

TEST_F(FacadeTest, TransportStateIsTheRendererStatePlusOneAndZeroWhenUnknown)
{
    struct Case {
        int32_t rendererState;
        int published;
    };
    // Renderer states 0 to 5 publish as one more (for example 2 gives 3); 6, negative and
    // out-of-range states publish 0.
    const Case cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 0}, {-1, 0}, {1000, 0}};
    Changes changes(facade, &KelvoroTV_DevicesAndMedia::transportStateChanged);
    for (const auto& c : cases) {
        facade->copyState(c.rendererState);
        EXPECT_EQ(facade->transportState(), c.published) << "renderer state " << c.rendererState;
    }
    // Only changes are notified.
    const int before = changes.size();
    // The last case left 0, so the first copyState(0) publishes 1 and notifies; the second leaves
    // it at 1 and does not.
    facade->copyState(0);
    facade->copyState(0);
    EXPECT_EQ(changes.size(), before + 1);
}

TEST_F(FacadeTest, RelativePositionIsTruncatedPercentAndSafeForAnyInput)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double position, duration;
        int32_t percent;
    };
    // Percentages are truncated toward zero and not capped: 59.9 of 60 gives 99, 90 of 60 gives
    // 150, -6 of 60 gives -10. A zero, NaN or infinite input gives 0, and a quotient beyond int32
    // range clamps to its limits.
    const Case cases[] = {
        {30, 60, 50},   {90, 60, 150},  {59.9, 60, 99},  {1, 3, 33},    {5, 0, 0},
        {nan, 60, 0},   {5, nan, 0},    {inf, 60, 0},    {5, inf, 0},   {-6, 60, -10},
        {1e300, 1e-300, std::numeric_limits<int32_t>::max()},
        {-1e300, 1e-300, std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KelvoroTV_DevicesAndMedia::relativePlaybackPositionForPostionAndDuration(c.position, c.duration),
                  c.percent)
            << c.position << " of " << c.duration;
}

TEST_F(FacadeTest, PollingCyclesOfTheCurrentTelevisionPublishPositionDurationAndState)
{
    auto r = showing("uuid-1", itemWithDuration(0));
    Changes positions(facade, &KelvoroTV_DevicesAndMedia::trackPositionChanged);
    Changes relative(facade, &KelvoroTV_DevicesAndMedia::relativePlaybackPositionChanged);

    // Position 90 of duration 60 publishes 150 percent, since no cap is applied.
    cycle(*r, "PLAYING", "OK", 90, kURI, 60);
    spin();
    EXPECT_EQ(facade->transportState(), 1);
    EXPECT_EQ(facade->trackPosition(), 90);
    EXPECT_EQ(facade->duration(), 60);
    EXPECT_EQ(facade->relativePlaybackPosition(), 150);

    // The same position again: the relative position is notified, the
    // track position is not.
    const int positionsBefore = positions.size();
    const int relativeBefore = relative.size();
    // The same poll again leaves the track position unchanged, so only the relative position is
    // notified again.
    cycle(*r, "PLAYING", "OK", 90, kURI, 60);
    spin();
    EXPECT_EQ(positions.size(), positionsBefore);
    EXPECT_GT(relative.size(), relativeBefore);
}

TEST_F(FacadeTest, ZeroDurationFromTheTelevisionFallsBackToTheItem)
{
    struct Case {
        qint64 itemDuration;
        double expectedDuration;
        int percent;
    };
    // Each case resets the facade and uses its own uuid ("uuid-120", "uuid-0"). With the
    // television reporting duration 0, the item's 120 s is used and 30 of 120 gives 25; with both
    // 0, duration and percent stay 0.
    for (const Case c : {Case{120, 120, 25}, Case{0, 0, 0}}) {
        KelvoroTV_DevicesAndMedia::resetForTesting();
        facade = &KelvoroTV_DevicesAndMedia::sharedInstance();
        auto r = showing(QStringLiteral("uuid-%1").arg(c.itemDuration), itemWithDuration(c.itemDuration));
        cycle(*r, "PLAYING", "OK", 30, kURI, 0);
        spin();
        EXPECT_EQ(facade->duration(), c.expectedDuration) << "item duration " << c.itemDuration;
        EXPECT_EQ(facade->relativePlaybackPosition(), c.percent) << "item duration " << c.itemDuration;
        EXPECT_EQ(facade->trackPosition(), 30);
    }
}

TEST_F(FacadeTest, OtherTelevisionsAndTransitioningOnlyMoveTheState)
{
    auto r = showing("uuid-1", itemWithDuration(60));
    // TRANSITIONING moves the state to 4 but publishes no position, so the track position stays at
    // 0.
    cycle(*r, "TRANSITIONING", "OK", 12, kURI, 60);
    spin();
    EXPECT_EQ(facade->transportState(), 4);
    EXPECT_EQ(facade->trackPosition(), 0);

    // Without a current item nothing is published at all.
    auto bare = showing("uuid-2", nullptr);
    // The state is captured after the bare set is selected, so only the effect of its poll is
    // checked.
    const int state = facade->transportState();
    cycle(*bare, "PLAYING", "OK", 7, "http://elsewhere/x.mp4", 60);
    spin();
    EXPECT_EQ(facade->transportState(), state);
    EXPECT_EQ(facade->trackPosition(), 0);
}

TEST_F(FacadeTest, PlaybackCompletedIsSetByTheEndOfContentAndClearedByTheNextPlay)
{
    registry->addMediaRenderer(makeDevice("uuid-1", kSamsung));
    // Posting this notification marks the playback completed; starting play, or a seek even with
    // an empty URL and a null device, clears it.
    KVRNotificationCenter::defaultCenter().post(KVRNotification{QStringLiteral("KVRDidStopPlayingContent"), {}, {}});
    spin();
    EXPECT_TRUE(facade->playbackCompleted());
    KelvoroTV_DevicesAndMedia::playMediaOnDevice(QStringLiteral("mirror://OurScreen"),
                                                 KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-1"));
    EXPECT_FALSE(facade->playbackCompleted());
    EXPECT_EQ(registry->currentDevice()->uuid(), "uuid-1");

    KVRNotificationCenter::defaultCenter().post(KVRNotification{QStringLiteral("KVRDidStopPlayingContent"), {}, {}});
    spin();
    EXPECT_TRUE(facade->playbackCompleted());
    KelvoroTV_DevicesAndMedia::seekMediaOnDeviceAtPosition(QUrl(), nullptr, 10);
    EXPECT_FALSE(facade->playbackCompleted());
}

TEST_F(FacadeTest, PlayMediaHandsTheMirrorToTheSelectedTelevision)
{
    registry->addMediaRenderer(makeDevice("uuid-1", kSamsung));
    auto r = showing("uuid-1", nullptr);
    // The log is cleared so that only the play request is counted.
    queues.at(r.get())->log.clear();
    KelvoroTV_DevicesAndMedia::playMediaOnDevice(QStringLiteral("mirror://OurScreen"),
                                                 KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-1"));
    spin();
    const auto list = r->playlist();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->itemAtIndex(0)->uri(), "mirror://OurScreen");
    EXPECT_EQ(queues.at(r.get())->count("play KelvoroTV"), 1) << queues.at(r.get())->log.join(", ").toStdString();

    // Stopping empties the registry's playlist and publishes STOPPED.
    facade->copyState(KVRTransportStatePlaying);
    KelvoroTV_DevicesAndMedia::stopMediaOnDevice(KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-1"));
    EXPECT_GE(queues.at(r.get())->count("stop"), 1);
    ASSERT_TRUE(registry->currentMediaPlaylist());
    EXPECT_EQ(registry->currentMediaPlaylist()->count(), 0);
    EXPECT_EQ(facade->transportState(), 3);
}

TEST_F(FacadeTest, MuteChangesOfTheCurrentTelevisionArePublishedWithoutTouchingTheCount)
{
    auto r = showing("uuid-1", nullptr);
    const int count = facade->deviceCount();
    Changes counts(facade, &KelvoroTV_DevicesAndMedia::deviceCountChanged);
    r->updateMuteState(true);
    // The mute change reaches the facade only once the rendering-control notification is posted
    // and the loop has spun.
    r->postRenderingControlUpdateNotification();
    spin();
    EXPECT_TRUE(facade->mute());
    EXPECT_EQ(facade->deviceCount(), count);
    EXPECT_EQ(counts.size(), 0);

    // setMute queues a toggle only when the state differs.
    KelvoroTV_DevicesAndMedia::setMute(true);
    EXPECT_EQ(queues.at(r.get())->count("mute"), 0);
    KelvoroTV_DevicesAndMedia::setMute(false);
    EXPECT_EQ(queues.at(r.get())->count("mute"), 1);
}

TEST_F(FacadeTest, ChangeDeviceWhilePausedStopsTheOldSetAndSelectsTheNewWithoutPlaying)
{
    auto first = showing("uuid-1", itemWithDuration(60));
    registry->addMediaRenderer(makeDevice("uuid-2", kSamsung, "10.0.0.3"));
    cycle(*first, "PAUSED_PLAYBACK", "OK", 20, kURI, 60);
    spin();
    ASSERT_EQ(facade->transportState(), 2);

    // Paused is not playing, so the old set is stopped and the new one selected with no play
    // queued, leaving the state at STOPPED.
    KelvoroTV_DevicesAndMedia::changeDevice(KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-2"));
    spin();
    EXPECT_GE(queues.at(first.get())->count("stop"), 1);
    const auto second = registry->currentMediaRenderer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->uuid(), "uuid-2");
    EXPECT_EQ(queues.at(second.get())->count("play"), 0);
    EXPECT_EQ(facade->transportState(), 3);
}

TEST_F(FacadeTest, ChangeDeviceWhilePlayingContinuesOnTheNewSetAndHostDeviceDeselects)
{
    auto first = showing("uuid-1", itemWithDuration(60));
    registry->addMediaRenderer(makeDevice("uuid-2", kSamsung, "10.0.0.3"));
    cycle(*first, "PLAYING", "OK", 20, kURI, 60);
    spin();
    ASSERT_EQ(facade->transportState(), 1);

    // Because the old set was playing, the new set is asked to play and its playlist resumes at
    // the old set's position of 20.
    KelvoroTV_DevicesAndMedia::changeDevice(KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-2"));
    spin();
    const auto second = registry->currentMediaRenderer();
    ASSERT_TRUE(second);
    EXPECT_EQ(queues.at(second.get())->count("play KelvoroTV"), 1) << queues.at(second.get())->log.join(", ").toStdString();
    ASSERT_TRUE(second->playlist());
    EXPECT_EQ(second->playlist()->currentTrackPosition(), 20);

    // Choosing the host device clears the selection, leaving no current index.
    KelvoroTV_DevicesAndMedia::changeDevice(KelvoroTV_DevicesAndMedia::rendererByUUID("iOS"));
    EXPECT_EQ(registry->currentDeviceIndex(), -1);
}

}  // namespace

namespace {

TEST_F(FacadeTest, AnImageAlreadyShownIsNotQueuedAgain)
{
    auto r = showing("uuid-1", nullptr);
    const QString url = QStringLiteral("http://10.0.0.1:8080/bundle/photo.jpg?size=big");
    // The first request for the image queues one play on the selected set.
    KelvoroTV_DevicesAndMedia::playImageOnDeviceDuration(url, KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-1"), 5);
    spin();
    EXPECT_EQ(queues.at(r.get())->count("play Splash"), 1) << queues.at(r.get())->log.join(", ").toStdString();

    // The set reports the image: it is the current item now.
    r->setLastRequestedURI(url);
    r->setLastRequestedMediaItem(KVRMediaItem::initWithUriTitle(url, QStringLiteral("Splash")));
    cycle(*r, "PLAYING", "OK", 0, url);
    spin();
    // Asking for the same image again while it is shown adds no further play to the queue.
    KelvoroTV_DevicesAndMedia::playImageOnDeviceDuration(url, KelvoroTV_DevicesAndMedia::rendererByUUID("uuid-1"), 5);
    spin();
    EXPECT_EQ(queues.at(r.get())->count("play Splash"), 1);
}

}  // namespace
