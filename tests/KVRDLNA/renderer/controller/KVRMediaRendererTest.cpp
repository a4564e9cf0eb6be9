// The renderer controller's evaluation of polling cycles on virtual time:
// buffering, the end of an HLS relay, replays and their alerts, autoplay,
// the proxy response watch and the playlist entry points.

#include "ControllerTestSupport.h"

#include "KVRModel/MediaItems/KVRMediaItemResource.h"

#include <atomic>
#include <thread>

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

const QString kSamsung = QStringLiteral("Samsung DTV DMR");   // SamsungTV
const QString kXBMC = QStringLiteral("XBMC");                 // XBMCPictureDisplayBug
const QString kPopcorn = QStringLiteral("NMT");               // BrokenGetPositionInfo
// Every item shares this URI, and cycles report it as the track URI, so the renderer recognises
// the item it requested.
const QString kURI = QStringLiteral("http://10.0.0.1:8080/mirror/1");

// The duration and the HLS relay flag go on the main resource, and only when the item has one.
KVRMediaItemPtr item(const QString& title, qint32 mediaType, qint64 duration = 0, bool hlsRelay = false)
{
    auto i = KVRMediaItem::initWithUriTitle(kURI, title);
    i->setMediaType(mediaType);
    if (auto r = i->mainResource()) {
        r->setDuration(duration);
        r->setIsHLSProxy(hlsRelay);
    }
    return i;
}

class RendererTest : public RegistryFixture {
protected:
    // Selects a television of the model and ends its initializing phase
    // with one STOPPED cycle; the renderer then knows `current` as what it
    // plays once the television reports kURI.
    KVRMediaRendererPtr ready(const QString& model, const KVRMediaItemPtr& current = nullptr)
    {
        auto r = selectNew(QStringLiteral("uuid-1"), model);
        EXPECT_TRUE(r);
        cycle(*r, "STOPPED", "OK", 0, "");
        EXPECT_FALSE(r->initializing());
        if (current) {
            r->setLastRequestedURI(kURI);
            r->setLastRequestedMediaItem(current);
        }
        // The setup's own tasks are cleared from the log, so counts only reflect the test's
        // actions.
        queueOf(r).log.clear();
        return r;
    }

    // A one-item playlist whose item is `current`, as the facade hands it over.
    void playOneItem(const KVRMediaRendererPtr& r, const KVRMediaItemPtr& current)
    {
        auto list = std::make_shared<KVRMediaItemList>();
        list->addItem(current);
        list->setCurrentMediaIndex(0);
        r->setMediaItemList(list);
        r->playCurrent();
        // playCurrent queues its work through the scheduler, so the playback only appears in the
        // log after runPending.
        scheduler.runPending();
    }
};

// Each row: the item type, the model, and the cycles (seconds since the
// previous cycle, state, position) after which the flag is read.
struct BufferingCase {
    const char* name;
    qint32 mediaType;
    QString model;
    std::vector<std::tuple<double, QString, double>> cycles;
    bool buffering;
};

// Buffering means that, while playing, the position has stayed the same for at least 1 s of
// scheduler time. For example, 12.0 and then 12.0 one second later is buffering, but after 0.9 s
// it is not. Paused video or audio at 0, playing at 0 and a transitioning photo count as
// buffering. A model with broken position info never buffers.
TEST_F(RendererTest, BufferingFollowsPositionOnTheMonotonicClock)
{
    const std::vector<BufferingCase> cases = {
        {"same position over 1 s while playing", 1, kSamsung, {{0, "PLAYING", 12.0}, {1.0, "PLAYING", 12.0}}, true},
        {"position moved", 1, kSamsung, {{0, "PLAYING", 12.0}, {1.0, "PLAYING", 12.5}}, false},
        {"same position under 1 s", 1, kSamsung, {{0, "PLAYING", 12.0}, {0.9, "PLAYING", 12.0}}, false},
        {"paused at a fixed position", 1, kSamsung, {{0, "PAUSED_PLAYBACK", 12.0}, {5.0, "PAUSED_PLAYBACK", 12.0}}, false},
        {"paused video at 0", 1, kSamsung, {{0, "PAUSED_PLAYBACK", 0}}, true},
        {"paused audio at 0", 2, kSamsung, {{0, "PAUSED_PLAYBACK", 0}}, true},
        {"playing at 0", 1, kSamsung, {{0, "PLAYING", 0}}, true},
        {"stopped", 1, kSamsung, {{0, "STOPPED", 0}}, false},
        {"photo while transitioning", 4, kSamsung, {{0, "TRANSITIONING", 0}}, true},
        {"photo while playing", 4, kSamsung, {{0, "PLAYING", 0}}, false},
        {"broken position info", 1, kPopcorn, {{0, "PLAYING", 0}, {2.0, "PLAYING", 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry.reset();
        queues.clear();
        makeRegistry();
        auto r = ready(c.model, item("clip", c.mediaType));
        for (const auto& [after, state, position] : c.cycles) {
            // Seconds become nanoseconds for the scheduler: 0.9 gives 900000000 ns.
            scheduler.advance(std::chrono::nanoseconds(qint64(after * 1e9)));
            cycle(*r, state, "OK", position, kURI);
        }
        EXPECT_EQ(r->state()->isBuffering(), c.buffering);
        // Buffering is a separate flag; the transport state never becomes the buffering state.
        EXPECT_NE(r->state()->transportState(), KVRTransportStateBuffering);
    }
}

// The pause request restarts the still-position clock. Only 0.9 s have passed since then, under
// the 1 s needed, so the flag stays false.
TEST_F(RendererTest, PauseRequestRestartsTheStillPositionClock)
{
    auto r = ready(kSamsung, item("clip", 1));
    cycle(*r, "PLAYING", "OK", 12.0, kURI);
    scheduler.advance(900ms);
    r->addPauseTask();
    scheduler.advance(900ms);
    cycle(*r, "PLAYING", "OK", 12.0, kURI);
    EXPECT_FALSE(r->state()->isBuffering());
}

// Position 0 starts buffering, which is one post. A second 0 changes nothing, and 3.0 ends the
// buffering, which is the second post. The model with broken position info never buffers, so
// nothing is posted for it.
TEST_F(RendererTest, BufferingChangesArePostedOnlyWhenTheFlagFlips)
{
    NotificationCounter changed(KVR_MEDIA_RENDERER_BUFFERING_CHANGED);
    auto r = ready(kSamsung, item("clip", 1));
    cycle(*r, "PLAYING", "OK", 0, kURI);  // starts buffering
    testsupport::spinFor(5ms);
    cycle(*r, "PLAYING", "OK", 0, kURI);  // still buffering
    testsupport::spinFor(5ms);
    cycle(*r, "PLAYING", "OK", 3.0, kURI);  // playing
    testsupport::spinFor(5ms);
    EXPECT_EQ(changed.count(), 2);

    NotificationCounter never(KVR_MEDIA_RENDERER_BUFFERING_CHANGED);
    registry.reset();
    makeRegistry();
    auto broken = ready(kPopcorn, item("clip", 1));
    for (int i = 0; i < 3; i++) {
        scheduler.advance(2s);
        cycle(*broken, "PLAYING", "OK", 0, kURI);
        testsupport::spinFor(2ms);
    }
    EXPECT_EQ(never.count(), 0);
}

// The current item is the requested one while the track URI matches. Another URI gives no item
// unless the television sends metadata, from which an item is read.
TEST_F(RendererTest, CurrentItemFollowsTheTrackURI)
{
    auto requested = item("requested", 1);
    auto r = ready(kSamsung, requested);
    cycle(*r, "PLAYING", "OK", 1, kURI);
    EXPECT_EQ(r->currentMediaItem(), requested);
    EXPECT_EQ(r->currentURI(), kURI);

    // Another URI without metadata: nothing known plays.
    cycle(*r, "PLAYING", "OK", 1, "http://elsewhere/x.mp4");
    EXPECT_EQ(r->currentMediaItem(), nullptr);

    // Another URI with metadata: an item read from it, not shareable.
    const QString didl = QStringLiteral(
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>From TV</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        "<res protocolInfo=\"http-get:*:video/mp4:*\">http://other/y.mp4</res></item></DIDL-Lite>");
    cycle(*r, "PLAYING", "OK", 1, "http://other/y.mp4", 0, didl);
    ASSERT_TRUE(r->currentMediaItem());
    EXPECT_EQ(r->currentMediaItem()->title(), "From TV");
}

TEST_F(RendererTest, HLSRelayIsStoppedFourSecondsAfterItsEnd)
{
    CenterCounter stopped(QStringLiteral("KVRDidStopPlayingContent"));
    auto r = ready(kSamsung, item("relay", 1, 600, true));
    cycle(*r, "PLAYING", "OK", 598.9, kURI, 600);
    EXPECT_FALSE(r->shouldStopHLSPlayback());
    cycle(*r, "PLAYING", "OK", 599.0, kURI, 600);
    EXPECT_TRUE(r->shouldStopHLSPlayback());
    EXPECT_EQ(r->currentMediaItem(), nullptr);
    scheduler.advance(3900ms);
    EXPECT_EQ(queueOf(r).count("stop"), 0);
    scheduler.advance(100ms);
    EXPECT_EQ(queueOf(r).count("stop"), 1);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_FALSE(r->shouldStopHLSPlayback());
}

// A new playback 2 s after the relay's end cancels the pending stop, so no stop and no notice come
// even 7 s after the end.
TEST_F(RendererTest, NewPlaybackWithinFourSecondsCancelsTheHLSStop)
{
    CenterCounter stopped(QStringLiteral("KVRDidStopPlayingContent"));
    auto r = ready(kSamsung, item("relay", 1, 600, true));
    cycle(*r, "PLAYING", "OK", 599.5, kURI, 600);
    ASSERT_TRUE(r->shouldStopHLSPlayback());
    scheduler.advance(2s);
    r->addPlaybackTaskWithFlags(item("next", 1), 0x1);
    scheduler.advance(5s);
    EXPECT_EQ(queueOf(r).count("stop"), 0);
    EXPECT_EQ(stopped.count(), 0);
}

// Only HLS relays are stopped by the controller; an ordinary file at the same position is not
// flagged.
TEST_F(RendererTest, OrdinaryItemAtItsEndIsNotStoppedByTheController)
{
    auto r = ready(kSamsung, item("file", 1, 600, false));
    cycle(*r, "PLAYING", "OK", 599.5, kURI, 600);
    EXPECT_FALSE(r->shouldStopHLSPlayback());
}

// ERROR_OCCURRED in four evaluations, cleared in between: three replays,
// then the alert and the delegate's code, which depends on what was judged.
TEST_F(RendererTest, DeviceErrorIsReplayedThreeTimesThenReported)
{
    struct Case {
        qint32 taskToFinish;
        qint32 code;
    };
    // taskToFinish 1 gives ItemFailed, and 8 gives DeviceError.
    for (const Case c : {Case{1, KelvoroTVPlaybackError::ItemFailed}, Case{8, KelvoroTVPlaybackError::DeviceError}}) {
        SCOPED_TRACE(c.taskToFinish);
        registry.reset();
        makeRegistry();
        DelegateRecorder::shared().reset();
        auto clip = item("clip", 1);
        auto r = ready(kSamsung, clip);
        playOneItem(r, clip);
        ASSERT_EQ(queueOf(r).count("play clip"), 1);
        // Each pass reports an error, lets the replay run, and then reports TRANSITIONING with OK.
        // This clears the error, so the next pass counts as a new one.
        for (int i = 0; i < 4; i++) {
            r->setTaskToFinish(c.taskToFinish);
            cycle(*r, "STOPPED", "ERROR_OCCURRED", 0, kURI);
            scheduler.runPending();
            cycle(*r, "TRANSITIONING", "OK", 0, kURI);
        }
        // One first playback plus three replays. The fourth error gives the alert instead of a
        // replay.
        EXPECT_EQ(queueOf(r).count("play clip 0x1"), 1 + 3);
        EXPECT_EQ(DelegateRecorder::shared().alerts, QStringList{"Error occurred on device."});
        EXPECT_EQ(DelegateRecorder::shared().errors, QList<int32_t>{c.code});
        EXPECT_EQ(r->retryCount(), 0);  // reset after the device-error alert
    }
}

// A status that stays at "URI" over ten cycles counts as one error: it gives one replay and the
// CannotPlay error. On the XBMC model, an error for a photo is ignored, so no replay is queued.
TEST_F(RendererTest, LastingErrorCountsOnceAndXBMCPictureErrorIsNoError)
{
    auto clip = item("clip", 1);
    auto r = ready(kSamsung, clip);
    playOneItem(r, clip);
    for (int i = 0; i < 10; i++) cycle(*r, "STOPPED", "URI", 0, kURI);
    scheduler.runPending();
    EXPECT_EQ(r->state()->transportStatus(), KVRTransportStatusURI);
    EXPECT_EQ(queueOf(r).count("play clip"), 1 + 1);
    EXPECT_EQ(r->lastError(), KVRMediaRenderer::CannotPlay);

    registry.reset();
    makeRegistry();
    auto photo = item("photo", 4);
    auto x = ready(kXBMC, photo);
    playOneItem(x, photo);
    cycle(*x, "STOPPED", "ERROR_OCCURRED", 0, kURI);
    scheduler.runPending();
    EXPECT_EQ(x->getErrorState(), KVRMediaRenderer::NoError);
    EXPECT_EQ(queueOf(x).count("play photo"), 1);
}

// After three replays, the fourth "URI" error shows the cannot-play alert and reports ItemFailed.
// Unlike the device error, the retry count stays at 3.
TEST_F(RendererTest, CannotPlayAfterReplaysShowsItsAlertAndKeepsTheCount)
{
    auto clip = item("clip", 1);
    auto r = ready(kSamsung, clip);
    playOneItem(r, clip);
    for (int i = 0; i < 4; i++) {
        r->setTaskToFinish(1);
        cycle(*r, "STOPPED", "URI", 0, kURI);
        scheduler.runPending();
        cycle(*r, "STOPPED", "OK", 0, kURI);
    }
    EXPECT_EQ(DelegateRecorder::shared().alerts, QStringList{"Device cannot play the content."});
    EXPECT_EQ(DelegateRecorder::shared().errors, QList<int32_t>{KelvoroTVPlaybackError::ItemFailed});
    EXPECT_EQ(r->retryCount(), 3);
}

// Autoplay modes 1 to 3 queue one more playback after the end. Mode 0 queues none and posts
// KVRDidStopPlayingContent instead.
TEST_F(RendererTest, PlayingThenEndAppliesTheAutoplayMode)
{
    struct Case {
        qint32 autoplay;
        int replays;  // playback tasks queued after the end
        int stopNotices;
    };
    for (const Case c : {Case{1, 1, 0}, Case{2, 1, 0}, Case{3, 1, 0}, Case{0, 0, 1}}) {
        SCOPED_TRACE(c.autoplay);
        registry.reset();
        makeRegistry();
        registry->setAutoplay(c.autoplay);
        CenterCounter started(QStringLiteral("KelvoroTVPlaybackStarted"));
        CenterCounter ended(QStringLiteral("KelvoroTVDidStopPlayingContent"));
        CenterCounter noAutoplay(QStringLiteral("KVRDidStopPlayingContent"));
        auto r = ready(kSamsung);
        auto list = std::make_shared<KVRMediaItemList>();
        for (int i = 0; i < 5; i++) list->addItem(item(QStringLiteral("item%1").arg(i), 1));
        list->setCurrentMediaIndex(0);
        r->setMediaItemList(list);
        r->playCurrent();
        scheduler.runPending();
        const int before = queueOf(r).count("play");
        r->setTaskToFinish(1);
        cycle(*r, "PLAYING", "OK", 1, kURI);
        // A PLAYING cycle while a playback is being judged marks it finished and posts the start
        // notice once.
        EXPECT_EQ(r->taskToFinish(), KVRMediaRenderer::kTaskPlaybackFinished);
        EXPECT_EQ(started.count(), 1);
        // STOPPED while preparing is not an end.
        cycle(*r, "STOPPED", "PREPARE", 0, kURI);
        EXPECT_EQ(ended.count(), 0);
        // STOPPED with OK, after PLAYING, is the end. It posts the stop notice once and resets
        // taskToFinish to -1.
        cycle(*r, "STOPPED", "OK", 0, kURI);
        scheduler.runPending();
        EXPECT_EQ(ended.count(), 1);
        EXPECT_EQ(r->taskToFinish(), -1);
        EXPECT_EQ(queueOf(r).count("play") - before, c.replays);
        EXPECT_EQ(noAutoplay.count(), c.stopNotices);
    }
}

// TRANSITIONING through the proxy starts the 8 s watch. A proxy fetch of the current URI at 6 s
// restarts it, so nothing happens at 12 s and the replay comes at 14 s, which is 6 + 8. It uses
// one retry.
TEST_F(RendererTest, ProxyWatchReplaysAfterEightSecondsWithoutARequest)
{
    auto clip = item("clip", 1);
    auto r = ready(kSamsung, clip);
    playOneItem(r, clip);
    r->setUsingProxy(true);
    r->setTaskToFinish(1);
    cycle(*r, "TRANSITIONING", "OK", 0, kURI);
    EXPECT_TRUE(r->proxyTimerStarted());

    // A proxy fetch of the current URI while transitioning gives a fresh 8 s.
    scheduler.advance(6s);
    KVRNotifications::PostWithObjectPostNow(KVR_PROXY_CONNECTION_STARTED_NOTIFICATION, kURI, true);
    testsupport::spinFor(5ms);
    scheduler.advance(6s);
    EXPECT_EQ(queueOf(r).count("play clip"), 1);
    scheduler.advance(2s);
    EXPECT_EQ(queueOf(r).count("play clip"), 2);
    EXPECT_EQ(r->retryCount(), 1);
}

// PLAYING ends the watch, so 20 s later there is still only the first playback. Without the proxy,
// TRANSITIONING starts no watch.
TEST_F(RendererTest, ProxyWatchStopsWhenTheTelevisionPlays)
{
    auto clip = item("clip", 1);
    auto r = ready(kSamsung, clip);
    playOneItem(r, clip);
    r->setUsingProxy(true);
    r->setTaskToFinish(1);
    cycle(*r, "TRANSITIONING", "OK", 0, kURI);
    cycle(*r, "PLAYING", "OK", 1, kURI);
    EXPECT_FALSE(r->proxyTimerStarted());
    scheduler.advance(20s);
    EXPECT_EQ(queueOf(r).count("play clip"), 1);

    // Without the proxy there is no watch at all.
    registry.reset();
    makeRegistry();
    auto direct = ready(kSamsung, clip);
    direct->setTaskToFinish(1);
    cycle(*direct, "TRANSITIONING", "OK", 0, kURI);
    EXPECT_FALSE(direct->proxyTimerStarted());
}

// Item A goes through the proxy and stays TRANSITIONING (its watch starts);
// within the 8 s the user plays B directly. Whatever B's television does
// next, the watch of A must not replay B nor use up one of B's replays.
TEST_F(RendererTest, ProxyWatchOfThePreviousItemNeverReplaysTheNextOne)
{
    struct Case {
        const char* what;
        std::vector<const char*> statesOfB;
    };
    const std::vector<Case> cases = {
        {"B plays at once", {"PLAYING"}},
        {"B transitions, then plays", {"TRANSITIONING", "PLAYING"}},
        {"B keeps transitioning (no watch without the proxy)", {"TRANSITIONING", "TRANSITIONING"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry.reset();
        queues.clear();
        makeRegistry();
        auto a = item("A", 1);
        auto r = ready(kSamsung, a);
        playOneItem(r, a);
        r->setUsingProxy(true);
        r->setTaskToFinish(1);
        cycle(*r, "TRANSITIONING", "OK", 0, kURI);
        ASSERT_TRUE(r->proxyTimerStarted());

        scheduler.advance(3s);
        auto b = item("B", 1);
        playOneItem(r, b);  // queues B's playback task
        // B's task runs: the item does not go through the proxy, it is
        // judged as a playback, and it sends Play.
        r->setUsingProxy(false);
        r->setTaskToFinish(1);
        // Stands in for B's task running: Play is sent while B is judged as a playback.
        r->play(nullptr);
        for (const char* state : c.statesOfB) cycle(*r, state, "OK", 1, kURI);

        // 20 s is well past the 8 s of A's watch, so a watch still running would have fired by
        // now.
        scheduler.advance(20s);
        scheduler.runPending();
        EXPECT_EQ(queueOf(r).count("play B"), 1);
        EXPECT_EQ(r->retryCount(), 0);
        EXPECT_FALSE(r->proxyWatchRunning());
    }
}

// A controller that finished lives on among the dead renderers: its watches
// must not fire for a television that left.
TEST_F(RendererTest, FinishCancelsTheProxyWatchAndThePendingHLSStop)
{
    CenterCounter hlsEnd(QStringLiteral("KVRDidStopPlayingContent"));
    auto clip = item("clip", 1, 600, true);
    auto r = ready(kSamsung, clip);
    playOneItem(r, clip);
    r->setUsingProxy(true);
    r->setTaskToFinish(1);
    cycle(*r, "TRANSITIONING", "OK", 0, kURI);
    ASSERT_TRUE(r->proxyWatchRunning());
    cycle(*r, "TRANSITIONING", "OK", 599.0, kURI);  // the relay's end: a stop is pending
    ASSERT_TRUE(r->shouldStopHLSPlayback());

    // Finishing stops both timers. Thirty seconds later there is no replay, no HLS stop notice and
    // no alert.
    r->finish();
    EXPECT_FALSE(r->proxyWatchRunning());
    EXPECT_FALSE(r->shouldStopHLSPlayback());
    scheduler.advance(30s);
    scheduler.runPending();
    EXPECT_EQ(r->retryCount(), 0);
    EXPECT_EQ(hlsEnd.count(), 0);
    EXPECT_TRUE(DelegateRecorder::shared().alerts.isEmpty());
}

// The playlist notification reaches the selected renderer only. The second renderer queues the
// playback with flags 0x1, the first queues nothing, and the registry's playlist becomes the
// second renderer's.
TEST_F(RendererTest, PlaylistNotificationReachesOnlyTheCurrentRenderer)
{
    auto first = ready(kSamsung);
    registry->addMediaRenderer(makeDevice("uuid-2", kSamsung, "10.0.0.3"));
    ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit("uuid-2", false));
    auto second = registry->currentMediaRenderer();
    queueOf(second).log.clear();

    auto list = std::make_shared<KVRMediaItemList>();
    list->addItem(item("KelvoroTV", 1));
    list->setCurrentMediaIndex(0);
    KVRNotifications::PostWithObjectPostNow(KVR_SET_RENDERER_PLAYLIST, list, true);
    testsupport::spinFor(5ms);
    scheduler.runPending();
    EXPECT_EQ(queueOf(first).count("play"), 0);
    EXPECT_EQ(queueOf(second).count("play KelvoroTV 0x1"), 1);
    EXPECT_EQ(registry->currentMediaPlaylist(), second->playlist());
}

TEST_F(RendererTest, PlainListBecomesPlaylistOfItsCurrentItemsType)
{
    auto r = ready(kSamsung);
    // The pairs are the item's media type and the playlist type it produces: 2 gives 1, 1 gives 3,
    // 4 gives 2. Every playlist starts at track 0 and copies the registry's autoplay mode.
    for (const auto& [type, expected] : std::vector<std::pair<qint32, qint32>>{{2, 1}, {1, 3}, {4, 2}}) {
        auto list = std::make_shared<KVRMediaItemList>();
        list->addItem(item("x", type));
        list->setCurrentMediaIndex(0);
        r->setMediaItemList(list);
        ASSERT_TRUE(r->playlist());
        EXPECT_EQ(r->playlist()->playlistType(), expected);
        EXPECT_EQ(r->playlist()->currentTrackPosition(), 0);
        EXPECT_EQ(r->playlist()->autoplay(), registry->autoplay());
    }
}

// stopWithLogo refuses while a real item plays and succeeds once the television is stopped.
// Together with the reset, the log then holds one playback of no item with flags 0x4 and one with
// 0xc.
TEST_F(RendererTest, LogoAndResetOperationsEndInAStopTaskWithoutALogo)
{
    auto r = ready(kSamsung, item("clip", 1));
    cycle(*r, "PLAYING", "OK", 3, kURI);
    EXPECT_TRUE(r->isPlaying());
    EXPECT_FALSE(r->stopWithLogo());  // a real item plays
    cycle(*r, "STOPPED", "OK", 0, kURI);
    EXPECT_TRUE(r->stopWithLogo());
    r->resetRenderer();
    EXPECT_EQ(queueOf(r).count("play (none) 0x4"), 1);
    EXPECT_EQ(queueOf(r).count("play (none) 0xc"), 1);
}

// Volume and mute read back the new values at once, before the television answers. Each setting
// still queues one task.
TEST_F(RendererTest, VolumeAndMuteReadBackAtOnce)
{
    auto r = ready(kSamsung);
    r->setVolume(0.5f);
    EXPECT_FLOAT_EQ(r->volume(), 0.5f);
    const bool before = r->mute();
    r->toggleMute();
    EXPECT_EQ(r->mute(), !before);
    EXPECT_EQ(queueOf(r).log, (QStringList{"volume 0.5", "mute"}));
}

// After finish, no command queues anything, whether a playback, seek, pause, stop or volume
// change.
TEST_F(RendererTest, CommandsDuringTakeDownAreIgnored)
{
    auto r = ready(kSamsung);
    r->finish();
    queueOf(r).log.clear();
    r->addPlaybackTaskWithFlags(item("x", 1), 1);
    r->addSeekTask(3);
    r->addPauseTask();
    r->addStopTask();
    r->setVolume(0.2f);
    EXPECT_TRUE(queueOf(r).log.isEmpty());
}

// The bridge's threads set mute and the requested URI while the main thread
// and the HTTP threads read them: every read is a whole value (run under
// ThreadSanitizer for the full check).
TEST_F(RendererTest, ReadersOnOtherThreadsSeeWholeValues)
{
    auto r = ready(kSamsung);
    // The two strings differ in length and letter, so a torn read would match neither. Empty is
    // allowed only because the reader may run before the first write.
    const QString a = QString(200, QLatin1Char('a'));
    const QString b = QString(300, QLatin1Char('b'));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++) {
            // Mute and URI alternate on every pass, so the reader keeps meeting values in the
            // middle of a change.
            r->setMuteMute(nullptr, i % 2);
            r->setLastRequestedURI(i % 2 ? a : b);
        }
        stop = true;
    });
    int bad = 0;
    while (!stop) {
        const QString uri = r->lastRequestedURI();
        if (!uri.isEmpty() && uri != a && uri != b) bad++;
        (void)r->mute();
        (void)r->state()->transportStateString();
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
