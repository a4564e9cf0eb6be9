/*
 * Tests for single media items and their resources. They cover URI normalising, which fields
 * copying and keyed coding carry or reset, how a file name and a media type are derived from a
 * URI, a UPnP class or an extension, the code and string tables for media and app types, the
 * splash flag, item likeness, choosing the main resource, and printing. The main resource choice
 * depends on the shared KVRMediaFiltering object, so that test resets it first. Logged output is
 * checked through LogCapture.
 */
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

TEST(KVRMediaItemResourceTest, FreshResourceIsEmpty)
{
    // A resource made with no arguments has an empty URI, no codec, zero size and duration, and is
    // not an HLS proxy.
    KVRMediaItemResource r;
    EXPECT_TRUE(r.uri().isEmpty());
    EXPECT_EQ(r.codec(), nullptr);
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(r.duration(), 0);
    EXPECT_FALSE(r.isHLSProxy());
}

// Normalising adds escapes only where a URL may not hold the character;
// escapes already present keep their meaning.
TEST(KVRMediaItemResourceTest, UriNormalisingKeepsValidEscapes)
{
    // Each case is an input URI and the stored result. A '%' not followed by two hex digits
    // becomes "%25". Non-ASCII UTF-8 bytes become upper-case %XX escapes. A bracketed IPv6 host, a
    // port, '+' in a query, a fragment and a non-http scheme are kept as they are.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a%26b?x=%2F%3F&y=1", "http://h/a%26b?x=%2F%3F&y=1"},
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/a%20b", "http://h/a%20b"},
        {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
        {"http://h/100%", "http://h/100%25"},
        {"http://h/%zz", "http://h/%25zz"},
        {"http://h/a\"<>{}|\\^`", "http://h/a%22%3C%3E%7B%7D%7C%5C%5E%60"},
        {"http://[::1]:8080/p?q=a+b#frag", "http://[::1]:8080/p?q=a+b#frag"},
        {"mirror://OurScreen", "mirror://OurScreen"},
    };
    for (const auto& c : cases) {
        KVRMediaItemResource r;
        r.setUri(QString::fromUtf8(c.in));
        EXPECT_EQ(r.uri(), c.out) << c.in;
        // Normalising twice changes nothing.
        r.setUri(r.uri());
        EXPECT_EQ(r.uri(), c.out) << c.in;
    }
}

TEST(KVRMediaItemResourceTest, CopyAndCoding)
{
    KVRMediaItemResource r;
    r.setUri("http://h/a.mp4");
    r.setProtection("prot");
    r.setResolution("1920x1080");
    r.setMimeType("video/mp4");
    r.setFormatID(9);
    r.setCodec(QString("1/2/3"));
    r.setBitsPerSample(16);
    r.setContentType("video/mp4");
    r.setDLNA_PN("AVC");
    r.setIsHLSProxy(true);
    // The copy keeps protection, resolution, codec and the HLS flag, but not the MIME type or the
    // format ID, which come back empty and 0.
    auto copy = KVRMediaItemResource::initWithMediaItemResource(r);
    EXPECT_EQ(copy->protection(), "prot");
    EXPECT_EQ(copy->resolution(), "1920x1080");
    EXPECT_TRUE(copy->mimeType().isEmpty());
    EXPECT_EQ(copy->formatID(), 0u);
    // The codec compares equal to the one looked up from the same server string.
    EXPECT_EQ(copy->codec(), KVRCodec::codecWithServerString("1/2/3"));
    EXPECT_TRUE(copy->isHLSProxy());

    // Archive keys are pinned exactly as written, so renaming one changes what old archives decode
    // to.
    const QVariantMap coded = r.encodeWithCoder();
    EXPECT_TRUE(coded.contains("_bitsPerSampleKey"));
    EXPECT_EQ(coded.value("contentTypehKey").toString(), "video/mp4");
    EXPECT_EQ(coded.value("codecKey").toString(), "1/2/3");
    auto decoded = KVRMediaItemResource::initWithCoder(coded);
    EXPECT_EQ(decoded->codec(), r.codec());
    EXPECT_EQ(decoded->bitsPerSample(), 16);
    // Decoding restores the MIME type that copying left out, while the format ID still comes back
    // 0.
    EXPECT_EQ(decoded->mimeType(), "video/mp4");
    EXPECT_EQ(decoded->formatID(), 0u);
    EXPECT_EQ(decoded->DLNA_PN(), "AVC");
    // Decoding goes through the setter: the URI is normalised.
    QVariantMap raw = coded;
    raw["uriKey"] = "http://h/a b";
    EXPECT_EQ(KVRMediaItemResource::initWithCoder(raw)->uri(), "http://h/a%20b");
}

TEST(KVRMediaItemTest, UriCreatesTheFirstResource)
{
    auto item = KVRMediaItem::create();
    // A new item has no resource until uri() is read; the read creates the first, empty one.
    EXPECT_EQ(item->itemResourcesCount(), 0);
    EXPECT_TRUE(item->uri().isEmpty());
    EXPECT_EQ(item->itemResourcesCount(), 1);
    // With only an empty resource there is no best resource, so the index is -1.
    EXPECT_EQ(item->indexOfBestResource(), -1);
    EXPECT_TRUE(item->loggedIn());
    EXPECT_FALSE(item->shareable());

    auto withUri = KVRMediaItem::initWithUriTitleDuration("http://h/x.mp4", "T", 42);
    // Unlike the bare item, an item given a URI is shareable, and the duration goes onto its main
    // resource.
    EXPECT_TRUE(withUri->shareable());
    EXPECT_EQ(withUri->mainResource()->duration(), 42);
    EXPECT_EQ(withUri->itemResourcesCount(), 1);
}

TEST(KVRMediaItemTest, FileNames)
{
    auto item = KVRMediaItem::initWithUriTitle("http://h/a/b.mp4?x=1&y=2", "t");
    // The last path segment is used and the query is dropped.
    EXPECT_EQ(item->filename(), "b.mp4");
    // A trailing slash is skipped, so the segment before it is the name.
    EXPECT_EQ(KVRMediaItem::initWithUriTitle("http://h/dir/c.mkv/", "t")->filename(), "c.mkv");
    // No resource means no name at all, not an empty string.
    EXPECT_EQ(KVRMediaItem::create()->filename(), std::nullopt);
    auto shout = KVRMediaItem::initWithUriTitle("http://h/stream", "t");
    shout->setAppType(KVRMediaItem::AppTypeShoutcast);
    // These two app types give fixed names whatever the URI.
    EXPECT_EQ(shout->filename(), "shoutcast.mp3");
    shout->setAppType(KVRMediaItem::AppTypeYouTube);
    EXPECT_EQ(shout->filename(), "youtube.mp4");
    shout->setAppType(KVRMediaItem::AppTypeGeneric);
    // For the generic type, a URI whose last segment has no extension comes back whole.
    EXPECT_EQ(shout->filename(), "http://h/stream");
    shout->setFilename("dummy.mp4");
    // An explicit file name wins over anything derived from the URI.
    EXPECT_EQ(shout->filename(), "dummy.mp4");
    auto mirror = KVRMediaItem::initWithUriTitle("mirror://OurScreen", "t");
    EXPECT_EQ(mirror->filename(), "mirror://OurScreen");
}

TEST(KVRMediaItemTest, TypeCodesAndTexts)
{
    // Each row gives a type code, its archive string, its display text and the code read back from
    // that string.
    struct Row {
        qint32 code;
        const char* string;
        const char* text;
        qint32 readBack;
    };
    const Row rows[] = {
        {0, "kelvorotv.mediatype.unknown", "Unknown", 0},
        {1, "kelvorotv.mediatype.video", "Video", 1},
        {2, "kelvorotv.mediatype.audio", "Audio", 2},
        {4, "kelvorotv.mediatype.photo", "Photo", 4},
        {8, "kelvorotv.mediatype.container", "Container", 0},
        {16, "kelvorotv.mediatype.channel", "Channel", 0},
        {32, "kelvorotv.mediatype.unknown", "Person", 0},
        {257, "kelvorotv.mediatype.videostream", "VideoStream", 257},
        {258, "kelvorotv.mediatype.audiostream", "AudioStream", 258},
        {3, "kelvorotv.mediatype.unknown", "None", 0},
    };
    for (const Row& r : rows) {
        auto item = KVRMediaItem::create();
        item->setMediaType(r.code);
        EXPECT_EQ(KVRMediaItem::stringFromMediaType(r.code), r.string);
        EXPECT_EQ(item->mediaTypeString(), r.text);
        EXPECT_EQ(KVRMediaItem::mediaTypeFromString(r.string), r.readBack) << r.code;
    }
    const char* apps[] = {"Generic", "VideoPodcasts", "Facebook", "Shoutcast", "Flickr",
                          "YouTube", "Picasa",        "iDevice",  "LocalMediaServer"};
    // App type codes 0 to 8 map to these names and back.
    for (qint32 i = 0; i < 9; ++i) {
        EXPECT_EQ(KVRMediaItem::stringFromAppType(i), apps[i]);
        EXPECT_EQ(KVRMediaItem::appTypeFromString(apps[i]), i);
    }
    // An unknown code falls back to the first name.
    EXPECT_EQ(KVRMediaItem::stringFromAppType(42), "Generic");
    // Name lookup is case-sensitive: a lower-case spelling does not match and gives 0.
    EXPECT_EQ(KVRMediaItem::appTypeFromString("youtube"), 0);
}

TEST(KVRMediaItemTest, TypeFlags)
{
    auto item = KVRMediaItem::create();
    item->setMediaType(8);
    // Setting video after container keeps the container flag raised.
    item->setMediaType(1);
    EXPECT_TRUE(item->isContainer());
    item->setMediaType(257);
    EXPECT_TRUE(item->isStreamFlag());
    item->setMediaType(1);
    EXPECT_FALSE(item->isStream());
    // Setting plain video after a stream type drops isStream but keeps the stream flag.
    EXPECT_TRUE(item->isStreamFlag());
    EXPECT_TRUE(item->isVideo());
    item->setMediaTypeFromUPnPClass("object.item.videoItem.movie");
    EXPECT_EQ(item->mediaType(), 257);  // the raised stream flag
    item->setMediaTypeFromUPnPClass("object.container.album");
    // A container class gives exactly 8, without the stream flag set above.
    EXPECT_EQ(item->mediaType(), 8);
    item->setMediaTypeFromUPnPClass("object.item.imageItem.photo");
    EXPECT_TRUE(item->isPhoto());
    item->setMediaTypeFromUPnPClass("object.item");
    // A class with no item kind gives 0.
    EXPECT_EQ(item->mediaType(), 0);

    const struct {
        const char* name;
        qint32 type;
    } files[] = {{"a.MKV", 1}, {"x/y.m3u8", 0}, {"a.FLAC", 2}, {"a.jpeg", 4}, {"noext", 0}, {"a.swf", 1}};
    for (const auto& f : files) {
        item->setMediaTypeFromFilename(f.name);
        EXPECT_EQ(item->mediaType(), f.type) << f.name;
    }
}

TEST(KVRMediaItemTest, SplashAndLikeness)
{
    auto item = KVRMediaItem::create();
    item->setParentID("kelvorotv.splash");
    EXPECT_TRUE(item->isSplash());
    item->setParentID("other");
    // Changing the parent ID away from the splash ID leaves the splash flag raised.
    EXPECT_TRUE(item->isSplash());
    item->setIsSplash(false);
    EXPECT_FALSE(item->isSplash());
    // Clearing the flag resets the parent ID to "0", and raising it sets the splash parent ID
    // again.
    EXPECT_EQ(item->parentID(), "0");
    item->setIsSplash(true);
    EXPECT_EQ(item->parentID(), "kelvorotv.splash");

    auto a = KVRMediaItem::create();
    auto b = KVRMediaItem::create();
    a->setAppType(1);
    b->setAppType(1);
    a->setMediaType(1);
    b->setMediaType(1);
    // Both items still have their default object IDs, so they match on app type, media type and
    // ID.
    EXPECT_TRUE(a->isLikeMediaItem(*b));
    b->setObjectID("x");
    EXPECT_FALSE(a->isLikeMediaItem(*b));
    a->setObjectID("x");
    EXPECT_TRUE(a->isLikeMediaItem(*b));
    b->setMediaType(2);
    // The same ID is not enough once the media types differ.
    EXPECT_FALSE(a->isLikeMediaItem(*b));
}

TEST(KVRMediaItemTest, CopyConstructor)
{
    auto item = KVRMediaItem::initWithUriTitle("http://h/a.mp4", "T");
    item->setTopic("topic");
    item->setSambaType(3);
    item->setExtras(QVariantMap{{"k", 1}});
    item->setIsLocalNetworkFile(true);
    auto copy = KVRMediaItem::initWithMediaItem(*item);
    EXPECT_EQ(copy->title(), "T");
    // Copying drops the topic and the samba type, while title, extras and the local network flag
    // are carried.
    EXPECT_TRUE(copy->topic().isNull());
    EXPECT_EQ(copy->sambaType(), 0u);
    EXPECT_EQ(copy->extras(), item->extras());
    EXPECT_TRUE(copy->isLocalNetworkFile());
    ASSERT_EQ(copy->itemResourcesCount(), 1);
    // The resource is copied into a new object with the same URI, not shared.
    EXPECT_NE(copy->resourceList().first(), item->resourceList().first());
    EXPECT_EQ(copy->uri(), item->uri());
}

TEST(KVRMediaItemTest, KeyedCodingRoundTrip)
{
    auto item = KVRMediaItem::initWithUriTitle("http://h/a.mp4", "T");
    item->setObjectID("id");
    item->setMediaType(258);
    item->setIsSplash(true);
    item->setParentID("p");  // the splash flag stays raised
    item->setIsLocalNetworkFile(true);
    item->setDate(QDateTime(QDate(2020, 1, 2), QTime(0, 0)));
    item->setDbID(7);
    item->setSambaType(5);
    item->setIDeviceBestResource(3);
    const QVariantMap coded = item->encodeWithCoder();
    EXPECT_TRUE(coded.value("localKey").toBool());
    // No extras key is written for this item.
    EXPECT_FALSE(coded.contains("extrasKey"));

    auto back = KVRMediaItem::initWithCoder(coded);
    EXPECT_EQ(back->objectID(), "id");
    EXPECT_EQ(back->title(), "T");
    EXPECT_EQ(back->uri(), "http://h/a.mp4");
    EXPECT_EQ(back->mediaType(), 258);
    EXPECT_TRUE(back->isStreamFlag());
    EXPECT_TRUE(back->isSplash());
    EXPECT_EQ(back->parentID(), "p");
    EXPECT_TRUE(back->isLocalNetworkFile());
    EXPECT_EQ(back->date(), item->date());
    EXPECT_EQ(back->dbID(), 7);
    EXPECT_EQ(back->sambaType(), 5u);
    // Unarchived fields start from zero values.
    EXPECT_EQ(back->iDeviceBestResource(), 0);
    EXPECT_FALSE(back->loggedIn());
    EXPECT_FALSE(back->shareable());
    EXPECT_EQ(back->extras(), QVariantMap());

    // A date archived as text in the short date style.
    QVariantMap withText = coded;
    // The text is built with the current default locale, as the decoder is expected to parse it in
    // that same locale.
    withText["dateKey"] = QLocale().toString(QDate(2021, 3, 4), QLocale::ShortFormat);
    EXPECT_EQ(KVRMediaItem::initWithCoder(withText)->date().date().month(), 3);
}

TEST(KVRMediaItemTest, MainResourceChoice)
{
    auto podcast = KVRMediaItem::create();
    podcast->setAppType(KVRMediaItem::AppTypeVideoPodcasts);
    auto small = KVRMediaItemResource::create();
    small->setWidth(640);
    small->setUri("http://h/small.mp4");
    auto large = KVRMediaItemResource::create();
    large->setWidth(1920);
    large->setUri("http://h/large.mp4");
    podcast->addResource(small);
    podcast->addResource(large);
    KVRMediaFiltering::sharedKVRMediaFiltering().resetForTesting();
    EXPECT_EQ(podcast->mainResource(), large);  // nothing registered: first sorted
    podcast->setMediaType(KVRMediaItem::MediaTypeChannel);
    // Marking the podcast item as a channel switches the choice to the other resource.
    EXPECT_EQ(podcast->mainResource(), small);

    auto photo = KVRMediaItem::create();
    photo->setAppType(KVRMediaItem::AppTypeLocalMediaServer);
    photo->setMediaType(KVRMediaItem::MediaTypePhoto);
    auto tn = KVRMediaItemResource::create();
    tn->setDLNA_PN("JPEG_TN");
    auto lrg = KVRMediaItemResource::create();
    lrg->setDLNA_PN("JPEG_LRG");
    photo->addResource(tn);
    photo->addResource(lrg);
    // For a photo from a local media server, the resource with the large profile wins over the
    // thumbnail, and its index 1 is recorded.
    EXPECT_EQ(photo->mainResource(), lrg);
    EXPECT_EQ(photo->iDeviceBestResource(), 1);
}

TEST(KVRMediaItemTest, TextsAndPrint)
{
    auto item = KVRMediaItem::initWithUriTitle("http://h/a.mp4", "T");
    item->setObjectID("o");
    // The description is object ID, title and URI, each in single quotes.
    EXPECT_EQ(item->description(), "'o' 'T' 'http://h/a.mp4'");
    // With no date set, the short date text is empty, not null.
    EXPECT_EQ(item->shortDateString(), "");
    LogCapture log;
    item->print();
    const QStringList lines = log.all();
    ASSERT_GE(lines.size(), 20);
    // Printing starts with a dashed rule and ends with the DIDL line, which shows "(null)" when
    // there is none.
    EXPECT_TRUE(lines.first().endsWith("---------------------------------------------"));
    EXPECT_TRUE(log.contains("NOT CONTAINER"));
    EXPECT_TRUE(log.contains("Title: T"));
    EXPECT_TRUE(log.contains("Uri: http://h/a.mp4"));
    EXPECT_TRUE(lines.last().contains("Didl: (null)"));
}
