/*
 * Tests KVRRedirectFollower against StubServers on loopback. A probe follows redirections to a
 * final URL and reports that URL or an error to a delegate exactly once. It keeps the final
 * status, the content type and the DLNA content features. The fixture lets loopback targets
 * through the target policy, except in the test of the policy itself, and afterwards restores the
 * policy and the Ostrel edition. Further tests cover time-outs, HTML bodies that are read but
 * never logged, QuickTime reference movies followed only in Ostrel, KVRQuictimeScanner's parsing,
 * and isProxied's exact check of the proxied field.
 */
#include "KVRDLNA/Proxy/KVRQuictimeScanner.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"
#include "KVRDLNA/Proxy/KVRRedirectFollower.h"
#include "KVRDLNA/Proxy/KVRURLRequestProxied.h"
#include "ProxyTestSupport.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace proxytest;
using namespace std::chrono_literals;

namespace {

// Stores every report from a follower; reports counts both kinds, so tests can check that exactly
// one answer came and that no second one followed.
struct Recorder : RedirectFollowerDelegate {
    int reports = 0;
    KVRRedirectFollower* sender = nullptr;
    std::optional<QUrl> found;
    std::optional<KVRURLError> error;
    void redirectFollowerFoundDestinationURL(KVRRedirectFollower* f, const QUrl& url) override
    {
        ++reports;
        sender = f;
        found = url;
    }
    void redirectFollowerFailedWithError(KVRRedirectFollower* f, const KVRURLError& e) override
    {
        ++reports;
        sender = f;
        error = e;
    }
};

// Builds a full response whose Content-Length matches the body and which closes the connection, so
// the body ends exactly where the length says.
QByteArray response(const QByteArray& status, const QByteArray& fields, const QByteArray& body = QByteArray())
{
    return "HTTP/1.1 " + status + "\r\n" + fields + "Content-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A reference movie: "rmra" at 12, "url " at 36, the length at 40, the URL at 44.
QByteArray referenceMovie(const QByteArray& url, qsizetype declared = -1)
{
    QByteArray d(44, '\0');
    d.replace(12, 4, "rmra");
    d.replace(36, 4, "url ");
    qToBigEndian<quint32>(quint32(declared < 0 ? url.size() : declared), d.data() + 40);
    return d + url;
}

// Keeps the follower and the recorder alive for one case; ownMediaServer, when set, is passed on
// as the media server's URL.
struct Probe {
    std::shared_ptr<KVRRedirectFollower> follower;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::optional<QUrl> ownMediaServer;
    bool run(const QUrl& url)
    {
        follower = KVRRedirectFollower::initWithURL(url);
        follower->setOwnMediaServerURL(ownMediaServer);
        // 42 travels as user data and must come back unchanged from userData.
        follower->resolveWithDelegateUserData(recorder, std::any(42));
        // run returns false only when no report arrives within 10 s.
        return testsupport::spinUntil([&] { return recorder->reports > 0; }, 10s);
    }
};

// The stub servers run on loopback and stand in for servers elsewhere on
// the network: the probe's target policy lets them through here, except in
// the tests of the policy itself.
class RedirectFollowerTest : public ::testing::Test {
protected:
    void SetUp() override { KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true); }
    void TearDown() override
    {
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
        // Editions are process-wide, so Ostrel is set again after tests that switch it.
        Editions::setCurrent(Edition::Ostrel);
    }
};

}  // namespace

TEST_F(RedirectFollowerTest, FollowsRedirectionsAndReadsTheFinalHead)
{
    StubServer stub([](int fd, const std::string& head, int) {
        if (head.rfind("GET /temp ", 0) == 0)
            StubServer::writeAll(fd, response("302 Found", "Location: /final.mp4\r\n"));
        else if (head.rfind("GET /perm ", 0) == 0)
            StubServer::writeAll(fd, response("301 Moved Permanently", "Location: /temp\r\n"));
        else if (head.rfind("GET /permlast ", 0) == 0)
            StubServer::writeAll(fd, response("301 Moved Permanently", "Location: /final.mp4\r\n"));
        else
            StubServer::writeAll(fd, response("200 OK",
                                              "Content-Type: video/mp4\r\nContentFeatures.DLNA.ORG: "
                                              "DLNA.ORG_OP=01\r\n",
                                              QByteArray(1000, 'v')));
    });
    // A chain that ends with a 302 is temporary (/temp, and /perm, which reaches /temp); one that
    // ends with a 301 (/permlast) or has no redirection is not.
    struct Case {
        const char* path;
        bool temporary;
    } cases[] = {{"/temp", true}, {"/perm", true}, {"/permlast", false}, {"/final.mp4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Probe p;
        ASSERT_TRUE(p.run(QUrl(stub.baseURL() + c.path)));
        ASSERT_TRUE(p.recorder->found);
        EXPECT_EQ(*p.recorder->found, QUrl(stub.baseURL() + "/final.mp4"));
        // With no reference movie involved, the report must come from the follower itself.
        EXPECT_EQ(p.recorder->sender, p.follower.get());
        EXPECT_EQ(p.follower->isDestURLTemporary(), c.temporary);
        EXPECT_EQ(p.follower->contentType(), QStringLiteral("video/mp4"));
        EXPECT_TRUE(p.follower->dlnaContentFeatures());
        EXPECT_EQ(p.follower->dlnaContentFeaturesString(), QStringLiteral("DLNA.ORG_OP=01"));
        EXPECT_EQ(std::any_cast<int>(p.follower->userData()), 42);
    }
    // The probe's own request fields.
    const std::string head = stub.heads().front();
    for (const char* field : {"getcontentFeatures.dlna.org: 1\r\n", "transferMode.dlna.org: Streaming\r\n",
                              "proxied: YES\r\n",
                              "User-Agent: AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)\r\n"})
        EXPECT_NE(head.find(field), std::string::npos) << field << " in\n" << head;
}

TEST_F(RedirectFollowerTest, ErrorStatusesAreAnswersAndBrokenURLsAreFailures)
{
    StubServer stub([&](int fd, const std::string& head, int) {
        if (head.rfind("GET /missing ", 0) == 0)
            StubServer::writeAll(fd, response("404 Not Found", "Content-Type: video/mp4\r\n"));
        else if (head.rfind("GET /loop ", 0) == 0)
            StubServer::writeAll(fd, response("302 Found", "Location: /loop\r\n"));
        else if (head.rfind("GET /tofile ", 0) == 0)
            StubServer::writeAll(fd, response("302 Found", "Location: file:///etc/passwd\r\n"));
    });
    Probe missing;
    ASSERT_TRUE(missing.run(QUrl(stub.baseURL() + "/missing")));
    // A 404 is still an answer: it is reported as found, and the status is kept.
    EXPECT_TRUE(missing.recorder->found);
    EXPECT_EQ(missing.follower->httpStatus(), 404);

    const int before = stub.connectionCount();
    Probe loop;
    ASSERT_TRUE(loop.run(QUrl(stub.baseURL() + "/loop")));
    EXPECT_TRUE(loop.recorder->error);
    // A redirection to itself ends in an error after at most kMaxRedirects + 1 requests, counted
    // as new connections to the stub.
    EXPECT_LE(stub.connectionCount() - before, KVRRedirectFollower::kMaxRedirects + 1);

    // A redirection to file:, a file: URL given directly and a loopback port with no listener must
    // each end in one error and no found report.
    for (const QString& url : {stub.baseURL() + "/tofile", QStringLiteral("file:///etc/passwd"),
                               QStringLiteral("http://127.0.0.1:%1/").arg(freeLoopbackPort())}) {
        SCOPED_TRACE(url.toStdString());
        Probe p;
        ASSERT_TRUE(p.run(QUrl(url)));
        EXPECT_TRUE(p.recorder->error);
        EXPECT_FALSE(p.recorder->found);
        EXPECT_EQ(p.recorder->reports, 1);
    }
}

TEST_F(RedirectFollowerTest, AServerThatNeverAnswersEndsInAFailure)
{
    StubServer* self = nullptr;
    // The handler keeps the connection open without answering until the stub stops, so only the
    // follower's time-out can end the probe.
    StubServer stub([&self](int, const std::string&, int) {
        while (!self->stopping()) std::this_thread::sleep_for(10ms);
    });
    self = &stub;
    // Shortens the time-out to 300 ms; it is set to 0 before the assertions so that a failing
    // check cannot leave it set for later tests.
    KVRRedirectFollower::setTimeoutMillisecondsForTesting(300);
    Probe p;
    const bool reported = p.run(QUrl(stub.baseURL() + "/silent"));
    KVRRedirectFollower::setTimeoutMillisecondsForTesting(0);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(p.recorder->error);
    EXPECT_EQ(p.recorder->reports, 1);
}

TEST_F(RedirectFollowerTest, HTMLIsReportedOnceItsBodyLoadedOrTheCapIsReached)
{
    StubServer stub([&](int fd, const std::string& head, int) {
        if (head.rfind("GET /page ", 0) == 0) {
            // Content-Length 20 covers "<html>" (6 bytes) sent now and "<body/></html>" (14 bytes)
            // sent after 300 ms.
            StubServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                     "20\r\n\r\n<html>");
            std::this_thread::sleep_for(300ms);
            StubServer::writeAll(fd, "<body/></html>");
        } else {
            // An endless page.
            StubServer::writeAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n");
            const QByteArray filler(8192, 'h');
            while (!stub.stopping()) {
                StubServer::writeAll(fd, filler);
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    LogCollector log;
    Probe page;
    ASSERT_TRUE(page.run(QUrl(stub.baseURL() + "/page")));
    EXPECT_TRUE(page.recorder->found);
    // Reported only after the whole body: both of its parts were counted.
    EXPECT_TRUE(log.contains(QStringLiteral("(20 in all)"))) << "reported only after the whole body";
    Probe endless;
    ASSERT_TRUE(endless.run(QUrl(stub.baseURL() + "/endless")));
    EXPECT_TRUE(endless.recorder->found);
}

// A URL on this machine (loopback, localhost, the unspecified address), as
// given or as a redirection leads there, is refused before any request: a
// local service never sees the probe, and its page never reaches the log.
// The origin of our own media server is the one exception, and only that
// origin.
TEST_F(RedirectFollowerTest, TargetsOnThisMachineAreRefusedBeforeAnyRequest)
{
    // Local targets are refused again for this test only, so loopback counts as this machine.
    KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
    const QByteArray secret = "SECRET-ADMIN-PAGE token=4f1c2e";
    StubServer local([&](int fd, const std::string&, int) {
        StubServer::writeAll(fd, response("200 OK", "Content-Type: text/html\r\n", "<html>" + secret + "</html>"));
    });
    // Our own media server, which redirects (no such server would, but a
    // hostile one might) to the local service.
    StubServer own([&](int fd, const std::string& head, int) {
        const QByteArray port = QByteArray::number(local.port());
        if (head.rfind("GET /to-loopback ", 0) == 0)
            StubServer::writeAll(fd, response("302 Found", "Location: http://127.0.0.1:" + port + "/admin\r\n"));
        else if (head.rfind("GET /to-localhost ", 0) == 0)
            StubServer::writeAll(fd, response("301 Moved Permanently", "Location: http://localhost:" + port + "/admin\r\n"));
        else
            StubServer::writeAll(fd, response("200 OK", "Content-Type: video/mp4\r\n", QByteArray(100, 'v')));
    });
    const QString localPort = QString::number(local.port());
    struct Case {
        QString url;
        bool ownServerReached;
    } cases[] = {
        {QStringLiteral("http://127.0.0.1:%1/admin").arg(localPort), false},
        {QStringLiteral("http://localhost:%1/admin").arg(localPort), false},
        {QStringLiteral("http://LOCALHOST.:%1/admin").arg(localPort), false},
        {QStringLiteral("http://0.0.0.0:%1/admin").arg(localPort), false},
        {QStringLiteral("http://[::1]:%1/admin").arg(localPort), false},
        {QStringLiteral("http://[::ffff:127.0.0.1]:%1/admin").arg(localPort), false},
        {QStringLiteral("http://127.0.0.1:%1/to-loopback").arg(own.port()), true},
        {QStringLiteral("http://127.0.0.1:%1/to-localhost").arg(own.port()), true},
    };
    LogCollector log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const int ownBefore = own.connectionCount();
        Probe p;
        p.ownMediaServer = QUrl(own.baseURL());
        ASSERT_TRUE(p.run(QUrl(c.url)));
        ASSERT_TRUE(p.recorder->error);
        EXPECT_FALSE(p.recorder->found);
        // Every case must be refused as this machine, whether the URL was given or reached by
        // redirection.
        EXPECT_TRUE(p.recorder->error->refused);
        EXPECT_TRUE(p.recorder->error->refusedThisMachine);
        EXPECT_EQ(own.connectionCount() - ownBefore, c.ownServerReached ? 1 : 0);
        testsupport::spinFor(50ms);
        EXPECT_EQ(p.recorder->reports, 1);
    }
    // The local service must see no connection at all, and its page text must appear nowhere in
    // the log.
    EXPECT_EQ(local.connectionCount(), 0);
    EXPECT_FALSE(log.lines().join(QLatin1Char('\n')).contains(QString::fromLatin1(secret)));

    // Our own server's origin itself is probed like any server.
    Probe ownFile;
    ownFile.ownMediaServer = QUrl(own.baseURL());
    // A URL under the own server's origin is let through, while a redirection from it to another
    // loopback port is not.
    ASSERT_TRUE(ownFile.run(QUrl(own.baseURL() + "/file.mp4")));
    ASSERT_TRUE(ownFile.recorder->found);
    EXPECT_EQ(ownFile.follower->contentType(), QStringLiteral("video/mp4"));

    // A scheme that is never fetched is refused, but not as this machine.
    Probe file;
    ASSERT_TRUE(file.run(QUrl(QStringLiteral("file:///etc/passwd"))));
    ASSERT_TRUE(file.recorder->error);
    EXPECT_TRUE(file.recorder->error->refused);
    EXPECT_FALSE(file.recorder->error->refusedThisMachine);
}

// A page is read to its end (or up to the cap) but never logged: its size
// and content type are.
TEST_F(RedirectFollowerTest, PageBodiesAreNeverLogged)
{
    const QByteArray page = "<html><body>SECRET-ADMIN-PAGE token=9d2a71</body></html>";
    StubServer stub([&](int fd, const std::string&, int) {
        StubServer::writeAll(fd, response("200 OK", "Content-Type: text/html; charset=utf-8\r\n", page));
    });
    LogCollector log;
    Probe p;
    ASSERT_TRUE(p.run(QUrl(stub.baseURL() + "/admin")));
    ASSERT_TRUE(p.recorder->found);
    const QString all = log.lines().join(QLatin1Char('\n'));
    // Neither the page's text nor its markup may appear in the log, while its size in bytes and
    // its full content type must.
    EXPECT_FALSE(all.contains(QStringLiteral("SECRET-ADMIN-PAGE"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("<html>"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("%1 bytes").arg(page.size()))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("text/html; charset=utf-8"))) << all.toStdString();
}

TEST_F(RedirectFollowerTest, QuickTimeReferenceMoviesAreFollowedInOstrelOnly)
{
    const QByteArray target = "/real/movie-with-28-chars.mp4";  // 29 bytes
    StubServer stub([&](int fd, const std::string& head, int) {
        if (head.rfind("GET /ref.mov ", 0) == 0)
            StubServer::writeAll(fd, response("200 OK", "Content-Type: video/quicktime\r\n",
                                              referenceMovie("http://127.0.0.1:" + QByteArray::number(stub.port()) + target)));
        else if (head.rfind("GET /short.mov ", 0) == 0)
            StubServer::writeAll(fd, response("200 OK", "Content-Type: video/quicktime\r\n", referenceMovie("").left(30)));
        else if (head.rfind("GET /plain.mov ", 0) == 0)
            StubServer::writeAll(fd, response("200 OK", "Content-Type: video/quicktime\r\n", QByteArray(5000, 'm')));
        else
            StubServer::writeAll(fd, response("200 OK", "Content-Type: video/mp4\r\ncontentfeatures.dlna.org: X\r\n"));
    });
    // In Ostrel a reference is replaced by its target and by the type that target answers with;
    // Vantrel keeps the .mov URL, and so does data too short for a header or with no rmra atom.
    struct Case {
        Edition edition;
        const char* path;
        QString expected;
        QString type;
    } cases[] = {
        {Edition::Ostrel, "/ref.mov", stub.baseURL() + target, QStringLiteral("video/mp4")},
        {Edition::Vantrel, "/ref.mov", stub.baseURL() + "/ref.mov", QStringLiteral("video/quicktime")},
        {Edition::Ostrel, "/short.mov", stub.baseURL() + "/short.mov", QStringLiteral("video/quicktime")},
        {Edition::Ostrel, "/plain.mov", stub.baseURL() + "/plain.mov", QStringLiteral("video/quicktime")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Editions::setCurrent(c.edition);
        Probe p;
        ASSERT_TRUE(p.run(QUrl(stub.baseURL() + c.path)));
        ASSERT_TRUE(p.recorder->found);
        EXPECT_EQ(p.recorder->found->toString(), c.expected);
        EXPECT_EQ(p.recorder->reports, 1);
        if (c.edition == Edition::Ostrel) {
            // The scanner reports in the follower's place.
            EXPECT_NE(p.recorder->sender, p.follower.get());
            EXPECT_EQ(p.recorder->sender->contentType(), c.type);
        } else {
            EXPECT_EQ(p.recorder->sender, p.follower.get());
        }
        // Another 50 ms must bring no late second report.
        testsupport::spinFor(50ms);
        EXPECT_EQ(p.recorder->reports, 1);
    }
}

TEST(KVRQuictimeScanner, ReadsTheReferenceURL)
{
    // needMore is set when the data ends before the 44-byte header (30 bytes here) or before the
    // declared URL length (18 bytes against 100); a missing rmra atom or an "alis" reference in
    // place of "url " gives no URL without asking for more, and a zero byte or a byte of value 1
    // ends the URL early.
    struct Case {
        const char* name;
        QByteArray data;
        std::optional<QString> url;
        bool needMore;
    } cases[] = {
        {"28-byte URL", referenceMovie("http://a.example/movie28.mov"), QStringLiteral("http://a.example/movie28.mov"), false},
        {"zero ends the text", referenceMovie(QByteArray("http://a.example/m\0junk", 22)), QStringLiteral("http://a.example/m"), false},
        {"a byte of value 1 ends it", referenceMovie(QByteArray("http://a.example/n\x01junk", 22)), QStringLiteral("http://a.example/n"), false},
        {"no rmra atom", QByteArray(100, 'x'), std::nullopt, false},
        {"not a url reference", [] { QByteArray d = referenceMovie("http://x"); d.replace(36, 4, "alis"); return d; }(), std::nullopt, false},
        {"too short for the header", referenceMovie("").left(30), std::nullopt, true},
        {"too short for the URL", referenceMovie("http://a.example/x", 100), std::nullopt, true},
    };
    for (const Case& c : cases) {
        bool needMore = false;
        EXPECT_EQ(KVRQuictimeScanner::referenceURLInData(c.data, &needMore), c.url) << c.name;
        EXPECT_EQ(needMore, c.needMore) << c.name;
    }
}

TEST(KVRURLRequestProxied, OnlyTheExactValueYES)
{
    // Only the exact value YES marks a request as proxied; a missing field, lower-case yes or 1 do
    // not.
    struct Case {
        std::optional<QByteArray> value;
        bool proxied;
    } cases[] = {{std::nullopt, false}, {QByteArray("YES"), true}, {QByteArray("yes"), false}, {QByteArray("1"), false}};
    for (const Case& c : cases) {
        QNetworkRequest r(QUrl(QStringLiteral("http://a.example/")));
        if (c.value) r.setRawHeader("proxied", *c.value);
        EXPECT_EQ(isProxied(r), c.proxied) << c.value.value_or("(none)").toStdString();
    }
}
