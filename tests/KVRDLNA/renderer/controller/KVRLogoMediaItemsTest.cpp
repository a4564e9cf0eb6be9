// The registry's logo items: what the two factories make, that the getters
// stay empty, and that the items' URLs are served by the HTTP media server
// (on 127.0.0.1) as a television would fetch them, judged by curl and
// ffprobe.
#include "ControllerTestSupport.h"

#include "KVRCommon/KVRLocale.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace controllertest;

namespace {

// exitCode stays -1 when the program does not start or does not exit normally; `out` holds its
// standard output.
struct Run {
    int exitCode = -1;
    QByteArray out;
};

Run run(const QString& program, const QStringList& args)
{
    QProcess p;
    testsupport::endWithTest(p);
    p.start(program, args);
    Run r;
    // Waits 5 s for the start and 60 s for the end. A program that never started returns the
    // default -1 with no output.
    if (!p.waitForStarted(5000)) return r;
    p.waitForFinished(60000);
    // A crash gives -1 instead of whatever exit code Qt reports for it.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    return r;
}

bool haveTool(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Reads the file from the Qt resource tree under ":/bundle/". A missing file gives an empty array,
// which the size check in the serving test then rejects.
QByteArray resource(const QString& name)
{
    QFile f(QStringLiteral(":/bundle/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Fetched {
    int status = 0;
    QString contentType;
    QByteArray body;
};

// One GET as curl makes it; the body goes through a file (binary safe).
Fetched fetch(const QString& url, const QString& scratch, const QStringList& extra = {})
{
    // The old body file is removed first, so a failed fetch cannot return the previous fetch's
    // bytes.
    const QString bodyPath = QDir(scratch).filePath(QStringLiteral("body"));
    QFile::remove(bodyPath);
    // -sS hides the progress meter but keeps error text, and -o keeps the body out of stdout. The
    // -w format writes only "code type", for example "200 image/jpeg", and any extra arguments go
    // after the URL.
    Run r = run(QStringLiteral("curl"), QStringList{"-sS", "--max-time", "20", "-o", bodyPath, "-w",
                                                    "%{http_code} %{content_type}", url} +
                                            extra);
    Fetched f;
    const QString written = QString::fromLatin1(r.out);
    // "200 image/jpeg" yields status 200 and content type "image/jpeg". section(' ', 1) takes
    // everything after the first space, so a type like "text/html; charset=utf-8" stays whole.
    // Output that has no leading number gives status 0.
    f.status = written.section(QLatin1Char(' '), 0, 0).toInt();
    f.contentType = written.section(QLatin1Char(' '), 1);
    QFile body(bodyPath);
    if (body.open(QIODevice::ReadOnly)) f.body = body.readAll();
    return f;
}

}  // namespace

// Both factories join the server URL with "bundle/KelvoroTV.jpg" or ".mp4". A trailing slash adds
// no second slash, an existing path such as "/media" is kept, and an IPv6 host keeps its brackets.
TEST(KVRLogoMediaItems, FactoriesMakeSplashItemsOfTheServersBundle)
{
    struct Case {
        const char* server;
        const char* photoURI;
    };
    const Case cases[] = {
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080/bundle/KelvoroTV.jpg"},
        {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/bundle/KelvoroTV.jpg"},
        {"http://[fe80::1]:8080/media", "http://[fe80::1]:8080/media/bundle/KelvoroTV.jpg"},
    };
    for (const Case& c : cases) {
        auto photo = KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(QUrl(c.server));
        auto movie = KVRMediaControllerWrapper::createMovieLogoMediaItemForHTTPServerURL(QUrl(c.server));
        ASSERT_TRUE(photo && movie) << c.server;
        EXPECT_EQ(photo->uri(), c.photoURI);
        EXPECT_EQ(movie->uri(), QString(c.photoURI).replace(".jpg", ".mp4"));
        // Each pair is an item with the media type the test expects of it: 4 for the photo, 1 for
        // the movie. Both share the title, the splash parent, a single resource and a 60 s
        // duration.
        for (const auto& [item, type] : {std::pair{photo, 4}, std::pair{movie, 1}}) {
            EXPECT_EQ(item->title(), "Logo title");
            EXPECT_EQ(item->mediaType(), type);
            EXPECT_TRUE(item->isSplash());
            EXPECT_EQ(item->parentID(), KVRMediaItem::kSplashParentID);
            EXPECT_TRUE(item->isLocalNetworkFile());
            EXPECT_EQ(item->itemResourcesCount(), 1);
            EXPECT_EQ(item->mainResource()->duration(), 60);
        }
        EXPECT_TRUE(photo->isPhoto());
        EXPECT_TRUE(movie->isVideo());
        EXPECT_EQ(photo->filename(), std::optional<QString>("KelvoroTV.jpg"));
        EXPECT_EQ(movie->filename(), std::optional<QString>("KelvoroTV.mp4"));
    }
    // Each call makes a new item.
    const QUrl server("http://10.0.0.5:8080");
    // The two calls must return distinct objects; items are never shared between callers.
    EXPECT_NE(KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(server),
              KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(server));

    // The title is the strings table's text for "Logo title" when it has one.
    KVRLocale::setTableForTesting("en", QMap<QString, QString>{{"Logo title", "KelvoroTV logo"}});
    EXPECT_EQ(KVRMediaControllerWrapper::createMovieLogoMediaItemForHTTPServerURL(server)->title(), "KelvoroTV logo");
    // Clearing the table again keeps later tests on the default text.
    KVRLocale::setTableForTesting("en", std::nullopt);

    // Without a server address there is nothing to point at.
    for (const char* bad : {"", "bundle", "/srv/media", "http://"})
        EXPECT_FALSE(KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(QUrl(bad))) << bad;
}

class LogoGetters : public RegistryFixture {};

// Both getters return nothing. A reset of a selected renderer therefore queues a playback of no
// item with flags 0xc, and no logo.
TEST_F(LogoGetters, StayEmptySoStopAndResetSendNoLogo)
{
    EXPECT_FALSE(registry->logoMediaItem());
    EXPECT_FALSE(registry->movieLogoMediaItem());
    auto r = selectNew("a", "Samsung DTV DMR");
    ASSERT_TRUE(r);
    // A reset asks for playback of no item (which the task engine turns
    // into a stop), not of a logo.
    registry->resetRenderer();
    // Log entries read "play <title> <flags>", and "(none)" stands for a missing item.
    EXPECT_TRUE(queueOf(r).log.contains("play (none) 0xc")) << queueOf(r).log.join(", ").toStdString();
}

TEST(KVRLogoMediaItems, TheServerServesBothItemsAsATelevisionFetchesThem)
{
    // The test needs curl to fetch the URLs the way a television would.
    if (!haveTool("curl")) GTEST_SKIP() << "curl is not installed";
    QTemporaryDir scratch;
    const QString root = QDir(scratch.path()).filePath(QStringLiteral("Documents"));
    QDir().mkpath(root);
    KVRHTTPServer server;
    server.setDocumentRoot(root);
    server.setPort(0);
    server.setBindAddress(QStringLiteral("127.0.0.1"));
    QString error;
    ASSERT_TRUE(server.start(&error)) << error.toStdString();
    server.updateServerURL(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(server.serverURL());
    const QUrl base = *server.serverURL();

    const struct {
        KVRMediaItemPtr item;
        const char* resourceName;
        const char* contentType;
    } served[] = {
        {KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(base), "KelvoroTV.jpg", "image/jpeg"},
        {KVRMediaControllerWrapper::createMovieLogoMediaItemForHTTPServerURL(base), "KelvoroTV.mp4", "video/mp4"},
    };
    for (const auto& s : served) {
        ASSERT_TRUE(s.item);
        const QByteArray expected = resource(s.resourceName);
        // A missing resource would make the byte comparisons below compare empty with empty, so
        // the expected bytes must come to more than 1000.
        ASSERT_GT(expected.size(), 1000) << s.resourceName;
        const Fetched whole = fetch(s.item->uri(), scratch.path());
        EXPECT_EQ(whole.status, 200) << s.item->uri().toStdString();
        EXPECT_EQ(whole.contentType, s.contentType);
        // The bytes are compared with ==, not EXPECT_EQ, so a failure does not print a whole image
        // or clip.
        EXPECT_TRUE(whole.body == expected) << s.resourceName;
        // The URL the server makes for the same bundle file serves the same bytes.
        const auto published = server.URLForLocalPath(QStringLiteral(":/bundle/") + s.resourceName);
        ASSERT_TRUE(published);
        // A bundle file also has a "/_bundle/" URL, which the server builds for it. That URL must
        // serve the same bytes as the items' "/bundle/" path.
        EXPECT_TRUE(published->path().startsWith("/_bundle/"));
        EXPECT_TRUE(fetch(published->toString(), scratch.path()).body == expected);
    }

    // What a television's player reads: a picture of the logo, and a 60 s
    // H.264 clip.
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    // With compact=p=0:nk=1, ffprobe prints one line per stream and one for the format. Values are
    // separated by '|', with no section names or keys, and trimmed() drops the final newline.
    auto probe = [](const QString& url) {
        return QString::fromUtf8(run(QStringLiteral("ffprobe"),
                                     {"-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name,width,height:format=duration", "-of",
                                      "compact=p=0:nk=1", url})
                                     .out)
            .trimmed();
    };
    // Only the first line of the photo is checked: one mjpeg picture of 640 by 360.
    EXPECT_EQ(probe(served[0].item->uri()).split('\n').value(0), "mjpeg|video|640|360");
    const QStringList movie = probe(served[1].item->uri()).split('\n');
    // Exactly two lines are expected for the movie: one video stream and the format's duration.
    ASSERT_EQ(movie.size(), 2) << movie.join(" / ").toStdString();
    EXPECT_EQ(movie[0], "h264|video|640|360");
    // The clip's duration must be within 0.2 s of 60 s.
    EXPECT_NEAR(movie[1].toDouble(), 60.0, 0.2);
    server.stop();
}
