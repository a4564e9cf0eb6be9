#include "TaskTestSupport.h"

#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"

using namespace taskstest;

namespace {

struct SequenceCase {
    const char* name;
    QStringList steps;            // the model's Default sequence
    QString state;                // the television's transport state
    QString status;
    QStringList workarounds;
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
    tv.currentURI = c.state == "PLAYING" ? QStringLiteral("http://10.0.0.9/other.mp4") : QString();
    manager().addPlaybackTaskWithFlags(videoItem(), c.flags | KVRPlaybackFlagOrdinary);
    run(10);
    EXPECT_EQ(commands(), c.expected);
    auto dead = manager().deadTasks();
    ASSERT_EQ(dead.size(), 1);
    EXPECT_EQ(dead.first()->taskType(), KVRTaskTypePlayback);
    EXPECT_EQ(tv.transportState, "PLAYING");
    EXPECT_EQ(tv.currentURI, "http://10.0.0.9/movie.mp4");
    EXPECT_EQ(renderer->taskToFinishHistory.value(0), KVRTaskTypePlayback);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
}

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

TEST_F(TaskEngineTest, ResetStepSendsAnEmptyURIAndMetadataFollowsTheItem)
{
    makeRenderer(model({"Stop", "SetURI", "Play"}));
    tv.transportState = "PLAYING";
    tv.currentURI = "http://10.0.0.9/other.mp4";
    manager().addPlaybackTaskWithFlags(videoItem(), KVRPlaybackFlagReset);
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
    bool found = false;
    for (const auto& s : tv.sent) {
        if (s.action == "SetAVTransportURI" && s.uri == "http://10.0.0.9/b.mp4") {
            found = true;
            EXPECT_EQ(s.metadata, "");
        }
    }
    EXPECT_TRUE(found);
}
