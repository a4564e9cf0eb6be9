// Routing and the live response's hand-over, without sockets where the
// socket adds nothing; renderer-specific types through the real capabilities
// document over curl.
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/server/FileStreamSource.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/server/KVRHTTPConnection.h"
#include "KVRDLNA/server/KVRHLSClientResponse.h"
#include "KVRDLNA/server/KVRHTTPDataResponse.h"
#include "KVRDLNA/server/KVRHTTPRoute.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "KVRDLNA/server/KVRScreenClientResponse.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

#include <net/if.h>

namespace {

KVRHLSClientContextPtr newContext()
{
    return KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(
        QUrl(QStringLiteral("mirror://OurScreen")), nullptr);
}

TEST(KVRScreenClientResponse, HandsBlocksOverWholeAndOnce)
{
    auto context = newContext();
    KVRHTTPServer server;
    auto connection = std::make_shared<KVRHTTPConnection>(&server, QStringLiteral("127.0.0.1"), 1);
    auto response = KVRScreenClientResponse::initWithClientContextIDForConnection(context->contextID(), connection);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->contentLength(), UINT64_MAX);
    EXPECT_FALSE(response->isChunked());
    response->setOffset(5000);
    EXPECT_EQ(response->offset(), 0u);

    // A source that answers later: the first read says "no data yet", the
    // completion signals the connection, the next read gets the block.
    std::vector<KelvoroTVDelegate::DataCompletion> pending;
    int asked = 0;
    response->reader().setStreamSource([&](uint64_t, KelvoroTVDelegate::DataCompletion c) {
        ++asked;
        pending.push_back(std::move(c));
        return true;
    });
    connection->resetDataAvailable();
    EXPECT_FALSE(response->readDataOfLength(1000).has_value());
    EXPECT_FALSE(response->readDataOfLength(1000).has_value());  // one request out at a time
    EXPECT_EQ(asked, 1);
    QByteArray big(376000, 'x');
    pending.front()(big);
    EXPECT_TRUE(connection->waitForData());  // signalled, returns at once
    auto block = response->readDataOfLength(1000);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 376000);  // whole, although 1000 was asked
    EXPECT_EQ(response->readData(), 376000u);

    // A source that answers at once: the block comes with the same read.
    response->reader().setStreamSource([](uint64_t, KelvoroTVDelegate::DataCompletion c) {
        c(QByteArray(188, 'G'));
        return true;
    });
    block = response->readDataOfLength(524288);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 188);
    EXPECT_EQ(response->readData(), 376188u);

    // A second response for the same context takes over at its first read.
    auto second = KVRScreenClientResponse::initWithClientContextIDForConnection(context->contextID(), connection);
    second->reader().setStreamSource([](uint64_t, KelvoroTVDelegate::DataCompletion c) {
        c(QByteArray(188, 'H'));
        return true;
    });
    EXPECT_FALSE(response->isDone());
    ASSERT_TRUE(second->readDataOfLength(524288));
    EXPECT_FALSE(response->readDataOfLength(524288).has_value());
    EXPECT_TRUE(response->isDone());
    EXPECT_FALSE(second->isDone());

    // No source at all: never data, never done, and no busy retries needed.
    second->reader().setStreamSource([](uint64_t, KelvoroTVDelegate::DataCompletion) { return false; });
    EXPECT_FALSE(second->readDataOfLength(524288).has_value());
    EXPECT_FALSE(second->isDone());
    KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
    EXPECT_FALSE(second->readDataOfLength(524288).has_value());
    EXPECT_TRUE(second->isDone());  // its context closed
}

// performFirstAction only starts a read ahead of the server: a block that
// came already stays for the server's next read, and it never puts a
// second request out.
TEST(KVRScreenClientResponse, FirstActionStartsAReadAndTakesNothing)
{
    auto context = newContext();
    KVRHTTPServer server;
    auto connection = std::make_shared<KVRHTTPConnection>(&server, QStringLiteral("127.0.0.1"), 1);
    auto response = KVRScreenClientResponse::initWithClientContextIDForConnection(context->contextID(), connection);
    ASSERT_TRUE(response);
    std::vector<KelvoroTVDelegate::DataCompletion> pending;
    std::vector<uint64_t> lengths;
    response->reader().setStreamSource([&](uint64_t length, KelvoroTVDelegate::DataCompletion c) {
        lengths.push_back(length);
        pending.push_back(std::move(c));
        return true;
    });

    // A block delivered and not yet taken survives the first action.
    EXPECT_FALSE(response->readDataOfLength(4000).has_value());
    pending.back()(QByteArray(376000, 'a'));
    response->performFirstAction();
    EXPECT_EQ(lengths.size(), 1u);
    auto block = response->readDataOfLength(4000);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, QByteArray(376000, 'a'));

    // Nothing out: it asks for the last requested length, once.
    response->performFirstAction();
    response->performFirstAction();
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(lengths.back(), 4000u);
    EXPECT_FALSE(response->readDataOfLength(4000).has_value());  // the request is out
    EXPECT_EQ(lengths.size(), 2u);
    pending.back()(QByteArray(188, 'b'));
    block = response->readDataOfLength(4000);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, QByteArray(188, 'b'));
    EXPECT_EQ(response->readData(), 376188u);
    KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
}

TEST(KVRHTTPConnection, HLSPathsGoToTheRelayWithRewindExceptHead)
{
    KVRHTTPServer server;
    auto connection = std::make_shared<KVRHTTPConnection>(&server, QStringLiteral("127.0.0.1"), 1);
    std::vector<std::pair<QString, bool>> made;
    KVRHTTPConnection::setHLSResponseFactory([&](const QString& id, const std::shared_ptr<KVRHTTPConnection>&, bool reset) {
        made.push_back({id, reset});
        return std::make_shared<KVRHTTPDataResponse>(QByteArray("relay"));
    });
    EXPECT_TRUE(connection->httpResponseForMethodURI(QStringLiteral("GET"), QStringLiteral("/hls/abc")));
    EXPECT_TRUE(connection->httpResponseForMethodURI(QStringLiteral("HEAD"), QStringLiteral("/hls/abc")));
    KVRHTTPConnection::setHLSResponseFactory(nullptr);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], std::make_pair(QStringLiteral("abc"), true));
    EXPECT_EQ(made[1], std::make_pair(QStringLiteral("abc"), false));

    // Without a replacement the relay's own response answers: for a
    // registered context only (its segment is on a loopback port nobody
    // serves).
    EXPECT_FALSE(connection->httpResponseForMethodURI(QStringLiteral("GET"),
                                                      QStringLiteral("/hls/0123456789012345678901234567890123456789")));
    auto& client = KVRHLSClient::sharedClient();
    auto context = client.createContextWithPlaylistData("#EXTM3U\n#EXTINF:2,\nhttp://127.0.0.1:9/s.ts\n#EXT-X-ENDLIST\n");
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    auto relay = connection->httpResponseForMethodURI(QStringLiteral("GET"), QStringLiteral("/hls/") + context->contextID());
    EXPECT_TRUE(std::dynamic_pointer_cast<KVRHLSClientResponse>(relay));
    client.closeContextWithID(context->contextID());
}

class RendererTypesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(KVRRendererCapabilitiesManager::defaultManager().setDefaultDevicesList());
        root = dir.path();
        for (const char* name : {"clip.m4v", "film.mp4"}) {
            QFile f(root + QLatin1Char('/') + QLatin1String(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("bytes of ") + name);
        }
        server.setDocumentRoot(root);
        server.setPort(0);
        server.setBindAddress(QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(server.start());
        server.updateServerURL(QStringLiteral("127.0.0.1"));
    }
    void TearDown() override
    {
        KVRHTTPConnection::setRendererDeviceLookup(nullptr);
        server.stop();
    }
    void asRenderer(const QString& model, const QString& manufacturer)
    {
        auto device = std::make_shared<KVRRendererDevice>();
        device->setModelName(model);
        device->setManufacturer(manufacturer);
        device->setFriendlyName(QStringLiteral("Test TV"));
        KVRHTTPConnection::setRendererDeviceLookup([device](const QString& host) {
            return host == QLatin1String("127.0.0.1") ? device : nullptr;
        });
    }
    // (content type, content features, body)
    std::tuple<QString, QString, QByteArray> fetch(const QString& file)
    {
        const QString url = server.URLForLocalPath(root + QLatin1Char('/') + file)->toString();
        QProcess p;
        testsupport::endWithTest(p);
        p.start(QStringLiteral("curl"), {"-sS", "--noproxy", "*", "-D", "/dev/stderr", url});
        p.waitForFinished(10000);
        QString type, features;
        for (const QString& line : QString::fromLatin1(p.readAllStandardError()).split(QStringLiteral("\r\n"))) {
            if (line.startsWith(QLatin1String("Content-type: "))) type = line.mid(14);
            if (line.startsWith(QLatin1String("contentFeatures.dlna.org: "))) features = line.mid(26);
        }
        return {type, features, p.readAllStandardOutput()};
    }

    QTemporaryDir dir;
    QString root;
    KVRHTTPServer server;
};

TEST_F(RendererTypesTest, MappedExtensionGivesTheTypeButTheNamedFilesBytes)
{
    // Sony televisions get .mp4 files typed as .avi.
    asRenderer(QStringLiteral("Blu-ray Disc Player"), QStringLiteral("Sony"));
    auto [type, features, body] = fetch(QStringLiteral("film.mp4"));
    EXPECT_EQ(type, QStringLiteral("video/avi"));
    EXPECT_EQ(body, QByteArray("bytes of film.mp4"));
    KVRHTTPConnection::setRendererDeviceLookup(nullptr);
    EXPECT_EQ(std::get<0>(fetch(QStringLiteral("film.mp4"))), QStringLiteral("video/mp4"));
}

TEST_F(RendererTypesTest, ToshibaFeaturesForMP4)
{
    asRenderer(QStringLiteral("DTV_A1234"), QStringLiteral("TOSHIBA"));
    auto [type, features, body] = fetch(QStringLiteral("film.mp4"));
    EXPECT_EQ(type, QStringLiteral("video/mp4"));
    EXPECT_EQ(features, QStringLiteral("DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"));
    EXPECT_EQ(body, QByteArray("bytes of film.mp4"));
}

TEST(KVRHTTPServer, ServerURLFollowsTheAddressNotifications)
{
    auto& networking = KVRNetworking::instance();
    networking.resetForTesting();
    KVRNetworkInterface en0;
    en0.name = QStringLiteral("en0");
    en0.flags = IFF_UP | IFF_BROADCAST;
    en0.address = 0x0a090807u;  // 10.9.8.7
    en0.netmask = 0xffffff00u;
    KVRNetworking::setInterfaceListerForTesting([&en0] { return std::vector<KVRNetworkInterface>{en0}; });

    QTemporaryDir dir;
    KVRHTTPServer server;
    server.setDocumentRoot(dir.path());
    server.setPort(0);
    server.setBindAddress(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.serverURL()->toString(), QStringLiteral("http://10.9.8.7:%1").arg(server.port()));
    en0.address = 0x0a090808u;
    networking.update();  // posts the address change; the server follows on this thread
    EXPECT_EQ(server.serverURL()->toString(), QStringLiteral("http://10.9.8.8:%1").arg(server.port()));
    const int port = server.port();
    server.stop();
    en0.address = 0x0a090809u;
    networking.update();  // a stopped server no longer listens
    EXPECT_EQ(server.serverURL()->toString(), QStringLiteral("http://10.9.8.8:%1").arg(port));
    KVRNetworking::setInterfaceListerForTesting(nullptr);
    networking.resetForTesting();
}

TEST(FileStreamSource, FollowsAGrowingFileFromItsEndOnPacketBoundaries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing.ts"));
    QFile writer(path);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    auto packet = [](char fill) {
        QByteArray p(188, fill);
        p[0] = 0x47;
        return p;
    };
    writer.write(packet('a') + packet('b') + packet('c').left(100));  // old data and a partial packet
    auto source = FileStreamSource::initwithFile(path);
    ASSERT_TRUE(source);
    std::thread grower([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writer.write(packet('c').mid(100) + packet('d'));
    });
    auto got = source->nextTsPackets(2);
    grower.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, packet('c') + packet('d'));  // starts at the end, waits for the rest
    EXPECT_FALSE(FileStreamSource::initwithFile(dir.filePath(QStringLiteral("missing.ts"))));
    source->stop();
    EXPECT_FALSE(source->nextTsPackets(1).has_value());
}

}  // namespace

// The routing decision on its own: the path as the library decodes it
// once, with the server's NUL check, then refusal or the response chosen.
TEST(KVRHTTPRoute, DecodesOnceRefusesWhatLeavesTheRootAndPicksTheResponse)
{
    using Kind = KVRHTTPRoute::Kind;
    const struct {
        const char* target;  // the path as sent, percent-encoded
        Kind kind;
        const char* name;
    } cases[] = {
        {"/mirror/3f786850e387550fdab836ed7e6dc881de23001b", Kind::Mirror, "3f786850e387550fdab836ed7e6dc881de23001b"},
        {"/hls/abc/", Kind::HLS, "abc"},
        {"/_bundle/photo-default.png", Kind::Bundle, "photo-default.png"},
        {"/bundle/", Kind::Bundle, "bundle"},
        {"/Movies/a%20b.mp4", Kind::File, "/Movies/a b.mp4"},
        {"/a%2Fb.mp4", Kind::File, "/a/b.mp4"},       // decoded once: the slash is a slash
        {"/a%252e%252e/b", Kind::File, "/a%2e%2e/b"},  // and never twice
        {"/a/../b.mp4", Kind::BadRequest, ""},
        {"/a/%2e%2e/b.mp4", Kind::BadRequest, ""},
        {"/a/./b.mp4", Kind::BadRequest, ""},
        {"/a%5c..%5cb", Kind::BadRequest, ""},        // backslash
        {"/a/b.mp4%00.txt", Kind::BadRequest, ""},    // NUL: the text would end early
        {"a/b.mp4", Kind::BadRequest, ""},
    };
    for (const auto& c : cases) {
        QByteArray text(c.target);
        bool nul = false;
        const size_t length = KVRHTTPRoute::unescapeInPlace(text.data(), nul);
        const KVRHTTPRoute route = KVRHTTPRoute::forDecodedPath(QString::fromUtf8(text.constData(), qsizetype(length)), nul);
        EXPECT_EQ(route.kind, c.kind) << c.target;
        if (c.kind != Kind::BadRequest) EXPECT_EQ(route.name, QString::fromUtf8(c.name)) << c.target;
    }
}
