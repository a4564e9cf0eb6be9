#include "KVRCommon/KVRCore.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"
#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"
#include "KVRDLNA/renderer/tasks/KVRURLProbe.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "platform/settings/Defaults.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/KVRDLNA/facade/StartupTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>

using namespace startuptest;
using namespace std::chrono_literals;

namespace {

class ServiceManagerTest : public StartupFixture {
protected:
    void SetUp() override
    {
        StartupFixture::SetUp();
        setNetwork(true);
        KVRNetworking::instance().start();
        makeManager();
    }
    // Writes a file into the started server's document root (the user's
    // Documents folder); its path.
    QString writeIntoDocumentRoot(const QString& name, const QByteArray& bytes)
    {
        const QString root = manager->httpServer()->documentRoot();
        EXPECT_TRUE(QDir().mkpath(root));
        QFile f(root + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
};

TEST_F(ServiceManagerTest, StartsOnceAndStopsEverything)
{
    EXPECT_EQ(KVRMediaControllerWrapper::defaultWrapper(), manager->mediaControllerWrapper());
    EXPECT_FALSE(manager->httpServer());
    manager->start();
    const auto server = manager->httpServer();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->isRunning());
    EXPECT_TRUE(manager->proxyService().running());
    EXPECT_EQ(manager->state(), KVRServiceManager::Stopped);

    manager->start();  // a second start does nothing
    EXPECT_EQ(manager->httpServer(), server);
    EXPECT_EQ(logged(QStringLiteral("] start")), 1);

    manager->stop();
    EXPECT_FALSE(manager->httpServer());
    EXPECT_FALSE(server->isRunning());
    EXPECT_FALSE(manager->proxyService().running());
    EXPECT_FALSE(KVRLocalStreams::shared()->serverURL());
    EXPECT_FALSE(KVRTaskProxy::shared()->createContextForMediaItem(
        KVRMediaItem::initWithUriTitle("http://127.0.0.1:9/a.mp4", "a"), nullptr));
}

TEST_F(ServiceManagerTest, TaskEngineReachesTheRunningProxyAndProbe)
{
    manager->start();
    auto device = std::make_shared<KVRRendererDevice>();
    device->setUuid(QStringLiteral("uuid-proxy"));
    const auto context = KVRTaskProxy::shared()->createContextForMediaItem(
        KVRMediaItem::initWithUriTitle("http://127.0.0.1:9/movie.mp4", "movie"), device);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->proxyURL.startsWith(
        QStringLiteral("http://127.0.0.1:%1/proxy/").arg(manager->proxyService().portNumber())))
        << context->proxyURL.toStdString();
    // The context is made for that set: only it may fetch the token.
    const auto proxied = std::static_pointer_cast<KVRProxyContext>(context->context);
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->requestingRendererDevice(), device);
    EXPECT_EQ(manager->proxyService().contextForToken(proxied->token()), proxied);

    LoopbackHttpServer origin;
    origin.setResponder([&](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        if (r.path() == "/start") {
            reply.status = 302;
            reply.headers << std::pair<QByteArray, QByteArray>("Location", origin.baseURL().toUtf8() + "/final.mp4");
        } else {
            reply.contentType = "video/mp4";
            reply.headers << std::pair<QByteArray, QByteArray>("contentFeatures.dlna.org", "DLNA.ORG_OP=01");
            reply.body = QByteArray(1000, 'x');
        }
        return reply;
    });
    // The loopback origin stands in for a server elsewhere on the network.
    KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true);
    std::optional<KVRURLProbeResult> found;
    QString failed;
    auto probe = KVRURLProbe::create(QUrl(origin.baseURL() + "/start"));
    probe->resolve([&](const KVRURLProbeResult& r) { found = r; }, [&](const KVRURLProbeFailure& e) { failed = e.text; });
    const bool resolved = testsupport::spinUntil([&] { return found || !failed.isEmpty(); }, 20s);
    KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
    ASSERT_TRUE(resolved);
    ASSERT_TRUE(found) << failed.toStdString();
    EXPECT_TRUE(found->probed);
    EXPECT_EQ(found->destinationURL, QUrl(origin.baseURL() + "/final.mp4"));
    EXPECT_EQ(found->contentType, "video/mp4");
    EXPECT_EQ(found->dlnaContentFeatures, std::optional<QString>("DLNA.ORG_OP=01"));

    // A cancelled probe never answers.
    bool answered = false;
    auto cancelled = KVRURLProbe::create(QUrl(origin.baseURL() + "/final.mp4"));
    cancelled->resolve([&](const KVRURLProbeResult&) { answered = true; },
                       [&](const KVRURLProbeFailure&) { answered = true; });
    cancelled->cancel();
    testsupport::spinFor(300ms);
    EXPECT_FALSE(answered);
}

TEST_F(ServiceManagerTest, RefreshShowsActivityForFiveSeconds)
{
    manager->start();
    const int before = KVRCore::kvrCore().networkActivityCounter();
    manager->refreshDevices();
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), before + 1);
    EXPECT_EQ(logged(QStringLiteral("Refreshing device list\n")), 1);
    scheduler.advance(4900ms);
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), before + 1);
    scheduler.advance(200ms);
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), before);
}

// The program never stops the services: its discovery service is the
// process's one, and what it remembered is written when the program quits,
// even a set remembered just before (the delayed save has not run yet).
TEST_F(ServiceManagerTest, ItsDiscoveryServiceIsTheProcessOneAndIsSavedAtQuit)
{
    Defaults::standard().removeObject(KVRKnownUPnPDevicesKey);
    manager->start();
    KVRUPnPServiceWrapper& wrapper = manager->upnpManagerWrapper();
    EXPECT_EQ(&KVRUPnPServiceWrapper::sharedUPnPServiceWrapper(), &wrapper);
    const QString uuid = QStringLiteral("5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e");
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName(uuid, QStringLiteral("http://10.0.0.5:7676/d.xml"),
                                                                    QStringLiteral("UE46F6400"),
                                                                    QStringLiteral("Living room"));
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    const QVariantMap saved = Defaults::standard().dictionaryForKey(KVRKnownUPnPDevicesKey).value_or(QVariantMap());
    EXPECT_TRUE(saved.contains(uuid)) << "the set remembered before Quit was lost";
    Defaults::standard().removeObject(KVRKnownUPnPDevicesKey);
}

// Discovery that could not start (its sockets refused, no network yet) was
// tried again only on a change of network: a program started while another
// program's socket held the port it drew found no set until it was
// restarted. Now each failed start is tried again, after 1 s and then after
// twice the last pause, at most 30 s, each attempt logged, until it runs.
TEST_F(ServiceManagerTest, DiscoveryThatCannotStartIsTriedAgainWithGrowingPauses)
{
    KVRServiceManager::setDefaultManagerForTesting(nullptr);
    manager.reset();
    std::vector<int64_t> attempts;  // milliseconds after the start
    const uint64_t t0 = scheduler.nowNanoseconds();
    int failuresLeft = 8;
    KVRServiceManager::Environment env;
    env.scheduler = &scheduler;
    env.httpPort = 0;
    env.discoveryStart = [&](QString* error) {
        attempts.push_back(int64_t((scheduler.nowNanoseconds() - t0) / 1'000'000));
        if (failuresLeft-- > 0) {
            *error = QStringLiteral("Address already in use");
            return false;
        }
        return true;
    };
    manager = std::make_unique<KVRServiceManager>(env);
    KVRServiceManager::setDefaultManagerForTesting(manager.get());

    manager->start();
    EXPECT_FALSE(manager->discoveryRunning());
    EXPECT_TRUE(manager->discoveryRetrying());
    scheduler.advance(999ms);
    EXPECT_EQ(attempts, (std::vector<int64_t>{0}));
    scheduler.advance(200s);
    // Pauses of 1, 2, 4, 8, 16, 30, 30 and 30 s; the ninth attempt runs.
    EXPECT_EQ(attempts, (std::vector<int64_t>{0, 1000, 3000, 7000, 15000, 31000, 61000, 91000, 121000}));
    EXPECT_TRUE(manager->discoveryRunning());
    EXPECT_FALSE(manager->discoveryRetrying());
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(logged(QStringLiteral("discovery start, attempt %1").arg(i)), 1) << i;
    EXPECT_EQ(logged(QStringLiteral("discovery did not start: Address already in use; next attempt in 1 s")), 1);
    EXPECT_EQ(logged(QStringLiteral("discovery did not start: Address already in use; next attempt in 16 s")), 1);
    EXPECT_EQ(logged(QStringLiteral("discovery did not start: Address already in use; next attempt in 30 s")), 3);
    EXPECT_EQ(logged(QStringLiteral("discovery started (attempt 9)")), 1);
    scheduler.advance(600s);
    EXPECT_EQ(attempts.size(), 9u) << "tried again once running";

    // A stop ends the attempts; a new start begins the pauses afresh.
    manager->stop();
    failuresLeft = 1;
    attempts.clear();
    manager->start();
    scheduler.advance(5s);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1] - attempts[0], 1000) << "the pauses start afresh at 1 s";

    failuresLeft = 100;
    manager->stop();
    manager->start();
    EXPECT_TRUE(manager->discoveryRetrying());
    const size_t before = attempts.size();
    manager->stop();
    EXPECT_FALSE(manager->discoveryRetrying());
    scheduler.advance(120s);
    EXPECT_EQ(attempts.size(), before) << "an attempt after the stop";
}

TEST_F(ServiceManagerTest, ForegroundWithoutABackgroundOnlySetsTheState)
{
    manager->start();
    const auto server = manager->httpServer();
    manager->applicationWillEnterForeground();
    EXPECT_EQ(manager->state(), KVRServiceManager::Foreground);
    EXPECT_EQ(manager->httpServer(), server);

    // The background stops the services, the foreground brings them back.
    manager->enterBackgroundMode();
    EXPECT_EQ(manager->state(), KVRServiceManager::Background);
    EXPECT_FALSE(manager->httpServer());
    manager->applicationWillEnterForeground();
    EXPECT_EQ(manager->state(), KVRServiceManager::Foreground);
    ASSERT_TRUE(manager->httpServer());
    EXPECT_TRUE(manager->httpServer()->isRunning());
    testsupport::spinFor(5ms);
}

TEST_F(ServiceManagerTest, LocalFilesReachTheTelevisionThroughTheServerOnly)
{
    manager->start();
    const QString root = manager->httpServer()->documentRoot();
    writeIntoDocumentRoot("clip.mp4", "data");

    QList<KVRMediaPlayListPtr> posted;
    auto token = std::make_shared<int>(0);
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(token), KVR_SET_RENDERER_PLAYLIST, [&](const KVRNotification& n) {
            if (const auto* l = n.objectAs<KVRMediaPlayListPtr>()) posted << *l;
        });
    auto& observer = KVRMoviePlayerObserver::sharedInstance();
    observer.transferPlaybackToCurrentRendererPlaybackTimeDuration(QUrl::fromLocalFile(root + "/clip.mp4").toString(), 0, 0);
    ASSERT_TRUE(testsupport::spinUntil([&] { return posted.size() == 1; }));
    observer.transferPlaybackToCurrentRendererPlaybackTimeDuration(QUrl::fromLocalFile("/etc/passwd").toString(), 0, 0);
    ASSERT_TRUE(testsupport::spinUntil([&] { return posted.size() == 2; }));
    KVRNotifications::UnregisterObserver(token.get());

    const QString served = posted.at(0)->itemAtIndex(0)->uri();
    EXPECT_TRUE(served.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(manager->httpServer()->port())))
        << served.toStdString();
    EXPECT_TRUE(served.endsWith("clip.mp4")) << served.toStdString();
    // Outside the root: no URL, but still a playlist for the task to refuse.
    EXPECT_EQ(posted.at(1)->itemAtIndex(0)->uri(), "");
}

// What a GET of the server path answers, from this machine.
int statusOf(const QUrl& url)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    testsupport::spinUntil([&] { return reply->isFinished(); }, 10s);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

TEST_F(ServiceManagerTest, AWebPagesVideoNeverTakesTheLocalFilePath)
{
    manager->start();
    const QString root = manager->httpServer()->documentRoot();
    writeIntoDocumentRoot("secret.mp4", "the user's own file");
    const QUrl served(QStringLiteral("http://127.0.0.1:%1/secret.mp4").arg(manager->httpServer()->port()));
    ASSERT_EQ(statusOf(served), 404);  // nothing published yet

    QList<KVRMediaPlayListPtr> posted;
    auto token = std::make_shared<int>(0);
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(token), KVR_SET_RENDERER_PLAYLIST, [&](const KVRNotification& n) {
            if (const auto* l = n.objectAs<KVRMediaPlayListPtr>()) posted << *l;
        });
    // A page's <video src="file://…/Documents/secret.mp4">, as a host hands
    // it to the observer, cast by the user from the picker.
    auto& observer = KVRMoviePlayerObserver::sharedInstance();
    observer.setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextWebView);
    observer.setWebViewPlayerURL(QUrl::fromLocalFile(root + "/secret.mp4"));
    observer.transferPlaybackToCurrentRenderer();
    ASSERT_TRUE(testsupport::spinUntil([&] { return posted.size() == 1; }));
    // The page's http video still goes as it is.
    observer.setWebViewPlayerURL(QUrl(QStringLiteral("http://10.0.0.5/page-video.mp4")));
    observer.transferPlaybackToCurrentRenderer();
    ASSERT_TRUE(testsupport::spinUntil([&] { return posted.size() == 2; }));
    KVRNotifications::UnregisterObserver(token.get());

    // No URL for the set (its task reports the failure), and the file is
    // not published to the network.
    EXPECT_EQ(posted.at(0)->itemAtIndex(0)->uri(), "");
    EXPECT_EQ(statusOf(served), 404);
    EXPECT_TRUE(logged(QStringLiteral("Not handing a web view's non-http(s) URL to the set")));
    EXPECT_EQ(posted.at(1)->itemAtIndex(0)->uri(), "http://10.0.0.5/page-video.mp4");
}

}  // namespace
