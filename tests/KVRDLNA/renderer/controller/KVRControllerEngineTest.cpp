// The registry and the renderer controller over the real task engine and a
// scripted television, on virtual time: a television selected through the
// registry plays what the facade hands over, and a television that stops
// answering is reported and inspected again.

#include "../tasks/TaskTestSupport.h"

#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRRegistryBackend.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/renderer/tasks/KVRPollingTask.h"

using namespace taskstest;

namespace {

// The network beneath the registry: the scripted television answers the actions.
class TelevisionBackend final : public KVRRegistryBackend {
public:
    // The registry reaches the network only through this backend. Here every UPnP action goes to
    // the scripted television, bridge work runs inline, and removeDevice and inspect are written
    // to `calls` in order so a test can compare the exact sequence.
    explicit TelevisionBackend(FakeTelevision& tv) : tv_(tv) {}
    KVRUPnPActionSender* actionSender() override { return &tv_; }
    // Every uuid counts as found, so selecting a television through the registry never fails for
    // want of a device.
    bool findRendererDevice(const QString&) override { return true; }
    qint32 removeDevice(const QString& uuid) override
    {
        calls << "removeDevice " + uuid;
        return 0;
    }
    void removeAllMediaRenderers() override {}
    // The block runs at once on the calling thread, whatever the flag says. Bridge work therefore
    // happens inside the test's own virtual-time loop.
    void runOnBridgeQueue(std::function<void()> block, bool) override { block(); }
    void rememberUPnPDevice(const QString&, const QString&, const QString&, const QString&) override {}
    void inspectDeviceFromPortScanner(const QString& uuid, const QString& url) override
    {
        calls << "inspect " + uuid + " " + url;
    }
    void searchForRenderers() override {}
    QStringList calls;

private:
    FakeTelevision& tv_;
};

// Builds the capabilities from the built-in data and a registry on the engine's scheduler. It then
// adds one television, "tv-1", and selects it, so every test starts with a live renderer that has
// a task manager.
class ControllerEngineTest : public TaskEngineTest {
protected:
    void SetUp() override
    {
        TaskEngineTest::SetUp();
        capabilities = std::make_unique<KVRRendererCapabilitiesManager>(false);
        auto data = KVRRendererCapabilitiesManager::builtInCapabilitiesData();
        // The built-in capabilities must load; without them the registry has no data to judge the
        // model "Samsung DTV DMR" against.
        ASSERT_TRUE(data && capabilities->setDevicesListFromData(*data));
        KVRMediaControllerWrapper::Environment env;
        env.scheduler = &scheduler;
        env.capabilities = capabilities.get();
        registry = std::make_unique<KVRMediaControllerWrapper>(&backend, std::move(env));
        // This description URL and the uuid "tv-1" are exactly what the unanswered-play test
        // expects in the backend's inspect record.
        auto device = std::make_shared<KVRRendererDevice>("Living Room", "Samsung DTV DMR", "1",
                                                          "http://10.0.0.7:7676/desc.xml", "tv-1", QString());
        registry->addMediaRenderer(device);
        ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit("tv-1", false));
        renderer = registry->currentMediaRenderer();
        ASSERT_TRUE(renderer && renderer->taskManager());
    }
    // The renderer is finished and pending work is settled first, so that work ends while the
    // registry it uses still exists. Only then are the objects released.
    void TearDown() override
    {
        if (renderer) renderer->finish();
        settle();
        renderer.reset();
        registry.reset();
        TaskEngineTest::TearDown();
    }
    // Uses the same notification the facade posts, so the registry, not the test, chooses which
    // renderer receives the one-item list. Index 0 makes that item the current one.
    void handOver(const KVRMediaItemPtr& item)
    {
        auto list = std::make_shared<KVRMediaItemList>();
        list->addItem(item);
        list->setCurrentMediaIndex(0);
        KVRNotifications::PostWithObjectPostNow(KVR_SET_RENDERER_PLAYLIST, list, true);
    }

    // Binds to the base fixture's television. That object already exists, because base classes are
    // built before members.
    TelevisionBackend backend{tv};
    std::unique_ptr<KVRRendererCapabilitiesManager> capabilities;
    std::unique_ptr<KVRMediaControllerWrapper> registry;
    KVRMediaRendererPtr renderer;
};

TEST_F(ControllerEngineTest, SelectedTelevisionPlaysTheHandedOverItem)
{
    int started = 0;
    // The shared pointer only serves as the observer's key; the same pointer is used to remove the
    // observer before the assertions.
    auto token = std::make_shared<int>(0);
    KVRNotificationCenter::defaultCenter().addObserver(token, "KelvoroTVPlaybackStarted",
                                                       [&](const KVRNotification&) { ++started; });
    proxy->available = false;  // played directly
    // The initializing phase has to end before the handover, or the playlist would arrive while
    // the renderer is still setting up.
    ASSERT_TRUE(runUntil([&] { return !renderer->initializing(); }, 2));
    handOver(videoItem());
    // Playback counts as done when taskToFinish reaches kTaskPlaybackFinished. On failure, the
    // message lists the actions the television received, the queued task descriptions and the last
    // taskToFinish.
    const bool played = runUntil([&] { return renderer->taskToFinish() == KVRMediaRenderer::kTaskPlaybackFinished; }, 10);
    QStringList q;
    for (auto& t : renderer->taskManager()->taskQueue()) q << t->description();
    ASSERT_TRUE(played) << tv.sentNames().join(",").toStdString() << " queue " << q.join(",").toStdString()
                        << " ttf " << renderer->taskToFinish();
    KVRNotificationCenter::defaultCenter().removeObserver(token.get());
    EXPECT_EQ(tv.transportState, "PLAYING");
    // With the proxy unavailable, the television is given the item's own URI.
    EXPECT_EQ(tv.currentURI, "http://10.0.0.9/movie.mp4");
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(renderer->currentMediaItem());
    EXPECT_EQ(renderer->currentMediaItem()->title(), "Movie");

    // The position follows the television while it plays.
    const double before = renderer->state()->trackPosition();
    run(2);
    EXPECT_GT(renderer->state()->trackPosition(), before);
    EXPECT_FALSE(renderer->state()->isBuffering());
}

// When Play is never answered, the registry drops the device and asks for it to be inspected again
// at its description URL. The user is then shown the network alert.
TEST_F(ControllerEngineTest, UnansweredPlayIsReportedAndTheTelevisionInspectedAgain)
{
    ASSERT_TRUE(runUntil([&] { return !renderer->initializing(); }, 2));
    FakeTelevision::Answer never;
    never.outcome = FakeTelevision::Outcome::Never;
    tv.script("Play", {never});
    handOver(videoItem());
    // Up to 40 units of virtual time are allowed for the action timeout to expire and produce both
    // backend calls.
    ASSERT_TRUE(runUntil([&] { return backend.calls.size() >= 2; }, 40));
    EXPECT_EQ(backend.calls, (QStringList{"removeDevice tv-1", "inspect tv-1 http://10.0.0.7:7676/desc.xml"}));
    // The alert is queued for the main thread, so it is only visible after settling.
    settle();
    EXPECT_TRUE(alerts.contains("Error occurred|We didn't get a response from your play-out device. Please check "
                                "your network connection and try again."))
        << alerts.join("\n").toStdString();
}

// Through the proxy, a television that stays TRANSITIONING without fetching
// its item is replayed every 8 s, three times; the next expiry alerts.
TEST_F(ControllerEngineTest, ProxiedItemThatIsNeverFetchedIsReplayedThreeTimes)
{
    // A delay this long keeps the scripted television in TRANSITIONING for the whole test, so it
    // never fetches the item.
    tv.playDelay = 1e6;  // never leaves TRANSITIONING
    ASSERT_TRUE(runUntil([&] { return !renderer->initializing(); }, 2));
    handOver(videoItem());
    auto plays = [&] { return tv.sentNames().count("Play"); };
    // The watch is only meaningful once the first Play has gone out and the proxy timer is
    // running.
    ASSERT_TRUE(runUntil([&] { return plays() == 1 && renderer->proxyTimerStarted(); }, 10));
    ASSERT_TRUE(renderer->usingProxy());
    // Three replays, 8 s apart, give four Play actions in total; no alert may appear before the
    // fourth.
    ASSERT_TRUE(runUntil([&] { return plays() == 4; }, 60));
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("\n").toStdString();
    ASSERT_TRUE(runUntil([&] { return !alerts.isEmpty(); }, 15));
    EXPECT_EQ(alerts, QStringList{"Error occurred on device.|Please try again or reset your play-out device."});
    EXPECT_EQ(plays(), 4);
    // The replay count is back at 0 after the alert, so the next item starts with a full set of
    // replays.
    EXPECT_EQ(renderer->retryCount(), 0);
}

}  // namespace
