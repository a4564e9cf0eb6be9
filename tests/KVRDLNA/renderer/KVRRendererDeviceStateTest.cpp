/*
 * Tests KVRRendererDeviceState, the buffered record of a renderer's transport and position info.
 * Values fed between beginUpdates and endUpdates go into a temporary copy and become readable only
 * on commit, when the change flags are recomputed against the previous commit. abortUpdates skips
 * the commit but leaves the temporary copy filled. Static tables turn protocol strings into codes
 * and back. Feeding outside a transaction throws KVRInternalInconsistencyException, and
 * callFromCallback turns that throw into a false result for C callbacks. Readers on other threads
 * must only ever see whole committed strings.
 */
#include "KVRDLNA/renderer/KVRInternalInconsistencyException.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"

#include "KVRCommon/KVRNotifications.h"
#include "tests/KVRModel/MediaItems/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Runs one complete committed cycle with status OK, speed 1, track 1, empty DIDL metadata and a
// 120-second duration, so a test only varies the state, the URI and the position.
void feedCycle(KVRRendererDeviceState& s, const QString& state, const QString& uri, double position)
{
    s.beginUpdates();
    s.didReceiveTransportInfoTransportStatusPlaybackSpeed(state, QStringLiteral("OK"), 1);
    s.didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(1, uri, QStringLiteral("<DIDL-Lite/>"),
                                                                          120, position);
    s.endUpdates();
}

}  // namespace

TEST(KVRRendererDeviceState, FreshStateReportsNoMedia)
{
    KVRRendererDeviceState s;
    // Code 4 is the no-media state. Its display name drops the underscores of the protocol string
    // NO_MEDIA_PRESENT.
    EXPECT_EQ(s.transportState(), 4);
    EXPECT_EQ(s.transportStateString(), "NOMEDIAPRESENT");
    EXPECT_EQ(s.transportStatus(), 0);
    EXPECT_EQ(s.trackURI(), "");
    // The URI starts as an empty but non-null string, so isNull and isEmpty give different answers
    // here.
    EXPECT_FALSE(s.trackURI().isNull());
    EXPECT_EQ(s.trackMetadata(), "");
    EXPECT_EQ(s.trackPosition(), 0);
    EXPECT_EQ(s.trackDuration(), 0);
    EXPECT_EQ(s.currentTrack(), 0);
    EXPECT_EQ(s.playbackSpeed(), 0);
    EXPECT_EQ(s.transportActions(), 1);
    EXPECT_FALSE(s.trackURIChanged());
    EXPECT_FALSE(s.transportStateChanged());
    EXPECT_FALSE(s.transportStatusChanged());
    EXPECT_FALSE(s.isUpdating());
    EXPECT_FALSE(s.isBuffering());
}

TEST(KVRRendererDeviceState, CodeTables)
{
    // Parsing is exact and case-sensitive: the empty string, lower case and the non-protocol
    // PAUSED all fall back to 4, no media.
    const struct {
        const char* text;
        qint32 code;
    } states[] = {{"PLAYING", 0},   {"PAUSED_PLAYBACK", 1}, {"STOPPED", 2},  {"TRANSITIONING", 3},
                  {"NO_MEDIA_PRESENT", 4}, {"", 4},       {"playing", 4},  {"PAUSED", 4}};
    for (const auto& c : states)
        EXPECT_EQ(KVRRendererDeviceState::transportStateForString(QString::fromLatin1(c.text)), c.code) << c.text;

    // These are display names, not protocol strings: 1 reads PAUSED rather than PAUSED_PLAYBACK,
    // and 5 has a name although no protocol string parses to it. Both 6 and -1 give None.
    const struct {
        qint32 code;
        const char* name;
    } names[] = {{0, "PLAYING"},       {1, "PAUSED"},         {2, "STOPPED"}, {3, "TRANSITIONING"},
                 {4, "NOMEDIAPRESENT"}, {5, "BUFFERING"},     {6, "None"},    {-1, "None"}};
    for (const auto& c : names)
        EXPECT_EQ(KVRRendererDeviceState::nameForTransportState(c.code), QString::fromLatin1(c.name)) << c.code;

    // Unknown or lower-case status text falls back to 0, which the committed state reads back as
    // OK.
    const struct {
        const char* text;
        qint32 code;
    } statuses[] = {{"OK", 0},      {"ERROR_OCCURRED", 1}, {"STATUS_MEDIA_END", 2}, {"URI", 3},
                    {"PREPARE", 4}, {"uri", 0},            {"whatever", 0},         {"", 0}};
    for (const auto& c : statuses)
        EXPECT_EQ(KVRRendererDeviceState::transportStatusForString(QString::fromLatin1(c.text)), c.code) << c.text;

    // The list is split on commas and each token is matched exactly. ' Pause' with its leading
    // space and lower-case 'play' add nothing, unknown names such as Jump are ignored, and all six
    // names together give 63.
    const struct {
        const char* text;
        qint32 bits;
    } actions[] = {{"Play,Pause,Seek", 11}, {"Play, Pause", 1},  {"Stop,Previous,Next", 52},
                   {"", 0},                 {"play,Jump", 0},    {"Play,Pause,Stop,Seek,Previous,Next", 63}};
    for (const auto& c : actions)
        EXPECT_EQ(KVRRendererDeviceState::transportActionsForString(QString::fromLatin1(c.text)), c.bits) << c.text;
}

TEST(KVRRendererDeviceState, CommitMakesValuesVisibleAndSetsChangeFlags)
{
    KVRRendererDeviceState s;
    s.beginUpdates();
    s.didReceiveTransportInfoTransportStatusPlaybackSpeed("PAUSED_PLAYBACK", "ERROR_OCCURRED", 1);
    s.didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(3, "http://10.0.0.2:8080/mirror/ab",
                                                                          "<DIDL-Lite/>", 600.5, 12.25);
    s.didReceiveTransportActions("Play,Pause,Seek");
    // Nothing is visible before the commit.
    EXPECT_EQ(s.transportState(), 4);
    EXPECT_EQ(s.trackURI(), "");
    EXPECT_EQ(s.transportActions(), 1);
    // isUpdating stays true from beginUpdates until endUpdates or abortUpdates.
    EXPECT_TRUE(s.isUpdating());
    s.endUpdates();

    EXPECT_FALSE(s.isUpdating());
    // After the commit every fed value is readable. PAUSED_PLAYBACK comes back as code 1 named
    // PAUSED, while the status string keeps the protocol spelling.
    EXPECT_EQ(s.transportState(), 1);
    EXPECT_EQ(s.transportStateString(), "PAUSED");
    EXPECT_EQ(s.transportStatus(), 1);
    EXPECT_EQ(s.transportStatusString(), "ERROR_OCCURRED");
    EXPECT_EQ(s.playbackSpeed(), 1);
    EXPECT_EQ(s.currentTrack(), 3);
    EXPECT_EQ(s.trackURI(), "http://10.0.0.2:8080/mirror/ab");
    EXPECT_EQ(s.trackMetadata(), "<DIDL-Lite/>");
    EXPECT_DOUBLE_EQ(s.trackDuration(), 600.5);
    EXPECT_DOUBLE_EQ(s.trackPosition(), 12.25);
    EXPECT_EQ(s.transportActions(), 11);
    // All three flags are set because every value differs from the fresh state.
    EXPECT_TRUE(s.trackURIChanged());
    EXPECT_TRUE(s.transportStateChanged());
    EXPECT_TRUE(s.transportStatusChanged());

    // Same URI and codes on the next cycle: every change flag clears.
    s.beginUpdates();
    s.didReceiveTransportInfoTransportStatusPlaybackSpeed("PAUSED_PLAYBACK", "ERROR_OCCURRED", 1);
    s.didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(3, "http://10.0.0.2:8080/mirror/ab",
                                                                          "<DIDL-Lite/>", 600.5, 13);
    s.endUpdates();
    EXPECT_FALSE(s.trackURIChanged());
    EXPECT_FALSE(s.transportStateChanged());
    EXPECT_FALSE(s.transportStatusChanged());
    // Position sets no change flag: it moves from 12.25 to 13 while all the flags stay false.
    EXPECT_DOUBLE_EQ(s.trackPosition(), 13);
}

TEST(KVRRendererDeviceState, CycleWithoutPositionInfoRecommitsThePreviousPosition)
{
    KVRRendererDeviceState s;
    feedCycle(s, "PLAYING", "http://a/1", 5);
    s.beginUpdates();
    s.didReceiveTransportInfoTransportStatusPlaybackSpeed("STOPPED", "OK", 0);
    s.endUpdates();
    EXPECT_EQ(s.transportState(), 2);
    EXPECT_TRUE(s.transportStateChanged());
    EXPECT_EQ(s.trackURI(), "http://a/1");
    EXPECT_DOUBLE_EQ(s.trackPosition(), 5);
    EXPECT_FALSE(s.trackURIChanged());
}

TEST(KVRRendererDeviceState, AbortedTransactionLeavesEverythingAsBefore)
{
    KVRRendererDeviceState s;
    feedCycle(s, "PLAYING", "http://a/1", 5);
    feedCycle(s, "PLAYING", "http://a/1", 6);  // change flags now false
    ASSERT_FALSE(s.trackURIChanged());

    s.beginUpdates();
    s.didReceiveTransportInfoTransportStatusPlaybackSpeed("STOPPED", "ERROR_OCCURRED", 0);
    s.didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(2, "http://b/2", "x", 9, 9);
    s.didReceiveTransportActions("Stop");
    s.abortUpdates();

    EXPECT_FALSE(s.isUpdating());
    // The visible values and flags are those of the last commit: PLAYING (0), track 1, position 6.
    EXPECT_EQ(s.transportState(), 0);
    EXPECT_EQ(s.transportStatus(), 0);
    EXPECT_EQ(s.transportStatusString(), "OK");
    EXPECT_EQ(s.trackURI(), "http://a/1");
    EXPECT_DOUBLE_EQ(s.trackPosition(), 6);
    EXPECT_EQ(s.currentTrack(), 1);
    EXPECT_EQ(s.transportActions(), 1);
    EXPECT_FALSE(s.trackURIChanged());
    EXPECT_FALSE(s.transportStateChanged());
    EXPECT_FALSE(s.transportStatusChanged());

    // The aborted values stay in the temp copy: a cycle that hands in nothing
    // commits them.
    s.beginUpdates();
    s.endUpdates();
    EXPECT_EQ(s.trackURI(), "http://b/2");
    EXPECT_EQ(s.transportState(), 2);
}

TEST(KVRRendererDeviceState, FeedingOutsideATransactionRaisesTheNamedError)
{
    KVRRendererDeviceState s;
    feedCycle(s, "PLAYING", "http://a/1", 5);  // feeders after endUpdates, too
    // Each feeder is tried on its own. A refused call must not write into the temporary copy, as
    // the final check confirms.
    const std::function<void()> feeders[] = {
        [&] { s.didReceiveTransportInfoTransportStatusPlaybackSpeed("STOPPED", "OK", 0); },
        [&] { s.didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(2, "x", "y", 1, 1); },
        [&] { s.didReceiveTransportActions("Stop"); },
    };
    for (const auto& feed : feeders) {
        try {
            feed();
            ADD_FAILURE() << "no error raised";
        } catch (const KVRInternalInconsistencyException& e) {
            // reason() and what() carry the same text.
            EXPECT_EQ(e.reason(), "You must use the beginUpdates method before updating data");
            EXPECT_STREQ(e.what(), "You must use the beginUpdates method before updating data");
        }
    }
    EXPECT_EQ(s.transportState(), 0);
    EXPECT_EQ(s.trackURI(), "http://a/1");
    s.beginUpdates();
    s.endUpdates();
    EXPECT_EQ(s.transportState(), 0) << "a refused feed must not reach the temp copy";
}

// The bridge feeds the state from inside GUPnP's C callbacks; an exception
// must not unwind through those frames.
extern "C" {
struct CallbackContext {
    KVRRendererDeviceState* state;
    int result;
};
static void cStyleCallback(void* userData)
{
    auto* ctx = static_cast<CallbackContext*>(userData);
    // callFromCallback runs the block and returns whether it finished without an exception. So 1
    // means the feed was accepted, and 0 means it threw and was caught.
    ctx->result = KVRRendererDeviceState::callFromCallback(
                      [ctx] { ctx->state->didReceiveTransportActions("Play"); })
                      ? 1
                      : 0;
}
}

TEST(KVRRendererDeviceState, CallFromCallbackContainsTheError)
{
    // Compile-time check that callFromCallback is noexcept, so no exception can leave it into C
    // frames.
    static_assert(noexcept(KVRRendererDeviceState::callFromCallback({})));
    KVRRendererDeviceState s;
    LogCapture log;
    CallbackContext ctx{&s, -1};
    void (*callback)(void*) = &cStyleCallback;
    // Outside a transaction the feed throws; callFromCallback catches the throw, logs the reason
    // and reports failure.
    callback(&ctx);
    EXPECT_EQ(ctx.result, 0);
    EXPECT_TRUE(log.contains("You must use the beginUpdates method before updating data"));

    s.beginUpdates();
    callback(&ctx);
    EXPECT_EQ(ctx.result, 1);
    s.endUpdates();
}

TEST(KVRRendererDeviceState, EndUpdatesWithNotificationPostsWithoutCommitting)
{
    // The notification's object is a weak_ptr to this state. That weak_ptr can only lock to it if
    // the state is owned by a shared_ptr.
    auto s = std::make_shared<KVRRendererDeviceState>();
    auto observer = std::make_shared<int>(0);
    std::atomic<int> received{0};
    std::shared_ptr<KVRRendererDeviceState> seen;
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(observer), "KVRDeviceStateTestNotification", [&](const KVRNotification& n) {
            if (auto* weak = n.objectAs<std::weak_ptr<KVRRendererDeviceState>>()) seen = weak->lock();
            ++received;
        });
    s->beginUpdates();
    s->didReceiveTransportInfoTransportStatusPlaybackSpeed("PLAYING", "OK", 1);
    s->endUpdatesWithNotification("KVRDeviceStateTestNotification");
    EXPECT_FALSE(s->isUpdating());
    // endUpdatesWithNotification ends the transaction without committing, so the fed PLAYING stays
    // invisible and the state still reads 4.
    EXPECT_EQ(s->transportState(), 4);
    // Delivery is asynchronous, so the test spins until the observer has run once.
    ASSERT_TRUE(testsupport::spinUntil([&] { return received.load() == 1; }));
    EXPECT_EQ(seen, s);

    s->beginUpdates();
    // An empty notification name posts nothing, so the count is still 1 after 20 ms.
    s->endUpdatesWithNotification("");
    testsupport::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(received.load(), 1);
    KVRNotifications::UnregisterObserver(observer.get());
}

// Readers on other threads while the polling side commits: every string
// read is a whole committed value, never a torn or freed one.
TEST(KVRRendererDeviceState, ReadersOnOtherThreadsSeeCommittedValues)
{
    KVRRendererDeviceState s;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const QString status = s.transportStatusString();
                const QString uri = s.trackURI();
                if (!status.isEmpty() && !status.startsWith(QLatin1Char('S'))) bad++;
                if (!uri.isEmpty() && !uri.startsWith(QLatin1String("http://a/"))) bad++;
                (void)s.transportStateChanged();
                (void)s.isBuffering();
            }
        });
    for (int i = 0; i < 2000; ++i) {
        s.beginUpdates();
        s.didReceiveTransportInfoTransportStatusPlaybackSpeed("PLAYING", QStringLiteral("S%1").arg(i), 1);
        s.didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(
            i, QStringLiteral("http://a/%1").arg(i), "m", 10, i);
        s.endUpdates();
        // Buffering is set outside any transaction and toggles on each iteration, racing the
        // readers' isBuffering calls.
        s.setIsBuffering(i % 2 == 0);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The last of the 2000 iterations commits S1999.
    EXPECT_EQ(s.transportStatusString(), "S1999");
}
