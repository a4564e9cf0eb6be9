// The programs' start-up installs every hook through which the server and
// the media model reach the device registry; each hook then answers from
// the program's registry.

#include "ControllerTestSupport.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRDLNA/renderer/controller/KVRRegistryHooks.h"
#include "KVRDLNA/server/KVRHTTPConnection.h"
#include "KVRModel/MediaItems/KVRCurrentRendererProvider.h"
#include "KVRModel/MediaItems/KVRPlayerCapabilitiesCache.h"
#include "KVRModel/MediaItems/KVRRendererAliasProvider.h"
#include "app/ApplicationMain.h"
#include "KVRCommon/KVRDDPerformDebugger.h"
#include "platform/dispatch/DeferredCallTrace.h"
#include "platform/dispatch/MainThread.h"

#include <cstdlib>
#include <string>

using namespace controllertest;

namespace {

class HooksTest : public RegistryFixture {
protected:
    void SetUp() override
    {
        RegistryFixture::SetUp();
        KVRRegistryHooks::uninstallForTesting();
        startSDKHooks();  // what both programs run at start
    }
    void TearDown() override
    {
        KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
        KVRRegistryHooks::uninstallForTesting();
        RegistryFixture::TearDown();
    }
    // Hands the fixture's registry to the program as its default one.
    void publish()
    {
        shared = std::shared_ptr<KVRMediaControllerWrapper>(registry.get(), [](KVRMediaControllerWrapper*) {});
        KVRMediaControllerWrapper::setDefaultWrapper(shared);
    }
    std::shared_ptr<KVRMediaControllerWrapper> shared;
};

TEST_F(HooksTest, AliasProviderGivesEachModelItsOwnCapabilityEntry)
{
    ASSERT_TRUE(KVRRendererAliasProvider::provider());
    // The process's capabilities manager holds the shipped list.
    auto samsung = makeDevice("s", "Samsung DTV DMR");
    auto plain = makeDevice("p", "gmediarender");
    EXPECT_EQ(KVRRendererAliasProvider::alias(*samsung), std::optional<QString>("SamsungTV"));
    EXPECT_EQ(KVRRendererAliasProvider::alias(*plain), std::nullopt);
    EXPECT_NE(KVRPlayerCapabilitiesCache::playerDeviceName(*samsung),
              KVRPlayerCapabilitiesCache::playerDeviceName(*plain));
}

TEST_F(HooksTest, CurrentRendererAndDeviceComeFromTheRegistry)
{
    ASSERT_TRUE(KVRCurrentRendererProvider::provider());
    EXPECT_FALSE(KVRCurrentRendererProvider::current());  // no registry yet
    publish();
    EXPECT_FALSE(KVRCurrentRendererProvider::current());  // nothing selected
    auto r = selectNew("a", "Samsung DTV DMR");
    EXPECT_EQ(KVRCurrentRendererProvider::current().get(), static_cast<const KVRWorkaroundSource*>(r.get()));
    EXPECT_TRUE(KVRCurrentRendererProvider::current()->isWorkaroundEnabled("NoPNGSupport"));
    EXPECT_EQ(KVRRendererDevice::currentDevice(), registry->currentDevice());
    EXPECT_EQ(KVRCommon::GetShortRendererName(), std::optional<QString>("TV"));
}

TEST_F(HooksTest, HTTPServerFindsTheRendererByPeerHost)
{
    publish();
    registry->addMediaRenderer(makeDevice("a", "Samsung DTV DMR", "10.0.0.7"));
    auto connection = std::make_shared<KVRHTTPConnection>(nullptr, "10.0.0.7", 50000);
    QStringList lines;
    KVRLogSetTapForTesting([&](const QString& line) { lines << line; });
    // The television's model maps .png requests to .jpg: the mapping
    // applies only when the connection knows which renderer asks.
    connection->httpResponseForMethodURI("GET", "/bundle/picture.png");
    KVRLogSetTapForTesting({});
    const QString all = lines.join("\n");
    EXPECT_TRUE(all.contains("Renderer TV a")) << all.toStdString();
    EXPECT_TRUE(all.contains("mapped path: /bundle/picture.png.jpg")) << all.toStdString();
}

TEST_F(HooksTest, CapabilitiesDownloadRechecksUnsupportedDevices)
{
    publish();
    registry->addMediaRenderer(makeDevice("p", "gmediarender"));
    ASSERT_EQ(registry->unsupportedDevices().size(), 1);
    // A download that does not parse still triggers the recheck; the device
    // stays apart because it still has no alias.
    KVRRendererCapabilitiesManager::defaultManager().loadDeviceCapabilities(QStringLiteral("bm90IGEgcGxpc3Q="));
    EXPECT_TRUE(testsupport::spinUntil([&] { return registry->unsupportedDevices().size() == 1; }));
    QVariantMap aliases = capabilities->aliases();
    aliases.insert("gmediarender", "SamsungTV");
    capabilities->setAliases(aliases);
    KVRRendererCapabilitiesManager::defaultManager().loadDeviceCapabilities(QStringLiteral("bm90IGEgcGxpc3Q="));
    EXPECT_TRUE(testsupport::spinUntil([&] { return registry->deviceCount() == 1; }));
}

TEST_F(HooksTest, StartTracesDeferredCallsOnlyWhenAskedTo)
{
    // SetUp ran the start without "DDPerformDebug": nothing is traced.
    EXPECT_EQ(DeferredCallTrace::installed(), nullptr);
    setenv("DDPerformDebug", "YES", 1);
    KVRDDPerformDebugger::reloadForTesting();
    startSDKHooks();
    EXPECT_NE(DeferredCallTrace::installed(), nullptr);
    // A deferred call of the program's registry layer now runs traced.
    std::string current;
    MainThread::async([&] { current = KVRDDPerformDebugCurrentCall.load() ? "traced" : "untraced"; });
    EXPECT_TRUE(testsupport::spinUntil([&] { return !current.empty(); }));
    EXPECT_EQ(current, "traced");
    unsetenv("DDPerformDebug");
    KVRDDPerformDebugger::reloadForTesting();
    startSDKHooks();
    EXPECT_EQ(DeferredCallTrace::installed(), nullptr);
}

}  // namespace
