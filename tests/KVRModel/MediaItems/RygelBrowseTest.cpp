// The reader, the DLNA size lookups and the best-resource choice on Browse
// results of a real media server (captured; the live check is the
// end-to-end test e2e_didl_rygel).

#include "KVRModel/MediaItems/KVRDidlLite.h"
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include "FakePlayerDevice.h"
#include "RygelBrowseSamples.h"

#include <gtest/gtest.h>

namespace {

QList<KVRMediaItemPtr> readAll(const QString& text)
{
    QList<KVRMediaItemPtr> items;
    const auto objects = KVRDidlLite::fromDidl(text);
    if (objects)
        for (const auto& o : *objects)
            items.append(KVRMediaItem::initWithDidlObject(o, true));
    return items;
}

TEST(RygelBrowseTest, ContainerWithResources)
{
    const auto items = readAll(rygelsamples::kRoot);
    ASSERT_EQ(items.size(), 1);
    const auto& c = *items.first();
    EXPECT_TRUE(c.isContainer());
    EXPECT_EQ(c.mediaType(), KVRMediaItem::MediaTypeContainer);
    EXPECT_EQ(c.objectID(), "Filesystem");
    EXPECT_EQ(c.parentID(), "0");
    EXPECT_EQ(c.title(), "Files & Folders");
    EXPECT_TRUE(c.restricted());
    ASSERT_EQ(c.itemResourcesCount(), 2);
    EXPECT_EQ(c.resourceList().at(0)->contentType(), "text/xml");
    EXPECT_EQ(c.resourceList().at(0)->DLNA_PN(), "DIDL_S");
    EXPECT_EQ(c.resourceList().at(1)->contentType(), "audio/x-mpegurl");
    EXPECT_EQ(c.resourceList().at(1)->extra(), "*");
}

TEST(RygelBrowseTest, EveryItemAndResourceAsSent)
{
    const auto items = readAll(rygelsamples::kFolder);
    ASSERT_EQ(items.size(), 3);

    const auto& tone = *items.at(0);
    EXPECT_EQ(tone.title(), QStringLiteral("Tone & <Test>"));
    EXPECT_EQ(tone.classType(), "object.item.audioItem.musicTrack");
    EXPECT_EQ(tone.mediaType(), KVRMediaItem::MediaTypeAudio);
    EXPECT_FALSE(tone.restricted());
    EXPECT_EQ(tone.artist(), "Skyvane Artist");
    EXPECT_EQ(tone.album(), QString::fromUtf8("Album \xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(tone.genre(), "Test Genre");
    EXPECT_EQ(tone.creator(), tone.album());  // no dc:creator: the album stands in
    EXPECT_EQ(tone.date().date(), QDate(2026, 12, 12));
    ASSERT_EQ(tone.itemResourcesCount(), 4);
    const auto& file = *tone.resourceList().at(0);
    EXPECT_EQ(file.size(), 24600);
    EXPECT_EQ(file.duration(), 3);
    EXPECT_EQ(file.nbAudioChannels(), 1);
    EXPECT_EQ(file.sampleFrequency(), 44100);
    EXPECT_EQ(file.DLNA_PN(), "");
    EXPECT_EQ(file.extra(), "DLNA.ORG_OP=01");
    // Escapes in the URL are kept as the server wrote them.
    EXPECT_EQ(file.uri(), "http://10.231.132.1:51750/MediaExport/i/NzM4YTM0ODU1OGVkYWMyYjYxYTg0MmI0ZjJlYjlhMWE%3D/res/"
                          "primary_http.mp3");
    const auto& lpcm = *tone.resourceList().at(3);
    EXPECT_EQ(lpcm.contentType(), "audio/L16;rate=44100;channels=2");
    EXPECT_EQ(lpcm.DLNA_PN(), "LPCM");
    EXPECT_EQ(lpcm.bitrate(), 176400);
    EXPECT_EQ(lpcm.bitsPerSample(), 16);
    EXPECT_EQ(lpcm.nbAudioChannels(), 2);
    EXPECT_EQ(lpcm.size(), 0);  // transcoded: no size

    const auto& picture = *items.at(1);
    EXPECT_EQ(picture.mediaType(), KVRMediaItem::MediaTypePhoto);
    ASSERT_EQ(picture.itemResourcesCount(), 1);
    EXPECT_EQ(picture.resourceList().at(0)->resolution(), "640x480");
    EXPECT_EQ(picture.resourceList().at(0)->DLNA_PN(), "JPEG_SM");
    EXPECT_EQ(picture.iconUri(), picture.resourceList().at(0)->uri());

    const auto& clip = *items.at(2);
    EXPECT_EQ(clip.mediaType(), KVRMediaItem::MediaTypeVideo);
    ASSERT_EQ(clip.itemResourcesCount(), 5);
    EXPECT_EQ(clip.resourceList().at(0)->bitrate(), 8096);
    EXPECT_EQ(clip.resourceList().at(0)->colorDepth(), 24);
    EXPECT_EQ(clip.resourceList().at(0)->resolution(), "320x240");
    EXPECT_EQ(clip.resourceList().at(4)->resolution(), "1280x720");
    EXPECT_EQ(clip.resourceList().at(4)->contentType(), "video/mpeg");
    EXPECT_EQ(clip.resourceList().at(4)->DLNA_PN(), "MPEG_TS_HD_NA_ISO");
    for (const auto& r : clip.resourceList()) {
        EXPECT_EQ(r->duration(), 3);
        EXPECT_EQ(r->protocol(), "http-get");
        EXPECT_EQ(r->codec(), KVRCodec::codecWithServerString("0/0/0"));
    }

    // The metadata reader takes the first object the same way.
    const auto first = KVRMediaItem::initWithMetadata(rygelsamples::kFolder);
    EXPECT_EQ(first->title(), tone.title());
    EXPECT_EQ(first->itemResourcesCount(), 4);
}

// Each object of a Browse reply keeps its own element, inside the reply's
// DIDL-Lite root, as its DIDL-Lite: what a local media server's item sends
// to a television is that item's metadata and no other's.
TEST(RygelBrowseTest, EachObjectKeepsItsOwnDidl)
{
    for (const QString& page : {rygelsamples::kRoot, rygelsamples::kFolder}) {
        const auto items = readAll(page);
        ASSERT_FALSE(items.isEmpty());
        for (const auto& item : items) {
            SCOPED_TRACE(item->objectID().toStdString());
            const QString didl = item->didl();
            EXPECT_TRUE(didl.startsWith(page.left(page.indexOf(u'>') + 1))) << didl.left(200).toStdString();
            EXPECT_TRUE(didl.endsWith(QLatin1String("</DIDL-Lite>")));
            const auto again = KVRDidlLite::fromDidl(didl);
            ASSERT_TRUE(again);
            ASSERT_EQ(again->size(), 1);
            EXPECT_EQ(again->first().objectID, item->objectID());
            EXPECT_EQ(again->first().title, item->title());
            EXPECT_EQ(again->first().resources.size(), item->itemResourcesCount());
            EXPECT_EQ(again->first().didl, didl);  // read back, it is its own DIDL-Lite again

            // An item of a local media server sends that text as it is.
            item->setAppType(KVRMediaItem::AppTypeLocalMediaServer);
            EXPECT_EQ(item->getDidlForURIMediaRenderer(QStringLiteral("http://other/"), nullptr), didl);
        }
    }
}

TEST(RygelBrowseTest, SizeLookupsAndBestResource)
{
    const auto items = readAll(rygelsamples::kFolder);
    ASSERT_EQ(items.size(), 3);
    const auto& tone = items.at(0)->resourceList();
    const auto& picture = items.at(1)->resourceList();
    const auto& clip = items.at(2)->resourceList();

    // The photo's one resource is tagged SM: LRG and MED cascade down to it.
    for (const char* size : {"LRG", "MED", "SM"})
        EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(picture, QString::fromLatin1(size)), 0) << size;
    EXPECT_EQ(KVRMediaFiltering::findResourceIndexWithDLNASize(picture, QStringLiteral("TN")), -1);
    EXPECT_EQ(KVRMediaFiltering::findResourceIndexWithDLNASize(picture, QStringLiteral("SM")), 0);
    // TN finds no tag; the smallest untagged resource of positive size is
    // the MP3's file.
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(tone, QStringLiteral("TN")), 0);

    // Every resource read from DIDL-Lite has no width or height and the
    // unknown codec: the lowest bit rate wins, ties keep their order.
    const auto renderer = FakePlayerDevice::make("TV", "uuid:tv", {"0/0/0"});
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice(clip, renderer), clip.at(0));
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice(tone, renderer), tone.at(0));
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice(picture, renderer), picture.at(0));
    // A device that plays other codecs only gets none of them.
    const auto other = FakePlayerDevice::make("TV2", "uuid:tv2", {"1/2/3"});
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice(clip, other), nullptr);
}

}  // namespace
