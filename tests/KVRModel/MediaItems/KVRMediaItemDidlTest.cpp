/*
 * Tests the media item's DIDL-Lite writer, its reader and the DLNA helpers against golden samples,
 * renderer workarounds and the current edition. Writer tests build items and call
 * getDidlForURIMediaRenderer with either no renderer or a fake workaround source, then compare the
 * text or search it. EditionGuard scopes each edition change, and expectWellFormed passes the
 * output to xmllint when xmllint is installed. Reader tests feed text to initWithMetadata or
 * KVRDidlLite::fromDidl and check fields, resources and the plain item given for rejected input.
 * One test installs a process-wide renderer provider and clears it before returning; another reads
 * the cached DIDL while a second thread rewrites it.
 */
#include "KVRModel/MediaItems/KVRDidlLite.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "KVRModel/MediaItems/KVRCurrentRendererProvider.h"

#include "DidlSamples.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QProcess>
#include <QStandardPaths>

using namespace didlsamples;

namespace {

// Fake renderer that reports a workaround as enabled only when its exact name is in the list it
// was given; an empty list enables none.
class Workarounds : public KVRWorkaroundSource {
public:
    explicit Workarounds(QStringList on) : on_(std::move(on)) {}
    bool isWorkaroundEnabled(const QString& name) const override { return on_.contains(name); }

private:
    QStringList on_;
};

// Wraps the names in the shared-pointer type the writer takes; tests pass nullptr instead when no
// renderer should apply.
KVRWorkaroundSourcePtr renderer(QStringList on)
{
    return std::make_shared<Workarounds>(std::move(on));
}

// xmllint's verdict on a document; nothing when xmllint is missing.
std::optional<bool> wellFormed(const QString& text, QString* errors = nullptr)
{
    // A missing executable yields nullopt rather than false, so callers can tell "not checked"
    // from "not well-formed".
    const QString xmllint = QStandardPaths::findExecutable("xmllint");
    if (xmllint.isEmpty())
        return std::nullopt;
    QProcess p;
    testsupport::endWithTest(p);
    // --noout suppresses the parsed copy, --nonet forbids network fetches, and "-" makes xmllint
    // read the document from stdin.
    p.start(xmllint, {"--noout", "--nonet", "-"});
    p.write(text.toUtf8());
    p.closeWriteChannel();
    // Waits at most ten seconds for xmllint to finish.
    p.waitForFinished(10000);
    if (errors)
        *errors = QString::fromUtf8(p.readAllStandardError());
    // Counts as well-formed only on a normal exit with code 0; a crash or any error code gives
    // false.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Scope guard that switches the global edition and puts the old one back on destruction, so an
// edition set here cannot leak into later tests.
class EditionGuard {
public:
    // saved_ is read in the initializer list before setCurrent runs, so the destructor restores
    // the edition that was current before the switch.
    explicit EditionGuard(Edition e) : saved_(Editions::current()) { Editions::setCurrent(e); }
    ~EditionGuard() { Editions::setCurrent(saved_); }

private:
    Edition saved_;
};

void expectWellFormed(const QString& text)
{
    QString errors;
    const auto ok = wellFormed(text, &errors);
    // The test is on whether the optional holds a value, not on its value, so a present false
    // still reaches the EXPECT below.
    if (!ok)
        return;  // reported by the dedicated test
    EXPECT_TRUE(*ok) << errors.toStdString() << "\n" << text.toStdString();
}

}  // namespace

// Each edition runs in its own block, so the first guard restores the edition before the second
// one switches it.
TEST(DidlWriterTest, MirroringItemGoldenBothEditions)
{
    {
        EditionGuard e(Edition::Ostrel);
        auto item = mirrorItem();
        EXPECT_EQ(item->getDidlForURIMediaRenderer(kMirrorURL, nullptr), kMirrorOstrel);
        // The item's stored didl() also matches the first edition's golden text.
        EXPECT_EQ(item->didl(), kMirrorOstrel);
        expectWellFormed(kMirrorOstrel);
    }
    {
        EditionGuard e(Edition::Vantrel);
        auto item = mirrorItem();
        EXPECT_EQ(item->getDidlForURIMediaRenderer(kMirrorURL, nullptr), kMirrorVantrel);
        expectWellFormed(kMirrorVantrel);
    }
}

TEST(DidlWriterTest, XmllintIsAvailable)
{
    // As in expectWellFormed, this checks only whether xmllint was found; a real verdict of false
    // would not skip.
    if (!wellFormed("<a/>"))
        GTEST_SKIP() << "xmllint not installed (package libxml2-utils)";
    EXPECT_TRUE(*wellFormed("<a/>"));
    // A bare "&" makes the document not well-formed, which shows that the checker really rejects
    // bad input.
    EXPECT_FALSE(*wellFormed("<a>&</a>"));
}

TEST(DidlWriterTest, RichItemGoldenEscapesEverything)
{
    EditionGuard e(Edition::Ostrel);
    auto item = richAudioItem();
    const QString didl = item->getDidlForURIMediaRenderer(kRichURL, nullptr);
    EXPECT_EQ(didl, kRichOstrel);
    expectWellFormed(didl);
}

// Vantrel writes the fixed duration once: an item with a real duration does
// not get a second duration attribute (which would not be well-formed).
TEST(DidlWriterTest, VantrelWritesOneDurationAttribute)
{
    EditionGuard e(Edition::Vantrel);
    auto item = richAudioItem();
    const QString didl = item->getDidlForURIMediaRenderer(kRichURL, nullptr);
    EXPECT_EQ(didl.count("duration="), 1);
    // The rich item reads back with a 75-second duration (see GoldenReadsBack), yet this edition
    // writes only the fixed 240:10:15.000 value on res.
    EXPECT_TRUE(didl.contains("<res duration=\"240:10:15.000\" protocolInfo="));
    expectWellFormed(didl);
}

TEST(DidlWriterTest, ResourceTextEscapingAndUnescapeWorkaround)
{
    EditionGuard e(Edition::Ostrel);
    auto item = mirrorItem();
    // Holds a bare "&", an already escaped "&amp;" and angle brackets, to show how each one is
    // written.
    const QString uri = "http://h/p?a=1&b=2&amp;c=<3>";
    QString didl = item->getDidlForURIMediaRenderer(uri, nullptr);
    // Each "&" is escaped again, even the one already in "&amp;", giving "&amp;amp;"; "<" and ">"
    // become "&lt;" and "&gt;".
    EXPECT_TRUE(didl.contains(">http://h/p?a=1&amp;b=2&amp;amp;c=&lt;3&gt;</res>")) << didl.toStdString();
    expectWellFormed(didl);

    // The television wants the bare "&" (not well-formed, on purpose).
    didl = item->getDidlForURIMediaRenderer("http://h/p?a=1&b=2", renderer({"UnescapeURLInDidl"}));
    EXPECT_TRUE(didl.contains(">http://h/p?a=1&b=2</res>"));
    // Under the workaround "&amp;" comes out as a bare "&", while "<2>" is still written as
    // "&lt;2&gt;".
    didl = item->getDidlForURIMediaRenderer("http://h/p?a=1&amp;b=<2>", renderer({"UnescapeURLInDidl"}));
    EXPECT_TRUE(didl.contains(">http://h/p?a=1&b=&lt;2&gt;</res>")) << didl.toStdString();
}

TEST(DidlWriterTest, DurationSizeAndProtocolInfoCases)
{
    EditionGuard e(Edition::Ostrel);
    // A photo never gets a duration; a video with 0 gets none; 75 s is 0:01:15.000.
    auto photo = KVRMediaItem::initWithUriTitleDuration("http://h/a.jpg", "p", 75);
    photo->setMediaType(KVRMediaItem::MediaTypePhoto);
    QString didl = photo->getDidlForURIMediaRenderer("http://h/a.jpg", nullptr);
    EXPECT_FALSE(didl.contains("duration="));
    EXPECT_TRUE(didl.contains("protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\""));
    EXPECT_TRUE(didl.contains("<upnp:class>object.item.imageItem.photo</upnp:class>"));

    auto video = mirrorItem();
    // The mirror item starts with no duration, so no duration attribute is written.
    EXPECT_FALSE(video->getDidlForURIMediaRenderer(kMirrorURL, nullptr).contains("duration="));
    video->mainResource()->setDuration(75);
    EXPECT_TRUE(video->getDidlForURIMediaRenderer(kMirrorURL, nullptr).contains("<res duration=\"0:01:15.000\" "));
    video->mainResource()->setDuration(360000);
    // 360000 s is 100 h; the hours field is neither wrapped at 24 nor limited to two digits.
    EXPECT_TRUE(video->getDidlForURIMediaRenderer(kMirrorURL, nullptr).contains("<res duration=\"100:00:00.000\" "));

    // Panasonic: a fake size when the size is unknown, the real one otherwise.
    video->mainResource()->setDuration(0);
    didl = video->getDidlForURIMediaRenderer(kMirrorURL, renderer({"FakeSizePanasonicTV"}));
    // With size unknown and the workaround on, the writer puts in the fixed size shown here; after
    // setSize the real size of 1234 is written instead.
    EXPECT_TRUE(didl.contains("<res size=\"64286530\" protocolInfo="));
    video->mainResource()->setSize(1234);
    didl = video->getDidlForURIMediaRenderer(kMirrorURL, renderer({"FakeSizePanasonicTV"}));
    EXPECT_TRUE(didl.contains("<res size=\"1234\" protocolInfo="));

    // Content type with profile "*"; content type without a profile.
    video->mainResource()->setContentType("video/mp4");
    // A stored profile of "*" is written as the bare fourth field, with no DLNA.ORG_PN prefix.
    video->mainResource()->setDLNA_PN("*");
    EXPECT_TRUE(video->getDidlForURIMediaRenderer(kMirrorURL, nullptr).contains("protocolInfo=\"http-get:*:video/mp4:*\""));
    video->mainResource()->setContentType("video/mpeg");
    // An empty profile makes the writer derive the fourth field from the content type; video/mpeg
    // yields the MPEG_PS_PAL prefix checked below.
    video->mainResource()->setDLNA_PN("");
    EXPECT_TRUE(video->getDidlForURIMediaRenderer(kMirrorURL, nullptr)
                    .contains("protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01;"));

    // A stored profile ending in ";" loses it only under the workaround.
    video->mainResource()->setContentType("video/mp4");
    video->mainResource()->setDLNA_PN("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;");
    // Without the workaround the trailing ";" of the stored profile is kept, just before the
    // closing quote.
    EXPECT_TRUE(video->getDidlForURIMediaRenderer(kMirrorURL, nullptr).contains("01700000000000000000000000000000;\">"));
    didl = video->getDidlForURIMediaRenderer(kMirrorURL, renderer({"NoSemicolonInProtocolInfo"}));
    EXPECT_TRUE(didl.contains("DLNA.ORG_FLAGS=01700000000000000000000000000000\">"));
    expectWellFormed(didl);
}

TEST(DidlWriterTest, ClassFromFileNameSetsUnknownMediaType)
{
    auto item = KVRMediaItem::initWithUriTitle("http://h/x/song.flac?x=1", "t");
    // Type 0 is the unknown media type the item starts with when made from a URI and a title.
    ASSERT_EQ(item->mediaType(), 0);
    const QString didl = item->getDidlForURIMediaRenderer("http://h/x/song.flac?x=1", nullptr);
    // The writer infers the class and content type from the ".flac" extension, ignoring the "?x=1"
    // query.
    EXPECT_TRUE(didl.contains("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"));
    EXPECT_TRUE(didl.contains("protocolInfo=\"http-get:*:audio/flac:*\""));
    // Writing the DIDL also stores the inferred type on the item.
    EXPECT_EQ(item->mediaType(), KVRMediaItem::MediaTypeAudio);
    // The written id still carries the unknown-type marker, even though the item's type is audio
    // afterwards.
    EXPECT_TRUE(didl.contains("id=\"kelvorotv.mediatype.unknown_(null)\""));

    // An explicit class type is written as given, whatever the URI; "u" has no extension to infer
    // from.
    item->setClassType("object.item.videoItem.movie");
    EXPECT_TRUE(item->getDidlForURIMediaRenderer("u", nullptr).contains("<upnp:class>object.item.videoItem.movie</upnp:class>"));
}

TEST(DidlWriterTest, LocalMediaServerItemsKeepTheirCachedDidl)
{
    auto local = KVRMediaItem::initWithIDAppTypeMediaType("x", KVRMediaItem::AppTypeLocalMediaServer, 1);
    local->setDidl("cached");
    // Local media server items return their stored text unchanged and ignore the URI passed in.
    EXPECT_EQ(local->getDidlForURIMediaRenderer("http://other/", nullptr), "cached");

    auto other = mirrorItem();
    other->setDidl("cached");
    // Other items regenerate the text and ignore the stored "cached" value.
    EXPECT_EQ(other->getDidlForURIMediaRenderer(kMirrorURL, nullptr), kMirrorOstrel);
}

namespace {
// Provider whose current renderer always has UnescapeURLInDidl on, so getDidl picks up the
// workaround without a renderer argument.
class CurrentRenderer : public KVRCurrentRendererProvider {
public:
    KVRWorkaroundSourcePtr currentMediaRenderer() const override { return renderer({"UnescapeURLInDidl"}); }
};
}  // namespace

TEST(DidlWriterTest, GetDidlUsesTheCurrentRendererAndCache)
{
    // The provider is process-wide; it is reset to nullptr at the end so that later tests write
    // with no renderer.
    KVRCurrentRendererProvider::setProvider(std::make_shared<CurrentRenderer>());
    auto item = KVRMediaItem::initWithUriTitle("http://h/v.mp4?a=1&b=2", "t");
    const QString first = item->getDidl();
    EXPECT_TRUE(first.contains(">http://h/v.mp4?a=1&b=2</res>"));
    item->setTitle("changed");
    // getDidl returns the cached text, so the title change does not show until updateDidl
    // regenerates it.
    EXPECT_EQ(item->getDidl(), first);
    EXPECT_TRUE(item->updateDidl().contains("<dc:title>changed</dc:title>"));
    KVRCurrentRendererProvider::setProvider(nullptr);
    // With no provider the same URI is written escaped again, so the workaround came only from the
    // provider.
    EXPECT_TRUE(item->updateDidl().contains(">http://h/v.mp4?a=1&amp;b=2</res>"));
}

// The cached text may be read on one thread while the writer replaces it
// on another: the reader gets a whole text, old or new.
TEST(DidlWriterTest, CachedDidlIsReadWhileTheWriterReplacesIt)
{
    auto item = KVRMediaItem::initWithUriTitle("http://h/v.mp4", "t");
    std::atomic<bool> done{false};
    // The writer thread changes the title and regenerates the cached text 2000 times, ending with
    // title 1999.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            item->setTitle(QStringLiteral("title %1").arg(i));
            item->updateDidl();
        }
        done = true;
    });
    int reads = 0;
    int bad = 0;
    // The loop runs until the writer is done, and always at least once, so a writer that finishes
    // before the first read still gets a read.
    while (!done.load() || reads == 0) {
        const QString text = item->didl();
        // An empty text is allowed, since the writer may not have produced any text yet; anything
        // else must be a whole document from opening to closing tag.
        if (!text.isEmpty() && !(text.startsWith(QLatin1String("<DIDL-Lite")) && text.endsWith(QLatin1String("</DIDL-Lite>"))))
            ++bad;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
    // After join the last update, i = 1999, must be the text that is stored.
    EXPECT_TRUE(item->didl().contains(QLatin1String("<dc:title>title 1999</dc:title>")));
}

// --- reader ---

TEST(DidlReaderTest, GoldenReadsBack)
{
    // Reading the rich golden text must unescape the title and split protocolInfo into protocol,
    // mask, content type and extra.
    auto item = KVRMediaItem::initWithMetadata(kRichOstrel);
    EXPECT_EQ(item->objectID(), "track_7");
    EXPECT_EQ(item->mediaType(), KVRMediaItem::MediaTypeAudio);
    EXPECT_EQ(item->parentID(), "album_1");
    EXPECT_TRUE(item->restricted());
    EXPECT_EQ(item->title(), "Rock & \"Roll\" <Live>");
    EXPECT_EQ(item->creator(), "Creator");
    EXPECT_EQ(item->artist(), "Artist");
    EXPECT_EQ(item->album(), "Album");
    EXPECT_EQ(item->genre(), "Jazz");
    EXPECT_EQ(item->iconUri(), "http://example.invalid/art.jpg?w=1&h=2");
    EXPECT_EQ(item->classType(), "object.item.audioItem.musicTrack");
    EXPECT_EQ(item->appType(), KVRMediaItem::AppTypeShoutcast);
    EXPECT_FALSE(item->shareable());
    EXPECT_EQ(item->didl(), kRichOstrel);
    ASSERT_EQ(item->itemResourcesCount(), 1);
    const auto r = item->resourceList().first();
    EXPECT_EQ(r->uri(), kRichURL);
    EXPECT_EQ(r->duration(), 75);
    EXPECT_EQ(r->protocol(), "http-get");
    EXPECT_EQ(r->mask(), "*");
    EXPECT_EQ(r->contentType(), "audio/mpeg");
    EXPECT_EQ(r->extra(), "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    // DLNA_PN is taken out of the extra field: "DLNA.ORG_PN=MP3;..." gives "MP3".
    EXPECT_EQ(r->DLNA_PN(), "MP3");
    EXPECT_EQ(r->codec(), KVRCodec::unknownCodec());

    auto mirror = KVRMediaItem::initWithMetadata(kMirrorVantrel);
    EXPECT_EQ(mirror->objectID(), "mirror://OurScreen");
    EXPECT_EQ(mirror->mediaType(), KVRMediaItem::MediaTypeVideo);
    EXPECT_EQ(mirror->uri(), kMirrorURL);
    // The fixed duration reads back as 240*3600 + 10*60 + 15 = 864615 seconds.
    EXPECT_EQ(mirror->mainResource()->duration(), 240 * 3600 + 10 * 60 + 15);
}

TEST(DidlReaderTest, ForeignIDsKeepUnderscoresAndTakeTypeFromClass)
{
    // An id from another server keeps its "$" and "_" as they are, and the media type comes from
    // the photo class.
    const QString didl = kHeader +
                         "<item id=\"64$1_2\" parentID=\"64\" restricted=\"0\"><dc:title>T</dc:title>"
                         "<upnp:class>object.item.imageItem.photo</upnp:class></item></DIDL-Lite>";
    auto item = KVRMediaItem::initWithMetadata(didl);
    EXPECT_EQ(item->objectID(), "64$1_2");
    EXPECT_EQ(item->mediaType(), KVRMediaItem::MediaTypePhoto);

    auto written = KVRMediaItem::initWithIDAppTypeMediaType("a_b", 0, 1);
    const QString text = written->getDidlForURIMediaRenderer("http://h/a.mp4", nullptr);
    // When written, the underscore inside the id is escaped as "\_" after the "video_" prefix;
    // reading it back below undoes this, giving "a_b" and type 1.
    EXPECT_TRUE(text.contains("id=\"kelvorotv.mediatype.video_a\\_b\""));
    auto back = KVRMediaItem::initWithMetadata(text);
    EXPECT_EQ(back->objectID(), "a_b");
    EXPECT_EQ(back->mediaType(), 1);
}

// Text from a television is hostile: anything that is not plain DIDL-Lite
// gives a plain item.
TEST(DidlReaderTest, RejectedInputGivesPlainItem)
{
    // Each case must be rejected: nested entity expansion, an external SYSTEM entity, an
    // undeclared entity, an oversized document, and an item with no parentID or class.
    const QString entityBomb =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
        kHeader + "<item id=\"1\" parentID=\"0\" restricted=\"0\"><dc:title>&b;</dc:title>"
                  "<upnp:class>object.item</upnp:class></item></DIDL-Lite>";
    const QString external = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                             kHeader + "<item id=\"1\" parentID=\"0\" restricted=\"0\"><dc:title>&x;</dc:title>"
                                       "<upnp:class>object.item</upnp:class></item></DIDL-Lite>";
    const QString undeclared = kHeader + "<item id=\"1\" parentID=\"0\" restricted=\"0\"><dc:title>&x;</dc:title>"
                                         "<upnp:class>object.item</upnp:class></item></DIDL-Lite>";
    QString huge = kHeader + "<item id=\"1\" parentID=\"0\" restricted=\"0\"><dc:title>";
    // The title text alone is kMaxDocumentSize characters, so the whole document is surely over
    // the limit.
    huge += QString(KVRDidlLite::kMaxDocumentSize, u'x');
    huge += "</dc:title><upnp:class>object.item</upnp:class></item></DIDL-Lite>";
    const QString cases[] = {"", "not xml", "<a><b></a>", "<other/>", entityBomb, external, undeclared, huge,
                             kHeader + "<item id=\"1\"><dc:title>no class or parent</dc:title></item></DIDL-Lite>"};
    // Every rejected input still yields a non-null item: null title, no resources, logged in, and
    // no best resource (-1).
    for (const QString& text : cases) {
        auto item = KVRMediaItem::initWithMetadata(text);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(item->title().isNull()) << text.left(80).toStdString();
        EXPECT_EQ(item->itemResourcesCount(), 0);
        EXPECT_TRUE(item->loggedIn());
        EXPECT_EQ(item->indexOfBestResource(), -1);
    }
    // A DIDL-Lite element with no objects is valid and parses to an empty list, unlike the
    // rejected cases.
    EXPECT_EQ(KVRDidlLite::fromDidl(kHeader + "</DIDL-Lite>")->size(), 0);
}

// The fix-up for YouTube metadata escapes a bare "&" in the resource text
// and leaves an escaped "&amp;" alone.
TEST(DidlReaderTest, YouTubeFixUpEscapesOnlyBareAmpersands)
{
    // Builds an item whose author role ServiceType names the service that triggers the fix-up,
    // with the given text inside res.
    const auto didl = [](const QString& res) {
        return kHeader + "<item id=\"1\" parentID=\"0\" restricted=\"0\"><dc:title>T</dc:title>"
                         "<upnp:author role=\"ServiceType\">YouTube</upnp:author>"
                         "<res protocolInfo=\"http-get:*:video/mp4:*\">" + res + "</res>"
                         "<upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
    };
    auto bare = KVRMediaItem::initWithMetadata(didl("http://y/v?a=1&b=2"));
    EXPECT_EQ(bare->uri(), "http://y/v?a=1&b=2");
    EXPECT_EQ(bare->appType(), KVRMediaItem::AppTypeYouTube);
    // Both "&amp;" and the numeric "&#38;" decode to "&", so they are not escaped a second time.
    auto escaped = KVRMediaItem::initWithMetadata(didl("http://y/v?a=1&amp;b=2&#38;c=3"));
    EXPECT_EQ(escaped->uri(), "http://y/v?a=1&b=2&c=3");
    auto mixed = KVRMediaItem::initWithMetadata(didl("http://y/v?a=1&amp;b=2&c=3"));
    EXPECT_EQ(mixed->uri(), "http://y/v?a=1&b=2&c=3");

    // Named and numeric entities are left as they are; "& " and a trailing "&" are bare, so each
    // becomes "&amp;".
    EXPECT_EQ(KVRDidlLite::escapeBareAmpersands("a&b&amp;c&lt;d&#x26;e&#38;f& g&"),
              "a&amp;b&amp;c&lt;d&#x26;e&#38;f&amp; g&amp;");
}

// A media server's browse answer: several resources, album art, a date,
// and a photo whose icon is its thumbnail resource.
TEST(DidlReaderTest, MultiResourceServerItem)
{
    const QString didl =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
        "<item id=\"24\" parentID=\"21\" restricted=\"0\">"
        "<dc:title>Beach</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>"
        "<dc:date>2019-07-14T10:00:00</dc:date>"
        "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00f00000000000000000000000000000\" "
        "size=\"3000000\" resolution=\"4000x3000\" colorDepth=\"24\">http://10.0.0.2:8200/MediaItems/24.jpg</res>"
        "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" size=\"9000\" resolution=\"160x120\">"
        "http://10.0.0.2:8200/Thumbnails/24.jpg</res>"
        "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM\" size=\"60000\">http://10.0.0.2:8200/Resized/24.jpg?w=640</res>"
        "</item>"
        "<container id=\"21\" parentID=\"0\" restricted=\"1\" childCount=\"3\"><dc:title>Photos</dc:title>"
        "<upnp:class>object.container.storageFolder</upnp:class></container>"
        "</DIDL-Lite>";
    const auto objects = KVRDidlLite::fromDidl(didl);
    ASSERT_TRUE(objects);
    // The item and the container are both returned, in document order, so the container is at
    // index 1.
    ASSERT_EQ(objects->size(), 2);
    EXPECT_TRUE(objects->at(1).isContainer);

    // initWithMetadata builds from the item element; the container does not change its resources.
    auto item = KVRMediaItem::initWithMetadata(didl);
    EXPECT_EQ(item->mediaType(), KVRMediaItem::MediaTypePhoto);
    ASSERT_EQ(item->itemResourcesCount(), 3);
    EXPECT_EQ(item->resourceList().at(0)->size(), 3000000);
    EXPECT_EQ(item->resourceList().at(0)->resolution(), "4000x3000");
    EXPECT_EQ(item->resourceList().at(0)->colorDepth(), 24);
    EXPECT_EQ(item->resourceList().at(1)->DLNA_PN(), "JPEG_TN");
    // The icon is the JPEG_TN thumbnail resource at index 1, which is also the index chosen as the
    // best resource here.
    EXPECT_EQ(item->iconUri(), "http://10.0.0.2:8200/Thumbnails/24.jpg");
    EXPECT_EQ(item->iDeviceBestResource(), 1);
    // Only the date part of dc:date is checked.
    EXPECT_EQ(item->date().date(), QDate(2019, 7, 14));
    EXPECT_EQ(item->resourceList().at(2)->uri(), "http://10.0.0.2:8200/Resized/24.jpg?w=640");
}

// --- DLNA helpers ---

TEST(DlnaHelpersTest, ExtensionsForFilesAndContentTypes)
{
    // Every result below ends with these shared parameters.
    const QString common = KVRMediaItem::commonDLNAExtensions();
    EXPECT_EQ(common, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForFileAtPath("/m/a.mov"), common);
    // A known image type gets its profile put before the shared parameters.
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForFileAtPath("/m/a.jpg"), "DLNA.ORG_PN=JPEG_LRG;" + common);
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForFileAtPath("/m/a.mp3"),
              "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForContentType("video/mp4"),
              "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    // Parameters already present are not appended a second time.
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForFileAtPath("a.mkv"),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForContentType("text/plain"), common);
    // A content type holding ":" does not give four fields.
    EXPECT_EQ(KVRMediaItem::dlnaExtensionsForContentType("a:b"), std::nullopt);
}

TEST(DlnaHelpersTest, ContentTypesAndContainers)
{
    // A missing filename and an unknown extension both fall back to application/octet-stream.
    EXPECT_EQ(KVRMediaItem::contentTypeForFilename(std::nullopt), "application/octet-stream");
    EXPECT_EQ(KVRMediaItem::contentTypeForFilename(QString("a.mp3")), "audio/mpeg");
    EXPECT_EQ(KVRMediaItem::contentTypeForFilename(QString("a.m4a")), "audio/mp4a-latm");
    EXPECT_EQ(KVRMediaItem::contentTypeForFilename(QString("a.flac")), "audio/flac");
    EXPECT_EQ(KVRMediaItem::contentTypeForFilename(QString("a.jpeg")), "image/jpeg");
    EXPECT_EQ(KVRMediaItem::contentTypeForFilename(QString("a.xyz")), "application/octet-stream");

    auto item = KVRMediaItem::initWithUriTitle("http://h/path/clip.mkv?token=1", "t");
    // The content type is guessed from the URI path's extension; the query is ignored.
    EXPECT_EQ(item->guessedContentType(), "video/x-matroska");
    item->setFilename("dummy.mp4");
    // A filename with an extension takes priority over the URI.
    EXPECT_EQ(item->guessedContentType(), "video/mp4");
    item->setFilename("noext");
    // A filename with no extension falls back to the URI again.
    EXPECT_EQ(item->guessedContentType(), "video/x-matroska");

    KVRMediaItemResource r;
    r.setUri("http://h/a/b.MP4");
    // With no content type the container is the URI extension, case kept: "MP4".
    EXPECT_EQ(KVRMediaItem::containerForResource(r), "MP4");
    r.setContentType("video/mp4");
    // Content type video/mp4 gives "mp4" in lower case.
    EXPECT_EQ(KVRMediaItem::containerForResource(r), "mp4");
    r.setContentType("video/mpeg");
    // With video/mpeg the URI extension wins again, giving "MP4".
    EXPECT_EQ(KVRMediaItem::containerForResource(r), "MP4");
    r.setUri("http://h.example.com/stream");
    // Once the URI has no extension, video/mpeg gives "mpeg".
    EXPECT_EQ(KVRMediaItem::containerForResource(r), "mpeg");
}

TEST(DidlLiteTest, TimeStamps)
{
    // Hours are not zero-padded; minutes and seconds take two digits and milliseconds three.
    EXPECT_EQ(KVRDidlLite::formatTimeStamp(0), "0:00:00.000");
    EXPECT_EQ(KVRDidlLite::formatTimeStamp(75), "0:01:15.000");
    EXPECT_EQ(KVRDidlLite::formatTimeStamp(36015), "10:00:15.000");
    EXPECT_EQ(KVRDidlLite::parseTimeStamp("0:01:15.000"), 75);
    // The fraction is optional: 1*3600 + 2*60 + 3 = 3723.
    EXPECT_EQ(KVRDidlLite::parseTimeStamp("1:02:03"), 3723);
    // The fractional part, including "/2", is dropped, so 5.5 seconds reads as 5.
    EXPECT_EQ(KVRDidlLite::parseTimeStamp("00:00:05.5/2"), 5);
    // Minutes above 59 and text that is not a number both give -1.
    EXPECT_EQ(KVRDidlLite::parseTimeStamp("1:61:00"), -1);
    EXPECT_EQ(KVRDidlLite::parseTimeStamp("abc"), -1);
}
