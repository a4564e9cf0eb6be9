/*
 * Tests for KVRMediaController, which connects the UPnP library thread with action tasks and the
 * renderer registry. Some tests call OnActionResponse directly with a built outcome and check
 * which entry of a RecordingTask ran and what code came back. Others add renderer records on the
 * library thread through thread.sync, then check that the listener got them on the main thread and
 * which send calls the controller refuses. The fixture builds the library thread, the control
 * point and the controller in that order, and its destructor stops the control point and ends the
 * thread before those members go.
 */
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"
#include "platform/dispatch/MainThread.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

// Records every entry the bridge calls, as text, and on which thread.
class RecordingTask : public KVRActionResultReceiver {
public:
    // valid_ is what isValid answers, so a test can take the path for an invalid task, and type_
    // is what taskType answers.
    explicit RecordingTask(bool valid = true, qint32 type = 1) : valid_(valid), type_(type) {}

    qint32 taskType() const override { return type_; }
    bool isValid() const override { return valid_; }
    QString description() const override { return QStringLiteral("<RecordingTask>"); }
    // workarounds is empty unless a test fills it, so by default this answers false for every
    // name.
    bool rendererHasWorkaround(const QString& name) const override { return workarounds.contains(name); }

    void handleTimeout() override { add("handleTimeout"); }
    void handleErrorDescription(qint32 code, const QString& d) override
    {
        add(QStringLiteral("handleError %1 %2").arg(code).arg(d));
    }
    void handleActionResponseErrorDescription(qint32 code, const QString& d) override
    {
        add(QStringLiteral("handleActionResponseError %1 %2").arg(code).arg(d));
    }
    void handleTaskInvalid() override { add("handleTaskInvalid"); }
    void onSetAVTransportURIResult() override { add("onSetAVTransportURIResult"); }
    void onPlayResult() override { add("onPlayResult"); }
    void onStopResult() override { add("onStopResult"); }
    void onPauseResult() override { add("onPauseResult"); }
    void onSeekResult() override { add("onSeekResult"); }
    void onGetCurrentTransportActionsResult() override { add("onGetCurrentTransportActionsResult"); }
    void onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString& status, qint32 speed) override
    {
        add(QStringLiteral("onGetTransportInfoResult %1 %2 %3").arg(state, status).arg(speed));
    }
    void onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(qint32 track, const QString& uri,
                                                                                const QString& metadata,
                                                                                double duration,
                                                                                double position) override
    {
        add(QStringLiteral("onGetPositionInfoResult %1 %2 %3 %4 %5").arg(track).arg(uri, metadata).arg(duration).arg(position));
    }
    void onGetMediaInfoResultCurrentURICurrentMetadata(const QString& uri, const QString& metadata) override
    {
        add(QStringLiteral("onGetMediaInfoResult %1 %2").arg(uri, metadata));
    }
    void onSetVolumeResult() override { add("onSetVolumeResult"); }
    void onSetMuteResult() override { add("onSetMuteResult"); }
    void onGetVolumeResult(float v) override { add(QStringLiteral("onGetVolumeResult %1").arg(v)); }
    void onGetMuteResult(bool m) override { add(QStringLiteral("onGetMuteResult %1").arg(m)); }

    // The entries may run on the library thread while the test reads on the main one, so both
    // getters take the mutex.
    QStringList calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::thread::id lastThread() const
    {
        std::lock_guard lock(mutex_);
        return thread_;
    }

    QStringList workarounds;

private:
    // The call and its thread are stored under one lock, so lastThread always belongs to the last
    // recorded call.
    void add(const QString& call)
    {
        std::lock_guard lock(mutex_);
        calls_ << call;
        thread_ = std::this_thread::get_id();
    }
    mutable std::mutex mutex_;
    QStringList calls_;
    std::thread::id thread_;
    bool valid_;
    qint32 type_;
};

class RecordingListener : public KVRMediaControllerListener {
public:
    // onMain only turns false, so after any call off the main thread it stays false for the rest
    // of the test.
    void addMediaRenderer(const KVRRendererDevicePtr& device) override
    {
        onMain = onMain && MainThread::isMainThread();
        added << device;
    }
    void removeDeviceWithUUID(const QString& uuid) override
    {
        onMain = onMain && MainThread::isMainThread();
        removed << uuid;
    }
    void sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>&) override {}
    QList<KVRRendererDevicePtr> added;
    QStringList removed;
    bool onMain = true;
};

// The record is its own root, and avTransport false yields a renderer the controller ignores.
// volumeMaximum 60 is the range that scales GetVolume answers: 30 gives 0.5.
std::shared_ptr<KVRUPnPDeviceRecord> renderer(const QString& uuid, bool avTransport = true)
{
    auto r = std::make_shared<KVRUPnPDeviceRecord>();
    r->uuid = uuid;
    r->rootUuid = uuid;
    r->deviceType = QStringLiteral("urn:schemas-upnp-org:device:MediaRenderer:1");
    r->location = QStringLiteral("http://192.168.1.20:52235/dmr/SamsungMRDesc.xml");
    r->friendlyName = QStringLiteral("Living room");
    r->manufacturer = QStringLiteral("Samsung Electronics");
    r->modelName = QStringLiteral("UE46F6400");
    r->modelNumber = QStringLiteral("AllShare1.0");
    r->hasAVTransport = avTransport;
    r->hasRenderingControl = true;
    r->hasConnectionManager = true;
    r->canMute = true;
    r->canControlVolume = true;
    r->volumeMaximum = 60.0;
    return r;
}

// A result of 0 is success in these tests, and the others are KVRUPnPActionOutcome constants.
// upnpCode and description are the renderer's error details.
KVRUPnPActionOutcome outcome(qint32 result, QMap<QString, QString> out = {}, qint32 upnpCode = 0,
                             const QString& description = QString())
{
    KVRUPnPActionOutcome o;
    o.resultCode = result;
    o.out = std::move(out);
    o.upnpCode = upnpCode;
    o.upnpDescription = description;
    return o;
}

class MediaControllerTest : public ::testing::Test {
protected:
    // Taken down as the UPnP service does: the control point stops on the
    // library thread, then the thread runs what is still queued and ends
    // while the controller and the control point are still there (a send
    // posted by the test's last step must not run after them).
    ~MediaControllerTest() override
    {
        thread.sync([this] { controlPoint.stop(); });
        // Members are destroyed only after this body, so resetting threadOwner here ends the
        // thread while controlPoint and controller are still alive.
        threadOwner.reset();
    }

    // The declaration order matters: the reference binds to the owned thread, and controlPoint and
    // controller are built from members above them.
    std::unique_ptr<KVRUPnPLibraryThread> threadOwner = std::make_unique<KVRUPnPLibraryThread>();
    KVRUPnPLibraryThread& thread = *threadOwner;
    KVRUPnPControlPoint controlPoint{thread, {}};
    KVRMediaController controller{thread, controlPoint};
};

TEST_F(MediaControllerTest, ResultCodesReachTheTaskEntries)
{
    // The expected result below shows that TrackURI has "&amp;" decoded to "&", TrackDuration
    // NOT_IMPLEMENTED becomes 0, and RelTime 0:01:02 becomes 62 seconds.
    const QMap<QString, QString> position{{"Track", "1"},
                                          {"TrackURI", "http://h/a?x=1&amp;y=2"},
                                          {"TrackMetaData", "<DIDL-Lite/>"},
                                          {"TrackDuration", "NOT_IMPLEMENTED"},
                                          {"RelTime", "0:01:02"},
                                          {"AbsTime", "NOT_IMPLEMENTED"},
                                          {"RelCount", "2147483647"}};
    // The cases show several rules. A timeout reaches handleTimeout even for an invalid task. A
    // success for an invalid task gives handleTaskInvalid only. A failure without a UPnP code, and
    // kUnknownRenderer, give code 0 with "Action X failed.". A missing status reads as empty and a
    // speed of "fast" as 0. A RelCount of NOT_IMPLEMENTED gives error -2. GetMediaInfo decodes the
    // URI but not the metadata. GetProtocolInfo calls no entry.
    const struct {
        const char* action;
        KVRUPnPActionOutcome outcome;
        bool valid;
        QStringList expected;
    } cases[] = {
        {"Play", outcome(KVRUPnPActionOutcome::kTimeout), true, {"handleTimeout"}},
        {"GetPositionInfo", outcome(KVRUPnPActionOutcome::kTimeout), false, {"handleTimeout"}},
        {"Play", outcome(KVRUPnPActionOutcome::kFailed, {}, 701, "Transition not available"), true,
         {"handleError 701 Transition not available"}},
        {"Play", outcome(KVRUPnPActionOutcome::kFailed), true, {"handleError 0 Action Play failed."}},
        {"Stop", outcome(KVRUPnPActionOutcome::kUnknownRenderer), true, {"handleError 0 Action Stop failed."}},
        {"Play", outcome(0), true, {"onPlayResult"}},
        {"Play", outcome(0), false, {"handleTaskInvalid"}},
        {"GetPositionInfo", outcome(0, position), false, {"handleTaskInvalid"}},
        {"SetAVTransportURI", outcome(0), true, {"onSetAVTransportURIResult"}},
        {"Seek", outcome(0), true, {"onSeekResult"}},
        {"GetTransportInfo", outcome(0, {{"CurrentTransportState", "PLAYING"}, {"CurrentTransportStatus", "OK"},
                                         {"CurrentSpeed", "1"}}),
         true, {"onGetTransportInfoResult PLAYING OK 1"}},
        {"GetTransportInfo", outcome(0, {{"CurrentTransportState", "STOPPED"}, {"CurrentSpeed", "fast"}}), true,
         {"onGetTransportInfoResult STOPPED  0"}},
        {"GetPositionInfo", outcome(0, position), true,
         {"onGetPositionInfoResult 1 http://h/a?x=1&y=2 <DIDL-Lite/> 0 62"}},
        {"GetPositionInfo", outcome(0, {{"Track", "1"}, {"RelTime", "0:00:05"}, {"RelCount", "NOT_IMPLEMENTED"}}),
         true, {"handleActionResponseError -2 GetPositionInfo"}},
        {"GetMediaInfo", outcome(0, {{"CurrentURI", "http://h/a&amp;b"}, {"CurrentURIMetaData", "&lt;x&gt;"}}), true,
         {"onGetMediaInfoResult http://h/a&b &lt;x&gt;"}},
        {"GetMute", outcome(0, {{"CurrentMute", "1"}}), true, {"onGetMuteResult 1"}},
        {"GetCurrentTransportActions", outcome(0, {{"Actions", "Play,Stop"}}), true,
         {"onGetCurrentTransportActionsResult"}},
        {"GetProtocolInfo", outcome(0, {{"Sink", "http-get:*:video/mpeg:*"}}), true, {}},
        {"SetVolume", outcome(0), true, {"onSetVolumeResult"}},
        {"SetMute", outcome(0), true, {"onSetMuteResult"}},
        {"Pause", outcome(0), true, {"onPauseResult"}},
    };
    // A fresh task per case keeps each expected list to that case's calls alone.
    for (const auto& c : cases) {
        auto task = std::make_shared<RecordingTask>(c.valid);
        const qint32 returned = controller.OnActionResponse("tv-1", QString::fromLatin1(c.action), c.outcome, task);
        EXPECT_EQ(task->calls(), c.expected) << c.action << " result " << c.outcome.resultCode;
        // The expression equals resultCode itself, so every case expects the outcome's own code
        // back, 0 on success.
        EXPECT_EQ(returned, c.outcome.resultCode == 0 ? 0 : c.outcome.resultCode) << c.action;
    }
}

TEST_F(MediaControllerTest, AnOddRelCountIsZeroForRenderersKnownToSendOne)
{
    // The standard capability list must be loaded for the Philips model to get
    // KVRWorkaroundBrokenRelCountPhilipsTV.
    ASSERT_TRUE(KVRRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
        KVRRendererCapabilitiesManager::standardCapabilities().toUtf8()));
    auto philips = std::make_shared<KVRRendererDevice>();
    philips->setModelName(QStringLiteral("Philips TV DMR"));
    const auto workarounds = KVRRendererCapabilitiesManager::defaultManager().getWorkaroundsForDevice(philips.get());
    ASSERT_TRUE(workarounds && workarounds->isWorkaroundEnabled(KVRWorkaroundBrokenRelCountPhilipsTV));
    // The task's workarounds list is empty, so the answer that differs from the table's -2 error
    // comes from the current device given here. It is cleared again at once so later tests don't
    // see it.
    KVRRendererDevice::setCurrentDeviceProvider([philips] { return philips; });
    auto task = std::make_shared<RecordingTask>();
    controller.OnActionResponse(
        "tv-1", "GetPositionInfo",
        outcome(0, {{"Track", "1"}, {"TrackURI", "u"}, {"RelTime", "0:00:07"}, {"RelCount", "NOT_IMPLEMENTED"}}),
        task);
    KVRRendererDevice::setCurrentDeviceProvider(nullptr);
    // Metadata is empty and duration 0, and RelTime 0:00:07 gives position 7.
    EXPECT_EQ(task->calls(), QStringList{"onGetPositionInfoResult 1 u  0 7"});
}

TEST_F(MediaControllerTest, WithoutATaskFailuresAreOnlyLogged)
{
    // The tap is fed under a mutex, since log lines may come from the library thread.
    QStringList lines;
    std::mutex m;
    KVRLogSetTapForTesting([&](const QString& line) {
        std::lock_guard lock(m);
        lines << line;
    });
    // With no task, each call still returns the outcome's result code.
    EXPECT_EQ(controller.OnActionResponse("tv-1", "GetTransportInfo", outcome(KVRUPnPActionOutcome::kFailed), nullptr),
              KVRUPnPActionOutcome::kFailed);
    EXPECT_EQ(controller.OnActionResponse("tv-1", "Play", outcome(KVRUPnPActionOutcome::kTimeout), nullptr),
              KVRUPnPActionOutcome::kTimeout);
    EXPECT_EQ(controller.OnActionResponse("tv-1", "GetMute", outcome(0, {{"CurrentMute", "0"}}), nullptr), 0);
    // The tap is removed before lines is read, so no later line is added while the check runs.
    KVRLogSetTapForTesting(nullptr);
    std::lock_guard lock(m);
    EXPECT_TRUE(lines.filter("GetTransportInfo: action failed!").size() == 1) << lines.join("\n").toStdString();
}

// What a task saw, kept past the task's own end: the bridge may answer and let
// go of the task before the test looks. `ended` is set with the rest, by the
// task's destructor: a weak reference expires before that destructor runs.
struct TaskOutcome {
    std::mutex m;
    QStringList calls;
    std::thread::id thread;
    bool ended = false;
};

class WatchedTask : public RecordingTask {
public:
    // The destructor copies what the task recorded into the shared TaskOutcome, which outlives the
    // task.
    explicit WatchedTask(std::shared_ptr<TaskOutcome> outcome) : outcome_(std::move(outcome)) {}
    ~WatchedTask() override
    {
        std::lock_guard lock(outcome_->m);
        outcome_->calls = calls();
        outcome_->thread = lastThread();
        outcome_->ended = true;
    }

private:
    std::shared_ptr<TaskOutcome> outcome_;
};

TEST_F(MediaControllerTest, ALateAnswerFindsItsTaskAliveAndOnTheLibraryThread)
{
    std::thread::id libraryThread;
    // The library thread's id is taken so the test can check where the answer was delivered.
    thread.sync([&] { libraryThread = std::this_thread::get_id(); });
    auto outcome = std::make_shared<TaskOutcome>();
    std::weak_ptr<WatchedTask> watch;
    {
        auto task = std::make_shared<WatchedTask>(outcome);
        watch = task;
        // "gone-renderer" was never added, so the answer is a failure, and the test expects it to
        // be delivered as handleError 0.
        controller.sendPlay("gone-renderer", task);
        // The caller lets go at once; the bridge holds it until the answer.
    }
    // Had the bridge not held it, the task would have ended here without an
    // answer; it ends only once the answer was delivered.
    ASSERT_TRUE(testsupport::spinUntil([&] {
        std::lock_guard lock(outcome->m);
        return outcome->ended;
    }));
    EXPECT_TRUE(watch.expired());
    std::lock_guard lock(outcome->m);
    EXPECT_EQ(outcome->calls, QStringList{"handleError 0 Action Play failed."})
        << "the task was freed before its answer arrived";
    // The answer reached the task on the library thread, not on the test's thread.
    EXPECT_EQ(outcome->thread, libraryThread);
}

TEST_F(MediaControllerTest, RenderersReachTheRegistryOnTheMainThread)
{
    auto listener = std::make_shared<RecordingListener>();
    controller.setListener(listener);
    QStringList lines;
    std::mutex m;
    KVRLogSetTapForTesting([&](const QString& line) {
        std::lock_guard lock(m);
        lines << line;
    });
    // A renderer without AVTransport is only logged as ignored. It never reaches the listener and
    // never becomes findable.
    auto noTransport = renderer("speaker-1", false);
    noTransport->friendlyName = QStringLiteral("Kitchen speaker");
    thread.sync([&] {
        controller.OnMRAdded(noTransport);
        controller.OnMRAdded(renderer("tv-1"));
    });
    // Only tv-1 is expected, so waiting for one entry also shows the speaker was not added.
    ASSERT_TRUE(testsupport::spinUntil([&] { return listener->added.size() == 1; }));
    const auto d = listener->added.first();
    EXPECT_EQ(d->uuid(), "tv-1");
    EXPECT_EQ(d->friendlyName(), "Living room");
    EXPECT_EQ(d->manufacturer(), "Samsung Electronics");
    EXPECT_EQ(d->modelName(), "UE46F6400");
    EXPECT_EQ(d->modelNumber(), "AllShare1.0");
    EXPECT_EQ(d->location(), "http://192.168.1.20:52235/dmr/SamsungMRDesc.xml");
    // host comes from the location URL, without scheme, port or path.
    EXPECT_EQ(d->host(), "192.168.1.20");
    EXPECT_TRUE(d->canMute());
    EXPECT_TRUE(d->canControlVolume());
    EXPECT_FALSE(controller.findRendererDevice("speaker-1"));
    ASSERT_TRUE(controller.findRendererDevice("tv-1"));

    thread.sync([&] {
        // findRendererDevice passes the controller's own record for tv-1 to OnMRRemoved.
        controller.OnMRRemoved(noTransport);  // never reported, so never removed
        controller.OnMRRemoved(controller.findRendererDevice("tv-1"));
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return !listener->removed.isEmpty(); }));
    // This extra wait gives any second removal time to arrive, so the check below would see it.
    testsupport::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(listener->removed, QStringList{"tv-1"});
    EXPECT_TRUE(listener->onMain);
    KVRLogSetTapForTesting(nullptr);
    std::lock_guard lock(m);
    EXPECT_EQ(lines.filter("Ignoring device: Kitchen speaker (no AVTransport service)").size(), 1);
    EXPECT_EQ(lines.filter("OnMRAdded Living room ").size(), 1);
    EXPECT_EQ(lines.filter("OnMRRemoved Living room ").size(), 1);
    EXPECT_EQ(lines.filter("Device description url: http://192.168.1.20:52235/dmr/SamsungMRDesc.xml").size(), 1);
}

TEST_F(MediaControllerTest, RenderingControlActionsNeedTheServiceAndTheVariable)
{
    auto task = std::make_shared<RecordingTask>();
    // An unknown uuid is refused before any service check.
    EXPECT_FALSE(controller.sendSetVolume("unknown", 0.5f, task));
    EXPECT_FALSE(controller.sendGetMute("unknown", task));

    auto noVolume = renderer("tv-2");
    noVolume->canControlVolume = false;
    auto noRendering = renderer("tv-3");
    noRendering->hasRenderingControl = false;
    thread.sync([&] {
        controller.OnMRAdded(renderer("tv-1"));
        controller.OnMRAdded(noVolume);
        controller.OnMRAdded(noRendering);
    });
    // Without canControlVolume, SetVolume is refused but GetMute still goes out. Without
    // RenderingControl, all four rendering actions are refused.
    EXPECT_FALSE(controller.sendSetVolume("tv-2", 0.5f, task));
    EXPECT_TRUE(controller.sendGetMute("tv-2", task));
    EXPECT_FALSE(controller.sendSetVolume("tv-3", 0.5f, task));
    EXPECT_FALSE(controller.sendGetVolume("tv-3", task));
    EXPECT_FALSE(controller.sendSetMute("tv-3", true, task));
    EXPECT_FALSE(controller.sendGetMute("tv-3", task));

    // GetVolume answers are scaled by the renderer's range (0..60 here).
    auto reader = std::make_shared<RecordingTask>();
    controller.OnActionResponse("tv-1", "GetVolume", outcome(0, {{"CurrentVolume", "30"}}), reader);
    // tv-2 cannot control volume, and the same answer of 30 gives 0 for it, while tv-1 gives 30 /
    // 60 = 0.5.
    controller.OnActionResponse("tv-2", "GetVolume", outcome(0, {{"CurrentVolume", "30"}}), reader);
    EXPECT_EQ(reader->calls(), (QStringList{"onGetVolumeResult 0.5", "onGetVolumeResult 0"}));
}

TEST_F(MediaControllerTest, RemovalsOfUnknownRenderers)
{
    // An unknown uuid and an empty one both give -1, and with no renderers registered, removing
    // all gives 0.
    EXPECT_EQ(controller.removeDeviceByUUID("uuid:nobody"), -1);
    EXPECT_EQ(controller.removeDeviceByUUID(""), -1);
    EXPECT_EQ(controller.removeDevice("nobody"), -1);
    EXPECT_EQ(controller.removeAllMediaRenderers(), 0);
}

}  // namespace
