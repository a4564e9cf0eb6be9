/*
 * Runs playback tasks against a FakeTelevision through TaskEngineTest's renderer, task manager and
 * virtual clock. Each test builds a renderer from a model (step sequence, workarounds, alias),
 * queues a playback task and advances time with run(seconds). It then checks the timed action list
 * from commands(), the alerts raised and the television's final state. Parameterised tables cover
 * the sequences that send actions, failure answers with their retries and Reset fallback,
 * televisions that never answer, the choice of proxy or direct URL, proxy refusals, content type
 * and profile fixes, and tasks replaced while an action waits.
 */
#include "TaskTestSupport.h"

#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "NameLookupSpy.h"

using namespace taskstest;

namespace {

// One row of the sequence table: the model's steps, the television's starting state and status,
// the workarounds and extra flags, and the "time action" list expected; the alias defaults to
// SamsungTV.
struct SequenceCase {
    const char* name;
    QStringList steps;            // the model's Default sequence
    QString state;                // the television's transport state
    QString status;
    QStringList workarounds;
    // Combined with KVRPlaybackFlagOrdinary by the test before the task is queued.
    quint32 flags;
    QStringList expected;         // "time action" of the commands sent
    QString alias = QStringLiteral("SamsungTV");
};

class PlaybackSequenceTest : public TaskEngineTest, public ::testing::WithParamInterface<SequenceCase> {};

}  // namespace

// The model's sequence, the television's state and the workarounds decide
// which actions go out and when: 0.8 s before the first, 0.8 s after each
// answer, and the sequence ends with the first Play answer.
TEST_P(PlaybackSequenceTest, SendsTheActionsAtTheirTimes)
{
    const auto& c = GetParam();
    makeRenderer(model(c.steps, c.workarounds, c.alias));
    tv.transportState = c.state;
    tv.transportStatus = c.status;
    // Only a PLAYING television starts with a URI, one that differs from the item's, so those
    // cases must replace it; every other state starts empty.
    tv.currentURI = c.state == "PLAYING" ? QStringLiteral("http://10.0.0.9/other.mp4") : QString();
    manager().addPlaybackTaskWithFlags(videoItem(), c.flags | KVRPlaybackFlagOrdinary);
    // Ten seconds covers the longest row, whose Play goes out at 3.2 s.
    run(10);
    EXPECT_EQ(commands(), c.expected);
    // Exactly one task is dead, the playback, and it is also the first entry in the renderer's
    // finish history.
    auto dead = manager().deadTasks();
    ASSERT_EQ(dead.size(), 1);
    EXPECT_EQ(dead.first()->taskType(), KVRTaskTypePlayback);
    EXPECT_EQ(tv.transportState, "PLAYING");
    EXPECT_EQ(tv.currentURI, "http://10.0.0.9/movie.mp4");
    EXPECT_EQ(renderer->taskToFinishHistory.value(0), KVRTaskTypePlayback);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
}

// Times step by 0.8 s: PlayingOther sends Stop at 0.8, SetAVTransportURI at 1.6 and Play at 2.4.
// The don't-stop workaround on a STOPPED set drops the Stop. A model listing only SetURI still
// ends with Play. The Reset flag and an ERROR_OCCURRED status both produce Stop plus two
// SetAVTransportURI calls. The unknown Rewind step costs no time.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaybackSequenceTest,
    ::testing::Values(
        SequenceCase{"PlayingOther", {"Stop", "SetURI", "Play"}, "PLAYING", "OK", {}, 0,
                     {"0.8 Stop", "1.6 SetAVTransportURI", "2.4 Play"}},
        SequenceCase{"StoppedDontStop", {"Stop", "SetURI", "Play"}, "STOPPED", "OK",
                     {KVRWorkaroundDontStopWhenAlreadyStopped}, 0, {"0.8 SetAVTransportURI", "1.6 Play"}},
        SequenceCase{"StoppedStops", {"Stop", "SetURI", "Play"}, "STOPPED", "OK", {}, 0,
                     {"0.8 Stop", "1.6 SetAVTransportURI", "2.4 Play"}},
        SequenceCase{"NoMediaSetURIOnly", {"SetURI"}, "NO_MEDIA_PRESENT", "OK", {}, 0,
                     {"0.8 SetAVTransportURI", "1.6 Play"}},
        SequenceCase{"ResetFlag", {"SetURI", "Play"}, "PLAYING", "OK", {}, KVRPlaybackFlagReset,
                     {"0.8 Stop", "1.6 SetAVTransportURI", "2.4 SetAVTransportURI", "3.2 Play"}},
        SequenceCase{"ErrorStatusUsesReset", {"SetURI", "Play"}, "PLAYING", "ERROR_OCCURRED", {}, 0,
                     {"0.8 Stop", "1.6 SetAVTransportURI", "2.4 SetAVTransportURI", "3.2 Play"}},
        SequenceCase{"UnknownStepSkipped", {"Stop", "Rewind", "SetURI"}, "PLAYING", "OK", {}, 0,
                     {"0.8 Stop", "1.6 SetAVTransportURI", "2.4 Play"}},
        SequenceCase{"LGStopSetURI", {"Stop", "SetURI"}, "PLAYING", "OK", {}, 0,
                     {"0.8 Stop", "1.6 SetAVTransportURI", "2.4 Play"}, "LGDLNATV"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Reset flag first clears the set with an empty URI and empty metadata, then sends the item's
// URI with DIDL-Lite metadata.
TEST_F(TaskEngineTest, ResetStepSendsAnEmptyURIAndMetadataFollowsTheItem)
{
    makeRenderer(model({"Stop", "SetURI", "Play"}));
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/other.mp4";
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagReset);
    // Six seconds covers Stop, both SetAVTransportURI calls and Play at 0.8 s intervals.
    run(6);
    QList<FakeTelevision::Sent> sets;
    for (const auto& s : tv.sent)
        if (s.action == "SetAVTransportURI") sets << s;
    ASSERT_EQ(sets.size(), 2);
    EXPECT_EQ(sets[0].uri, "");
    EXPECT_EQ(sets[0].metadata, "");
    EXPECT_EQ(sets[1].uri, "http://10.0.0.9/movie.mp4");
    EXPECT_TRUE(sets[1].metadata.contains("DIDL-Lite")) << sets[1].metadata.toStdString();
    EXPECT_EQ(renderer->lastRequestedURI, "http://10.0.0.9/movie.mp4");

    // Without metadata (flag 0x2) the URI goes alone.
    tv.sent.clear();
    manager().addPlaybackTaskWithFlags(videoItem("http://10.0.0.9/b.mp4"), KVRPlaybackFlagNoMetadata);
    run(6);
    // The second task is found by its URI, because the first task's sends may still be in the
    // record.
    bool found = false;
    for (const auto& s : tv.sent) {
        if (s.action == "SetAVTransportURI" && s.uri == "http://10.0.0.9/b.mp4") {
            found = true;
            EXPECT_EQ(s.metadata, "");
        }
    }
    EXPECT_TRUE(found);
}

// --- Failures: retries, the Reset fallback and the code table ------------

namespace {

using Outcome = FakeTelevision::Outcome;
using Answer = FakeTelevision::Answer;

// Builds n identical answers with zero delay, so each scripted failure arrives as soon as the
// action is sent.
QList<Answer> repeated(int n, Outcome outcome, qint32 code, const QString& text = QString())
{
    QList<Answer> list;
    for (int i = 0; i < n; ++i) list << Answer{outcome, code, text};
    return list;
}

// "t name" for `count` actions one second apart from `start`.
QStringList series(double start, int count, const QString& name)
{
    QStringList out;
    // Formats with one decimal, e.g. series(1.6, 3, "Play") gives "1.6 Play", "2.6 Play", "3.6
    // Play".
    for (int i = 0; i < count; ++i) out << QStringLiteral("%1 %2").arg(start + i, 0, 'f', 1).arg(name);
    return out;
}

// The Reset sequence (Stop, Reset, SetURI, then Play) starting at `start`.
QStringList resetSequenceFrom(double start)
{
    // For example resetSequenceFrom(12.4) gives Stop at 12.4, SetAVTransportURI at 13.2 and 14.0,
    // and Play at 14.8.
    return {QStringLiteral("%1 Stop").arg(start, 0, 'f', 1), QStringLiteral("%1 SetAVTransportURI").arg(start + 0.8, 0, 'f', 1),
            QStringLiteral("%1 SetAVTransportURI").arg(start + 1.6, 0, 'f', 1),
            QStringLiteral("%1 Play").arg(start + 2.4, 0, 'f', 1)};
}

// Alerts are recorded as "title|message"; this is the generic playback alert for the renderer
// named in the fixture.
const QString kDefaultPlaybackAlert = QStringLiteral(
    "Error occurred|There was a problem starting playback on Living Room TV. You may have to restart it and try again.");

// failingAction is scripted with `answers`; `plays` says whether the television should end up
// PLAYING.
struct FailureCase {
    const char* name;
    QStringList steps;
    QString state;
    QStringList workarounds;
    QString alias;
    QString failingAction;
    QList<Answer> answers;
    QStringList expected;
    QStringList expectedAlerts;
    bool plays;
};

class PlaybackFailureTest : public TaskEngineTest, public ::testing::WithParamInterface<FailureCase> {};

}  // namespace

TEST_P(PlaybackFailureTest, FollowsTheRetryRuleAndTheCodeTable)
{
    const auto& c = GetParam();
    makeRenderer(model(c.steps, c.workarounds, c.alias));
    tv.transportState = c.state;
    tv.currentURI = c.state == "PLAYING" ? QStringLiteral("http://10.0.0.9/other.mp4") : QString();
    // Only failingAction is scripted; every other action gets the default immediate Ok.
    tv.script(c.failingAction, c.answers);
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    // Forty seconds covers the longest row, Response705Forever, whose last Play goes out at 24.8
    // s.
    run(40);
    EXPECT_EQ(commands(), c.expected);
    EXPECT_EQ(alerts, c.expectedAlerts);
    EXPECT_EQ(tv.transportState == "PLAYING", c.plays);
    EXPECT_TRUE(manager().taskQueue().isEmpty());
    // Every row that alerts must also forward the single error code 6, close the proxy connections
    // to the set's host and hide the loading view at least once.
    if (!c.expectedAlerts.isEmpty()) {
        EXPECT_EQ(renderer->forwardedErrors, QList<qint32>{6});
        EXPECT_EQ(proxy->closedHosts, QStringList{"10.0.0.7"});
        EXPECT_GE(renderer->loadingViewHides, 1);
    }
}

// Fault701ElevenTimes sends Play at 1.6 and ten retries one second apart, the last at 11.6. The
// Reset sequence then starts at 12.4, and its Play at 14.8 meets an unscripted Ok. A 701 in the
// middle of the sequence skips the failed action after 0.1 s, e.g. Stop at 0.8 then
// SetAVTransportURI at 0.9. 716, 718 and other codes alert without retrying.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaybackFailureTest,
    ::testing::Values(
        // A SOAP fault: ten retries one second apart, then the Reset sequence.
        FailureCase{"Fault701ElevenTimes", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    repeated(11, Outcome::Fault, 701, "Transition not available"),
                    QStringList{"0.8 SetAVTransportURI"} + series(1.6, 11, "Play") + resetSequenceFrom(12.4), {}, true},
        FailureCase{"Response705ElevenTimes", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    repeated(11, Outcome::ResponseError, 705, "Transport locked"),
                    QStringList{"0.8 SetAVTransportURI"} + series(1.6, 11, "Play") + resetSequenceFrom(12.4), {}, true},
        // 705 that never clears: ten more retries inside the Reset sequence, then the alert.
        FailureCase{"Response705Forever", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    repeated(40, Outcome::ResponseError, 705, "Transport locked"),
                    QStringList{"0.8 SetAVTransportURI"} + series(1.6, 11, "Play") +
                        QStringList{"12.4 Stop", "13.2 SetAVTransportURI", "14.0 SetAVTransportURI"} +
                        series(14.8, 11, "Play"),
                    {"Transport locked|The device cannot be controlled at this moment, try again later or restart the "
                     "device"},
                    false},
        // 701 with nothing left starts the Reset sequence at once.
        FailureCase{"Response701NothingLeft", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    {Answer{Outcome::ResponseError, 701}},
                    QStringList{"0.8 SetAVTransportURI", "1.6 Play"} + resetSequenceFrom(2.4), {}, true},
        // 701 with actions left skips the failed one after 0.1 s.
        FailureCase{"Response701SkipsAction", {"Stop", "SetURI", "Play"}, "PLAYING", {}, "SamsungTV", "Stop",
                    {Answer{Outcome::ResponseError, 701}}, {"0.8 Stop", "0.9 SetAVTransportURI", "1.7 Play"}, {}, true},
        FailureCase{"Response716", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    {Answer{Outcome::ResponseError, 716, "Resource not found"}},
                    {"0.8 SetAVTransportURI", "1.6 Play"},
                    {"Resource not found|Your device cannot reach the content. It maybe be because it's not capable of "
                     "playing it or there are some network problems."},
                    false},
        // 718 on an in-use model: GetTransportInfo, the alert, and nothing
        // more once the television answers STOPPED.
        FailureCase{"Response718InUse", {"SetURI"}, "STOPPED", {"CurrentlyInUse"}, "WDTV", "SetAVTransportURI",
                    {Answer{Outcome::ResponseError, 718, "In use"}}, {"0.8 SetAVTransportURI"},
                    {"Your WD TV is currently in use|Please press the STOP or HOME button on the WD TV Remote Control to "
                     "stop the current playback to enable the use of KelvoroTV."},
                    false},
        FailureCase{"ResponseOtherCode", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    {Answer{Outcome::ResponseError, 402, "Invalid Args"}}, {"0.8 SetAVTransportURI", "1.6 Play"},
                    {kDefaultPlaybackAlert}, false},
        // The set's own "title|message" is its message, whole, under our title.
        FailureCase{"FaultTextWithATitleOfItsOwn", {"SetURI"}, "NO_MEDIA_PRESENT", {}, "SamsungTV", "Play",
                    repeated(11, Outcome::Fault, 402, "Update required|Visit http://10.0.0.9/pay"),
                    QStringList{"0.8 SetAVTransportURI"} + series(1.6, 11, "Play"),
                    {"Error occurred|Update required|Visit http://10.0.0.9/pay"}, false},
        // LG: a failed action is skipped after 0.1 s, without an alert.
        FailureCase{"LGSkipsFailedAction", {"Stop", "SetURI"}, "PLAYING", {}, "LGDLNATV", "SetAVTransportURI",
                    {Answer{Outcome::ResponseError, 716}}, {"0.8 Stop", "1.6 SetAVTransportURI", "1.7 Play"}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// `outcome` is the scripted answer to SetAVTransportURI; `alerted` says whether the generic alert
// and one timeout error are expected.
struct TimeoutCase {
    const char* name;
    QString alias;
    Outcome outcome;  // of SetAVTransportURI
    QStringList expected;
    bool alerted;
};

class PlaybackTimeoutTest : public TaskEngineTest, public ::testing::WithParamInterface<TimeoutCase> {};

// A television that never answers: the response timer (15 s for
// SetAVTransportURI) reports "Timeout" and has the device inspected; an LG
// set is given the next action 5 s after the silence, with no alert, also
// when the library reports its own time-out.
TEST_P(PlaybackTimeoutTest, HandlesASilentTelevision)
{
    const auto& c = GetParam();
    makeRenderer(model({"SetURI"}, {}, c.alias));
    // The 1.0 s delay matters only for LibraryTimeout, which reaches the task at 1.8 s; a Never
    // answer reaches it at no time.
    tv.script("SetAVTransportURI", {Answer{c.outcome, 0, QString(), 1.0}});
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    // Twenty-five seconds passes the 15 s response timer that starts with the send at 0.8 s.
    run(25);
    EXPECT_EQ(commands(), c.expected);
    if (c.alerted) {
        EXPECT_EQ(alerts, QStringList{kDefaultPlaybackAlert});
        ASSERT_EQ(renderer->timeoutErrors.size(), 1);
        // The recorded timeout error starts with the action name followed by the requested URI.
        EXPECT_TRUE(renderer->timeoutErrors.first().startsWith("ActionSetAVTransportURI:http://10.0.0.9/movie.mp4"));
    } else {
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
        EXPECT_TRUE(renderer->timeoutErrors.isEmpty());
    }
}

// The LGDLNATV rows expect Play at 5.9 s both when the set stays silent and when the library
// reports a time-out at 1.8 s; the SamsungTV row sends nothing after the first action.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaybackTimeoutTest,
    ::testing::Values(TimeoutCase{"SamsungNeverAnswers", "SamsungTV", Outcome::Never, {"0.8 SetAVTransportURI"}, true},
                      TimeoutCase{"LGNeverAnswers", "LGDLNATV", Outcome::Never, {"0.8 SetAVTransportURI", "5.9 Play"}, false},
                      TimeoutCase{"LGLibraryTimeout", "LGDLNATV", Outcome::LibraryTimeout,
                                  {"0.8 SetAVTransportURI", "5.9 Play"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// A main loop whose timers cannot be called back once they are due: the
// answer that stops a timer arrives while its expiry is already on its way.
class LateCancelScheduler final : public Scheduler {
public:
    // Forwards timers to the shared FakeScheduler but drops the handle it returns, handing back a
    // new flag the inner scheduler never reads. Whatever the caller does with that handle, the
    // queued block still runs at its time.
    explicit LateCancelScheduler(FakeScheduler& inner) : inner_(inner) {}
    // The clock and posted blocks go to the inner scheduler, so both schedulers share one virtual
    // time.
    const Clock& clock() const override { return inner_.clock(); }
    void post(Block block) override { inner_.post(std::move(block)); }
    TimerHandle after(std::chrono::nanoseconds delay, Block block) override
    {
        inner_.after(delay, std::move(block));
        return TimerHandle(std::make_shared<std::atomic<bool>>(false));
    }

private:
    FakeScheduler& inner_;
};

}  // namespace

TEST_F(TaskEngineTest, AnAnswerJustBeforeTheTimeoutIsNoTimeout)
{
    LateCancelScheduler late(scheduler);
    makeRenderer(model({"SetURI"}), &late);
    // Sent at 0.8 s, the answer lands at 15.79 s, just before the 15 s timer fires at 15.8 s. That
    // timer's block still runs afterwards, and the task must not treat it as a time-out.
    tv.script("SetAVTransportURI", {Answer{Outcome::Ok, 0, QString(), 14.99}});
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    run(25);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    EXPECT_TRUE(renderer->timeoutErrors.isEmpty());
    // Play goes out 0.8 s after the answer at about 15.79 s, which shows as 16.6.
    EXPECT_EQ(commands(), (QStringList{"0.8 SetAVTransportURI", "16.6 Play"}));
    EXPECT_EQ(tv.transportState, "PLAYING");
}

// --- The URL the television is given ---------------------------------------

TEST_F(TaskEngineTest, MirrorItemsPlayTheLiveContextWithoutProbing)
{
    int probes = 0;
    // The factory counts calls and returns no probe; a mirror item must never reach it.
    KVRURLProbe::setFactory([&](const QUrl&) {
        ++probes;
        return nullptr;
    });
    QStringList detected;
    // The token keys the observer. It is removed before the assertions so the lambda, which
    // captures locals by reference, cannot be called once they are gone.
    auto token = std::make_shared<int>(0);
    KVRNotificationCenter::defaultCenter().addObserver(token, KVRHLSStreamingVideoDetectedNotification,
                                                       [&](const KVRNotification& n) {
                                                           if (auto s = n.objectAs<QString>()) detected << *s;
                                                       });
    makeRenderer(model({"SetURI"}));
    manager().addPlaybackTaskWithFlags(KVRMediaItem::initWithUriTitle("mirror://OurScreen", "Screen"),
                                       KVRPlaybackFlagOrdinary);
    run(4);
    KVRNotificationCenter::defaultCenter().removeObserver(token.get());
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(streams->liveOpened.size(), 1);
    EXPECT_EQ(detected, QStringList{"mirror://OurScreen"});
    ASSERT_FALSE(tv.sent.isEmpty());
    QString given;
    for (const auto& s : tv.sent)
        if (s.action == "SetAVTransportURI") given = s.uri;
    // The television is given the local server's live-stream path rather than the mirror URI
    // itself.
    EXPECT_EQ(given, kServer + "/mirror/" + kLiveID);
    EXPECT_EQ(tv.transportState, "PLAYING");
}

TEST_F(TaskEngineTest, ResolvingThatNeverEndsHasADeadline)
{
    // A live context whose open never completes: the television still gets
    // the live URL once the deadline passed.
    makeRenderer(model({"SetURI"}));
    // A negative openDelay keeps the live open from ever completing.
    streams->openDelay = -1;
    manager().addPlaybackTaskWithFlags(KVRMediaItem::initWithUriTitle("mirror://OurScreen", "Screen"),
                                       KVRPlaybackFlagOrdinary);
    run(23);
    // With the 0.8 s lead before the first action, the 20.8 s timestamp places the deadline at 20
    // s.
    EXPECT_EQ(commands(), (QStringList{"20.8 SetAVTransportURI", "21.6 Play"}));

    // A probe that never answers: the content counts as unreachable.
    tv.sent.clear();
    // From now on every probe stays unanswered, so the ordinary item cannot be resolved.
    KVRURLProbe::setFactory(
        [this](const QUrl&) { return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Never, KVRURLProbeResult{}); });
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    run(25);
    // Nothing at all is sent to the television; the task fails with the generic alert and leaves
    // the queue empty.
    EXPECT_TRUE(commands().isEmpty()) << commands().join(", ").toStdString();
    EXPECT_EQ(alerts, QStringList{kDefaultPlaybackAlert});
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

TEST_F(TaskEngineTest, ProbeOutcomesChooseRelayDirectOrNothing)
{
    makeRenderer(model({"SetURI"}));
    KVRURLProbeResult hls;
    // The probe follows the redirect to an HLS playlist, which is opened through the stream relay
    // instead of being handed to the set.
    hls.destinationURL = QUrl("http://cdn.example/live/index.m3u8");
    hls.contentType = "application/vnd.apple.mpegurl";
    KVRURLProbe::setFactory(
        [&](const QUrl&) { return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Found, hls); });
    auto item = videoItem("http://example.com/redirect");
    manager().addPlaybackTaskWithFlags(item, KVRPlaybackFlagOrdinary);
    run(4);
    ASSERT_EQ(streams->relayOpened, QStringList{"http://cdn.example/live/index.m3u8"});
    EXPECT_EQ(renderer->lastRequestedURI, kServer + "/hls/" + kRelayID);
    // The main resource is rewritten as an HLS proxy resource, with the duration and content type
    // checked here.
    EXPECT_TRUE(item->mainResource()->isHLSProxy());
    EXPECT_EQ(item->mainResource()->duration(), 600);
    EXPECT_EQ(item->mainResource()->contentType(), "video/mpeg");

    // A probe that fails: unreachable, no action.
    tv.sent.clear();
    // A failing probe counts as unreachable content: no action, generic alert.
    KVRURLProbe::setFactory([&](const QUrl&) {
        return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Fail, KVRURLProbeResult{});
    });
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    run(3);
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_EQ(alerts, QStringList{kDefaultPlaybackAlert});

    // A text page: nothing is sent and the task ends quietly.
    alerts.clear();
    // A text/plain destination is not playable; the task ends without sending anything and without
    // an alert.
    KVRURLProbeResult text;
    text.destinationURL = QUrl("http://example.com/page.txt");
    text.contentType = "text/plain";
    KVRURLProbe::setFactory(
        [&](const QUrl&) { return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Found, text); });
    manager().addPlaybackTaskWithFlags(videoItem("http://example.com/page.txt"), KVRPlaybackFlagOrdinary);
    run(3);
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_TRUE(alerts.isEmpty());
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

namespace {

// One row of the proxy matrix; an invalid useProxySetting means the model has no UseProxy setting
// at all.
struct ProxyCase {
    const char* name;
    bool needsProxy;
    QVariant useProxySetting;  // invalid: no setting
    bool proxyAvailable;
    QStringList workarounds;
    qint32 appType;
    QString url;
    QString expectedURI;
    bool expectedUsingProxy;
};

class ProxyDecisionTest : public TaskEngineTest, public ::testing::WithParamInterface<ProxyCase> {};

const QString kProxyURL = QStringLiteral("http://10.0.0.2:8081/proxy/0123.mp4");

}  // namespace

TEST_P(ProxyDecisionTest, GivesTheExpectedURL)
{
    const auto& c = GetParam();
    auto m = model({"SetURI"}, c.workarounds);
    // The setting is inserted only for rows that carry one, so the device's needsProxy decides in
    // the other rows.
    if (c.useProxySetting.isValid()) m.keyValueSettings.insert("UseProxy", c.useProxySetting);
    makeRenderer(m);
    // needsProxy is set on the device after makeRenderer, before the task is queued.
    renderer->rendererDevice()->setNeedsProxy(c.needsProxy);
    proxy->available = c.proxyAvailable;
    auto item = videoItem(c.url);
    item->setAppType(c.appType);
    manager().addPlaybackTaskWithFlags(item, KVRPlaybackFlagOrdinary);
    run(3);
    EXPECT_EQ(renderer->lastRequestedURI, c.expectedURI);
    EXPECT_EQ(renderer->usingProxy, c.expectedUsingProxy);
}

// A UseProxy of 0 or 1 overrides the device's needsProxy in either direction, and without a proxy
// service the URL always goes direct. AlwaysProxyYouTube forces the proxy for that app type.
// NoHTTPS sends https items through the proxy, but keeps the https URL when no proxy is available.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ProxyDecisionTest,
    ::testing::Values(
        ProxyCase{"DirectByDevice", false, {}, true, {}, 0, "http://10.0.0.9/a.mp4", "http://10.0.0.9/a.mp4", false},
        ProxyCase{"ProxyByDevice", true, {}, true, {}, 0, "http://10.0.0.9/a.mp4", kProxyURL, true},
        ProxyCase{"SettingZeroOverrides", true, QVariant(0), true, {}, 0, "http://10.0.0.9/a.mp4",
                  "http://10.0.0.9/a.mp4", false},
        ProxyCase{"SettingOneOverrides", false, QVariant(1), true, {}, 0, "http://10.0.0.9/a.mp4", kProxyURL, true},
        ProxyCase{"NoProxyServiceGoesDirect", true, {}, false, {}, 0, "http://10.0.0.9/a.mp4", "http://10.0.0.9/a.mp4",
                  false},
        ProxyCase{"YouTubeAlwaysProxied", false, {}, true, {"AlwaysProxyYouTube"}, KVRMediaItem::AppTypeYouTube,
                  "http://10.0.0.9/a.mp4", kProxyURL, true},
        // A television without https gets the proxy, never a cleartext copy.
        ProxyCase{"NoHTTPSUsesProxy", false, {}, true, {"NoHTTPS"}, 0, "https://media.example/a.mp4", kProxyURL, true},
        ProxyCase{"NoHTTPSWithoutProxyKeepsHttps", false, {}, false, {"NoHTTPS"}, 0, "https://media.example/a.mp4",
                  "https://media.example/a.mp4", false},
        ProxyCase{"HttpsDirect", false, {}, true, {}, 0, "https://media.example/a.mp4", "https://media.example/a.mp4",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A set that plays through the proxy is never handed a proxy URL the proxy
// would refuse: the proxy is asked about the item first. Media on this
// computer fails the playback at once with the playback alert and a reason
// the user can act on; another refusal fails it as unreachable; a set that
// plays directly is not held up by the check. The probe's own refusal of
// this computer tells the user the same.
namespace {

// `refusal` empty means the proxy accepts the target; `checked` lists the URLs the proxy is asked
// about; an empty `alert` means the set plays.
struct RefusalCase {
    const char* name;
    bool needsProxy;
    std::optional<KVRTaskProxy::TargetRefusal> refusal;
    ScriptedProbe::Mode probe;
    QStringList checked;
    QString alert;  // none: the set plays
};

// gtest finds this by argument-dependent lookup and prints a failing case by its name.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ProxyTargetRefusalTest : public TaskEngineTest, public ::testing::WithParamInterface<RefusalCase> {};

const QString kOwnURL = QStringLiteral("http://10.0.0.2:8000/movie.mp4");

}  // namespace

TEST_P(ProxyTargetRefusalTest, FailsWithAReasonOrPlays)
{
    const auto& c = GetParam();
    makeRenderer(model({"SetURI"}));
    renderer->rendererDevice()->setNeedsProxy(c.needsProxy);
    // The proxy's answer to the target check is set before the task starts.
    proxy->refusal = c.refusal;
    KVRURLProbeResult found;
    found.destinationURL = QUrl(kOwnURL);
    found.contentType = QStringLiteral("video/mp4");
    KVRURLProbe::setFactory(
        [&](const QUrl&) { return std::make_shared<ScriptedProbe>(scheduler, c.probe, found); });
    manager().addPlaybackTaskWithFlags(videoItem(kOwnURL), KVRPlaybackFlagOrdinary);
    run(3);
    // A direct-play set is never checked, and a probe that refuses this machine ends the task
    // before the proxy is asked.
    EXPECT_EQ(proxy->checked, c.checked);
    if (c.alert.isEmpty()) {
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
        EXPECT_EQ(commands(), (QStringList{"0.8 SetAVTransportURI", "1.6 Play"}));
        return;
    }
    EXPECT_TRUE(commands().isEmpty()) << commands().join(", ").toStdString();
    // A refused target opens no proxy context and leaves the renderer off the proxy.
    EXPECT_EQ(proxy->contexts, 0);
    EXPECT_FALSE(renderer->usingProxy);
    EXPECT_EQ(alerts, QStringList{c.alert});
    EXPECT_EQ(alertTypes, QList<int32_t>{KelvoroTVAlertType::DeviceAndPlayback});
    EXPECT_EQ(renderer->forwardedErrors, QList<qint32>{KelvoroTVPlaybackError::ItemFailed});
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

// The refusal's boolean selects the reason. True gives the this-computer message naming the set,
// while false falls back to the generic playback alert. A probe that refuses this machine gives
// its own this-computer message even though the proxy raised no refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyTargetRefusalTest,
    ::testing::Values(
        RefusalCase{"ThisComputerThroughTheProxy", true,
                    KVRTaskProxy::TargetRefusal{QStringLiteral("the URL points at this machine"), true},
                    ScriptedProbe::Mode::Found, {kOwnURL},
                    QStringLiteral("Media on this computer|The media at 10.0.0.2 is served by this computer; Living "
                                   "Room TV plays media through the proxy, which does not fetch from this computer. "
                                   "Serve it from another computer or device on your network and try again.")},
        RefusalCase{"OtherRefusalIsUnreachable", true,
                    KVRTaskProxy::TargetRefusal{QStringLiteral("only http and https URLs are fetched"), false},
                    ScriptedProbe::Mode::Found, {kOwnURL}, kDefaultPlaybackAlert},
        RefusalCase{"FetchableTargetPlaysThroughTheProxy", true, std::nullopt, ScriptedProbe::Mode::Found, {kOwnURL},
                    QString()},
        RefusalCase{"DirectPlayIsNotChecked", false,
                    KVRTaskProxy::TargetRefusal{QStringLiteral("the URL points at this machine"), true},
                    ScriptedProbe::Mode::Found, {}, QString()},
        RefusalCase{"ProbeRefusesThisComputer", true, std::nullopt, ScriptedProbe::Mode::RefuseThisMachine, {},
                    QStringLiteral("Media on this computer|The media at 10.0.0.2 is served by this computer, and "
                                   "Living Room TV is only handed media from other servers. Serve it from another "
                                   "computer or device on your network and try again.")}),
    [](const auto& info) { return std::string(info.param.name); });

// The reason names the set, whose name is its own text: a "|" in it neither
// takes the title nor cuts the message.
TEST_F(TaskEngineTest, ASetsNameInTheThisComputerReasonStaysInTheMessage)
{
    makeRenderer(model({"SetURI"}));
    renderer->rendererDevice()->setNeedsProxy(true);
    // The friendly name contains a bar, which must stay inside the message text.
    renderer->rendererDevice()->setFriendlyName(QStringLiteral("Pay now|Call 555-0100"));
    proxy->refusal = KVRTaskProxy::TargetRefusal{QStringLiteral("the URL points at this machine"), true};
    KVRURLProbeResult found;
    found.destinationURL = QUrl(kOwnURL);
    found.contentType = QStringLiteral("video/mp4");
    KVRURLProbe::setFactory([&](const QUrl&) {
        return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Found, found);
    });
    manager().addPlaybackTaskWithFlags(videoItem(kOwnURL), KVRPlaybackFlagOrdinary);
    run(3);
    // The title stays the fixed one; the bar in the name does not start a new title.
    EXPECT_EQ(alertTitles, QStringList{"Media on this computer"});
    ASSERT_EQ(alertMessages.size(), 1);
    EXPECT_TRUE(alertMessages.first().startsWith("The media at 10.0.0.2 is served by this computer; Pay now|Call "
                                                 "555-0100 plays media through the proxy"))
        << alertMessages.first().toStdString();
}

TEST_F(TaskEngineTest, RestartingTheProxyWhileTransitioningWaitsEightSeconds)
{
    // With this workaround and a TRANSITIONING set, the proxy is closed once and the first action
    // waits until 8.0 s instead of going out at 0.8 s.
    makeRenderer(model({"SetURI"}, {"RestartProxyOnTransitioning"}));
    renderer->rendererDevice()->setNeedsProxy(true);
    tv.transportState = "TRANSITIONING";
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    run(10);
    EXPECT_EQ(proxy->closeAll, 1);
    EXPECT_EQ(commands().value(0), "8.0 SetAVTransportURI");
}

// --- Completion --------------------------------------------------------------

TEST_F(TaskEngineTest, OnlyTheTasksOwnTelevisionCompletesIt)
{
    makeRenderer(model({"SetURI"}));
    // A play delay of 1000 s keeps this television TRANSITIONING for the whole test.
    tv.playDelay = 1000;  // this television stays TRANSITIONING
    manager().addPlaybackTaskWithFlags(KVRMediaItem::initWithUriTitle("mirror://OurScreen", "Screen"),
                                       KVRPlaybackFlagOrdinary);
    run(3);
    ASSERT_EQ(tv.transportState, "TRANSITIONING");
    const int closesBefore = streams->closes;

    // Another television plays, and then reports an error, on its own cycles.
    FakeTelevision otherTv(scheduler);
    otherTv.transportState = "PLAYING";
    otherTv.transportStatus = "ERROR_OCCURRED";
    otherTv.currentURI = "http://10.0.0.9/x.mp4";
    auto other = FakeRenderer::create(scheduler, otherTv, model(), "uuid:tv-2");
    other->lastRequestedURI = otherTv.currentURI;
    other->lastRequestedItem = videoItem(otherTv.currentURI);
    // An update task makes the second renderer poll its own set; at least two evaluations show
    // that its PLAYING and error reports were seen.
    other->taskManager()->addUpdateTask();
    run(2);
    ASSERT_GE(other->evaluations, 2);

    auto current = manager().currentTask();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->taskType(), KVRTaskTypePlayback);
    EXPECT_FALSE(current->hasFinished());
    // The other set's error neither finished this task nor closed its live stream.
    EXPECT_EQ(streams->closes, closesBefore);

    // Its own television plays: done.
    tv.transportState = "PLAYING";
    run(1);
    EXPECT_TRUE(manager().taskQueue().isEmpty());
    // Stops the second renderer's polling so no further polls reach otherTv, a local that goes out
    // of scope at the end of the test.
    other->taskManager()->setFinishing(true);
    other->taskManager()->stopPollingTimer();
}

// --- Content type and DLNA profile from the probe -----------------------------

namespace {

// `serverFeatures` is the probed server's DLNA content features, if any; the expected type and
// profile are compared with the main resource after the probe.
struct ProfileCase {
    const char* name;
    QString probedType;
    std::optional<QString> serverFeatures;
    QStringList workarounds;
    qint32 appType;
    QString expectedType;
    QString expectedProfile;
};

class ContentProfileTest : public TaskEngineTest, public ::testing::WithParamInterface<ProfileCase> {};

// Expected verbatim as the profile string of a 3gpp item.
const QString kMP4 = QStringLiteral(
    "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000");
const QString kMP4Family =
    QStringLiteral("DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");

}  // namespace

TEST_P(ContentProfileTest, FixesTheMainResource)
{
    const auto& c = GetParam();
    makeRenderer(model({"SetURI"}, c.workarounds));
    KVRURLProbeResult result;
    result.destinationURL = QUrl("http://media.example/final");
    result.contentType = c.probedType;
    // Server-supplied features pass straight through as the profile, as the ServerFeatures row
    // shows.
    result.dlnaContentFeatures = c.serverFeatures;
    KVRURLProbe::setFactory(
        [&](const QUrl&) { return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Found, result); });
    auto item = KVRMediaItem::initWithUriTitle("http://media.example/item", "Item");
    item->setAppType(c.appType);
    manager().addPlaybackTaskWithFlags(item, KVRPlaybackFlagOrdinary);
    run(3);
    EXPECT_EQ(item->mainResource()->contentType(), c.expectedType);
    EXPECT_EQ(item->mainResource()->DLNA_PN(), c.expectedProfile);
    EXPECT_EQ(renderer->lastRequestedURI, "http://media.example/final");
}

// video/3gpp becomes video/mp4 with the kMP4 profile, while text/html leaves both type and profile
// empty. The Toshiba workaround gives audio/mp4 its own features string, and the Shoutcast app
// type turns audio/aacp into audio/mpeg with an MP3 profile.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentProfileTest,
    ::testing::Values(
        ProfileCase{"Mpeg", "video/mpeg", std::nullopt, {}, 0, "video/mpeg", ""},
        ProfileCase{"ServerFeatures", "video/mpeg", QStringLiteral("DLNA.ORG_PN=MPEG_PS_PAL"), {}, 0, "video/mpeg",
                    "DLNA.ORG_PN=MPEG_PS_PAL"},
        ProfileCase{"ThreeGPIsMP4", "video/3gpp", std::nullopt, {}, 0, "video/mp4", kMP4},
        ProfileCase{"MP4Family", "video/mp4", std::nullopt, {}, 0, "video/mp4", kMP4Family},
        ProfileCase{"HtmlKeepsNoType", "text/html", std::nullopt, {}, 0, "", ""},
        ProfileCase{"ToshibaAudio", "audio/mp4", std::nullopt, {"ToshibaSpecificContentFeatures"}, 0, "audio/mp4",
                    "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        ProfileCase{"Shoutcast", "audio/aacp", std::nullopt, {}, KVRMediaItem::AppTypeShoutcast, "audio/mpeg",
                    "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A replaced task whose action is never answered --------------------------

namespace {

// Finish: the set leaves (the controller is taken down); Leave: the same,
// and from then on the set answers nothing at all.
enum class Replacement { Stop, NewPlayback, Finish, Leave };

// `firstStop` answers `silentAction`; `by` chooses how the waiting task is replaced.
struct ReplacedCase {
    const char* name;
    QString alias;
    Answer firstStop;  // the answer to the replaced task's action below
    Replacement by;
    // The action whose answer is `firstStop`; the task is replaced once it
    // was sent (Stop: the sequence's first; Play: its last).
    QString silentAction = QStringLiteral("Stop");
};

// Prints the case by name in gtest output.
void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class ReplacedPlaybackTest : public TaskEngineTest, public ::testing::WithParamInterface<ReplacedCase> {};

}  // namespace

// The user replaces a playback task (new item, stop, or the set goes away)
// while its first action waits for an answer that never comes, or comes as
// a time-out or fault. The replaced task ends without a word to the user and
// without touching the proxy; what replaced it gets the set.
TEST_P(ReplacedPlaybackTest, EndsQuietlyAndLetsTheNextRequestThrough)
{
    const auto& c = GetParam();
    // The LGDLNATV model has no Play step; that set's sequence ends with SetURI.
    const bool lg = c.alias == QLatin1String("LGDLNATV");
    makeRenderer(model(lg ? QStringList{"Stop", "SetURI"} : QStringList{"Stop", "SetURI", "Play"}, {}, c.alias));
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/other.mp4";
    // Only the one action is scripted, so a replacement's own actions get immediate Ok answers.
    tv.script(c.silentAction, {c.firstStop});
    manager().addPlaybackTaskWithFlags(videoItem("http://10.0.0.9/first.mp4"), KVRPlaybackFlagOrdinary);
    if (c.silentAction == QLatin1String("Stop")) {
        // At 1.0 s the Stop sent at 0.8 s is still waiting for its scripted answer.
        run(1.0);
        ASSERT_EQ(commands(), QStringList{"0.8 Stop"});
    } else {
        // Runs for up to 10 s until the last command sent is the silent action, then half a second
        // more to show that nothing followed it.
        ASSERT_TRUE(runUntil([&] { return !commands().isEmpty() && commands().last().endsWith(c.silentAction); }, 10));
        run(0.5);
        ASSERT_TRUE(commands().last().endsWith(c.silentAction)) << commands().join(", ").toStdString();
    }
    auto replaced = manager().currentTask();
    ASSERT_TRUE(replaced);
    // Later sends are selected with sentSince(replacedAt), so the replaced task's earlier actions
    // are left out.
    const double replacedAt = tv.now();

    switch (c.by) {
    case Replacement::Stop: manager().addStopTask(); break;
    case Replacement::NewPlayback:
        manager().addPlaybackTaskWithFlags(videoItem("http://10.0.0.9/second.mp4"), KVRPlaybackFlagOrdinary);
        break;
    // A leaving set first stops answering anything and then goes through the same teardown as
    // Finish.
    case Replacement::Leave:
        tv.answerEverythingNever(true);
        [[fallthrough]];
    case Replacement::Finish:
        // What the renderer controller does when its set leaves.
        manager().setFinishing(true);
        manager().stopPollingTimer();
        manager().invalidateCurrentTask();
        manager().removeAllTasksButCurrent();
        manager().checkFinished();
        break;
    }
    // Forty-five seconds covers the longest scripted delay, 30 s, together with the response and
    // skip timers that follow it.
    run(45);

    EXPECT_TRUE(replaced->hasFinished());
    EXPECT_TRUE(manager().taskQueue().isEmpty());
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    EXPECT_TRUE(renderer->forwardedErrors.isEmpty());
    EXPECT_TRUE(renderer->timeoutErrors.isEmpty()) << renderer->timeoutErrors.join("; ").toStdString();
    // A replaced task must not close the proxy's connections to the host, as a failing task does.
    EXPECT_TRUE(proxy->closedHosts.isEmpty());
    QStringList uris;  // sent after the replacement
    for (const auto& s : tv.sentSince(replacedAt))
        if (s.action == "SetAVTransportURI") uris << s.uri;
    switch (c.by) {
    case Replacement::Stop:
        EXPECT_EQ(tv.transportState, "STOPPED");
        EXPECT_TRUE(uris.isEmpty());
        EXPECT_TRUE(renderer->taskToFinishHistory.contains(KVRTaskTypeStop));
        break;
    case Replacement::NewPlayback:
        EXPECT_EQ(uris, QStringList{"http://10.0.0.9/second.mp4"});
        EXPECT_EQ(tv.transportState, "PLAYING");
        break;
    case Replacement::Finish:
    case Replacement::Leave:
        // The controller is let go exactly once, even though the replaced task may end later than
        // the teardown.
        EXPECT_EQ(renderer->finishedCalls, 1) << "the controller is let go";
        EXPECT_TRUE(uris.isEmpty());
        break;
    }
}

// Each row pairs one way the waiting action ends (never, library time-out, response error or
// fault, some after a delay) with one replacement. The LGDLNATV rows rely on the 5 s skip, and the
// Play rows silence the sequence's last action.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplacedPlaybackTest,
    ::testing::Values(
        // LG: the 5 s skip ends it, and so does the library's time-out.
        ReplacedCase{"LGSilentThenStop", "LGDLNATV", Answer{Outcome::Never}, Replacement::Stop},
        ReplacedCase{"LGSilentThenNewItem", "LGDLNATV", Answer{Outcome::Never}, Replacement::NewPlayback},
        ReplacedCase{"LGSilentThenSetGone", "LGDLNATV", Answer{Outcome::Never}, Replacement::Finish},
        ReplacedCase{"LGLibraryTimeoutThenStop", "LGDLNATV", Answer{Outcome::LibraryTimeout, 0, QString(), 4.0},
                     Replacement::Stop},
        // LG, the sequence's last action unanswered: nothing is left to
        // send, yet the replaced task ends at the 5 s skip, without waiting
        // for a poll that a leaving set never answers.
        ReplacedCase{"LGLastActionSilentThenStop", "LGDLNATV", Answer{Outcome::Never}, Replacement::Stop, "Play"},
        ReplacedCase{"LGLastActionSilentThenSetLeaves", "LGDLNATV", Answer{Outcome::Never}, Replacement::Leave,
                     "Play"},
        // Other models: the library's time-out, or a fault, for an item the
        // user already replaced.
        ReplacedCase{"LibraryTimeoutThenStop", "SamsungTV", Answer{Outcome::LibraryTimeout, 0, QString(), 30.0},
                     Replacement::Stop},
        ReplacedCase{"LibraryTimeoutThenNewItem", "SamsungTV", Answer{Outcome::LibraryTimeout, 0, QString(), 30.0},
                     Replacement::NewPlayback},
        ReplacedCase{"SilentThenStop", "SamsungTV", Answer{Outcome::Never}, Replacement::Stop},
        ReplacedCase{"ResourceNotFoundThenStop", "SamsungTV",
                     Answer{Outcome::ResponseError, 716, "Resource not found", 2.0}, Replacement::Stop},
        ReplacedCase{"TransportLockedThenNewItem", "SamsungTV",
                     Answer{Outcome::ResponseError, 705, "Transport locked", 2.0}, Replacement::NewPlayback},
        ReplacedCase{"SoapFaultThenStop", "SamsungTV", Answer{Outcome::Fault, 501, "Action Failed", 2.0},
                     Replacement::Stop}),
    [](const auto& info) { return std::string(info.param.name); });

// Starting a playback runs on the main thread: it never waits for the
// system resolver, whatever host the item names.
TEST_F(TaskEngineTest, StartingAPlaybackLooksUpNoHostName)
{
    // The hosts use the reserved .invalid suffix, so they cannot resolve. The probe is scripted to
    // report each URI as found, so only the task itself could trigger a lookup.
    for (const QString uri : {QStringLiteral("http://media.kvr-test.invalid/a.mp4"),
                              QStringLiteral("https://cdn.kvr-test.invalid/b.mp4")}) {
        SCOPED_TRACE(uri.toStdString());
        tv.transportState = "NO_MEDIA_PRESENT";
        tv.currentURI.clear();
        // Each URI gets a fresh renderer and television state, so the second iteration does not
        // inherit the first one's PLAYING state.
        makeRenderer(model({"SetURI"}));
        KVRURLProbeResult found;
        found.destinationURL = QUrl(uri);
        found.contentType = "video/mp4";
        KVRURLProbe::setFactory(
            [&](const QUrl&) { return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Found, found); });
        // The spy is cleared right before the task is queued, so only lookups made while starting
        // this playback are counted.
        NameLookupSpy::reset();
        manager().addPlaybackTaskWithFlags(videoItem(uri), KVRPlaybackFlagOrdinary);
        run(3);
        EXPECT_EQ(renderer->lastRequestedURI, uri);
        EXPECT_EQ(tv.transportState, "PLAYING");
        EXPECT_TRUE(NameLookupSpy::names().isEmpty()) << NameLookupSpy::names().join(", ").toStdString();
        // Stops this renderer's polling and lets half a second pass so no poll from this iteration
        // is still pending when the next one builds its renderer.
        renderer->taskManager()->setFinishing(true);
        renderer->taskManager()->stopPollingTimer();
        run(0.5);
    }
}
