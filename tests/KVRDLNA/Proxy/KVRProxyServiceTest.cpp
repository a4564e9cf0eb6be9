/*
 * Drives KVRProxyService through real loopback sockets: port choice, tokens and proxy URLs built
 * from media items, the pool of recent contexts, the connection cap and closing by host, back-off
 * after failed accepts, the request-head time-out, bad heads and URL mangling. Tests that depend
 * on time hand the service a FakeScheduler and advance it by hand. spinUntil and spinFor give the
 * service's own threads real time to catch up before each check. Each test closes the sockets and
 * descriptors it opened itself.
 */
#include "KVRDLNA/Proxy/KVRProxyService.h"

#include "KVRCommon/KVRSecurityUtils.h"
#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"
#include "ProxyTestSupport.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace proxytest;

namespace {

// Listens on the port on all IPv4 addresses; -1 when it is taken.
int listenOn(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    // A port already listened on makes bind fail, which is how the tests tell that a port is
    // taken; either failure closes the socket so a probe leaves nothing open.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every item gets the same title, so contexts and tokens can differ only by URI.
KVRMediaItemPtr item(const QString& uri)
{
    return KVRMediaItem::initWithUriTitle(uri, QStringLiteral("title"));
}

}  // namespace

TEST(KVRProxyService, ListensOnTheFirstFreePortOfItsRange)
{
    // Hold 8081 and 8082 (another program may hold them already).
    std::vector<int> held;
    // Ports another program already holds fail to bind and are left out of held, since they are
    // taken either way.
    for (uint16_t p : {uint16_t(8081), uint16_t(8082)})
        if (int fd = listenOn(p); fd >= 0) held.push_back(fd);

    KVRProxyService service;
    ASSERT_TRUE(service.start());
    service.setIP(QStringLiteral("192.0.2.10"));
    // With 8081 and 8082 taken, the first free port is at least 8083; 8090 is the top of the range
    // this test expects the service to try.
    const uint16_t port = service.portNumber();
    EXPECT_GE(port, 8083);
    EXPECT_LE(port, 8090);
    // Every port below the chosen one is taken by somebody else.
    for (uint16_t p = 8081; p < port; ++p) {
        // Probing a port binds it briefly; a free one is closed again at once so it cannot disturb
        // the service.
        const int fd = listenOn(p);
        EXPECT_LT(fd, 0) << "port " << p << " was free";
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(service.URLString().value_or(QString()), QStringLiteral("http://192.0.2.10:%1").arg(port));
    // Our own listening socket keeps the port from the next program.
    EXPECT_LT(listenOn(port), 0);
    EXPECT_TRUE(service.start());  // already running
    service.stop();
    EXPECT_FALSE(service.running());
    for (int fd : held) ::close(fd);
}

TEST(KVRProxyService, TokensAreTheDigestOfTheURIAndTheExtension)
{
    struct Case {
        QString uri;
        QString suffix;
    } cases[] = {
        {QStringLiteral("http://media.example/a/movie.mp4"), QStringLiteral(".mp4")},
        {QStringLiteral("http://media.example/a/MOVIE.MP4?x=1"), QStringLiteral(".MP4")},
        {QStringLiteral("http://media.example/stream"), QString()},
    };
    KVRProxyService service;
    service.setIP(QStringLiteral("192.0.2.10"));
    // The token is the MD5 of the whole URI plus the path's extension, keeping its case and
    // leaving out the query; a URI with no extension gets the digest alone.
    for (const Case& c : cases) {
        const auto context = service.createContextForMediaItem(item(c.uri));
        const QString expected = KVRSecurityUtils::stringToMD5(c.uri) + c.suffix;
        EXPECT_EQ(context->token(), expected) << c.uri.toStdString();
        EXPECT_EQ(context->URL(), c.uri);
        // The service is never started here, yet the proxy URL still names 8081, the first port of
        // the range.
        EXPECT_EQ(context->proxyURL(), QStringLiteral("http://192.0.2.10:8081/proxy/") + expected);
        EXPECT_EQ(service.contextForToken(expected), context);
    }
    // Two items with the same URI share the token.
    EXPECT_EQ(service.createContextForMediaItem(item(cases[0].uri))->token(),
              service.createContextForMediaItem(item(cases[0].uri))->token());
}

TEST(KVRProxyService, PoolKeepsTheTwentyNewestContexts)
{
    KVRProxyService service;
    // Item 0 is created first and then 19 more (1 to 19), which fills the 20 places; the 21st
    // context must push item 0 out while the count stays at 20.
    const QString firstToken =
        service.createContextForMediaItem(item(QStringLiteral("http://media.example/0.mp4")))->token();
    for (int i = 1; i < 20; ++i)
        service.createContextForMediaItem(item(QStringLiteral("http://media.example/%1.mp4").arg(i)));
    EXPECT_TRUE(service.contextForToken(firstToken));
    service.createContextForMediaItem(item(QStringLiteral("http://media.example/20.mp4")));
    EXPECT_EQ(service.poolCount(), 20);
    EXPECT_FALSE(service.contextForToken(firstToken)) << "the 21st context drops the first";
}

TEST(KVRProxyService, AnOlderContextEndingKeepsTheNewerOnesToken)
{
    KVRProxyService service;
    const QString uri = QStringLiteral("http://media.example/same.mp4");
    // Both contexts get the same token, so when the older one ends it must not remove the token
    // while the newer one still lives.
    auto older = service.createContextForMediaItem(item(uri));
    auto newer = service.createContextForMediaItem(item(uri));
    const QString token = newer->token();
    // Push the older one out of the pool and let its creator drop it.
    for (int i = 0; i < 19; ++i)
        service.createContextForMediaItem(item(QStringLiteral("http://media.example/f%1.mp4").arg(i)));
    // Older, newer and 19 more make 21 contexts, so the pool no longer holds the older one, and
    // dropping this last reference ends it.
    older.reset();
    EXPECT_EQ(service.contextForToken(token), newer) << "the newer context still lives";
    // Once the newer one ends too, the token is gone.
    for (int i = 0; i < 20; ++i)
        service.createContextForMediaItem(item(QStringLiteral("http://media.example/g%1.mp4").arg(i)));
    newer.reset();
    EXPECT_FALSE(service.contextForToken(token));
}

TEST(KVRProxyService, ClosesConnectionsByHostAndCapsThem)
{
    FakeScheduler timers;  // no head time-out while the test holds idle sockets
    KVRProxyService service(&timers);
    ASSERT_TRUE(service.start());
    std::vector<int> clients;
    // Each client connects without sending anything, so it stays open as an idle connection until
    // the service closes it.
    for (int i = 0; i < KVRProxyService::kMaxConnections; ++i) clients.push_back(connectAndSend(service.portNumber(), {}));
    ASSERT_TRUE(testsupport::spinUntil([&] { return service.connectionCount() == KVRProxyService::kMaxConnections; }));
    // One more is closed at once.
    const int extra = connectAndSend(service.portNumber(), {});
    EXPECT_EQ(readAll(extra, std::chrono::seconds(5)), QByteArray());
    EXPECT_EQ(service.connectionCount(), KVRProxyService::kMaxConnections);

    service.closeAllConnectionsFromHost(QStringLiteral("192.0.2.99"));
    EXPECT_EQ(service.connectionCount(), KVRProxyService::kMaxConnections);
    service.closeAllConnectionsFromHost(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(service.connectionCount(), 0);
    // The television sees its connection end.
    EXPECT_EQ(readAll(clients.front(), std::chrono::seconds(5)), QByteArray());
    for (int fd : clients) ::close(fd);
    ::close(extra);
}

// Out of file descriptors, every accept fails at once while the
// television's connection waits in the backlog. The service must not spin:
// it tries again after 100 ms, then twice as long each time up to 1 s (on
// its scheduler), logs the failure once, and accepts again once
// descriptors are free.
TEST(KVRProxyService, PersistentAcceptErrorsBackOff)
{
    FakeScheduler timers;
    LogCollector log;
    KVRProxyService service(&timers);
    ASSERT_TRUE(service.start());

    // Use up the descriptors under a lowered soft limit, keeping one for the client.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The lowest free descriptor shows how many are in use; a soft limit of that plus 256 (or the
    // old one if lower) leaves a small number to fill.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, rlim_t(probe + 256));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // Opens /dev/null until open fails, which uses up every descriptor under the lowered limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    const int client = connectAndSend(service.portNumber(), {});
    auto release = [&] {
        for (int fd : filler) ::close(fd);
        filler.clear();
        ::setrlimit(RLIMIT_NOFILE, &old);
    };
    // Gives the descriptors and the limit back before the assertion can end the test.
    if (client < 0) release();
    ASSERT_GE(client, 0);

    const bool failed = testsupport::spinUntil([&] { return service.acceptFailures() >= 1; });
    // 200 ms of real time without advancing the scheduler shows that the first failure is not
    // followed by an immediate retry.
    testsupport::spinFor(std::chrono::milliseconds(200));
    const uint64_t afterFirst = service.acceptFailures();
    struct Step {
        int advanceMs;
        uint64_t failures;  // expected afterwards
    } steps[] = {{99, 1}, {1, 2}, {199, 2}, {1, 3}, {400, 4}, {800, 5}, {999, 5}, {1, 6}, {1000, 7}};
    std::vector<uint64_t> seen;
    for (const Step& step : steps) {
        timers.advance(std::chrono::milliseconds(step.advanceMs));
        // Each step waits up to 2 s of real time for the expected count, then 20 ms more so that
        // an extra retry would show up in seen.
        testsupport::spinUntil([&] { return service.acceptFailures() >= step.failures; }, std::chrono::seconds(2));
        testsupport::spinFor(std::chrono::milliseconds(20));
        seen.push_back(service.acceptFailures());
    }
    release();
    ASSERT_TRUE(failed);
    EXPECT_EQ(afterFirst, 1u) << "a failed accept is not retried at once";
    std::vector<uint64_t> expected;
    for (const Step& step : steps) expected.push_back(step.failures);
    EXPECT_EQ(seen, expected) << "100 ms, then doubling up to 1 s";
    // Seven accepts failed, but only the first failure is logged.
    EXPECT_EQ(log.count(QStringLiteral("Accepting a proxy connection failed")), 1);

    // With descriptors free again, the waiting television is accepted.
    timers.advance(std::chrono::seconds(1));
    EXPECT_TRUE(testsupport::spinUntil([&] { return service.connectionCount() == 1; }));
    EXPECT_TRUE(log.waitFor(QStringLiteral("Accepting proxy connections works again.")));
    ::close(client);
}

TEST(KVRProxyService, RequestHeadTimesOutAfterOneSecond)
{
    FakeScheduler timers;
    LogCollector log;
    KVRProxyService service(&timers);
    ASSERT_TRUE(service.start());
    const int client = connectAndSend(service.portNumber(), "GET /proxy/abc HTTP/1.1\r\n");  // never completed
    ASSERT_TRUE(testsupport::spinUntil([&] { return service.connectionCount() == 1; }));
    // Lets the service read the partial head and arm its time-out before the fake clock moves.
    testsupport::spinFor(std::chrono::milliseconds(50));
    // At 999 ms the connection must still be open; the 1 ms more that reaches one second closes
    // it.
    timers.advance(std::chrono::milliseconds(999));
    testsupport::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(service.connectionCount(), 1);
    timers.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(testsupport::spinUntil([&] { return service.connectionCount() == 0; }));
    EXPECT_TRUE(log.waitFor(QStringLiteral("Reason: Read operation timed out")));
    ::close(client);
}

TEST(KVRProxyService, OversizedOrMalformedHeadsGetBadRequest)
{
    KVRProxyService service;
    ASSERT_TRUE(service.start());
    // A 20000-byte field, a first line that is no request line and a field with no colon must each
    // get a 400 answer.
    const QByteArray cases[] = {
        "GET /proxy/x HTTP/1.1\r\nX-Fill: " + QByteArray(20000, 'a') + "\r\n\r\n",
        "NOT A REQUEST\r\n\r\n",
        "GET /proxy/x HTTP/1.1\r\nno colon here\r\n\r\n",
    };
    for (const QByteArray& request : cases) {
        const int fd = connectAndSend(service.portNumber(), request);
        EXPECT_TRUE(readAll(fd).startsWith("HTTP/1.1 400 Bad Request\r\n")) << request.left(40).toStdString();
        ::close(fd);
    }
}

TEST(KVRProxyService, MangledURLCarriesSchemeAndHostInThePath)
{
    KVRProxyService service;
    // No URL gives no URL.
    EXPECT_EQ(service.mangledUrlForRealUrl(std::nullopt), std::nullopt);
    EXPECT_EQ(service.mangledUrlForRealUrl(QStringLiteral("http://a.example/x.mp4")),
              QStringLiteral("http://a.example/x.mp4"))
        << "unchanged while not running";
    ASSERT_TRUE(service.start());
    service.setIP(QStringLiteral("192.0.2.10"));
    EXPECT_EQ(service.mangledUrlForRealUrl(QStringLiteral("http://a.example:8000/x.mp4")),
              QStringLiteral("http://192.0.2.10:%1/http/a.example:8000/x.mp4").arg(service.portNumber()));
}
