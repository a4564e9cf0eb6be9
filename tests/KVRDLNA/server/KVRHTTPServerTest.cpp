// The HTTP media server on 127.0.0.1 with an ephemeral port, judged by real
// peers: curl for status and heads (exact header names), ffprobe for the
// live body.
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The live source behind the SDK delegate: whole 376000-byte buffers of a
// transport stream made by ffmpeg, looping, paced a little like an encoder.
struct LiveSource {
    // Guards ts and position, which read() uses from the connection threads that call the
    // delegate.
    std::mutex mutex;
    // The ffmpeg output loaded once per suite; it stays empty when ffmpeg is missing or fails, and
    // read() then makes blocks of bare sync bytes instead.
    QByteArray ts;
    // Offset of the next block in ts; read() wraps it to 0 when a whole 376000-byte block no
    // longer fits. For a 1,000,000-byte ts, blocks start at 0 and 376000, then at 752000 the sum
    // 1,128,000 exceeds the size, so the next block starts at 0 again.
    qsizetype position = 0;
    // Counts every read that reached the source, silent ones included; SetUp resets it to 0 for
    // each test.
    std::atomic<int> reads{0};
    // When set, read() answers each request with an empty block.
    std::atomic<bool> stopped{false};
    // Never answers (a host that lost its capture without saying so).
    std::atomic<bool> silent{false};
    // Guards readerIDs and finishedIDs, which are filled from connection threads and from the
    // delegate's liveReaderFinished callback.
    std::mutex idsMutex;
    std::vector<uint64_t> readerIDs;  // of every read, in order
    // Ids passed to liveReaderFinished, in the order the live readers ended.
    std::vector<uint64_t> finishedIDs;
    // Every packet of a block carries the id of the reader it was read for
    // (its byte 4), as a host that serves each reader its own stream.
    std::atomic<bool> tagReaders{false};
    // Reads for this reader wait until released.
    std::atomic<uint64_t> holdReader{0};
    // How many reads for holdReader have started waiting; tests spin on it to know the hold is in
    // place.
    std::atomic<int> held{0};
    // holdMutex guards released, and holdReleased wakes the waiting reads once release() sets it.
    std::mutex holdMutex;
    std::condition_variable holdReleased;
    bool released = false;

    // Records the reader id before anything else, so even a silent read shows up in readerIDs.
    // Without tagReaders or silent, the call falls through to the shared looping stream in read().
    void readFor(uint64_t length, uint64_t readerID, const KelvoroTVDelegate::DataCompletion& completion)
    {
        {
            std::lock_guard l(idsMutex);
            readerIDs.push_back(readerID);
        }
        // The completion is dropped and never called, so the response waiting on it never gets
        // data.
        if (silent) {
            ++reads;
            return;
        }
        if (tagReaders) {
            // Only reads for the held reader wait. The wait is bounded at 20 seconds, so a test
            // that never releases still ends. The predicate means a release that came before the
            // wait is not missed.
            if (readerID == holdReader) {
                ++held;
                std::unique_lock l(holdMutex);
                holdReleased.wait_for(l, 20s, [this] { return released; });
            }
            ++reads;
            // Paces each tagged block like an encoder, as read() does.
            std::this_thread::sleep_for(10ms);
            QByteArray block(376000, '\0');
            // A 376000-byte block is 2000 packets of 188 bytes. Each packet gets the sync byte at
            // 0 and the low 8 bits of the reader id at byte 4, so reader 259 is tagged 3.
            for (qsizetype i = 0; i < block.size(); i += 188) {
                block[i] = 0x47;
                block[i + 4] = char(readerID & 0xFF);
            }
            completion(block);
            return;
        }
        read(length, completion);
    }

    // Sets the flag under the lock before notifying, so a waiter checking the predicate cannot
    // miss it. The flag stays set until SetUp clears it, so any later read for the held reader
    // passes at once.
    void release()
    {
        {
            std::lock_guard l(holdMutex);
            released = true;
        }
        holdReleased.notify_all();
    }

    // The requested length is ignored: each answer is a whole block of up to 376000 bytes.
    void read(uint64_t, const KelvoroTVDelegate::DataCompletion& completion)
    {
        ++reads;
        std::this_thread::sleep_for(10ms);
        // Checked after the pacing sleep; the empty block is what
        // EmptyBlockAfterStopEndsTheResponse expects to end the response.
        if (stopped) {
            completion(QByteArray());
            return;
        }
        QByteArray block;
        {
            std::lock_guard l(mutex);
            // Without ffmpeg output, a block of 2000 packets holding only sync bytes.
            if (ts.isEmpty()) {
                block = QByteArray(376000, '\0');
                for (qsizetype i = 0; i < block.size(); i += 188) block[i] = 0x47;
            } else {
                // Wraps before taking a block, so each block is a full 376000 bytes and the tail
                // shorter than a block is skipped.
                if (position + 376000 > ts.size()) position = 0;
                block = ts.mid(position, 376000);
                position += block.size();
            }
        }
        completion(block);
    }
};

// Made once in SetUpTestSuite and reached by the delegate's capture-free lambdas; it outlives
// every test of the suite.
LiveSource* gSource = nullptr;

// The SDK log lines, from every connection thread.
struct LogTap {
    std::mutex mutex;
    QStringList lines;
    LogTap()
    {
        KVRLogSetTapForTesting([this](const QString& message) {
            std::lock_guard l(mutex);
            lines.append(message);
        });
    }
    ~LogTap() { KVRLogSetTapForTesting({}); }
    // Index of the first line containing the fragment, or -1; tests compare two indexes to check
    // which line came first.
    qsizetype find(const QString& fragment)
    {
        std::lock_guard l(mutex);
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines.at(i).contains(fragment)) return i;
        return -1;
    }
    qsizetype count(const QString& fragment)
    {
        std::lock_guard l(mutex);
        qsizetype n = 0;
        for (const QString& line : lines) n += line.contains(fragment);
        return n;
    }
    // QStringList::value gives an empty string for an index out of range, including -1 from a
    // failed find.
    QString at(qsizetype i)
    {
        std::lock_guard l(mutex);
        return lines.value(i);
    }
};

// exitCode stays -1 when the program did not start or did not exit normally.
struct Curl {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs curl, ffmpeg and ffprobe alike. A program that fails to start within 5 seconds yields the
// default Curl with exitCode -1 and no output.
Curl run(const QString& program, const QStringList& args, int timeoutMs = 20000)
{
    QProcess p;
    testsupport::endWithTest(p);
    p.start(program, args);
    Curl r;
    if (!p.waitForStarted(5000)) return r;
    p.waitForFinished(timeoutMs);
    // A crash counts as -1 rather than whatever exit code QProcess reports.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Looks the name up on the executable search path.
bool haveTool(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

struct Head {
    int status = 0;
    QList<QPair<QString, QString>> headers;
    // Matches names case-insensitively and returns the first header with that name.
    std::optional<QString> value(const QString& name) const
    {
        for (const auto& [n, v] : headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
        return std::nullopt;
    }
    // Returns the name as the server spelled it, so tests can check its exact case.
    std::optional<QString> exactName(const QString& name) const
    {
        for (const auto& [n, v] : headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0) return n;
        return std::nullopt;
    }
};

// curl's -D output may hold several heads; each status line starts a fresh Head, so only the last
// response's head is kept. "HTTP/1.1 200 OK" gives status 200 from its second space-separated
// field. A header's value is everything after its first colon, trimmed, so values holding colons
// stay whole.
Head parseHead(const QByteArray& raw)
{
    Head h;
    const auto lines = QString::fromLatin1(raw).split(QStringLiteral("\r\n"));
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("HTTP/"))) {
            h = Head();
            h.status = line.section(QLatin1Char(' '), 1, 1).toInt();
        } else if (line.contains(QLatin1Char(':'))) {
            h.headers.append({line.section(QLatin1Char(':'), 0, 0), line.section(QLatin1Char(':'), 1).trimmed()});
        }
    }
    return h;
}

class HTTPServerTest : public ::testing::Test {
protected:
    // Routes all three delegate callbacks to gSource. resetForTesting before setDelegate clears
    // any delegate an earlier suite left. ffmpeg makes 4 seconds of a test pattern and a tone as
    // MPEG-2 video and AAC in a transport stream. Its temporary directory is deleted once the file
    // has been read.
    static void SetUpTestSuite()
    {
        gSource = new LiveSource();
        auto delegate = std::make_shared<KelvoroTVDelegate>();
        delegate->readDataOfLengthCompletionBlock = [](uint64_t n, KelvoroTVDelegate::DataCompletion c) {
            gSource->read(n, c);
        };
        delegate->readDataOfLengthForReaderCompletionBlock = [](uint64_t n, uint64_t reader,
                                                                KelvoroTVDelegate::DataCompletion c) {
            gSource->readFor(n, reader, c);
        };
        delegate->liveReaderFinished = [](uint64_t reader) {
            std::lock_guard l(gSource->idsMutex);
            gSource->finishedIDs.push_back(reader);
        };
        KVRDelegateAccess::resetForTesting();
        KVRDelegateAccess::setDelegate(delegate);
        if (haveTool("ffmpeg")) {
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("live.ts"));
            run(QStringLiteral("ffmpeg"),
                {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=320x180:rate=24", "-f", "lavfi", "-i", "sine=frequency=1000", "-t", "4", "-c:v",
                 "mpeg2video", "-c:a", "aac", "-f", "mpegts", path},
                60000);
            QFile f(path);
            if (f.open(QIODevice::ReadOnly)) gSource->ts = f.readAll();
        }
    }
    // Clears the delegate; gSource itself is not freed.
    static void TearDownTestSuite() { KVRDelegateAccess::resetForTesting(); }

    // gSource is shared by every test in the suite, so all its flags, counters and id lists are
    // reset here.
    void SetUp() override
    {
        if (!haveTool("curl")) GTEST_SKIP() << "curl is not installed";
        gSource->stopped = false;
        gSource->silent = false;
        gSource->reads = 0;
        gSource->tagReaders = false;
        gSource->holdReader = 0;
        gSource->held = 0;
        {
            std::lock_guard l(gSource->holdMutex);
            gSource->released = false;
        }
        {
            std::lock_guard l(gSource->idsMutex);
            gSource->readerIDs.clear();
            gSource->finishedIDs.clear();
        }
        // The root holds a/b.mp4 and secret.txt. passwd lives outside the root, with link.mp4
        // inside the root pointing to it for the symbolic-link checks.
        root = QDir(home.path()).filePath(QStringLiteral("Documents"));
        QDir().mkpath(root + QStringLiteral("/a"));
        writeFile(root + QStringLiteral("/a/b.mp4"), "0123456789abcdefghij");
        writeFile(root + QStringLiteral("/secret.txt"), "not handed out");
        writeFile(outside.filePath(QStringLiteral("passwd")), "root:x:0:0");
        QFile::link(outside.filePath(QStringLiteral("passwd")), root + QStringLiteral("/link.mp4"));
        server.setDocumentRoot(root);
        server.setPort(0);
        server.setBindAddress(QStringLiteral("127.0.0.1"));
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
        server.updateServerURL(QStringLiteral("127.0.0.1"));
        base = server.serverURL()->toString();
        // Each test gets a new mirror context; live is its /mirror/ URL.
        context = KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(
            QUrl(QStringLiteral("mirror://OurScreen")), nullptr);
        live = base + QStringLiteral("/mirror/") + context->contextID();
    }
    // Closes every context, not just this test's, and restores the edition that
    // LiveGetHeadsAndBodyInBothEditions changes.
    void TearDown() override
    {
        server.stop();
        KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
        Editions::setCurrent(Edition::Ostrel);
    }

    static void writeFile(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    // Sends one request with curl: the head goes to stdout via -D -, and the body goes to a
    // temporary file. --path-as-is keeps dot segments for the traversal attempts. --max-time 2
    // cuts the endless live body short, and the head is still parsed. Extra arguments go before
    // the URL.
    Head head(const QString& url, bool headRequest, QByteArray* body = nullptr, QStringList extra = {})
    {
        QTemporaryDir dir;
        const QString bodyPath = dir.filePath(QStringLiteral("body"));
        QStringList args{"-sS", "--noproxy", "*", "--path-as-is", "-D", "-", "-o", bodyPath, "--max-time", "2"};
        if (headRequest) args << "-I";
        args << extra << url;
        Curl r = run(QStringLiteral("curl"), args);
        if (body) {
            QFile f(bodyPath);
            *body = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }
        return parseHead(r.out);
    }

    // A live head names each header in its exact case and has exactly one Date in GMT. It has
    // neither Content-Length nor Transfer-Encoding, so the body ends only when the connection
    // closes. Accept-Ranges is absent in the Vantrel edition and "none" otherwise.
    void expectLiveHead(const Head& h, bool vantrel)
    {
        EXPECT_EQ(h.status, 200);
        const QList<QPair<QString, QString>> expected = {
            {"Content-type", "video/vnd.dlna.mpeg-tts"},
            {"contentFeatures.dlna.org", "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"},
            {"Cache-Control", "no-store, no-cache, must-revalidate"},
            {"transferMode.dlna.org", "Streaming"},
            {"Connection", "close"},
        };
        for (const auto& [name, value] : expected) {
            EXPECT_EQ(h.exactName(name), name);
            EXPECT_EQ(h.value(name), value) << name.toStdString();
        }
        if (vantrel) EXPECT_FALSE(h.value(QStringLiteral("Accept-Ranges")).has_value());
        else EXPECT_EQ(h.value(QStringLiteral("Accept-Ranges")), QStringLiteral("none"));
        EXPECT_FALSE(h.value(QStringLiteral("Content-Length")).has_value());
        EXPECT_FALSE(h.value(QStringLiteral("Transfer-Encoding")).has_value());
        EXPECT_TRUE(h.value(QStringLiteral("Date")).value_or(QString()).endsWith(QLatin1String(" GMT")));
        int dates = 0;
        for (const auto& [n, v] : h.headers) dates += n.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0;
        EXPECT_EQ(dates, 1);
    }

    QTemporaryDir home;
    QTemporaryDir outside;
    QString root;
    KVRHTTPServer server;
    KVRHLSClientContextPtr context;
    QString base;
    QString live;
};

TEST_F(HTTPServerTest, LiveGetHeadsAndBodyInBothEditions)
{
    QByteArray body;
    expectLiveHead(head(live, false, &body), false);
    ASSERT_GE(body.size(), 188 * 8);
    // The first eight 188-byte packets must each start with the 0x47 sync byte.
    for (qsizetype i = 0; i < 188 * 8; i += 188) EXPECT_EQ(uint8_t(body[i]), 0x47);

    Editions::setCurrent(Edition::Vantrel);
    expectLiveHead(head(live, false), true);
}

TEST_F(HTTPServerTest, HeadNeverReadsFromTheDelegate)
{
    expectLiveHead(head(live, true), false);
    // Gives any late read from the HEAD request time to show in the counter.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gSource->reads.load(), 0);
    // A Range header changes nothing: the live stream from the current point.
    QByteArray body;
    auto h = head(live, false, &body, {"-H", "Range: bytes=1000-"});
    EXPECT_EQ(h.status, 200);
    ASSERT_FALSE(body.isEmpty());
    EXPECT_EQ(uint8_t(body[0]), 0x47);
}

TEST_F(HTTPServerTest, UnknownContextsAre404)
{
    // Both a well-formed unknown id and an empty id are 404 for both routes, and none of them
    // reaches the source.
    EXPECT_EQ(head(base + QStringLiteral("/mirror/0123456789012345678901234567890123456789"), false).status, 404);
    EXPECT_EQ(head(base + QStringLiteral("/mirror/"), false).status, 404);
    EXPECT_EQ(head(base + QStringLiteral("/hls/0123456789012345678901234567890123456789"), false).status, 404);
    EXPECT_EQ(head(base + QStringLiteral("/hls/"), false).status, 404);
    EXPECT_EQ(gSource->reads.load(), 0);
}

TEST_F(HTTPServerTest, OnlyPublishedFilesInsideTheRootAreServed)
{
    // Nothing is served before it was handed out.
    EXPECT_EQ(head(base + QStringLiteral("/a/b.mp4"), false).status, 404);
    auto url = server.URLForLocalPath(root + QStringLiteral("/a/b.mp4"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), base + QStringLiteral("/a/b.mp4"));

    QByteArray body;
    auto h = head(url->toString(), false, &body);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(body, QByteArray("0123456789abcdefghij"));
    EXPECT_EQ(h.value(QStringLiteral("Content-type")), QStringLiteral("video/mp4"));
    EXPECT_EQ(h.value(QStringLiteral("transferMode.dlna.org")), QStringLiteral("Streaming"));
    EXPECT_TRUE(h.value(QStringLiteral("contentFeatures.dlna.org")).has_value());
    EXPECT_EQ(h.value(QStringLiteral("Content-Length")), QStringLiteral("20"));

    h = head(url->toString(), false, &body, {"-H", "Range: bytes=5-9"});
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(body, QByteArray("56789"));
    EXPECT_EQ(h.value(QStringLiteral("Content-Range")), QStringLiteral("bytes 5-9/20"));
    EXPECT_EQ(head(url->toString(), false, nullptr, {"-H", "Range: bytes=50-"}).status, 416);

    // The document root is never served wholesale.
    EXPECT_EQ(head(base + QStringLiteral("/secret.txt"), false).status, 404);
    EXPECT_EQ(head(base + QStringLiteral("/"), false).status, 404);
    EXPECT_EQ(head(base + QStringLiteral("/a/"), false).status, 404);

    // A symbolic link out of the root is refused even once handed out.
    ASSERT_TRUE(server.URLForLocalPath(root + QStringLiteral("/link.mp4")));
    // The outside file's name relative to its temporary directory's parent, used in the traversal
    // attempts below.
    const QString passwd = QStringLiteral("%1/passwd").arg(QFileInfo(outside.path()).fileName());
    const QStringList attempts = {
        QStringLiteral("/link.mp4"),
        QStringLiteral("/../") + passwd,
        QStringLiteral("/a/../../") + passwd,
        QStringLiteral("/%2e%2e/") + passwd,
        QStringLiteral("/%2E%2E%2F%2E%2E%2F") + passwd,
        QStringLiteral("/a/..%2f..%2f") + passwd,
        QStringLiteral("/%252e%252e/") + passwd,
        QStringLiteral("/mirror/../a/b.mp4"),
        QStringLiteral("/bundle/..%2f..%2fetc%2fpasswd"),
        QStringLiteral("/a%00/b.mp4"),
    };
    // Every attempt must get a 4xx status and no bytes of the outside file.
    for (const QString& path : attempts) {
        QByteArray leaked;
        auto r = head(base + path, false, &leaked);
        EXPECT_GE(r.status, 400) << path.toStdString();
        EXPECT_LT(r.status, 500) << path.toStdString();
        EXPECT_FALSE(leaked.contains("root:")) << path.toStdString();
    }
}

// The library decodes "%00" into the path, where the text would end: a
// request whose decoded path or query holds a NUL is refused with 400, never
// served as the shorter path.
TEST_F(HTTPServerTest, DecodedNulIsABadRequest)
{
    // The file is published first, so a 200 for the shorter path would show that the NUL cut it.
    ASSERT_TRUE(server.URLForLocalPath(root + QStringLiteral("/a/b.mp4")));
    const QStringList paths = {
        QStringLiteral("/a/b.mp4%00zzz"),
        QStringLiteral("/a/b.mp4%00.txt"),
        QStringLiteral("/bundle/RevisionNumber.txt%00.png"),
        QStringLiteral("/mirror/") + context->contextID() + QStringLiteral("%00x"),
        QStringLiteral("/a/b.mp4?name=x%00y"),
    };
    for (const QString& path : paths) {
        QByteArray body;
        EXPECT_EQ(head(base + path, false, &body).status, 400) << path.toStdString();
        EXPECT_FALSE(body.contains("0123456789")) << path.toStdString();
    }
    // The same connection's next request is judged on its own.
    EXPECT_EQ(head(base + QStringLiteral("/a/b.mp4"), false).status, 200);
    // None of the NUL requests, including the mirror one, may have read from the source.
    EXPECT_EQ(gSource->reads.load(), 0);
}

TEST_F(HTTPServerTest, BundleResourcesByPlainName)
{
    // The expected bytes come straight from the Qt resource.
    QFile resource(QStringLiteral(":/bundle/RevisionNumber.txt"));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    const QByteArray expected = resource.readAll();
    // Both the plain route and _bundle under any folder serve the resource by its file name alone.
    for (const QString& path : {QStringLiteral("/bundle/RevisionNumber.txt"), QStringLiteral("/_bundle/any/folder/RevisionNumber.txt")}) {
        QByteArray body;
        EXPECT_EQ(head(base + path, false, &body).status, 200) << path.toStdString();
        EXPECT_EQ(body, expected);
    }
    EXPECT_EQ(head(base + QStringLiteral("/bundle/NoSuchResource.png"), false).status, 404);
    auto url = server.URLForLocalPath(QStringLiteral(":/bundle/RevisionNumber.txt"));
    ASSERT_TRUE(url);
    // A resource path maps to the _bundle route.
    EXPECT_EQ(url->toString(), base + QStringLiteral("/_bundle/RevisionNumber.txt"));
}

TEST_F(HTTPServerTest, URLForLocalPathAndAddressChanges)
{
    // A relative path and a path outside the root get no URL. The root itself maps to base. A
    // space and a # in a name are percent-encoded.
    EXPECT_FALSE(server.URLForLocalPath(QStringLiteral("a/b.mp4")));
    EXPECT_FALSE(server.URLForLocalPath(outside.filePath(QStringLiteral("passwd"))));
    EXPECT_EQ(server.URLForLocalPath(root)->toString(), base);
    EXPECT_EQ(server.URLForLocalPath(root + QStringLiteral("/a b/c#d.mp4"))->toString(QUrl::FullyEncoded),
              base + QStringLiteral("/a%20b/c%23d.mp4"));
    // With no address given, the URL still equals base.
    server.updateServerURL(std::nullopt);
    EXPECT_EQ(server.serverURL()->toString(), base);
    server.updateServerURL(QStringLiteral("10.1.2.3"));
    EXPECT_EQ(server.serverURL()->toString(), QStringLiteral("http://10.1.2.3:%1").arg(server.port()));
}

TEST_F(HTTPServerTest, NewReaderTakesTheLiveStreamOver)
{
    QProcess first;
    testsupport::endWithTest(first);
    // The first reader may stream for 20 seconds; three reads show its stream is flowing before
    // the second arrives.
    first.start(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "20", live});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(testsupport::spinUntil([] { return gSource->reads.load() >= 3; }, 10s));
    EXPECT_EQ(first.state(), QProcess::Running);

    QProcess second;
    testsupport::endWithTest(second);
    second.start(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "3", live});
    ASSERT_TRUE(second.waitForStarted());
    // The first connection ends (cleanly: the body just stops) while the
    // second goes on streaming until its own time runs out.
    EXPECT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    EXPECT_EQ(second.state(), QProcess::Running);
    second.waitForFinished(10000);
    // Exit code 28 is curl's time-out: the second reader was still streaming at the end.
    EXPECT_EQ(second.exitCode(), 28);  // curl's time-out: still streaming at the end
}

// Before: a read made for the reader before a take-over answered after
// the new reader had come in, and its block became the new reader's first
// bytes. The host serves each reader its own stream, so that block was the
// middle of the old one (a television's real request after its probe began
// mid-picture, with audio packets ahead of the first table). Now the new
// response's body starts with data read for itself.
TEST_F(HTTPServerTest, ANewReaderStartsWithDataReadForItself)
{
    // Every block carries the id of the reader it was read for, so the second body shows whose
    // reads it got.
    gSource->tagReaders = true;
    auto tap = std::make_unique<LogTap>();
    const QString liveHead = QStringLiteral("GET /mirror/");
    QProcess first;
    testsupport::endWithTest(first);
    first.start(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "20", live});
    ASSERT_TRUE(first.waitForStarted());
    // The front id is the first reader's, since its reads came before any other.
    ASSERT_TRUE(testsupport::spinUntil([] { return gSource->reads.load() >= 2; }, 10s));
    uint64_t firstID;
    {
        std::lock_guard l(gSource->idsMutex);
        firstID = gSource->readerIDs.front();
    }
    // The first reader's next read is out when the second comes in.
    gSource->holdReader = firstID;
    ASSERT_TRUE(testsupport::spinUntil([] { return gSource->held.load() >= 1; }, 10s));

    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("second.ts"));
    QProcess second;
    testsupport::endWithTest(second);
    second.start(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", body, "--max-time", "3", live});
    ASSERT_TRUE(second.waitForStarted());
    // Two live GET lines mean the second request has arrived while the first reader's read is
    // still held.
    ASSERT_TRUE(testsupport::spinUntil([&] { return tap->count(liveHead) >= 2; }, 10s));
    std::this_thread::sleep_for(200ms);  // its first read: the slot is taken over
    // The held block for the first reader now completes after the take-over, and it must not reach
    // the second body.
    gSource->release();

    EXPECT_TRUE(first.waitForFinished(10000));
    second.waitForFinished(10000);
    QFile f(body);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray got = f.readAll();
    ASSERT_GE(got.size(), 188);
    // Byte 4 of the second body's first packet must not carry the first reader's tag.
    EXPECT_NE(uint8_t(got[4]), uint8_t(firstID & 0xFF)) << "the first bytes were read for the reader before";
    uint64_t secondID = 0;
    {
        std::lock_guard l(gSource->idsMutex);
        for (uint64_t id : gSource->readerIDs)
            if (id != firstID) secondID = id;
    }
    ASSERT_NE(secondID, 0u);
    // Every whole packet in the second body must carry the second reader's tag.
    for (qsizetype i = 0; i + 188 <= got.size(); i += 188)
        ASSERT_EQ(uint8_t(got[i + 4]), uint8_t(secondID & 0xFF)) << "packet " << i / 188;
}

TEST_F(HTTPServerTest, EmptyBlockAfterStopEndsTheResponse)
{
    gSource->stopped = true;
    // -w prints only the status code; the empty block must end the body with exit code 0, not a
    // time-out.
    Curl r = run(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", live});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QByteArray("200"));
    // At most two reads: an empty answer must not be asked for again in a loop.
    EXPECT_LE(gSource->reads.load(), 2);  // no loop asking again
}

TEST_F(HTTPServerTest, ClosingTheContextEndsItsReaderAndLaterRequestsAre404)
{
    QProcess reader;
    testsupport::endWithTest(reader);
    reader.start(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "20", live});
    ASSERT_TRUE(reader.waitForStarted());
    ASSERT_TRUE(testsupport::spinUntil([] { return gSource->reads.load() >= 2; }, 10s));
    // Closing every context must end the streaming reader within 5 seconds, and the same URL is
    // 404 afterwards.
    KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
    EXPECT_TRUE(reader.waitForFinished(5000));
    EXPECT_EQ(head(live, false).status, 404);
}

// Each connection that ends logs its disconnect, with what ended its last
// request, before the closing line.
TEST_F(HTTPServerTest, DisconnectsAreLoggedWithTheirCause)
{
    auto tap = std::make_unique<LogTap>();

    // A whole response: the server closed the socket, nothing went wrong.
    ASSERT_TRUE(server.URLForLocalPath(root + QStringLiteral("/a/b.mp4")));
    EXPECT_EQ(head(base + QStringLiteral("/a/b.mp4"), false).status, 200);
    // The closing line counts the 20 bytes of b.mp4 and names the request.
    const QString closingLine = QStringLiteral(": closing. 20 bytes sent. (GET /a/b.mp4)");
    EXPECT_TRUE(testsupport::spinUntil([&] { return tap->find(closingLine) >= 0; }, 5s));
    const qsizetype disconnected = tap->find(QStringLiteral(": socket disconnected: "));
    ASSERT_GE(disconnected, 0);
    EXPECT_LT(disconnected, tap->find(closingLine));
    // "(null)" as the cause means the server closed the socket with no error.
    EXPECT_TRUE(tap->at(disconnected).endsWith(QLatin1String(": socket disconnected: (null)")))
        << tap->at(disconnected).toStdString();

    // A television that stops reading the live stream and goes away.
    tap.reset();
    tap = std::make_unique<LogTap>();
    // curl times out after 1 second and leaves, so this disconnect must carry a cause other than
    // "(null)".
    Curl r = run(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "1", live});
    EXPECT_EQ(r.exitCode, 28);
    EXPECT_TRUE(testsupport::spinUntil([&] { return tap->find(QStringLiteral(": closing.")) >= 0; }, 10s));
    const QString line = tap->at(tap->find(QStringLiteral(": socket disconnected: ")));
    EXPECT_FALSE(line.isEmpty());
    EXPECT_FALSE(line.endsWith(QLatin1String("(null)"))) << line.toStdString();
}

TEST_F(HTTPServerTest, FfprobeFindsVideoAndAudioInTheLiveBody)
{
    if (!haveTool("ffprobe") || gSource->ts.isEmpty()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    // ffprobe reads the live URL as a client would; rw_timeout is in microseconds, so this is ten
    // seconds.
    Curl r = run(QStringLiteral("ffprobe"), {"-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                             "stream=codec_type", "-of", "csv=p=0", live},
                 30000);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("video")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("audio")) << r.out.toStdString();
}


// A TCP connection to the server from a chosen loopback address.
int connectFrom(const char* source, int port)
{
    // Binding a distinct 127.0.0.x source makes each test peer a different address to the server.
    // Port 0 lets the kernel choose the source port. It returns -1 when the bind or connect fails.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        ::close(s);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void sendText(int s, const char* text)
{
    // MSG_NOSIGNAL keeps a send to a closed socket from raising SIGPIPE; partial sends are not
    // retried.
    [[maybe_unused]] ssize_t n = ::send(s, text, std::strlen(text), MSG_NOSIGNAL);
}

// Whether the server has closed the connection (reads what is there).
bool closedByServer(int s)
{
    // Drains what is readable until the socket would block. A zero read is an orderly close, and
    // any error other than EAGAIN also counts as closed.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Bytes readable within a time, or -1 when the server closed.
ssize_t readFor(int s, std::chrono::milliseconds time)
{
    // Counts bytes for the whole time in 50 ms polls, so one slow chunk does not end it early; any
    // zero or failed recv returns -1.
    char buffer[65536];
    ssize_t total = 0;
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0) return -1;
        total += n;
    }
    return total;
}

TEST_F(HTTPServerTest, EveryLiveResponseReadsUnderItsOwnReaderIdAndReportsItsEnd)
{
    // Two one-second live requests, each ended by curl's time-out.
    for (int i = 0; i < 2; ++i) {
        Curl r = run(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "1", live});
        EXPECT_EQ(r.exitCode, 28);
    }
    ASSERT_TRUE(testsupport::spinUntil(
        [] {
            std::lock_guard l(gSource->idsMutex);
            return gSource->finishedIDs.size() >= 2;
        },
        5s));
    std::lock_guard l(gSource->idsMutex);
    ASSERT_FALSE(gSource->readerIDs.empty());
    std::vector<uint64_t> distinct;
    for (uint64_t id : gSource->readerIDs) {
        EXPECT_NE(id, 0u);
        if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    }
    // Ids seen in readerIDs, in first-seen order, must be exactly two nonzero ids; finishedIDs
    // must list the same two in the same order.
    EXPECT_EQ(distinct.size(), 2u) << "one reader per response, the same id for all its reads";
    EXPECT_EQ(gSource->finishedIDs, distinct);
}

// Before: a live response whose source never answered kept its connection
// thread and one of the connection slots until the server stopped, even
// after the television had closed the socket.
TEST_F(HTTPServerTest, ASourceThatNeverAnswersLetsTheConnectionGoWhenThePeerLeaves)
{
    // Every read is counted but never answered; once curl leaves after a second, the server's open
    // connections must drop to zero.
    gSource->silent = true;
    Curl r = run(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "1", live});
    EXPECT_EQ(r.exitCode, 28);
    EXPECT_GE(gSource->reads.load(), 1);
    EXPECT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }, 5s))
        << server.openConnections() << " connections still open";
}

// Before: 80 half-open requests from one address filled all 64 connections
// and the television was refused until the idle time-out.
TEST_F(HTTPServerTest, OnePeerCannotTakeEveryConnection)
{
    std::vector<int> hostile;
    for (int i = 0; i < 80; ++i) {
        const int s = connectFrom("127.0.0.2", server.port());
        if (s < 0) continue;
        sendText(s, "GET /mirror/x HTTP/1.1\r\n");
        hostile.push_back(s);
    }
    std::this_thread::sleep_for(500ms);
    int kept = 0;
    for (int s : hostile) kept += !closedByServer(s);
    EXPECT_LE(kept, int(KVRHTTPServer::kMaxConnectionsPerPeer));

    Curl r = run(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "--interface", "127.0.0.1", "-o", "/dev/null",
                                          "-w", "%{http_code} %{size_download}", "--max-time", "2", live});
    EXPECT_EQ(r.exitCode, 28) << r.err.toStdString();
    const QList<QByteArray> fields = r.out.split(' ');
    ASSERT_EQ(fields.size(), 2) << r.out.toStdString();
    EXPECT_EQ(fields[0], "200");
    EXPECT_GT(fields[1].toLongLong(), 188 * 100);
    for (int s : hostile) ::close(s);
}

// A request head has its own short time-out; a live body whose reader
// pauses keeps the long one.
TEST_F(HTTPServerTest, RequestHeadsTimeOutSoonButAPausedLiveReaderStays)
{
    // One peer sends an unfinished head; another, from a different address, reads the live body
    // for 300 ms and then stops reading.
    const int half = connectFrom("127.0.0.3", server.port());
    ASSERT_GE(half, 0);
    sendText(half, "GET /mirror/x HTTP/1.1\r\nHost: a\r\n");
    const int reader = connectFrom("127.0.0.4", server.port());
    ASSERT_GE(reader, 0);
    const std::string request = "GET " + QUrl(live).path().toStdString() + " HTTP/1.1\r\nHost: a\r\n\r\n";
    sendText(reader, request.c_str());
    ASSERT_GT(readFor(reader, 300ms), 0);

    // The reader stops reading (its buffer is full) for longer than a head may take.
    const auto start = std::chrono::steady_clock::now();
    // The half head must be closed no sooner than two seconds before the head time-out and within
    // five seconds after it.
    ASSERT_TRUE(testsupport::spinUntil([&] { return closedByServer(half); },
                                       std::chrono::seconds(KVRHTTPServer::kRequestHeadTimeoutSeconds + 5)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(KVRHTTPServer::kRequestHeadTimeoutSeconds - 2));
    std::this_thread::sleep_for(2s);
    // The paused reader's connection is still open and still delivers bytes.
    EXPECT_GT(readFor(reader, 500ms), 0) << "the paused live reader is still served";
    ::close(half);
    ::close(reader);
}
}  // namespace
