/*
 * Checks how the KelvoroTV facade starts over a service manager that StartupFixture builds for
 * each test. The tests cover the status codes the delegate and the public notification receive and
 * their order, and the HTTP and proxy services. They also cover losing or gaining a network, a
 * second start, a busy HTTP port, the capabilities download, the reposting of internal
 * notifications and the edition-dependent version text. Each test calls makeManager before
 * KelvoroTV::startWithDelegate, so the SDK finds that manager through setDefaultManagerForTesting.
 * Network changes are driven by setNetwork, then KVRNetworking::update, then a short spinFor so
 * queued handlers run before the checks.
 */
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/WebServiceAccess/KVRDLNAWebMethodCall.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/KVRDLNA/facade/StartupTestSupport.h"

#include <QTcpServer>

using namespace startuptest;
using namespace std::chrono_literals;

namespace {

// Adds nothing to StartupFixture; the tests below get their setup, hooks and recorded lists from
// it.
class StartTest : public StartupFixture {};

// Status 0 here is also the first code a networked start reports, so the null delegate and
// started() are what show that no start has happened.
TEST_F(StartTest, BeforeTheStartThereIsNoStatusAndNoDelegate)
{
    makeManager();
    EXPECT_EQ(KelvoroTV::status(), 0);
    EXPECT_EQ(KelvoroTV::delegate(), nullptr);
    EXPECT_FALSE(manager->started());
}

TEST_F(StartTest, StatusesArriveInOrderWithAndWithoutANetwork)
{
    struct Case {
        bool network;
        QList<int> statuses;
    };
    // With a network the delegate sees 0, 8 and 9; without one the 0 never comes. Both cases end
    // at status 9.
    for (const Case& c : {Case{true, {0, 8, 9}}, Case{false, {8, 9}}}) {
        SCOPED_TRACE(c.network ? "with a network" : "without a network");
        // Calling TearDown and SetUp by hand resets the singletons between cases; without this the
        // second case would hit a framework that is already started.
        TearDown();
        SetUp();
        events.clear();
        // The network is set before the manager is built and started, so the interface lister
        // already returns the chosen list when the SDK first reads it.
        setNetwork(c.network);
        makeManager();
        KelvoroTV::startWithDelegate(recordingDelegate());
        EXPECT_EQ(delegateStatuses(), c.statuses);
        EXPECT_EQ(KelvoroTV::status(), 9);
        // The delegate hears each status before the public notification.
        QStringList expected;
        // For the case without a network this builds "delegate 8", "notification 8", "delegate 9",
        // "notification 9", pairing each code in that order.
        for (int s : c.statuses) expected << QStringLiteral("delegate %1").arg(s) << QStringLiteral("notification %1").arg(s);
        EXPECT_EQ(events, expected);

        // The services run either way.
        ASSERT_TRUE(manager->started());
        ASSERT_TRUE(manager->httpServer());
        EXPECT_TRUE(manager->httpServer()->isRunning());
        EXPECT_TRUE(manager->proxyService().running());
        // Whatever port the proxy service picks must lie within
        // KVRProxyService::kFirstPort..kLastPort.
        EXPECT_GE(manager->proxyService().portNumber(), KVRProxyService::kFirstPort);
        EXPECT_LE(manager->proxyService().portNumber(), KVRProxyService::kLastPort);
        EXPECT_FALSE(KelvoroTV::servicesError());
        EXPECT_TRUE(alerts.isEmpty());
        // logged matches on the end of each line, so any prefix the logger adds does not matter;
        // the start message must appear exactly once.
        EXPECT_EQ(logged(QStringLiteral("KelvoroTV iOS SDK 0.90.7173M starting...")), 1);
        // The playback task builds its live-screen URLs on the server's.
        const auto url = KVRLocalStreams::shared()->serverURL();
        if (c.network) {
            ASSERT_TRUE(url);
            EXPECT_EQ(*url, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(manager->httpServer()->port())));
        } else {
            EXPECT_FALSE(url);
        }
    }
}

// A networked start ends at 9. Removing the interface and calling update drops the status to 7,
// and restoring the interface brings back 9. The delegate sees the whole history 0, 8, 9, 7, 9.
TEST_F(StartTest, LosingTheNetworkSetsSevenAndItsReturnRestoresTheStatus)
{
    setNetwork(true);
    makeManager();
    KelvoroTV::startWithDelegate(recordingDelegate());
    ASSERT_EQ(KelvoroTV::status(), 9);

    setNetwork(false);
    KVRNetworking::instance().update();
    // spinFor gives the networking update time to reach the status handlers before status() is
    // read.
    testsupport::spinFor(5ms);
    EXPECT_EQ(KelvoroTV::status(), 7);
    setNetwork(true);
    KVRNetworking::instance().update();
    testsupport::spinFor(5ms);
    EXPECT_EQ(KelvoroTV::status(), 9);
    EXPECT_EQ(delegateStatuses(), (QList<int>{0, 8, 9, 7, 9}));
}

// Starting without a network gives 8 and 9; the later network reports 9 once more instead of
// repeating the 0 of a networked start, hence three entries.
TEST_F(StartTest, ANetworkThatComesAfterAStartWithoutOneKeepsTheServicesStatus)
{
    setNetwork(false);
    makeManager();
    KelvoroTV::startWithDelegate(recordingDelegate());
    setNetwork(true);
    KVRNetworking::instance().update();
    testsupport::spinFor(5ms);
    EXPECT_EQ(KelvoroTV::status(), 9);
    EXPECT_EQ(delegateStatuses(), (QList<int>{8, 9, 9}));
    // The server now has an address to give the televisions.
    EXPECT_TRUE(KVRLocalStreams::shared()->serverURL());
}

// No setNetwork call here, so the interface list from SetUp is empty and the first start reports
// only 8 and 9.
TEST_F(StartTest, ASecondStartOnlyWarnsAndKeepsTheFirstDelegate)
{
    makeManager();
    auto first = recordingDelegate();
    KelvoroTV::startWithDelegate(first);
    auto second = std::make_shared<KelvoroTVDelegate>();
    // Both later start calls are rejected, whether or not they pass an app name, and neither
    // replaces the first delegate.
    KelvoroTV::startWithDelegate(second);
    KelvoroTV::startWithDelegateAndAppName(second, QStringLiteral("Other"));
    EXPECT_EQ(KelvoroTV::delegate(), first);
    // Each rejected call logs one line with the warning prefix. The bare text is matched at the
    // end of the line, so the count of 4 holds those 2 prefixed lines plus 2 more.
    EXPECT_EQ(logged(QStringLiteral("[KVR WARNING] Framework started twice!")), 2);
    EXPECT_EQ(logged(QStringLiteral("Framework started twice!")), 4);
    EXPECT_EQ(delegateStatuses(), (QList<int>{8, 9}));
}

TEST_F(StartTest, HTTPPortHeldByAnotherProgramIsReportedAndTheCodesStay)
{
    // Listening on port 0 makes the OS pick a free port; the holder keeps it bound while the SDK
    // tries to use it.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    setNetwork(true);
    // The manager is told to run its HTTP server on the port the holder already owns, so that
    // server cannot bind.
    makeManager(holder.serverPort());
    KelvoroTV::startWithDelegate(recordingDelegate());

    // The busy port does not change the status sequence, which still ends at 9.
    EXPECT_EQ(delegateStatuses(), (QList<int>{0, 8, 9}));
    const auto error = KelvoroTV::servicesError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->contains(QStringLiteral("port %1").arg(holder.serverPort()))) << error->toStdString();
    // The alert reaches the delegate later than the start, so the test spins until it arrives,
    // reading alerts under the fixture's mutex.
    ASSERT_TRUE(testsupport::spinUntil([&] {
        std::lock_guard l(mutex);
        return !alerts.isEmpty();
    }));
    std::lock_guard l(mutex);
    ASSERT_EQ(alerts.size(), 1);
    // recordingDelegate stores alerts as "type|title|message"; this one has type 1, and its
    // message must contain the servicesError text.
    EXPECT_TRUE(alerts.first().startsWith("1|KelvoroTV media server not started|")) << alerts.first().toStdString();
    EXPECT_TRUE(alerts.first().contains(*error));
    // The rest of the services started all the same.
    EXPECT_TRUE(manager->proxyService().running());
}

// The responder records each request target and answers 500, so the download always fails here.
TEST_F(StartTest, CapabilitiesAreAskedForOnlyWhenAServiceIsConfigured)
{
    LoopbackHttpServer service;
    QStringList paths;
    service.setResponder([&](const LoopbackHttpServer::Request& r) {
        paths << QString::fromUtf8(r.target);
        LoopbackHttpServer::Reply reply;
        reply.status = 500;
        return reply;
    });
    // Each pass resets the fixture by hand and then sets or removes the web-service URL in
    // Defaults before the manager is built.
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "configured" : "not configured");
        TearDown();
        SetUp();
        paths.clear();
        // TearDown does not touch Defaults, so the key is set or removed explicitly on every pass
        // and removed again after the loop.
        if (configured)
            Defaults::standard().setObject(KVRWebServiceURLKey, service.baseURL());
        else
            Defaults::standard().removeObject(KVRWebServiceURLKey);
        makeManager();
        KelvoroTV::startWithDelegate(recordingDelegate());
        if (configured) {
            // With the URL configured, the first request's target must ask for the
            // getPlistByVersion call with version=9999.
            ASSERT_TRUE(testsupport::spinUntil([&] { return !paths.isEmpty(); }));
            EXPECT_TRUE(paths.first().contains("UserDirectory/getPlistByVersion?version=9999")) << paths.first().toStdString();
        } else {
            // Without a URL the test waits 200 ms and expects no request in that time.
            testsupport::spinFor(200ms);
            EXPECT_TRUE(paths.isEmpty());
        }
        // A failed download changes nothing for the start.
        EXPECT_EQ(KelvoroTV::status(), 9);
    }
    // Removes the key so later tests in the same process do not reach this server.
    Defaults::standard().removeObject(KVRWebServiceURLKey);
}

TEST_F(StartTest, DownloadedCapabilitiesReplaceTheStoredList)
{
    // The service hands out the fuller list; the stored one is the older.
    const QByteArray document = KVRRendererCapabilitiesManager::standardCapabilities().toUtf8();
    // Built from the same standard document the responder serves, to give the aliases the SDK
    // should end up with.
    KVRRendererCapabilitiesManager expected(false);
    ASSERT_TRUE(expected.setDevicesListFromData(document));
    LoopbackHttpServer service;
    int asked = 0;
    service.setResponder([&](const LoopbackHttpServer::Request&) {
        asked++;
        LoopbackHttpServer::Reply reply;
        // The body wraps the base64 of the document in an XML response; the status is left at the
        // Reply default.
        reply.body = QByteArray("<?xml version='1.0' encoding='UTF-8'?><ns:getPlistByVersionResponse "
                                "xmlns:ns=\"http://webservice.kelvoro.tv\"><ns:return type=\"java.lang.String\">") +
                     document.toBase64() + "</ns:return></ns:getPlistByVersionResponse>";
        return reply;
    });
    unsetenv("KVRLocalUPnPSettings");
    Defaults::standard().setObject(KVRWebServiceURLKey, service.baseURL());
    makeManager();
    // Creating the shared instance first stores the older built-in list. The assertion below then
    // confirms the aliases differ, so a later match can only come from the download.
    KelvoroTVPrivate::sharedInstance();  // the older built-in list, stored on first use
    ASSERT_NE(KVRRendererCapabilitiesManager::defaultManager().aliases(), expected.aliases());
    KelvoroTV::startWithDelegate(recordingDelegate());
    // The download finishes after the start returns, so the test spins until defaultManager holds
    // the served aliases.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return KVRRendererCapabilitiesManager::defaultManager().aliases() == expected.aliases(); }));
    // The service is asked exactly once during the start.
    EXPECT_EQ(asked, 1);
    Defaults::standard().removeObject(KVRWebServiceURLKey);
}

TEST_F(StartTest, VantrelTakesItsBuiltInDocumentAndAsksNoService)
{
    LoopbackHttpServer service;
    int asked = 0;
    service.setResponder([&](const LoopbackHttpServer::Request&) {
        asked++;
        return LoopbackHttpServer::Reply{};
    });
    // The built-in standard document gives the aliases this edition must load.
    KVRRendererCapabilitiesManager expected(false);
    ASSERT_TRUE(expected.setDevicesListFromData(KVRRendererCapabilitiesManager::standardCapabilities().toUtf8()));
    Editions::setCurrent(Edition::Vantrel);
    Defaults::standard().setObject(KVRWebServiceURLKey, service.baseURL());
    makeManager();
    KelvoroTV::startWithDelegate(recordingDelegate());
    // Compared right after the start returns without spinning, so this edition loads its document
    // during the start.
    EXPECT_EQ(KVRRendererCapabilitiesManager::defaultManager().aliases(), expected.aliases());
    EXPECT_EQ(logged(QStringLiteral("KelvoroTV iOS SDK 0.90.Unversioned directory starting...")), 1);
    // A 200 ms wait with no request shows that the configured URL is not used by this edition.
    testsupport::spinFor(200ms);
    EXPECT_EQ(asked, 0);
    Defaults::standard().removeObject(KVRWebServiceURLKey);
    // Restores the edition the other tests expect; TearDown also sets Ostrel.
    Editions::setCurrent(Edition::Ostrel);
}

TEST_F(StartTest, InternalNotificationsAreRepostedAndLogUploadsAnswered)
{
    makeManager();
    KelvoroTV::startWithDelegate(recordingDelegate());
    QStringList reposted;
    // The observers below are tied to this token, so they can be removed before `reposted`, which
    // their lambdas capture by reference, goes out of scope.
    auto token = std::make_shared<int>(0);
    for (const QString& name : {KelvoroTVDidStopPlayingContent, KelvoroTVDidCancelDeviceSelection,
                                KelvoroTVDidStartNetworkActivityNotification}) {
        KVRNotificationCenter::defaultCenter().addObserver(std::weak_ptr<const void>(token), name,
                                                           [&](const KVRNotification& n) {
                                                               // Each reposted notification must carry a
                                                               // KelvoroTVPrivate pointer as its object, though the
                                                               // internal one was posted with an empty object.
                                                               EXPECT_TRUE(n.objectAs<KelvoroTVPrivate*>());
                                                               reposted << n.name;
                                                           });
    }
    // The three internal posts below use the internal names. The check right after them needs the
    // public reposts to have arrived already, so the reposting happens inside post.
    auto& center = KVRNotificationCenter::defaultCenter();
    center.post(KVRNotification{QStringLiteral("KVRDidStopPlayingContent"), {}, {}});
    center.post(KVRNotification{QStringLiteral("KVRDidCancelDeviceSelection"), {}, {}});
    center.post(KVRNotification{KVRDidStartNetworkActivityNotification, {}, {}});
    EXPECT_EQ(reposted, (QStringList{KelvoroTVDidStopPlayingContent, KelvoroTVDidCancelDeviceSelection,
                                     KelvoroTVDidStartNetworkActivityNotification}));
    // Only the stop-playing repost writes this log line.
    EXPECT_EQ(logged(QStringLiteral("kelvoroTVDidStopPlayingContent")), 1);
    center.removeObserver(token.get());

    // The logger's sent and not-sent notifications each become an alert of type 3, delivered
    // later, so the test spins until both are recorded.
    center.post(KVRNotification{KVRLoggerLogNotSentNotification, {}, {}});
    center.post(KVRNotification{KVRLoggerLogSentNotification, {}, {}});
    ASSERT_TRUE(testsupport::spinUntil([&] {
        std::lock_guard l(mutex);
        return alerts.size() == 2;
    }));
    std::lock_guard l(mutex);
    EXPECT_EQ(alerts, (QStringList{
                          "3|KelvoroTV log file not sent.|An error occurred while sending log file. Please try again later.",
                          "3|KelvoroTV log sent|Thank you for your cooperation!"}));
}

// The version text is "0.90.7173M" for the default Ostrel edition and "0.90.Unversioned directory"
// for Vantrel.
TEST_F(StartTest, VersionTextDependsOnTheEdition)
{
    EXPECT_EQ(KelvoroTV::SDKVersion(), "0.90.7173M");
    Editions::setCurrent(Edition::Vantrel);
    EXPECT_EQ(KelvoroTV::SDKVersion(), "0.90.Unversioned directory");
    Editions::setCurrent(Edition::Ostrel);
}

}  // namespace
