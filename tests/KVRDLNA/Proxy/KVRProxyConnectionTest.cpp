#include "KVRDLNA/Proxy/KVRProxyConnection.h"
#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "ProxyTestSupport.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QHostInfo>

#include <functional>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

using namespace proxytest;
using namespace std::chrono_literals;

namespace {

// Renderer registry for the tests: a peer counts as a renderer only when its address string is in
// the list exactly. An empty list turns every peer away.
class Renderers : public KVRProxyRendererHostProvider {
public:
    explicit Renderers(QStringList hosts) : hosts_(std::move(hosts)) {}
    bool isRendererHost(const QString& address) const override { return hosts_.contains(address); }

private:
    QStringList hosts_;
};

// Returns the trimmed value of the first field whose name matches without regard to case. Trimming
// each line also drops the '\r' left by splitting on '\n'. An absent field and an empty value both
// give an empty array, so hasHeader is needed to tell them apart.
QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    for (QByteArray line : head.split('\n')) {
        line = line.trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0) return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Only the name part is trimmed and compared, so a field that is present with an empty value still
// counts.
bool hasHeader(const QByteArray& head, const QByteArray& name)
{
    for (QByteArray line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// Splits a raw response into head and body.
std::pair<QByteArray, QByteArray> split(const QByteArray& raw)
{
    // The head keeps its closing blank line. For example, "A\r\n\r\nB" gives end 1, head
    // "A\r\n\r\n" and body "B". Without a separator the whole input is treated as the head and the
    // body is empty.
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0) return {raw, QByteArray()};
    return {raw.left(end + 4), raw.mid(end + 4)};
}

class ProxyConnectionTest : public ::testing::Test {
protected:
    // Both settings are process-wide, so every test's SetUp must be matched by TearDown, or the
    // next test starts with them still in force.
    void SetUp() override
    {
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true);
        KVRProxyRendererHostProvider::setProvider(std::make_shared<Renderers>(QStringList{QStringLiteral("127.0.0.1")}));
    }
    void TearDown() override
    {
        // The service is destroyed first, while the provider and policy it ran under are still
        // set.
        service_.reset();
        KVRProxyRendererHostProvider::setProvider(nullptr);
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
    }
    void startService(Scheduler* timers = nullptr)
    {
        // A null scheduler lets the service use its own timers. Tests that need time-outs pass a
        // FakeScheduler and advance it themselves.
        service_ = std::make_unique<KVRProxyService>(timers);
        ASSERT_TRUE(service_->start());
        service_->setIP(QStringLiteral("127.0.0.1"));
    }
    void startLighttpd()
    {
        // When lighttpd cannot be started the test is reported as skipped rather than failed.
        if (!lighttpd_.start()) GTEST_SKIP() << "lighttpd is not available";
    }
    QString proxyURLFor(const QString& remote, qint32 appType = KVRMediaItem::AppTypeGeneric)
    {
        auto item = KVRMediaItem::initWithUriTitle(remote, QStringLiteral("title"));
        item->setAppType(appType);
        auto context = service_->createContextForMediaItem(item);
        contexts_.push_back(context);
        return context->proxyURL();
    }
    // The path part of a proxy URL, used to write raw request lines for a socket.
    QByteArray pathOf(const QString& url) { return QUrl(url).path().toUtf8(); }

    // Local web server that serves the files tests add and logs every request it gets.
    Lighttpd lighttpd_;
    // Created by startService; reset inside loops when each case needs a fresh service.
    std::unique_ptr<KVRProxyService> service_;
    // Keeps every context made by proxyURLFor for the rest of the test.
    std::vector<KVRProxyContextPtr> contexts_;
};

}  // namespace

TEST_F(ProxyConnectionTest, RelaysTheRemoteBodyWithAHeadForTelevisions)
{
    startLighttpd();
    startService();
    // 3 MiB plus 17 bytes, a size that is not a multiple of 1024.
    const QByteArray data = lighttpd_.addFile(QStringLiteral("movie.mp4"), 3 * 1024 * 1024 + 17);
    const QString url = proxyURLFor(lighttpd_.baseURL() + QStringLiteral("/movie.mp4"));
    // A television opens the URL twice: a probe, then the real read.
    for (int i = 0; i < 2; ++i) {
        // Both passes must give the same full head and body.
        const CurlResult r = curl(url);
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.head.startsWith("HTTP/1.1 200 OK\r\n")) << r.head.toStdString();
        EXPECT_EQ(r.body, data);
        EXPECT_EQ(headerValue(r.head, "transferMode.dlna.org"), "Streaming");
        EXPECT_EQ(headerValue(r.head, "Connection"), "close");
        EXPECT_EQ(headerValue(r.head, "Content-type"), "video/mp4");
        EXPECT_EQ(headerValue(r.head, "Accept-Ranges"), "bytes");
        EXPECT_EQ(headerValue(r.head, "Content-Length"), QByteArray::number(data.size()));
        EXPECT_TRUE(headerValue(r.head, "Date").endsWith("GMT"));
        EXPECT_FALSE(headerValue(r.head, "contentFeatures.dlna.org").isEmpty());
        // Lighttpd sends an ETag, and the television must not see it, so the proxy builds its own
        // head instead of copying the remote's.
        EXPECT_FALSE(hasHeader(r.head, "ETag")) << "lighttpd sends one; the television must not see it";
    }
    // Exactly two access lines: one remote request for each television request.
    const QStringList access = lighttpd_.stopAndReadAccessLog();
    ASSERT_EQ(access.size(), 2);
    EXPECT_TRUE(access[0].startsWith(QStringLiteral("GET /movie.mp4 HTTP/1.1 200"))) << access[0].toStdString();
    // Both relays close once their bodies are done.
    EXPECT_TRUE(testsupport::spinUntil([&] { return service_->connectionCount() == 0; }));
}

TEST_F(ProxyConnectionTest, HeadRangeRedirectAndEmptyBodies)
{
    startLighttpd();
    startService();
    const QByteArray data = lighttpd_.addFile(QStringLiteral("clip.mp4"), 100000);
    lighttpd_.addFile(QStringLiteral("empty.mp4"), 0);
    struct Case {
        const char* name;
        QString remotePath;
        QStringList curlArgs;
        QByteArray status;
        QByteArray body;
        QString accessLine;  // what lighttpd saw first
    } cases[] = {
        {"HEAD goes to the remote as HEAD", QStringLiteral("/clip.mp4"), {QStringLiteral("-I")}, "200", QByteArray(),
         QStringLiteral("HEAD /clip.mp4 HTTP/1.1 200")},
        {"a range is passed on", QStringLiteral("/clip.mp4"), {QStringLiteral("-r"), QStringLiteral("1000-1999")},
         "206", data.mid(1000, 1000), QStringLiteral("GET /clip.mp4 HTTP/1.1 206 [bytes=1000-1999]")},
        {"an open range", QStringLiteral("/clip.mp4"), {QStringLiteral("-r"), QStringLiteral("99000-")}, "206",
         data.mid(99000), QStringLiteral("GET /clip.mp4 HTTP/1.1 206 [bytes=99000-]")},
        {"redirections are followed", QStringLiteral("/redirect/clip.mp4"), {}, "200", data,
         QStringLiteral("GET /redirect/clip.mp4 HTTP/1.1 302")},
        {"two redirections", QStringLiteral("/redirect/redirect/clip.mp4"), {}, "200", data,
         QStringLiteral("GET /redirect/redirect/clip.mp4 HTTP/1.1 302")},
        {"an empty body still gets its head", QStringLiteral("/empty.mp4"), {}, "200", QByteArray(),
         QStringLiteral("GET /empty.mp4 HTTP/1.1 200")},
        {"a missing file is relayed as the remote's 404", QStringLiteral("/missing.mp4"), {}, "404", QByteArray(),
         QStringLiteral("GET /missing.mp4 HTTP/1.1 404")},
    };
    // lighttpd writes its log in batches: the requests are checked once it
    // stopped, in order (each case's first request is the line after the previous
    // case's requests; the redirection adds one).
    QStringList expectedLines;
    // Each case gets a new context, so every request goes through a fresh token.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlResult r = curl(proxyURLFor(lighttpd_.baseURL() + c.remotePath), c.curlArgs);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.head.startsWith("HTTP/1.1 " + c.status)) << r.head.toStdString();
        // There is no body to compare for a HEAD request, and a 404 body is whatever the remote
        // wrote.
        if (c.status != "404" && !c.curlArgs.contains(QStringLiteral("-I"))) {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(headerValue(r.head, "transferMode.dlna.org"), "Streaming");
        expectedLines << c.accessLine;
        // Each "/redirect" in the path adds one log line. An empty string matches any line, since
        // startsWith("") is true. For example, "/redirect/redirect/clip.mp4" adds its 302 line
        // plus two wildcards.
        for (int hop = 0; hop < c.remotePath.count(QStringLiteral("/redirect")); ++hop) expectedLines << QString();
    }
    const QStringList access = lighttpd_.stopAndReadAccessLog();
    // Lines are matched in order, so any extra or missing remote request fails here.
    ASSERT_EQ(access.size(), expectedLines.size()) << access.join('\n').toStdString();
    for (qsizetype i = 0; i < access.size(); ++i)
        EXPECT_TRUE(access[i].startsWith(expectedLines[i])) << access[i].toStdString();
}

TEST_F(ProxyConnectionTest, ServesOnlyTokensToRenderersAndNeverThisMachine)
{
    // The remote counts every connection it gets, at once.
    StubServer stub([](int fd, const std::string& head, int) {
        // "/tofile" answers with a redirection to a file URL. Every other path gets a 4-byte 200
        // body.
        if (head.rfind("GET /tofile ", 0) == 0)
            StubServer::writeAll(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
        else
            StubServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 4\r\n\r\ndata");
    });
    startService();
    const QString remote = stub.baseURL() + QStringLiteral("/clip.mp4");
    // The service's base URL, used to build forms that are not tokens.
    const QString base = service_->URLString().value();
    const QString token = proxyURLFor(remote);
    // These tokens are only minted here. The cases below decide, through the policy settings,
    // whether they are served.
    const QString localhostToken = proxyURLFor(QStringLiteral("http://localhost:%1/clip.mp4").arg(stub.port()));
    const QString fileToken = proxyURLFor(QStringLiteral("file:///etc/passwd"));
    const QString gopherToken = proxyURLFor(QStringLiteral("gopher://127.0.0.1/clip.mp4"));

    struct Case {
        const char* name;
        QString url;
        QByteArray status;
        bool allowLocal;
        bool renderer;
    } cases[] = {
        {"a token fetched by a renderer", token, "200", true, true},
        {"a peer that is not a renderer", token, "403", true, false},
        {"the scheme/host path form", base + QStringLiteral("/http/127.0.0.1:%1/clip.mp4").arg(stub.port()), "404",
         true, true},
        {"an unknown token", base + QStringLiteral("/proxy/0123456789abcdef0123456789abcdef.mp4"), "404", true, true},
        {"a token with more path", token + QStringLiteral("/more"), "404", true, true},
        {"a file URL behind a token", fileToken, "404", true, true},
        {"another scheme behind a token", gopherToken, "404", true, true},
        {"a loopback target", token, "403", false, true},
        {"localhost by name", localhostToken, "403", false, true},
    };
    // A name is resolved first: every address it stands for must be allowed.
    // This machine's own name is not caught by its spelling, only by where
    // it resolves to (loopback or one of our interfaces).
    const QString ownName = QHostInfo::localHostName();
    // Runs only where this machine's name resolves. The policy is switched off here to show that a
    // name leading to this machine is refused, and switched back on afterwards.
    if (!ownName.isEmpty() && !QHostInfo::fromName(ownName).addresses().isEmpty()) {
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
        LogCollector log;
        const int before = stub.connectionCount();
        const CurlResult r = curl(proxyURLFor(QStringLiteral("http://%1:%2/clip.mp4").arg(ownName).arg(stub.port())));
        EXPECT_TRUE(r.head.startsWith("HTTP/1.1 403")) << r.head.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("the host resolves to this machine")));
        // An unchanged connection count proves the refusal came before any connection to the
        // remote.
        EXPECT_EQ(stub.connectionCount(), before);
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true);
    }
    // A redirection to a file URL is refused before anything is read.
    {
        const int before = stub.connectionCount();
        const CurlResult r = curl(proxyURLFor(stub.baseURL() + QStringLiteral("/tofile")));
        EXPECT_TRUE(r.head.startsWith("HTTP/1.1 403")) << r.head.toStdString();
        // Exactly one connection: the one that got the redirection, which is refused without being
        // followed.
        EXPECT_EQ(stub.connectionCount(), before + 1);
        EXPECT_TRUE(r.body.isEmpty());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Policy and registry are set before each request. An unchanged stub count then shows that
        // a refused request never reached the remote.
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(c.allowLocal);
        KVRProxyRendererHostProvider::setProvider(
            std::make_shared<Renderers>(c.renderer ? QStringList{QStringLiteral("127.0.0.1")} : QStringList{}));
        const int before = stub.connectionCount();
        const CurlResult r = curl(c.url);
        EXPECT_TRUE(r.head.startsWith("HTTP/1.1 " + c.status)) << r.head.toStdString();
        // Only an allowed fetch gets the stub's 4-byte body.
        if (c.status == "200") {
            EXPECT_EQ(r.body, "data");
        } else {
            EXPECT_EQ(stub.connectionCount(), before) << "the remote must not be reached";
            EXPECT_TRUE(r.body.isEmpty());
        }
    }
    // The television a context was made for is served without the registry.
    KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true);
    // With no registry, the token is refused until the context knows its renderer.
    KVRProxyRendererHostProvider::setProvider(nullptr);
    auto item = KVRMediaItem::initWithUriTitle(remote, QStringLiteral("t"));
    auto context = service_->createContextForMediaItem(item);
    EXPECT_TRUE(curl(context->proxyURL()).head.startsWith("HTTP/1.1 403"));
    auto tv = std::make_shared<KVRRendererDevice>(QStringLiteral("TV"), QStringLiteral("Model"), QString(),
                                                  QStringLiteral("http://127.0.0.1:49494/description.xml"),
                                                  QStringLiteral("uuid:1"), QString());
    context->setRequestingRendererDevice(tv);
    EXPECT_TRUE(curl(context->proxyURL()).head.startsWith("HTTP/1.1 200"));
}

// At 1 MB/s a 3 MiB body keeps the relay waiting on the television for about three seconds.
TEST_F(ProxyConnectionTest, SlowTelevisionGetsEveryByte)
{
    startLighttpd();
    startService();
    const QByteArray data = lighttpd_.addFile(QStringLiteral("slow.mp4"), 3 * 1024 * 1024);
    const CurlResult r =
        curl(proxyURLFor(lighttpd_.baseURL() + QStringLiteral("/slow.mp4")), {QStringLiteral("--limit-rate"), QStringLiteral("1M")});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.body, data);
}

TEST_F(ProxyConnectionTest, TelevisionThatStopsReadingPausesAndResumesWithARange)
{
    startLighttpd();
    startService();
    LogCollector log;
    // 24 MiB, enough for the proxy's queue to fill while the socket is not read.
    const QByteArray data = lighttpd_.addFile(QStringLiteral("big.mp4"), 24 * 1024 * 1024);
    const QString url = proxyURLFor(lighttpd_.baseURL() + QStringLiteral("/big.mp4"));
    // The socket is not read until "Queue full." is logged, which makes the proxy pause the
    // download.
    const int fd = connectAndSend(service_->portNumber(),
                                  "GET " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\nUser-Agent: test-tv\r\n\r\n");
    ASSERT_GE(fd, 0);
    // Twenty seconds of real time is allowed for the queue to fill.
    ASSERT_TRUE(log.waitFor(QStringLiteral("Queue full."), 20s));
    // The television reads again: everything arrives once, in order.
    const auto [head, body] = split(readAll(fd, 60s));
    ::close(fd);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK"));
    ASSERT_EQ(body.size(), data.size());
    EXPECT_TRUE(body == data);
    // The resume after the pause is a new remote request with a range.
    ASSERT_TRUE(log.contains(QStringLiteral("Resuming download. Range: bytes=")));
    // lighttpd saw the resume as a range from where the relay had stopped.
    QString resumeLine;
    // The last line with a byte range is the resume request.
    for (const QString& line : lighttpd_.stopAndReadAccessLog())
        if (line.contains(QStringLiteral("[bytes="))) resumeLine = line;
    ASSERT_FALSE(resumeLine.isEmpty()) << lighttpd_.accessLog().join('\n').toStdString();
    EXPECT_TRUE(resumeLine.startsWith(QStringLiteral("GET /big.mp4 HTTP/1.1 206 [bytes="))) << resumeLine.toStdString();
    // An open range ("n-"): the resume asks for everything from where the relay stopped.
    EXPECT_TRUE(resumeLine.endsWith(QStringLiteral("-]"))) << "open range: nothing after the dash";
}

TEST_F(ProxyConnectionTest, ShoutcastIcyHeadAndID3Tag)
{
    // The ICY head is sent inside the remote's HTTP body, right after its HTTP/1.0 head.
    const QByteArray icyHead = "ICY 200 OK\r\nicy-name: Test Radio\r\nicy-metaint: 0\r\n\r\n";
    const QByteArray audio(5000, 'a');
    StubServer stub([&](int fd, const std::string&, int) {
        StubServer::writeAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + icyHead + audio);
    });
    startService();
    // The tag bytes expected at the start of every relayed body.
    const QByteArray tag("ID3\x03\x00\x00\x00\x00\x00\x01\x00", 11);
    struct Case {
        const char* name;
        QByteArray method;
        QByteArray extra;
        QByteArray expectStart;
        bool body;
    } cases[] = {
        {"asked for ICY metadata", "GET", "Icy-MetaData: 1\r\nRange: bytes=0-\r\n", icyHead, true},
        {"without ICY metadata", "GET", "", "HTTP/1.1 200 OK\r\n", true},
        {"HEAD of a Shoutcast stream", "HEAD", "", "HTTP/1.1 200 OK\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = stub.connectionCount();
        const QString url = proxyURLFor(stub.baseURL() + QStringLiteral("/stream;shoutcast.mp3"));
        const int fd =
            connectAndSend(service_->portNumber(), c.method + " " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\n" + c.extra + "\r\n");
        // readAll returns once the proxy closes the connection.
        const QByteArray raw = readAll(fd);
        ::close(fd);
        EXPECT_TRUE(raw.startsWith(c.expectStart)) << raw.left(200).toStdString();
        if (c.body) {
            // In both GET cases the body after the first blank line is the tag followed by the
            // audio, so the ICY head is never repeated inside the body.
            const qsizetype headEnd = raw.indexOf("\r\n\r\n") + 4;
            EXPECT_EQ(raw.mid(headEnd), tag + audio);
        } else {
            // For HEAD the answer ends at the blank line.
            EXPECT_EQ(raw.indexOf("\r\n\r\n") + 4, raw.size()) << "only the head";
        }
        ASSERT_GT(stub.connectionCount(), before);
        const std::string remoteHead = stub.heads().back();
        // The remote always gets GET, even when the television sent HEAD.
        EXPECT_EQ(remoteHead.rfind("GET /stream;shoutcast.mp3 HTTP/1.1\r\n", 0), 0u) << remoteHead;
        // A range sent by the television is not passed on for this stream.
        EXPECT_EQ(remoteHead.find("Range:"), std::string::npos);
        // The proxy sends a fixed user agent to the remote.
        EXPECT_NE(remoteHead.find("User-Agent: AppleCoreMedia/1.0.0.9A334"), std::string::npos);
    }
}

TEST_F(ProxyConnectionTest, RemoteThatNeverAnswersIsRestartedThreeTimesThenGets500)
{
    // The handler has to reach the stub to check stopping(), but the stub does not exist yet when
    // the lambda is made, so the pointer is filled in once it does.
    StubServer* self = nullptr;
    StubServer stub([&self](int, const std::string&, int) {
        while (!self->stopping()) std::this_thread::sleep_for(10ms);  // reads the request, never answers
    });
    self = &stub;
    // Time moves only when the test advances this scheduler.
    FakeScheduler timers;
    startService(&timers);
    LogCollector log;
    const QString url = proxyURLFor(stub.baseURL() + QStringLiteral("/never.mp4"));
    const int fd = connectAndSend(service_->portNumber(), "GET " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\n\r\n");
    // The first request must be waiting at the remote before any tick.
    ASSERT_TRUE(testsupport::spinUntil([&] { return stub.heads().size() == 1; }));
    testsupport::spinFor(100ms);

    // Sets the clock to one second plus `second` seconds, at 1'000'000'000 units per second, and
    // reports whether a new "DL " line appeared. For example, tickTo(5) sets 6'000'000'000.
    auto tickTo = [&](int second) {
        const int ticks = log.count(QStringLiteral("DL "));
        timers.advanceTo(1'000'000'000ULL + uint64_t(second) * 1'000'000'000ULL);
        return testsupport::spinUntil([&] { return log.count(QStringLiteral("DL ")) > ticks; });
    };
    // At 5 s there is only a warning and still one connection.
    ASSERT_TRUE(tickTo(5));
    EXPECT_TRUE(log.contains(QStringLiteral("Didn't receive a response from the remote server. Still waiting.")));
    EXPECT_EQ(stub.connectionCount(), 1);
    // Each restart must have reached the remote before the next tick: a
    // request cancelled before it was written leaves its freshly opened
    // connection idle for the next one, so a connection alone proves nothing.
    for (int second : {7, 9, 11}) {
        ASSERT_TRUE(tickTo(second));
        EXPECT_TRUE(testsupport::spinUntil([&] { return stub.heads().size() == size_t(1 + (second - 5) / 2); }))
            << "restart at " << second << " s";
        EXPECT_EQ(stub.connectionCount(), 1 + (second - 5) / 2) << "restart at " << second << " s";
    }
    // Later ticks must not start a fifth request.
    for (int second : {13, 15, 17, 19}) ASSERT_TRUE(tickTo(second));
    testsupport::spinFor(200ms);
    EXPECT_EQ(stub.connectionCount(), 4) << "three restarts only";
    EXPECT_EQ(stub.heads().size(), 4u) << "three restarts only";
    // The television's connection stays open while the last request waits.
    EXPECT_EQ(service_->connectionCount(), 1);
    // The last request started at 11 s times out at 21 s.
    timers.advanceTo(1'000'000'000ULL + 21'000'000'000ULL);
    const QByteArray raw = readAll(fd);
    ::close(fd);
    // The exact text, with nothing after the status line, since nothing had been relayed yet.
    EXPECT_EQ(raw, "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    EXPECT_TRUE(log.contains(QStringLiteral("The request timed out.")));
    EXPECT_TRUE(testsupport::spinUntil([&] { return service_->connectionCount() == 0; }));
}

TEST_F(ProxyConnectionTest, RestartAfterTheHeadContinuesAtThePositionOrCloses)
{
    // A pattern of (i*7) & 0xff, so a duplicated or skipped slice changes the body.
    QByteArray data(200000, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 7) & 0xff);
    struct Case {
        const char* name;
        bool answers206;
        QByteArray expectedBody;
    } cases[] = {
        {"206 from the position", true, data},
        {"200 from the start", false, data.left(100000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection sends half of the body and then stalls. Later connections get 206
        // for the range, or the whole resource with 200.
        StubServer stub([&](int fd, const std::string& head, int index) {
            if (index == 0) {
                StubServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 200000\r\n\r\n" +
                                             data.left(100000));
                while (!stub.stopping()) std::this_thread::sleep_for(10ms);  // then stalls
                return;
            }
            if (c.answers206 && head.find("Range: bytes=100000-") != std::string::npos)
                StubServer::writeAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: "
                                         "100000\r\nContent-Range: bytes 100000-199999/200000\r\n\r\n" +
                                             data.mid(100000));
            else
                StubServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 200000\r\n\r\n" + data);
        });
        FakeScheduler timers;
        startService(&timers);
        LogCollector log;
        const QString url = proxyURLFor(stub.baseURL() + QStringLiteral("/part.mp4"));
        const int fd = connectAndSend(service_->portNumber(), "GET " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\n\r\n");
        // Wait for the first half to be relayed.
        QByteArray raw;
        // Reads in 20 ms slices until the first half has arrived at the television.
        ASSERT_TRUE(testsupport::spinUntil([&] {
            raw += readAll(fd, 20ms);
            return split(raw).second.size() >= 100000;
        }));
        // Three stall ticks are needed before the restart.
        for (int second : {5, 7, 9}) {
            const int ticks = log.count(QStringLiteral("DL "));
            timers.advanceTo(1'000'000'000ULL + uint64_t(second) * 1'000'000'000ULL);
            ASSERT_TRUE(testsupport::spinUntil([&] { return log.count(QStringLiteral("DL ")) > ticks; }));
        }
        EXPECT_TRUE(log.contains(QStringLiteral("There seems to be a problem downloading data from the remote server!")));
        raw += readAll(fd);
        ::close(fd);
        ASSERT_EQ(stub.connectionCount(), 2);
        // The restart asks for an open range starting where the relay stood.
        EXPECT_NE(stub.heads()[1].find("Range: bytes=100000-\r\n"), std::string::npos) << stub.heads()[1];
        EXPECT_TRUE(split(raw).second == c.expectedBody) << split(raw).second.size();
        if (!c.answers206) {
            // The 200 is logged as a failure to resume at that byte.
            EXPECT_TRUE(log.waitFor(QStringLiteral("did not resume at byte 100000")));
        }
        // Reset inside the loop, so the service ends before this case's stub is destroyed at the
        // end of the iteration.
        service_.reset();
    }
}

TEST_F(ProxyConnectionTest, RemoteFailureAfterTheHeadClosesWithoutAStatusLineInTheBody)
{
    StubServer stub([](int fd, const std::string&, int) {
        // Promises 100000 bytes, sends 5000, and then the handler returns.
        StubServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 100000\r\n\r\n" +
                                     QByteArray(5000, 'x'));
        // ... and the server goes away early.
    });
    startService();
    const QString url = proxyURLFor(stub.baseURL() + QStringLiteral("/cut.mp4"));
    const int fd = connectAndSend(service_->portNumber(), "GET " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\n\r\n");
    const QByteArray raw = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(split(raw).second, QByteArray(5000, 'x'));
    // Once the 200 head has gone out, a failure only ends the connection; no error status is
    // written into the body.
    EXPECT_EQ(raw.indexOf("HTTP/1.1 500"), -1);
}

namespace {

// The bytes a "Range: bytes=a-b" (or "a-", or "-n") of a resource of
// `size` bytes asks for, as [first, last]; nothing without a Range field.
std::optional<std::pair<qsizetype, qsizetype>> requestedRange(const std::string& head, qsizetype size)
{
    // Finds the field by exact spelling; 13 is the length of "Range: bytes=". The value runs to
    // the next CRLF.
    const size_t at = head.find("Range: bytes=");
    if (at == std::string::npos) return std::nullopt;
    const std::string value = head.substr(at + 13, head.find("\r\n", at) - at - 13);
    const size_t dash = value.find('-');
    const std::string a = value.substr(0, dash), b = value.substr(dash + 1);
    // A suffix "-n" counts from the end: "-100000" of 300000 gives [200000, 299999]. An open "a-"
    // ends at size - 1.
    if (a.empty()) return std::make_pair(size - qsizetype(std::stoll(b)), size - 1);
    return std::make_pair(qsizetype(std::stoll(a)), b.empty() ? size - 1 : qsizetype(std::stoll(b)));
}

// A 206 answer for the range the request asks for.
QByteArray partialAnswer(const std::string& head, const QByteArray& data)
{
    // Without a Range field the whole resource is sent with 200.
    const auto range = requestedRange(head, data.size());
    if (!range) return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + QByteArray::number(data.size()) +
                      "\r\n\r\n" + data;
    // An inclusive range: [240000, 299999] gives n = 60000.
    const qsizetype n = range->second - range->first + 1;
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: " + QByteArray::number(n) +
           "\r\nContent-Range: bytes " + QByteArray::number(range->first) + '-' + QByteArray::number(range->second) + '/' +
           QByteArray::number(data.size()) + "\r\n\r\n" + data.mid(range->first, n);
}

// Xorshift bytes from a fixed seed: the same data on every run, with no short repeat, so a
// misplaced slice shows up.
QByteArray pseudoRandom(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    uint32_t x = 2463534242u;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    return data;
}

// Moves the connection's timer on by one tick at a time until `done`.
bool tickUntil(FakeScheduler& timers, const LogCollector& log, const std::function<bool()>& done, int maxTicks = 20)
{
    for (int i = 0; i < maxTicks && !done(); ++i) {
        const int ticks = log.count(QStringLiteral("DL "));
        timers.advance(2s);
        testsupport::spinUntil([&] { return log.count(QStringLiteral("DL ")) > ticks; }, 2s);
        testsupport::spinUntil(done, 200ms);
    }
    return done();
}

}  // namespace

// A source that stalls after sending its whole body (no Content-Length, so
// the proxy cannot tell it ended) is restarted with a range from where the
// relay stands; while the television (small receive buffer, not reading
// yet) still has bytes queued, the answer is:
// - 416 at the end: the body was complete; the television gets all of it,
//   then the close;
// - 200 (the whole resource again) or 416 before the end: the download
//   cannot continue; the queue still drains, then the connection closes.
// Either way the television receives every byte the source sent before,
// once and in order.
TEST_F(ProxyConnectionTest, FailedOrFinishedContinuationDrainsTheQueueFirst)
{
    // Below the pause threshold, above what the sockets buffer.
    const qsizetype size = 7 * 1024 * 1024;
    // Staying below the pause threshold keeps the relay from pausing, so the queue is still full
    // when the restart's answer arrives.
    static_assert(7 * 1024 * 1024 < KVRProxyConnection::kPauseThreshold);
    const QByteArray data = pseudoRandom(size);
    struct Case {
        const char* name;
        QByteArray secondAnswer;
        const char* logLine;
    } cases[] = {
        {"416 at the end", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + QByteArray::number(size) +
                               "\r\nContent-Length: 0\r\n\r\n",
         "nothing after byte"},
        {"200 instead of 206", "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                                   QByteArray::number(size) + "\r\n\r\n" + data,
         "did not resume at byte"},
        {"416 before the end", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                   QByteArray::number(2 * size) + "\r\nContent-Length: 0\r\n\r\n",
         "did not resume at byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on the stub's thread and read on the test's thread.
        std::atomic<bool> firstSent{false};
        StubServer stub([&](int fd, const std::string& head, int index) {
            if (index == 0) {
                // No Content-Length, so the proxy cannot tell that the body is complete.
                StubServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" + data);
                firstSent = true;
                while (!stub.stopping()) std::this_thread::sleep_for(10ms);  // then stalls
                return;
            }
            // Only a restart from exactly `size` is answered. Any other request gets nothing.
            if (head.find("Range: bytes=" + std::to_string(size) + "-\r\n") == std::string::npos) return;
            StubServer::writeAll(fd, c.secondAnswer);
            while (!stub.stopping()) std::this_thread::sleep_for(10ms);
        });
        FakeScheduler timers;
        startService(&timers);
        LogCollector log;
        const QString url = proxyURLFor(stub.baseURL() + QStringLiteral("/stall.mp4"));
        // 65536 is passed as the receive buffer, small enough that most of the 7 MiB stays queued
        // in the proxy.
        const int fd = connectAndSend(service_->portNumber(), "GET " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\n\r\n", 65536);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::spinUntil([&] { return firstSent.load(); }, 20s));
        // Until the second answer was dealt with (or the connection closed).
        ASSERT_TRUE(tickUntil(timers, log, [&] {
            // Waits for the case's log line or for the close, whichever comes first.
            return log.contains(QString::fromLatin1(c.logLine)) || log.contains(QStringLiteral("Connection closed."));
        }));
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine)));
        EXPECT_EQ(stub.connectionCount(), 2);
        // The scene holds: bytes were still queued for the television when the answer came.
        QString lastTick;
        // The number after "buffer: " in the last tick must be above zero, which proves bytes were
        // still queued when the answer arrived.
        for (const QString& line : log.lines())
            if (line.contains(QStringLiteral("DL "))) lastTick = line;
        const qsizetype at = lastTick.indexOf(QStringLiteral("buffer: "));
        ASSERT_GE(at, 0);
        EXPECT_GT(lastTick.mid(at + 8).section(QLatin1Char(' '), 0, 0).toULongLong(), 0u) << lastTick.toStdString();

        // The television reads now: everything the source sent, once, in order, then the end.
        const auto [head, body] = split(readAll(fd, 30s));
        ::close(fd);
        EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK")) << head.toStdString();
        ASSERT_EQ(body.size(), size);
        EXPECT_TRUE(body == data);
        // The connection closes only after the queue has drained.
        EXPECT_TRUE(testsupport::spinUntil([&] { return service_->connectionCount() == 0; }));
        service_.reset();
    }
}

// A restart after the head continues at the position the first answer's
// head establishes, not at the television's range start: for a suffix
// range (the first byte is only known from Content-Range) and for a source
// that ignored the range and answered 200 with the whole resource. When the
// head does not say where the body lies, nothing is restarted: the
// television gets what was relayed, then the close.
TEST_F(ProxyConnectionTest, RestartAfterTheHeadContinuesOnlyFromAKnownPosition)
{
    // Each first answer carries `sent` body bytes, starting at firstBodyStart in the resource.
    const qsizetype size = 300000, sent = 40000;
    const QByteArray data = pseudoRandom(size);
    struct Case {
        const char* name;
        QByteArray televisionRange;
        QByteArray firstHead;  // the first answer's head; `sent` body bytes follow, then a stall
        qsizetype firstBodyStart;
        const char* expectedRestartRange;  // none: no restart
        QByteArray expectedBody;
    } cases[] = {
        {"suffix range", "bytes=-100000",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 100000\r\n"
         "Content-Range: bytes 200000-299999/300000\r\n\r\n",
         200000, "Range: bytes=240000-299999\r\n", data.mid(200000)},
        {"range start ignored", "bytes=1000-",
         "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 300000\r\n\r\n", 0, "Range: bytes=40000-\r\n",
         data},
        {"position unknown", "bytes=1000-",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 299000\r\n\r\n", 1000, nullptr,
         data.mid(1000, sent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer stub([&](int fd, const std::string& head, int index) {
            if (index == 0) {
                StubServer::writeAll(fd, c.firstHead + data.mid(c.firstBodyStart, sent));
                while (!stub.stopping()) std::this_thread::sleep_for(10ms);
                return;
            }
            StubServer::writeAll(fd, partialAnswer(head, data));
        });
        FakeScheduler timers;
        startService(&timers);
        LogCollector log;
        const QString url = proxyURLFor(stub.baseURL() + QStringLiteral("/part.mp4"));
        const int fd = connectAndSend(service_->portNumber(), "GET " + pathOf(url) + " HTTP/1.1\r\nHost: tv\r\nRange: " +
                                                                  c.televisionRange + "\r\n\r\n");
        QByteArray raw;
        // Reads in 20 ms slices until the first `sent` bytes have arrived.
        ASSERT_TRUE(testsupport::spinUntil([&] {
            raw += readAll(fd, 20ms);
            return split(raw).second.size() >= sent;
        }));
        // Stall ticks, the restart (or, without one, the remote time-out).
        tickUntil(timers, log, [&] { return service_->connectionCount() == 0 || stub.connectionCount() == 2; }, 12);
        raw += readAll(fd, 10s);
        ::close(fd);
        if (c.expectedRestartRange) {
            ASSERT_EQ(stub.connectionCount(), 2);
            EXPECT_NE(stub.heads()[1].find(c.expectedRestartRange), std::string::npos) << stub.heads()[1];
        } else {
            // Without a restart the remote sees only the first connection.
            EXPECT_EQ(stub.connectionCount(), 1);
            EXPECT_TRUE(log.contains(QStringLiteral("Not restarting: the position in the remote resource is not known.")));
        }
        const QByteArray body = split(raw).second;
        EXPECT_EQ(body.size(), c.expectedBody.size());
        // The body must match byte for byte, including where the restart joined the first answer.
        EXPECT_TRUE(body == c.expectedBody);
        service_.reset();
    }
}

// Parses a Range field value into first and last byte. A last byte of 0 means an open range. When
// several ranges are given, the first is used and the multiple flag is set.
TEST(KVRProxyConnectionRange, ParsesTheFirstByteRange)
{
    struct Case {
        QByteArray value;
        bool parsed;
        uint64_t from, to;
        bool multiple;
    } cases[] = {
        {"bytes=100-199", true, 100, 199, false}, {"bytes=100-", true, 100, 0, false},
        {" Bytes = 5-6", true, 5, 6, false},      {"bytes=1-2,4-5", true, 1, 2, true},
        {"items=1-2", false, 0, 0, false},        {"bytes=-500", true, 0, 500, false},
        {"bytes=x-y", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a failed parse shows the values it left and not the previous
        // case's.
        uint64_t from = 0, to = 0;
        bool multiple = false;
        EXPECT_EQ(KVRProxyConnection::parseRange(c.value, from, to, &multiple), c.parsed) << c.value.toStdString();
        EXPECT_EQ(from, c.from) << c.value.toStdString();
        EXPECT_EQ(to, c.to) << c.value.toStdString();
        EXPECT_EQ(multiple, c.multiple) << c.value.toStdString();
    }
    // A last byte of 0 gives an open range, as parseRange reports it.
    EXPECT_EQ(KVRProxyConnection::rangeFieldValue(1234, 0), "bytes=1234-");
    EXPECT_EQ(KVRProxyConnection::rangeFieldValue(1234, 2000), "bytes=1234-2000");
}
