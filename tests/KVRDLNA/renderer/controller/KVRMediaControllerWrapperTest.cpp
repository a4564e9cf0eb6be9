// The device registry: the capabilities check and the unsupported list, the
// selection and its bookkeeping, the last selected television, failures of
// the network beneath, and the device report.

#include "ControllerTestSupport.h"

#include "KVRCommon/WebServiceAccess/KVRDLNAWebMethodCall.h"
#include "KVRModel/MediaItems/KVRCodec.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"

#include <QtGlobal>

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

// kSamsung already has an alias in the fixture's capabilities. kPlain only gains one through
// plainBecomesSupported.
const QString kSamsung = QStringLiteral("Samsung DTV DMR");
const QString kPlain = QStringLiteral("gmediarender");

class RegistryTest : public RegistryFixture {
protected:
    // The stored last selection is removed before the registry is built, so no earlier test's
    // choice is selected at start.
    void SetUp() override
    {
        Defaults::standard().removeObject(KVRMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
        RegistryFixture::SetUp();
    }
    void TearDown() override
    {
        // The environment variable and the stored selection outlive the fixture, so both are
        // cleared for the next test.
        qunsetenv("KVRShowAllDevices");
        Defaults::standard().removeObject(KVRMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
        RegistryFixture::TearDown();
    }
    QStringList listedUUIDs() const
    {
        QStringList out;
        for (const auto& d : registry->rendererDevices()) out << d->uuid();
        return out;
    }
    QStringList unsupportedUUIDs() const
    {
        QStringList out;
        for (const auto& d : registry->unsupportedDevices()) out << d->uuid();
        return out;
    }
    // A capabilities download that gives the plain renderer an alias.
    void plainBecomesSupported()
    {
        // The current aliases are copied and extended, so the aliases that were there before stay
        // in place.
        QVariantMap aliases = capabilities->aliases();
        aliases.insert(kPlain, QStringLiteral("SamsungTV"));
        capabilities->setAliases(aliases);
    }
};

// A device whose model has no alias goes to the unsupported list, unless KVRShowAllDevices is set.
// Only a listed device is announced, remembered by the backend, and ends the initial search.
TEST_F(RegistryTest, OnlyRenderersWithAnAliasAreListedUnlessAllAreShown)
{
    struct Case {
        const char* name;
        QString model;
        bool showAll;
        bool listed;
    };
    for (const Case& c : {Case{"Samsung", kSamsung, false, true}, Case{"plain", kPlain, false, false},
                          Case{"plain, all shown", kPlain, true, true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh registry, so a device from the previous case cannot count.
        registry.reset();
        makeRegistry();
        // The variable is set after the registry exists. The case "plain, all shown" therefore
        // expects it to take effect when the device is added.
        if (c.showAll)
            qputenv("KVRShowAllDevices", "1");
        else
            qunsetenv("KVRShowAllDevices");
        NotificationCounter changed(KVR_RENDERER_DEVICES_CHANGED);
        backend.calls.clear();
        registry->addMediaRenderer(makeDevice("u1", c.model));
        // The change notification is posted asynchronously; a short spin lets it arrive before it
        // is counted.
        testsupport::spinFor(5ms);
        EXPECT_EQ(registry->deviceCount(), c.listed ? 1u : 0u);
        EXPECT_EQ(unsupportedUUIDs(), c.listed ? QStringList() : QStringList{"u1"});
        EXPECT_EQ(changed.count(), c.listed ? 1 : 0);
        EXPECT_EQ(backend.calls.contains("remember u1"), c.listed);
        EXPECT_EQ(registry->initialDeviceSearching(), !c.listed);
    }
}

// A recheck lists every unsupported device whose model has since gained an alias (u1 and u2) and
// keeps the rest (u3). A device that was removed is no longer rechecked.
TEST_F(RegistryTest, RecheckListsDevicesThatGainedAnAlias)
{
    registry->addMediaRenderer(makeDevice("u1", kPlain, "10.0.0.2"));
    registry->addMediaRenderer(makeDevice("u2", kPlain, "10.0.0.3"));
    registry->addMediaRenderer(makeDevice("u3", "Unknown Box", "10.0.0.4"));
    // Nothing is listed yet: none of these models has an alias.
    ASSERT_EQ(unsupportedUUIDs(), (QStringList{"u1", "u2", "u3"}));
    plainBecomesSupported();
    registry->recheckUnsupportedDevices();
    EXPECT_EQ(listedUUIDs(), (QStringList{"u1", "u2"}));
    EXPECT_EQ(unsupportedUUIDs(), QStringList{"u3"});
    registry->removeDeviceWithUUID("u3");
    registry->recheckUnsupportedDevices();
    EXPECT_TRUE(registry->unsupportedDevices().isEmpty());
}

// A second announcement of the same uuid adds no second entry, whether the device is listed or
// unsupported.
TEST_F(RegistryTest, DevicesAreKeptOncePerUUIDAndPrunedWhenTheyLeave)
{
    // Announced twice (a second record for the same television).
    registry->addMediaRenderer(makeDevice("s1", kSamsung));
    registry->addMediaRenderer(makeDevice("s1", kSamsung));
    EXPECT_EQ(listedUUIDs(), QStringList{"s1"});
    registry->addMediaRenderer(makeDevice("p1", kPlain, "10.0.0.5"));
    registry->addMediaRenderer(makeDevice("p1", kPlain, "10.0.0.5"));
    EXPECT_EQ(unsupportedUUIDs(), QStringList{"p1"});

    // The unsupported one says goodbye; a later recheck must not list a
    // television that is gone.
    registry->removeDeviceWithUUID("p1");
    // The alias is added after the removal, so a recheck that still knew "p1" would list it again.
    plainBecomesSupported();
    registry->recheckUnsupportedDevices();
    EXPECT_EQ(listedUUIDs(), QStringList{"s1"});
    EXPECT_TRUE(registry->unsupportedDevices().isEmpty());

    // A recheck of a device that discovery already listed again adds no copy.
    registry->addMediaRenderer(makeDevice("p2", "Other", "10.0.0.6"));
    QVariantMap aliases = capabilities->aliases();
    aliases.insert("Other", "SamsungTV");
    capabilities->setAliases(aliases);
    // The second announcement, after the alias, already lists p2. The recheck that follows must
    // not add a second copy of it.
    registry->addMediaRenderer(makeDevice("p2", "Other", "10.0.0.6"));
    registry->recheckUnsupportedDevices();
    EXPECT_EQ(listedUUIDs(), (QStringList{"s1", "p2"}));
}

// Lookup by host finds the device with that address. After a removal, the host is gone while the
// others stay.
TEST_F(RegistryTest, HostMapFollowsTheList)
{
    registry->addMediaRenderer(makeDevice("a", kSamsung, "10.0.0.2"));
    registry->addMediaRenderer(makeDevice("b", kSamsung, "10.0.0.3"));
    ASSERT_TRUE(registry->rendererDeviceWithHost("10.0.0.3"));
    EXPECT_EQ(registry->rendererDeviceWithHost("10.0.0.3")->uuid(), "b");
    EXPECT_FALSE(registry->rendererDeviceWithHost("10.0.0.9"));
    registry->removeDeviceWithUUID("b");
    EXPECT_FALSE(registry->rendererDeviceWithHost("10.0.0.3"));
    EXPECT_TRUE(registry->rendererDeviceWithHost("10.0.0.2"));
}

// Selecting a device stores its uuid under "LastSelectedDeviceUUID". A new registry selects that
// uuid as soon as it is discovered, and only it; unselecting removes the stored key.
TEST_F(RegistryTest, EverySelectionIsRememberedAndSelectedAgainAtTheNextStart)
{
    registry->addMediaRenderer(makeDevice("a", kSamsung, "10.0.0.2"));
    registry->addMediaRenderer(makeDevice("b", kSamsung, "10.0.0.3"));
    ASSERT_TRUE(registry->setCurrentDeviceIndex(registry->indexOfDeviceWithUUID("b")));
    EXPECT_EQ(Defaults::standard().stringForKey("LastSelectedDeviceUUID"), std::optional<QString>("b"));

    // The next start: "b" is selected when it is discovered, and its
    // renderer receives the registry's current playlist.
    auto playlist = std::make_shared<KVRMediaPlayList>();
    registry.reset();
    // The previous registry's queue records are dropped, so "init" below can only come from the
    // new renderer.
    queues.clear();
    makeRegistry();
    // The playlist is set before any device exists; the renderer created on selection must receive
    // it.
    registry->setCurrentMediaPlaylist(playlist);
    registry->addMediaRenderer(makeDevice("a", kSamsung, "10.0.0.2"));
    EXPECT_FALSE(registry->isDeviceSelected());
    registry->addMediaRenderer(makeDevice("b", kSamsung, "10.0.0.3"));
    ASSERT_TRUE(registry->currentDevice());
    EXPECT_EQ(registry->currentDevice()->uuid(), "b");
    ASSERT_TRUE(registry->currentMediaRenderer());
    EXPECT_EQ(registry->currentMediaRenderer()->playlist(), playlist);
    EXPECT_TRUE(queueOf(registry->currentMediaRenderer()).log.contains("init"));

    registry->unsetCurrentDevice();
    EXPECT_FALSE(Defaults::standard().contains("LastSelectedDeviceUUID"));
    EXPECT_FALSE(registry->currentMediaRenderer());
}

TEST_F(RegistryTest, IndexFollowsRemovalsAndAFailedIndexSaysSo)
{
    // Hosts are built from the uuid's first letter. The registry only needs them to be distinct.
    for (const char* u : {"a", "b", "c"}) registry->addMediaRenderer(makeDevice(u, kSamsung, QString("10.0.0.") + u[0]));
    ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit("c", false));
    const auto current = registry->currentMediaRenderer();
    // With "a" gone, "c" moves from index 2 to 1. The selection stays on the same device, with the
    // same renderer object.
    registry->removeDeviceWithUUID("a");
    EXPECT_EQ(registry->currentDeviceIndex(), 1);
    EXPECT_EQ(registry->currentDevice()->uuid(), "c");
    EXPECT_EQ(registry->currentMediaRenderer(), current);

    // Out-of-range indices are refused and leave the selection alone.
    EXPECT_FALSE(registry->setCurrentDeviceIndex(7));
    EXPECT_FALSE(registry->setCurrentDeviceIndex(-5));
    EXPECT_EQ(registry->currentDevice()->uuid(), "c");

    NotificationCounter deviceChanged(KVR_DEVICE_CHANGED);
    NotificationCounter devicesChanged(KVR_RENDERER_DEVICES_CHANGED);
    // Removing the selected device posts one device-changed and one devices-changed notification.
    // Its renderer is finishing and kept among the dead ones.
    registry->removeDeviceWithUUID("c");
    testsupport::spinFor(5ms);
    EXPECT_FALSE(registry->isDeviceSelected());
    EXPECT_FALSE(registry->currentMediaRenderer());
    EXPECT_EQ(deviceChanged.count(), 1);
    EXPECT_EQ(devicesChanged.count(), 1);
    EXPECT_TRUE(current->finishing());
    EXPECT_EQ(registry->deadMediaRenderers(), QList<KVRMediaRendererPtr>{current});

    // Index 0 selects the remaining device, and -1 is accepted as the way to select nothing.
    EXPECT_TRUE(registry->setCurrentDeviceIndex(0));
    EXPECT_TRUE(registry->setCurrentDeviceIndex(-1));
    EXPECT_FALSE(registry->isDeviceSelected());
}

// Switching away does not finish a renderer. Selecting its device again returns the same object
// and sends a second "init" to it, without creating a third renderer.
TEST_F(RegistryTest, SelectingAgainReusesTheLiveController)
{
    registry->addMediaRenderer(makeDevice("a", kSamsung, "10.0.0.2"));
    registry->addMediaRenderer(makeDevice("b", kSamsung, "10.0.0.3"));
    ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit("a", false));
    const auto first = registry->currentMediaRenderer();
    ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit("b", false));
    EXPECT_FALSE(first->finishing());
    ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit("a", false));
    EXPECT_EQ(registry->currentMediaRenderer(), first);
    EXPECT_EQ(registry->mediaRenderersList().size(), 2);
    EXPECT_EQ(queueOf(first).count("init"), 2);
}

// Each pass selects a new device and then removes it, so three renderers die. Only the last two
// are kept, d1 and d2, and no live renderer remains.
TEST_F(RegistryTest, AtMostTwoDeadRenderersAreKept)
{
    QList<KVRMediaRendererPtr> finished;
    for (int i = 0; i < 3; i++) {
        const QString uuid = QStringLiteral("d%1").arg(i);
        registry->addMediaRenderer(makeDevice(uuid, kSamsung, QStringLiteral("10.0.1.%1").arg(i)));
        ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit(uuid, false));
        finished << registry->currentMediaRenderer();
        registry->removeDeviceWithUUID(uuid);
    }
    EXPECT_EQ(registry->deadMediaRenderers(), (QList<KVRMediaRendererPtr>{finished[1], finished[2]}));
    EXPECT_TRUE(registry->mediaRenderersList().isEmpty());
}

// A uuid the backend does not know cannot be selected. That device is dropped from the list and
// the host map, and the alert names it. An unknown uuid gets the generic alert instead.
TEST_F(RegistryTest, TelevisionsThatAreGoneCannotBeSelected)
{
    registry->addMediaRenderer(makeDevice("a", kSamsung, "10.0.0.2", "Living Room"));
    backend.unknown << "a";
    EXPECT_FALSE(registry->setCurrentDeviceWithUUIDSilentInit("a", false));
    EXPECT_EQ(registry->deviceCount(), 0u);
    EXPECT_FALSE(registry->rendererDeviceWithHost("10.0.0.2"));
    EXPECT_FALSE(registry->setCurrentDeviceWithUUIDSilentInit("nobody", false));
    EXPECT_EQ(DelegateRecorder::shared().alerts,
              (QStringList{"Living Room is no longer available", "Selected Media Renderer is no longer available."}));
}

// A timeout drops and re-inspects the device at once, on the calling thread. The alert, however,
// only appears after the scheduler runs the work it queued.
TEST_F(RegistryTest, UnansweredActionIsReportedAndTheTelevisionInspectedAgain)
{
    auto r = selectNew("a", kSamsung);
    backend.calls.clear();
    r->timeoutErrorForAction("ActionPlay", 2, "TaskTypePlayback");
    EXPECT_EQ(backend.calls, (QStringList{"removeDevice a", "inspect a http://10.0.0.2:7676/desc.xml"}));
    EXPECT_TRUE(DelegateRecorder::shared().alerts.isEmpty());  // queued for the main thread
    scheduler.runPending();
    EXPECT_EQ(DelegateRecorder::shared().alerts, QStringList{"Error occurred"});
}

// The synchronized call goes through the bridge, empties the control point and searches again. It
// finishes the current renderer and restarts the initial search; the other call shown, given
// false, performs no search.
TEST_F(RegistryTest, RemoveAndReloadEmptiesTheControlPointAndSearchesAgain)
{
    auto r = selectNew("a", kSamsung);
    backend.calls.clear();
    registry->removePlatinumRendererDevicesAndReloadSynchronized(true, true);
    EXPECT_EQ(backend.calls, (QStringList{"bridge sync", "removeAll", "search"}));
    EXPECT_TRUE(r->finishing());
    EXPECT_TRUE(registry->initialDeviceSearching());
    backend.calls.clear();
    registry->removePlatinumRendererDevicesAndReload(false);
    EXPECT_EQ(backend.calls, (QStringList{"bridge async", "removeAll"}));
}

// Halting stores each renderer's playlist. Restoring removes the stored copy and queues one
// playback of the stored current item with flags 0x1.
TEST_F(RegistryTest, HaltStoresPlaylistsAndRestoreHandsThemBack)
{
    auto r = selectNew("a", kSamsung);
    auto list = std::make_shared<KVRMediaItemList>();
    auto y = KVRMediaItem::initWithUriTitle("http://x/y.mp4", "y");
    y->setMediaType(KVRMediaItem::MediaTypeVideo);
    list->addItem(y);
    list->setCurrentMediaIndex(0);
    r->setMediaItemList(list);
    const auto playlist = r->playlist();
    r->setUsingProxy(false);
    registry->haltPlaybackInBackgroundMode();
    EXPECT_EQ(registry->storedPlaylistForMediaRenderer(*r), playlist);
    registry->restoreHaltedPlayback();
    EXPECT_FALSE(registry->storedPlaylistForMediaRenderer(*r));
    testsupport::spinFor(5ms);
    scheduler.runPending();
    EXPECT_EQ(queueOf(r).count("play y 0x1"), 1);
}

// Both Sony models are given the LimitedSonyTV workaround. Selecting them three times must show
// the "Sony TV" notice only once.
TEST_F(RegistryTest, LimitedSonyNoticeIsShownOncePerProcess)
{
    auto lists = capabilities->rendererWorkaroundsLists();
    lists.insert("SonyTV", std::make_shared<const KVRRendererWorkarounds>(QStringList{"LimitedSonyTV"}));
    capabilities->setRendererWorkaroundsLists(lists);
    registry->addMediaRenderer(makeDevice("sony1", "KDL-40EX", "10.0.0.2"));
    registry->addMediaRenderer(makeDevice("sony2", "KDL-55W", "10.0.0.3"));
    for (const char* uuid : {"sony1", "sony2", "sony1"}) ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit(uuid, false));
    EXPECT_EQ(DelegateRecorder::shared().alerts, QStringList{"Sony TV"});
}

TEST(RegistryReply, BooleansAreReadLikeThePlatform)
{
    // These texts fix the rule by example. Leading spaces and a sign are skipped, and a non-zero
    // digit counts as true, as in "  +007". "000" and " -0n" are false, as is the empty text.
    for (const auto& [text, value] : std::vector<std::pair<QString, bool>>{
             {"true", true}, {"YES", true}, {"  +007", true}, {"1", true}, {"t", true},
             {"false", false}, {"NO", false}, {"000", false}, {"", false}, {" -0n", false}}) {
        EXPECT_EQ(KVRMediaControllerWrapper::boolFromReplyText(text), value) << text.toStdString();
    }
}

// Builds a description that only differs by uuid; a reply applies to the listed device with that
// uuid.
KVRRendererDeviceDescription describe(const QString& uuid)
{
    KVRUPnPDeviceData data;
    data.uuid = uuid;
    data.friendlyName = "Living Room";
    data.modelName = "Samsung DTV DMR";
    data.manufacturer = "Maker";
    data.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    return KVRRendererDeviceDescription(data);
}

// Each case first sets the proxy flag to the opposite of what the reply should give, so every
// reply has to set it. Without a "proxy" pair the flag clears, and the first "proxy" pair wins.
// Pairs other than "proxy" and "containers" add codecs after "0/0/0". Containers are split at
// commas, and an empty value gives no containers.
TEST_F(RegistryTest, ReplyPairsSetProxyCodecsAndContainers)
{
    struct Case {
        const char* name;
        QList<KVRPair> pairs;
        bool needsProxy;
        QStringList codecs;
        QStringList containers;
    };
    const std::vector<Case> cases = {
        {"no proxy pair clears it", {{"1/2/3", "codec"}}, false, {"0/0/0", "1/2/3"}, {}},
        {"proxy true, first wins",
         {{"proxy", "true"}, {"proxy", "false"}, {"containers", "mp4,ts"}},
         true,
         {"0/0/0"},
         {"mp4", "ts"}},
        {"proxy false", {{"proxy", "NO"}, {"containers", ""}}, false, {"0/0/0"}, {}},
    };
    registry->addMediaRenderer(makeDevice("a", kSamsung));
    const auto device = registry->deviceAtIndex(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->setNeedsProxy(!c.needsProxy);
        registry->parseSendDeviceDescriptionResponseReturnedValues(describe("a"), c.pairs);
        EXPECT_EQ(device->needsProxy(), c.needsProxy);
        EXPECT_EQ(KVRCodec::codecStringsArrayWithCodecArray(device->supportedCodecs()), c.codecs);
        EXPECT_EQ(device->supportedContainers(), c.containers);
    }
    // An empty reply changes nothing.
    device->setNeedsProxy(true);
    registry->parseSendDeviceDescriptionResponseReturnedValues(describe("a"), {});
    EXPECT_TRUE(device->needsProxy());
}

// The report reaches the web service only when it is configured, and only
// from Ostrel; the reply is applied to the listed device.
TEST_F(RegistryTest, DeviceReportGoesOutOnlyToAConfiguredService)
{
    LoopbackHttpServer server;
    // Every request gets an addDeviceSDK reply with a single pair, proxy=true, so a request that
    // arrives shows up as needsProxy turning true.
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = QByteArray("<?xml version='1.0' encoding='UTF-8'?><ns:addDeviceSDKResponse "
                                "xmlns:ns=\"http://webservice.kelvoro.tv\" xmlns:ax21=\"http://model.kelvoro.tv/xsd\">"
                                "<ns:return type=\"kelvoro.model.Pair\"><ax21:one>proxy</ax21:one><ax21:two>true</ax21:two>"
                                "</ns:return></ns:addDeviceSDKResponse>");
        return reply;
    });
    registry->addMediaRenderer(makeDevice("a", kSamsung));
    const auto device = registry->deviceAtIndex(0);
    device->setNeedsProxy(false);

    // Without a stored service URL there is nowhere to send the report.
    Defaults::standard().removeObject(KVRWebServiceURLKey);
    registry->sendDeviceDescription(describe("a"));
    // The 200 ms spin gives any request time to arrive, so a count of 0 means none was sent.
    testsupport::spinFor(200ms);
    EXPECT_EQ(server.requestCount(), 0);

    Defaults::standard().setString(KVRWebServiceURLKey, server.baseURL());
    // A configured URL alone is not enough; the Vantrel edition sends nothing either.
    Editions::setCurrent(Edition::Vantrel);
    registry->sendDeviceDescription(describe("a"));
    testsupport::spinFor(200ms);
    EXPECT_EQ(server.requestCount(), 0);

    Editions::setCurrent(Edition::Ostrel);
    registry->sendDeviceDescription(describe("a"));
    // Only the Ostrel edition sends the report. It goes out once, to a path ending in
    // DeviceDirectory/addDeviceSDK, and its reply is applied to the device.
    EXPECT_TRUE(testsupport::spinUntil([&] { return device->needsProxy(); }));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(server.requests().first().path().endsWith("DeviceDirectory/addDeviceSDK"));
    Defaults::standard().removeObject(KVRWebServiceURLKey);
}

}  // namespace
