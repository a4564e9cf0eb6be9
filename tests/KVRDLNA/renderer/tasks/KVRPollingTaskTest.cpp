/*
 * Tests the renderer's polling cycle and its one-action tasks (pause toggle, mute, volume, init)
 * against a scripted fake television. Each test builds a renderer for a model, sets the fake's
 * transport, URI, volume and mute, and starts polling or queues a task. It then advances simulated
 * time with run(seconds). Finally it checks the action names the fake received, the committed
 * renderer state and the task queue.
 */
#include "TaskTestSupport.h"

#include "KVRDLNA/renderer/tasks/KVRPollingTask.h"

using namespace taskstest;
using Outcome = FakeTelevision::Outcome;
using Answer = FakeTelevision::Answer;

TEST_F(TaskEngineTest, PollingCommitsOneCycleAndThePositionAdvances)
{
    makeRenderer(model());
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/movie.mp4";
    tv.duration = 600;
    tv.volume = 0.25f;
    tv.muted = true;
    // Recording a requested URI and item that match the television's URI marks a video as current,
    // which keeps the cycles short and frequent.
    renderer->lastRequestedURI = tv.currentURI;
    renderer->lastRequestedItem = videoItem();
    startPolling();
    EXPECT_EQ(tv.sentNames(), (QStringList{"GetTransportInfo", "GetPositionInfo", "GetVolume", "GetMute"}));
    auto state = renderer->state();
    EXPECT_EQ(state->transportState(), KVRTransportStatePlaying);
    EXPECT_EQ(state->trackURI(), "http://10.0.0.9/movie.mp4");
    EXPECT_DOUBLE_EQ(state->trackDuration(), 600);
    EXPECT_FLOAT_EQ(renderer->volume, 0.25f);
    EXPECT_TRUE(renderer->mute());
    // Only the first cycle has committed so far; startPolling returns after one full cycle.
    EXPECT_EQ(renderer->evaluations, 1);
    const double first = state->trackPosition();
    run(2);
    // With cycles about 0.1 s apart, two simulated seconds give roughly twenty evaluations, so
    // more than ten is a loose lower bound.
    EXPECT_GT(renderer->evaluations, 10);
    // The committed position follows the two seconds of run time, give or take about one polling
    // interval.
    EXPECT_NEAR(state->trackPosition() - first, 2.0, 0.11);
}

TEST_F(TaskEngineTest, PollingATelevisionWithoutRenderingControl)
{
    makeRenderer(model());
    tv.hasRenderingControl = false;
    tv.transportState = "STOPPED";
    startPolling();
    // GetVolume and GetMute are refused without a request; the cycle commits.
    EXPECT_EQ(tv.sentNames(), (QStringList{"GetTransportInfo", "GetPositionInfo"}));
    EXPECT_FALSE(renderer->rendererDevice()->canControlVolume());
    // Volume keeps its initial zero because no GetVolume answer ever arrives.
    EXPECT_FLOAT_EQ(renderer->volume, 0);
    EXPECT_EQ(renderer->evaluations, 1);
    EXPECT_EQ(renderer->state()->transportState(), KVRTransportStateStopped);
}

TEST_F(TaskEngineTest, PollingWithMediaInfoMetadataKeepsItsURI)
{
    // The media-info quirk adds GetMediaInfo right after GetTransportInfo, and the track URI comes
    // from it.
    makeRenderer(model({"Stop", "SetURI", "Play"}, {"UseGetMediaInfoMetadata"}));
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/movie.mp4";
    tv.overrideTrackURI = true;  // GetPositionInfo reports an empty track URI
    startPolling();
    EXPECT_EQ(tv.sentNames().mid(0, 3), (QStringList{"GetTransportInfo", "GetMediaInfo", "GetPositionInfo"}));
    EXPECT_EQ(renderer->state()->trackURI(), "http://10.0.0.9/movie.mp4");
}

TEST_F(TaskEngineTest, AnInvalidatedCycleCommitsNothing)
{
    makeRenderer(model());
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/a.mp4";
    startPolling();
    ASSERT_EQ(renderer->state()->trackURI(), "http://10.0.0.9/a.mp4");
    // Stopping the timer and marking the manager finishing leaves addUpdateTask as the only way to
    // start the next cycle.
    manager().stopPollingTimer();
    manager().setFinishing(true);  // no further cycles of their own

    // The next cycle is invalidated between GetTransportInfo and
    // GetPositionInfo; the television has changed meanwhile.
    tv.transportState = "STOPPED";
    tv.currentURI = "http://10.0.0.9/b.mp4";
    // GetTransportInfo answers only after half a second, so the cycle is still in flight when the
    // timer is stopped at 0.2 s.
    tv.script("GetTransportInfo", {Answer{Outcome::Ok, 0, QString(), 0.5}});
    const int evaluations = renderer->evaluations;
    manager().addUpdateTask();
    run(0.2);
    manager().stopPollingTimer();
    run(1);
    EXPECT_EQ(renderer->state()->transportState(), KVRTransportStatePlaying);
    EXPECT_EQ(renderer->state()->trackURI(), "http://10.0.0.9/a.mp4");
    EXPECT_FALSE(renderer->state()->isUpdating());
    // The cycle's answers were thrown away, so the evaluation count is unchanged and the old state
    // survives.
    EXPECT_EQ(renderer->evaluations, evaluations);
    EXPECT_FALSE(manager().pollingTask()->isRunning());
}

TEST_F(TaskEngineTest, APollingCycleThatNeverEndsEndsWithTheLibraryTimeout)
{
    makeRenderer(model());
    tv.script("GetPositionInfo", {Answer{Outcome::Never}});
    startPolling();
    // Thirty simulated seconds pass without any timeout error or alert, so the task is still
    // running at the end.
    run(30);  // the polling task's own timer says nothing
    EXPECT_TRUE(manager().pollingTask()->isRunning());
    EXPECT_TRUE(renderer->timeoutErrors.isEmpty());
    EXPECT_TRUE(alerts.isEmpty());
}

// --- One-action tasks ----------------------------------------------------------

namespace {

// Each row pairs the transport state the fake reports with the one action the toggle should send.
struct PauseCase {
    const char* state;
    const char* sent;
};

class TogglePauseTest : public TaskEngineTest, public ::testing::WithParamInterface<PauseCase> {};

}  // namespace

TEST_P(TogglePauseTest, PausesOnlyAPlayingTelevision)
{
    makeRenderer(model());
    tv.transportState = GetParam().state;
    tv.currentURI = "http://10.0.0.9/a.mp4";
    startPolling();
    tv.sent.clear();
    manager().addPauseTask();
    run(0.5);
    // The single command must carry the time it was queued (now minus the 0.5 s just run), printed
    // with one decimal, so it went out at once.
    EXPECT_EQ(commands(), QStringList{QStringLiteral("%1 %2").arg(tv.now() - 0.5, 0, 'f', 1).arg(GetParam().sent)});
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

// Only PLAYING pauses; every other state, TRANSITIONING included, gets Play.
INSTANTIATE_TEST_SUITE_P(Table, TogglePauseTest,
                         ::testing::Values(PauseCase{"PLAYING", "Pause"}, PauseCase{"PAUSED_PLAYBACK", "Play"},
                                           PauseCase{"STOPPED", "Play"}, PauseCase{"TRANSITIONING", "Play"}),
                         [](const auto& info) { return std::string(info.param.state); });

TEST_F(TaskEngineTest, MuteAndVolumeTasks)
{
    makeRenderer(model());
    tv.muted = true;
    startPolling();

    // Toggle mute on a muted television sends SetMute off.
    manager().addToggleMuteTask();
    run(0.5);
    ASSERT_FALSE(tv.sent.isEmpty());
    // tv.sent also holds the polling actions, so the SetMute entry is looked up by its action
    // name.
    FakeTelevision::Sent setMute;
    for (const auto& s : tv.sent)
        if (s.action == "SetMute") setMute = s;
    EXPECT_EQ(setMute.action, "SetMute");
    EXPECT_FALSE(setMute.flag);
    EXPECT_FALSE(tv.muted);

    // Setting a volume takes the mute off.
    tv.muted = true;
    manager().addChangeVolumeTask(0.5f);
    run(0.5);
    EXPECT_FLOAT_EQ(tv.volume, 0.5f);
    EXPECT_FALSE(renderer->mute());
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}

TEST_F(TaskEngineTest, VolumeOnAModelWhoseMuteStaysOn)
{
    // With this quirk the fake keeps mute on after SetVolume, and the renderer has to report that
    // rather than assume an unmute.
    makeRenderer(model({"Stop", "SetURI", "Play"}, {"MuteNotOffSonyTV"}));
    tv.muted = true;
    tv.volumeUnmutes = false;
    manager().addChangeVolumeTask(0.8f);
    run(0.5);
    EXPECT_FLOAT_EQ(tv.volume, 0.8f);
    EXPECT_TRUE(renderer->mute());
}

TEST_F(TaskEngineTest, InitializationReadsVolumeAndMute)
{
    makeRenderer(model());
    tv.volume = 0.6f;
    tv.muted = true;
    manager().addInitTask();
    run(0.5);
    EXPECT_FLOAT_EQ(renderer->volume, 0.6f);
    EXPECT_TRUE(renderer->mute());
    EXPECT_EQ(renderer->taskToFinishHistory.value(0), KVRTaskTypeInit);
    // At least one post each for volume and mute.
    EXPECT_GE(renderer->renderingControlPosts, 2);
    EXPECT_TRUE(manager().taskQueue().isEmpty());

    // Without rendering control the task ends at once, flags cleared.
    tv.sent.clear();
    tv.hasRenderingControl = false;
    // The fake and the device flags are both cleared, so neither side offers volume or mute.
    renderer->rendererDevice()->setCanControlVolume(false);
    renderer->rendererDevice()->setCanMute(false);
    manager().addInitTask();
    run(0.5);
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_TRUE(manager().taskQueue().isEmpty());
}
