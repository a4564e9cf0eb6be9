/*
 * Builds controller tests on fakes. RecordingTaskQueue logs each task a renderer queues,
 * FakeBackend stands in for the UPnP network and logs registry requests, and DelegateRecorder
 * installs a process-wide delegate that collects playback errors and alert titles. RegistryFixture
 * and defaultRecordingRegistry wire a KVRMediaControllerWrapper to these fakes, a scheduler and
 * the built-in capabilities. Their factory gives every renderer its own RecordingTaskQueue. Tests
 * drive renderers through cycle, which feeds one polling cycle into the renderer's state and asks
 * it to evaluate, then read back queue logs, backend calls and notification counts.
 */
#pragma once

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRDLNA/renderer/controller/KVRRegistryBackend.h"
#include "KVRDLNA/renderer/controller/KVRRendererTaskQueue.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/TestSupport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

// The same quoted printers as the renderer support header, so gtest failure messages show Qt text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace controllertest {

// Records what a renderer queues, in order. Stands in for the task manager:
// a pause request resets the renderer's position clock as the manager's does,
// and checkFinished during take-down reports the renderer finished at once
// (an empty queue).
class RecordingTaskQueue final : public KVRRendererTaskQueue {
public:
    // The renderer is held by reference, so the queue must not outlive it.
    explicit RecordingTaskQueue(KVRMediaRenderer& renderer) : renderer_(renderer) {}

    void addInitTask() override { log << "init"; }
    void addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags) override
    {
        // Logs the item title, or (none) for a null item, and the flags in hex: flags 17 log as
        // play Title 0x11.
        log << QStringLiteral("play %1 0x%2").arg(item ? item->title() : QStringLiteral("(none)")).arg(flags, 0, 16);
    }
    void addSeekTask(double seconds) override { log << QStringLiteral("seek %1").arg(seconds); }
    void addPauseTask() override
    {
        renderer_.setLastStateUpdateTimeToNow();
        log << "pause";
    }
    void addStopTask() override { log << "stop"; }
    void addUpdateTask() override { log << "update"; }
    void addChangeVolumeTask(float volume) override { log << QStringLiteral("volume %1").arg(volume); }
    void addToggleMuteTask() override { log << "mute"; }
    void setPollingTimeInteval(qint32 mediaType) override { log << QStringLiteral("interval %1").arg(mediaType); }
    void startPollingTimer() override { log << "startPolling"; }
    void stopPollingTimer() override { log << "stopPolling"; }
    void invalidateCurrentTask() override { log << "invalidate"; }
    void removeAllTasksButCurrent() override { log << "removeAllButCurrent"; }
    void checkFinished() override
    {
        log << "checkFinished";
        // finished() is called only after setFinishing(true); otherwise the call is just logged.
        if (finishing_) renderer_.finished();
    }
    bool finishing() const override { return finishing_; }
    void setFinishing(bool finishing) override { finishing_ = finishing; }

    // Entries that start with the prefix.
    int count(const QString& prefix) const
    {
        // Prefix matching lets count("play") count every playback task, whatever its title and
        // flags.
        int n = 0;
        for (const auto& e : log)
            if (e.startsWith(prefix)) n++;
        return n;
    }

    // Public so tests can assert on the exact order of queued tasks.
    QStringList log;

private:
    KVRMediaRenderer& renderer_;
    bool finishing_ = false;
};

// The network beneath the registry: which renderers the UPnP library knows,
// and what the registry asked of the control point and the discovery service.
class FakeBackend final : public KVRRegistryBackend {
public:
    // No action sender, so code that sends UPnP actions through the backend gets null.
    KVRUPnPActionSender* actionSender() override { return nullptr; }
    // Every UUID counts as known until a test adds it to unknown.
    bool findRendererDevice(const QString& uuid) override { return !unknown.contains(uuid); }
    qint32 removeDevice(const QString& uuid) override
    {
        calls << "removeDevice " + uuid;
        return 0;
    }
    void removeAllMediaRenderers() override { calls << "removeAll"; }
    void runOnBridgeQueue(std::function<void()> block, bool wait) override
    {
        // The block always runs inline at once, whether or not wait is set; only the call log
        // tells the two apart.
        calls << (wait ? "bridge sync" : "bridge async");
        block();
    }
    void rememberUPnPDevice(const QString& uuid, const QString&, const QString&, const QString&) override
    {
        calls << "remember " + uuid;
    }
    void inspectDeviceFromPortScanner(const QString& uuid, const QString& url) override
    {
        calls << "inspect " + uuid + " " + url;
    }
    void searchForRenderers() override { calls << "search"; }

    QStringList unknown;  // UUIDs the library no longer knows
    QStringList calls;
};

// The host program's delegate: records playback errors and alerts (alerts
// reach it because it declines to show them itself).
struct DelegateRecorder {
    QList<int32_t> errors;
    QStringList alerts;  // titles
    std::mutex mutex;

    static DelegateRecorder& shared()
    {
        static DelegateRecorder r;
        // The delegate is installed once, on the first call, through this static initializer.
        // Later calls only return the recorder.
        static bool installed = [] {
            auto d = std::make_shared<KelvoroTVDelegate>();
            d->playbackFailedWithError = [](int32_t e) {
                // Each callback takes the recorder's mutex before appending, as reset does before
                // clearing.
                std::lock_guard l(shared().mutex);
                shared().errors << e;
            };
            d->showSDKAlertForType = [](int32_t) { return false; };
            d->alertFromSDKMessageErrorType = [](const QString& title, const QString&, int32_t) {
                std::lock_guard l(shared().mutex);
                shared().alerts << title;
            };
            // Delegate access is reset before the recorder's delegate is installed.
            KVRDelegateAccess::resetForTesting();
            KVRDelegateAccess::setDelegate(d);
            return true;
        }();
        (void)installed;
        return r;
    }
    void reset()
    {
        std::lock_guard l(mutex);
        errors.clear();
        alerts.clear();
    }
};

inline std::shared_ptr<KVRRendererDevice> makeDevice(const QString& uuid, const QString& modelName,
                                                     const QString& host = QStringLiteral("10.0.0.2"),
                                                     const QString& friendlyName = QString())
{
    auto d = std::make_shared<KVRRendererDevice>(friendlyName.isEmpty() ? "TV " + uuid : friendlyName, modelName,
                                                 QStringLiteral("1"),
                                                 QStringLiteral("http://%1:7676/desc.xml").arg(host), uuid, QString());
    d->setManufacturer(QStringLiteral("Maker"));
    return d;
}

// Counts hub notifications of one name (delivered on the main loop).
class NotificationCounter {
public:
    explicit NotificationCounter(const QString& name) : token_(std::make_shared<int>(0))
    {
        // The observer is registered under token_ and removed in the destructor. The callback
        // captures this, so the counter has to outlive its registration.
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(token_), name, [this](const KVRNotification&) { count_++; });
    }
    ~NotificationCounter() { KVRNotifications::UnregisterObserver(token_.get()); }
    int count() const { return count_; }

private:
    std::shared_ptr<int> token_;
    int count_ = 0;
};

// Counts direct posts of the process-wide notification centre.
class CenterCounter {
public:
    explicit CenterCounter(const QString& name) : token_(std::make_shared<int>(0))
    {
        // Unlike NotificationCounter, registers directly on the default notification centre
        // instead of going through KVRNotifications.
        KVRNotificationCenter::defaultCenter().addObserver(std::weak_ptr<const void>(token_), name,
                                                           [this](const KVRNotification&) { count_++; });
    }
    ~CenterCounter() { KVRNotificationCenter::defaultCenter().removeObserver(token_.get()); }
    int count() const { return count_; }

private:
    std::shared_ptr<int> token_;
    int count_ = 0;
};

// The capabilities of the built-in list of sets (null when it does not load).
inline std::unique_ptr<KVRRendererCapabilitiesManager> builtInCapabilities()
{
    auto capabilities = std::make_unique<KVRRendererCapabilitiesManager>(false);
    auto data = KVRRendererCapabilitiesManager::builtInCapabilitiesData();
    // Returns null when the built-in data is missing or fails to load, which SetUp asserts
    // against.
    if (!data || !capabilities->setDevicesListFromData(*data)) return nullptr;
    return capabilities;
}

// The program's registry over the fake network, its renderers queueing into
// RecordingTaskQueues, made the default one.
inline std::shared_ptr<KVRMediaControllerWrapper> defaultRecordingRegistry(KVRRegistryBackend& backend,
                                                                         Scheduler& scheduler,
                                                                         KVRRendererCapabilitiesManager& capabilities)
{
    KVRMediaControllerWrapper::Environment env;
    env.scheduler = &scheduler;
    env.capabilities = &capabilities;
    // Each renderer the registry creates gets a fresh RecordingTaskQueue bound to it.
    env.taskQueueFactory = [](KVRMediaRenderer& r) { return std::make_unique<RecordingTaskQueue>(r); };
    auto registry = std::make_shared<KVRMediaControllerWrapper>(&backend, std::move(env));
    // The registry becomes the process-wide default. Its environment holds raw pointers, so
    // backend, scheduler and capabilities must stay alive while it is in use.
    KVRMediaControllerWrapper::setDefaultWrapper(registry);
    return registry;
}

// A registry over the fake network with the shipped capabilities list, on
// virtual time, whose renderers queue into RecordingTaskQueues.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shared delegate records are cleared so each test starts with no errors and no alerts.
        DelegateRecorder::shared().reset();
        capabilities = builtInCapabilities();
        ASSERT_TRUE(capabilities);
        makeRegistry();
    }
    void TearDown() override
    {
        // The registry is dropped first, then pending work gets 5 ms to run before the fixture's
        // fakes are destroyed.
        registry.reset();
        testsupport::spinFor(std::chrono::milliseconds(5));
    }

    void makeRegistry()
    {
        KVRMediaControllerWrapper::Environment env;
        env.scheduler = &scheduler;
        env.capabilities = capabilities.get();
        env.taskQueueFactory = [this](KVRMediaRenderer& r) {
            auto q = std::make_unique<RecordingTaskQueue>(r);
            // Queues are indexed by renderer address for queueOf. map::at throws std::out_of_range
            // for a renderer this factory did not create.
            queues[&r] = q.get();
            return q;
        };
        registry = std::make_unique<KVRMediaControllerWrapper>(&backend, std::move(env));
    }

    RecordingTaskQueue& queueOf(const KVRMediaRendererPtr& r) { return *queues.at(r.get()); }

    // Adds and selects a television; returns its controller.
    KVRMediaRendererPtr selectNew(const QString& uuid, const QString& modelName,
                                  const QString& friendlyName = QString())
    {
        registry->addMediaRenderer(makeDevice(uuid, modelName, QStringLiteral("10.0.0.2"), friendlyName));
        // A failed selection is recorded as a test failure, and the current renderer is still
        // returned.
        EXPECT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit(uuid, false));
        return registry->currentMediaRenderer();
    }

    FakeScheduler scheduler;
    FakeBackend backend;
    std::unique_ptr<KVRRendererCapabilitiesManager> capabilities;
    std::unique_ptr<KVRMediaControllerWrapper> registry;
    // Non-owning pointers; the queues themselves are handed to the registry.
    std::map<const KVRMediaRenderer*, RecordingTaskQueue*> queues;
};

// One polling cycle as the polling task reports it, then its evaluation.
inline void cycle(KVRMediaRenderer& r, const QString& state, const QString& status, double position,
                  const QString& uri = QString(), double duration = 0, const QString& metadata = QString())
{
    // Feeds the renderer's own state object, so the commit is what the renderer reads next.
    auto s = r.state();
    s->beginUpdates();
    s->didReceiveTransportInfoTransportStatusPlaybackSpeed(state, status, 1);
    // A null uri keeps the state's current URI, so repeated cycles on one track need not repeat
    // it. Speed and track number are fixed at 1.
    s->didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(1, uri.isNull() ? s->trackURI() : uri,
                                                                            metadata, duration, position);
    s->endUpdates();
    // didUpdateRendererState must follow endUpdates so it sees the committed values.
    r.didUpdateRendererState();
}

}  // namespace controllertest
