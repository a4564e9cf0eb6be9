#include "TaskTestSupport.h"

#include "KVRDLNA/renderer/tasks/KVRPollingTask.h"

#include <optional>
#include <thread>

using namespace taskstest;
using Outcome = FakeTelevision::Outcome;
using Answer = FakeTelevision::Answer;

namespace {

QList<qint32> types(const QList<KVRMediaRendererTaskPtr>& tasks)
{
    QList<qint32> out;
    for (const auto& t : tasks) out << t->taskType();
    return out;
}

QList<double> timesOf(const FakeTelevision& tv, const QString& action)
{
    QList<double> out;
    for (const auto& s : tv.sent)
        if (s.action == action) out << s.at;
    return out;
}

struct IntervalCase {
    const char* name;
    std::optional<qint32> currentType;  // none: no current item
    double expectedGap;
};

class PollingIntervalTest : public TaskEngineTest, public ::testing::WithParamInterface<IntervalCase> {};

}  // namespace

// After a cycle with nothing queued, the next one starts 5.0 s later for a
// photo, an unknown item or none, 0.1 s later for anything else.
TEST_P(PollingIntervalTest, NextCycleStartsAfterTheInterval)
{
    const auto& c = GetParam();
    makeRenderer(model());
    if (c.currentType) {
        auto item = videoItem();
        item->setMediaType(*c.currentType);
        tv.currentURI = item->uri();
        renderer->lastRequestedURI = item->uri();
        renderer->lastRequestedItem = item;
    }
    startPolling();
    run(11);
    const auto starts = timesOf(tv, "GetTransportInfo");
    ASSERT_GE(starts.size(), 3);
    EXPECT_NEAR(starts[1] - starts[0], c.expectedGap, 1e-6);
    EXPECT_NEAR(starts[2] - starts[1], c.expectedGap, 1e-6);
    EXPECT_DOUBLE_EQ(manager().pollingInterval(), c.expectedGap);
}

INSTANTIATE_TEST_SUITE_P(Table, PollingIntervalTest,
                         ::testing::Values(IntervalCase{"NoItem", std::nullopt, 5.0},
                                           IntervalCase{"Unknown", KVRMediaItem::MediaTypeUnknown, 5.0},
                                           IntervalCase{"Photo", KVRMediaItem::MediaTypePhoto, 5.0},
                                           IntervalCase{"Video", KVRMediaItem::MediaTypeVideo, 0.1},
                                           IntervalCase{"AudioStream", KVRMediaItem::MediaTypeAudioStream, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds the queue: a playback task whose probe never answers stays current
// (and running) for the whole test.
class QueueTest : public TaskEngineTest {
protected:
    void holdQueue()
    {
        makeRenderer(model());
        KVRURLProbe::setFactory([this](const QUrl&) {
            return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Never, KVRURLProbeResult{});
        });
        manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
        run(0.5);
        ASSERT_EQ(types(manager().taskQueue()), QList<qint32>{KVRTaskTypePlayback});
    }
};

TEST_F(QueueTest, ToggleRequestsCancelOnlyTheirOwnKind)
{
    holdQueue();
    // Two pause requests leave no pause task.
    manager().addPauseTask();
    manager().addPauseTask();
    EXPECT_EQ(types(manager().taskQueue()), QList<qint32>{KVRTaskTypePlayback});
    EXPECT_EQ(renderer->stateUpdateTimeResets, 1);

    // [current, seek, mute] + mute: the mute goes, the seek stays.
    manager().addSeekTask(30);
    manager().addToggleMuteTask();
    EXPECT_EQ(types(manager().taskQueue()), (QList<qint32>{KVRTaskTypePlayback, KVRTaskTypeSeek, KVRTaskTypeMute}));
    manager().addToggleMuteTask();
    EXPECT_EQ(types(manager().taskQueue()), (QList<qint32>{KVRTaskTypePlayback, KVRTaskTypeSeek}));
}

TEST_F(QueueTest, APauseRequestWhileAPauseIsCurrentIsDropped)
{
    makeRenderer(model());
    tv.script("Pause", {Answer{Outcome::Never}});
    tv.transportState = "PLAYING";
    manager().addPauseTask();
    run(0.5);
    ASSERT_EQ(types(manager().taskQueue()), QList<qint32>{KVRTaskTypePause});
    manager().addPauseTask();
    EXPECT_EQ(types(manager().taskQueue()), QList<qint32>{KVRTaskTypePause});
}

TEST_F(TaskEngineTest, AQueuedSeekWaitsForThePlaybackAndAFreshCycle)
{
    makeRenderer(model({"SetURI"}));
    tv.playDelay = 2;  // TRANSITIONING for two seconds
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagOrdinary);
    manager().addSeekTask(42);
    run(8);
    const QStringList names = tv.sentNames();
    const qsizetype play = names.indexOf("Play");
    const qsizetype seek = names.indexOf("Seek");
    ASSERT_GE(play, 0);
    ASSERT_GT(seek, play);
    const double playingAt = timesOf(tv, "Play").first() + 2;
    EXPECT_GE(tv.sent[seek].at, playingAt);
    // A whole polling cycle ran between the playback's end and the seek.
    EXPECT_EQ(names.mid(seek - 4, 4), (QStringList{"GetTransportInfo", "GetPositionInfo", "GetVolume", "GetMute"}));
    EXPECT_DOUBLE_EQ(tv.sent[seek].seconds, 42);
    EXPECT_EQ(renderer->taskToFinishHistory, (QList<qint32>{KVRTaskTypePlayback, 8, KVRTaskTypeSeek}));
}

namespace {

struct SplashCase {
    const char* name;
    QString state;
    bool currentIsSplash;
    bool itemIsSplash;
    quint32 flags;
    bool queued;
};

class SplashRuleTest : public TaskEngineTest, public ::testing::WithParamInterface<SplashCase> {};

}  // namespace

// A logo never interrupts real playback unless forced.
TEST_P(SplashRuleTest, QueuesOrDrops)
{
    const auto& c = GetParam();
    makeRenderer(model());
    tv.transportState = c.state;
    tv.currentURI = "http://10.0.0.9/other.mp4";
    startPolling();
    run(0.05);
    auto current = videoItem("http://10.0.0.9/other.mp4");
    current->setIsSplash(c.currentIsSplash);
    renderer->currentItem = current;
    auto item = videoItem("http://10.0.0.2:8080/_bundle/logo.jpg");
    item->setIsSplash(c.itemIsSplash);
    manager().addPlaybackTaskWithFlags(item, c.flags);
    EXPECT_EQ(types(manager().taskQueue()),
              c.queued ? QList<qint32>{KVRTaskTypePlayback} : QList<qint32>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SplashRuleTest,
                         ::testing::Values(SplashCase{"LogoOverPlayback", "PLAYING", false, true, 0x1, false},
                                           SplashCase{"ForcedLogo", "PLAYING", false, true, 0x4, true},
                                           SplashCase{"LogoWhenStopped", "STOPPED", false, true, 0x1, true},
                                           SplashCase{"LogoWithoutMedia", "NO_MEDIA_PRESENT", false, true, 0x1, true},
                                           SplashCase{"LogoOverLogo", "PLAYING", true, true, 0x1, true},
                                           SplashCase{"ItemOverPlayback", "PLAYING", false, false, 0x1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskEngineTest, NoItemQueuesAStopThatClosesTheRelayEvenWhenItFails)
{
    makeRenderer(model());
    tv.transportState = "PLAYING";
    tv.script("Stop", {Answer{Outcome::Fault, 501, "Action Failed"}});
    manager().addPlaybackTaskWithFlags(nullptr, KVRPlaybackFlagOrdinary);
    EXPECT_EQ(types(manager().taskQueue()), QList<qint32>{KVRTaskTypeStop});
    run(1);
    EXPECT_EQ(streams->closes, 1);
    EXPECT_TRUE(manager().taskQueue().isEmpty());
    EXPECT_TRUE(alerts.isEmpty());  // only playback tasks alert without a text of their own
    EXPECT_EQ(proxy->closedHosts, QStringList{"10.0.0.7"});
    EXPECT_EQ(renderer->loadingViewHides, 1);
}

TEST_F(TaskEngineTest, TheDeadListKeepsTheTwoLatestTasks)
{
    makeRenderer(model());
    tv.currentURI = "http://10.0.0.9/movie.mp4";
    tv.transportState = "PLAYING";
    for (double s : {10.0, 20.0, 30.0}) {
        manager().addSeekTask(s);
        run(0.5);
    }
    auto dead = manager().deadTasks();
    ASSERT_EQ(dead.size(), 2);
    EXPECT_EQ(types(dead), (QList<qint32>{KVRTaskTypeSeek, KVRTaskTypeSeek}));
    QList<double> seeks;
    for (const auto& s : tv.sent)
        if (s.action == "Seek") seeks << s.seconds;
    EXPECT_EQ(seeks, (QList<double>{10, 20, 30}));
}

struct AlertCase {
    const char* name;
    QString description;
    std::optional<QString> message;  // none: no alert
};

class ErrorAlertTest : public TaskEngineTest, public ::testing::WithParamInterface<AlertCase> {};

// A television's fault text is never split into the alert's title and
// message: it is the message, whole, as plain one-line text of bounded
// length, under the SDK's own title. A command without a "|" in the text
// shows nothing. (The SDK's own "title|message" texts keep their split: the
// playback table's 705, 716 and 718 rows.)
TEST_P(ErrorAlertTest, ShowsTheTelevisionsTextSafely)
{
    const auto& c = GetParam();
    makeRenderer(model());
    tv.currentURI = "http://10.0.0.9/movie.mp4";
    tv.transportState = "PLAYING";
    tv.script("Seek", {Answer{Outcome::Fault, 710, c.description}});
    manager().addSeekTask(5);
    run(1);
    if (c.message) {
        EXPECT_EQ(alertTitles, QStringList{"Error occurred"});
        EXPECT_EQ(alertMessages, QStringList{*c.message});
    } else {
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    }
    EXPECT_EQ(proxy->closedHosts, QStringList{"10.0.0.7"});
    EXPECT_EQ(renderer->loadingViewHides, 1);
    EXPECT_TRUE(renderer->forwardedErrors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorAlertTest,
    ::testing::Values(AlertCase{"TitleAndMessage", "Seek failed|The position is out of range",
                                QStringLiteral("Seek failed|The position is out of range")},
                      AlertCase{"EveryPartStaysInTheMessage", "A|B|C", QStringLiteral("A|B|C")},
                      AlertCase{"ATitleOfItsOwnIsText", "Your TV needs an update|Call 555-0100",
                                QStringLiteral("Your TV needs an update|Call 555-0100")},
                      AlertCase{"PlainTextNoAlert", "Seek mode not supported", std::nullopt},
                      AlertCase{"ControlCharacters", QStringLiteral("Bad\u0001Title|Line one\r\nLine\u202Etwo\u0007"),
                                QStringLiteral("Bad Title|Line one Line two")},
                      AlertCase{"LongTextCapped", "T|" + QString(5000, QLatin1Char('x')),
                                "T|" + QString(597, QLatin1Char('x')) + QChar(0x2026)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskEngineTest, AFinishingManagerReportsWhenItsLastTaskEnded)
{
    makeRenderer(model());
    tv.currentURI = "http://10.0.0.9/movie.mp4";
    tv.transportState = "PLAYING";
    tv.script("Seek", {Answer{Outcome::Ok, 0, QString(), 2.0}});
    manager().addSeekTask(5);
    run(0.5);
    manager().setFinishing(true);
    manager().stopPollingTimer();
    manager().checkFinished();
    EXPECT_EQ(renderer->finishedCalls, 0);
    run(3);
    EXPECT_EQ(renderer->finishedCalls, 1);
    EXPECT_FALSE(manager().isPollingTimerPending());
}

TEST_F(TaskEngineTest, ANewPlaybackReplacesAWaitingOneWithoutSendingForTheOldItem)
{
    makeRenderer(model({"Stop", "SetURI", "Play"}));
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/other.mp4";
    manager().addPlaybackTaskWithFlags(videoItem("http://10.0.0.9/first.mp4"), KVRPlaybackFlagOrdinary);
    run(1.0);  // the Stop went out at 0.8
    manager().addPlaybackTaskWithFlags(videoItem("http://10.0.0.9/second.mp4"), KVRPlaybackFlagOrdinary);
    run(6);
    QStringList uris;
    for (const auto& s : tv.sent)
        if (s.action == "SetAVTransportURI") uris << s.uri;
    EXPECT_EQ(uris, QStringList{"http://10.0.0.9/second.mp4"});
    EXPECT_EQ(tv.transportState, "PLAYING");
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

TEST_F(QueueTest, APlaybackStillResolvingIsReplacedAtOnceAndSilently)
{
    holdQueue();  // its probe never answers
    KVRURLProbe::setFactory(nullptr);
    manager().addPlaybackTaskWithFlags(videoItem("http://10.0.0.9/second.mp4"), KVRPlaybackFlagOrdinary);
    run(3);
    EXPECT_EQ(renderer->lastRequestedURI, "http://10.0.0.9/second.mp4");
    EXPECT_EQ(tv.transportState, "PLAYING");
    run(25);  // past the first task's resolving deadline
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    EXPECT_TRUE(renderer->forwardedErrors.isEmpty());
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

namespace {

struct NotStartedCase {
    const char* name;
    QString uri;
    bool replacedByStop;  // else by a new playback request
};

void PrintTo(const NotStartedCase& c, std::ostream* os) { *os << c.name; }

class ReplacedBeforeStartTest : public TaskEngineTest, public ::testing::WithParamInterface<NotStartedCase> {};

}  // namespace

// A playback request replaced while it still waits for the polling cycle to
// end is never started: no probe, no live or relay context, no proxy reset,
// and the request that replaced it goes out as soon as the cycle ends, even
// when the replaced item's URL would never have resolved.
TEST_P(ReplacedBeforeStartTest, NeverStartsAndDoesNotDelayTheNextRequest)
{
    const auto& c = GetParam();
    makeRenderer(model());
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/other.mp4";
    tv.latency = 0.05;  // the cycle in flight takes a while
    streams->openDelay = -1;
    int probes = 0;
    KVRURLProbe::setFactory([&](const QUrl&) {
        ++probes;
        return std::make_shared<ScriptedProbe>(scheduler, ScriptedProbe::Mode::Never, KVRURLProbeResult{});
    });
    renderer->usingProxy = true;  // left from the item now playing
    startPolling();
    ASSERT_TRUE(manager().pollingTask()->isRunning());

    manager().addPlaybackTaskWithFlags(KVRMediaItem::initWithUriTitle(c.uri, "First"), KVRPlaybackFlagOrdinary);
    auto replaced = manager().currentTask();
    ASSERT_TRUE(replaced);
    KVRURLProbe::setFactory(nullptr);  // the replacement's URL resolves
    if (c.replacedByStop) {
        manager().addStopTask();
    } else {
        streams->openDelay = 0;
        manager().addPlaybackTaskWithFlags(KVRMediaItem::initWithUriTitle("mirror://OurScreen", "Screen"),
                                           KVRPlaybackFlagOrdinary);
    }
    run(4);

    EXPECT_FALSE(replaced->isRunning());
    EXPECT_TRUE(manager().deadTasks().contains(replaced));
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    EXPECT_TRUE(proxy->closedHosts.isEmpty());
    EXPECT_TRUE(manager().taskQueue().isEmpty());
    if (c.replacedByStop) {
        EXPECT_TRUE(streams->liveOpened.isEmpty());
        EXPECT_TRUE(renderer->usingProxy);
        EXPECT_EQ(renderer->taskToFinishHistory, QList<qint32>{KVRTaskTypeStop});
        const QStringList sent = commands();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_LT(tv.sent.at(tv.sentNames().indexOf("Stop")).at, 1.0) << sent.join(", ").toStdString();
        EXPECT_EQ(tv.transportState, "STOPPED");
    } else {
        EXPECT_EQ(streams->liveOpened.size(), 1);
        EXPECT_EQ(renderer->lastRequestedURI, kServer + "/mirror/" + kLiveID);
        EXPECT_EQ(tv.transportState, "PLAYING");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacedBeforeStartTest,
                         ::testing::Values(NotStartedCase{"ScreenThenStop", "mirror://OurScreen", true},
                                           NotStartedCase{"ProbedThenStop", "http://10.0.0.9/movie.mp4", true},
                                           NotStartedCase{"ProbedThenScreen", "http://10.0.0.9/movie.mp4", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Polling cycles start on the main thread only: a request from a UPnP
// library thread (a task's last result) is handed over, so the check for a
// running cycle and its start can never interleave with the main thread's.
TEST_F(TaskEngineTest, PollingCyclesStartOnTheMainThreadOnly)
{
    makeRenderer(model());
    tv.latency = 0.05;
    {
        std::thread a([this] { manager().addUpdateTask(); });
        std::thread b([this] { manager().actionsSent(); });
        a.join();
        b.join();
    }
    EXPECT_TRUE(tv.sent.isEmpty()) << tv.sentNames().join(", ").toStdString();
    manager().addUpdateTask();  // the main thread asks too
    settle();
    EXPECT_EQ(tv.sentNames(), QStringList{"GetTransportInfo"});
    run(0.5);
    // One cycle at a time: every GetTransportInfo follows a finished cycle.
    const QStringList names = tv.sentNames();
    for (qsizetype i = 1; i < names.size(); ++i) {
        if (names[i] == "GetTransportInfo") {
            EXPECT_EQ(names[i - 1], "GetMute") << names.join(", ").toStdString();
        }
    }
}
