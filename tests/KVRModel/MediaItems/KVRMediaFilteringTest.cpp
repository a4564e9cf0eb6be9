/*
 * Tests the shared KVRMediaFiltering instance. It keeps the registered player devices in the order
 * of the known UUIDs stored in Defaults, indexes their codecs, containers and protocols, ranks
 * resources, looks up photo resources by DLNA size, and fills a KVRMediaItemList's device and
 * search lists. The fixture removes the stored key and resets the instance before and after every
 * test, so registrations do not leak between tests. The last test runs registration against
 * concurrent queries.
 */
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMediaItemList.h"

#include "FakePlayerDevice.h"
#include "LogCapture.h"
#include "platform/settings/Defaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class MediaFilteringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key is removed before the reset, so the reset starts from an empty known list.
        // setKnown relies on the same order: write the key, then reset.
        Defaults::standard().removeObject(KVRMediaFiltering::kKnownPlayerDevicesKey);
        filtering().resetForTesting();
    }
    void TearDown() override
    {
        // Repeated on the way out, so later suites find neither stored UUIDs nor registered
        // devices in the shared instance.
        Defaults::standard().removeObject(KVRMediaFiltering::kKnownPlayerDevicesKey);
        filtering().resetForTesting();
    }
    static KVRMediaFiltering& filtering() { return KVRMediaFiltering::sharedKVRMediaFiltering(); }
    // Turns a device list into its UUIDs, so that tests can compare order.
    static QStringList uuids(const KVRMediaFiltering::DeviceList& list)
    {
        QStringList out;
        for (const auto& d : list)
            out.append(d->uuid());
        return out;
    }
    static void setKnown(const QStringList& known)
    {
        QVariantList list;
        for (const auto& u : known)
            list.append(u);
        Defaults::standard().setObject(KVRMediaFiltering::kKnownPlayerDevicesKey, list);
        filtering().resetForTesting();
    }
    // An empty codec leaves the codec unset instead of storing empty text. Width, height and
    // bitrate default to 0.
    static KVRMediaItemResourcePtr resource(const QString& codec, qint64 w = 0, qint64 h = 0, qint64 bitrate = 0,
                                            const QString& uri = QString())
    {
        auto r = KVRMediaItemResource::create();
        if (!codec.isEmpty())
            r->setCodec(codec);
        r->setWidth(w);
        r->setHeight(h);
        r->setBitrate(bitrate);
        r->setUri(uri);
        return r;
    }
    // Photo resource with only a DLNA profile and a byte size.
    static KVRMediaItemResourcePtr photo(const QString& pn, qint64 size = 0)
    {
        auto r = KVRMediaItemResource::create();
        r->setDLNA_PN(pn);
        r->setSize(size);
        return r;
    }
};

}  // namespace

// With A, B and C known, registering C and then A lists A then C: the known order wins over the
// registration order. The new "0-new" goes last even though it would sort first by text.
TEST_F(MediaFilteringTest, KnownOrderPlacesRegisteredDevices)
{
    setKnown({"A", "B", "C"});
    auto a = FakePlayerDevice::make("a", "A", {"1/1/1"});
    auto b = FakePlayerDevice::make("b", "B", {"1/1/1"});
    auto c = FakePlayerDevice::make("c", "C", {"1/1/1"});
    filtering().registerPlayerDevice(c);
    filtering().registerPlayerDevice(a);
    EXPECT_EQ(uuids(filtering().playerDevices()), QStringList({"A", "C"}));
    filtering().registerPlayerDevice(b);
    EXPECT_EQ(uuids(filtering().playerDevices()), QStringList({"A", "B", "C"}));

    // A new UUID goes to the end and is remembered.
    auto n = FakePlayerDevice::make("n", "0-new");
    filtering().registerPlayerDevice(n);
    EXPECT_EQ(uuids(filtering().playerDevices()), QStringList({"A", "B", "C", "0-new"}));
    EXPECT_EQ(Defaults::standard().stringArrayForKey("KnownPlayerDevices"), QStringList({"A", "B", "C", "0-new"}));

    // Last used: front of both lists, written back.
    filtering().setLastUsedPlayerDevice(c);
    EXPECT_EQ(uuids(filtering().playerDevices()), QStringList({"C", "A", "B", "0-new"}));
    EXPECT_EQ(Defaults::standard().stringArrayForKey("KnownPlayerDevices"), QStringList({"C", "A", "B", "0-new"}));
    // The answers follow the registered order.
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingCodec(KVRCodec::codecWithServerString("1/1/1"))),
              QStringList({"C", "A", "B"}));
}

// Registering a device a second time keeps one entry.
TEST_F(MediaFilteringTest, RegisteringTwiceListsOnce)
{
    auto a = FakePlayerDevice::make("a", "A", {"1/1/1"}, {"mp4"});
    filtering().registerPlayerDevice(a);
    filtering().registerPlayerDevice(a);
    EXPECT_EQ(filtering().playerDevices().size(), 1);
    EXPECT_EQ(filtering().playableCodecs().value(KVRCodec::codecWithServerString("1/1/1")).size(), 1);
    filtering().unregisterPlayerDevice(a);
    EXPECT_TRUE(filtering().playerDevices().isEmpty());
    EXPECT_EQ(filtering().knownUUIDs(), QStringList{"A"});
}

// Unregistering takes the device out of every set, also of a capability it
// announced earlier and no longer lists.
TEST_F(MediaFilteringTest, UnregisterDeindexesEverything)
{
    auto a = FakePlayerDevice::make("a", "A", {"1/1/1"}, {"mp4"}, {"http-get"});
    auto b = FakePlayerDevice::make("b", "B", {"2/2/2"});
    filtering().registerPlayerDevice(a);
    filtering().registerPlayerDevice(b);
    a->setCodecs({"3/3/3"});
    a->setContainers({"mkv"});
    filtering().updatePlayerDevice(a);
    // An update indexes the new capabilities and keeps the old ones.
    EXPECT_TRUE(filtering().playableCodecs().contains(KVRCodec::codecWithServerString("1/1/1")));
    EXPECT_TRUE(filtering().playableCodecs().contains(KVRCodec::codecWithServerString("3/3/3")));
    // The fake's lists are emptied before unregistering, which proves that unregistering removes
    // the device even from capabilities it no longer reports.
    a->setCodecs({});
    a->setContainers({});
    a->setProtocols({});
    filtering().unregisterPlayerDevice(a);
    const auto codecs = filtering().playableCodecs();
    EXPECT_EQ(codecs.size(), 1);
    EXPECT_TRUE(codecs.contains(KVRCodec::codecWithServerString("2/2/2")));
    EXPECT_TRUE(filtering().playableContainers().isEmpty());
    EXPECT_TRUE(filtering().playableProtocols().isEmpty());

    // bestResource then skips the codec nobody plays any more.
    const QList<KVRMediaItemResourcePtr> list{resource("1/1/1", 1920), resource("2/2/2", 640)};
    EXPECT_EQ(filtering().bestResource(list), list.at(1));
    filtering().unregisterPlayerDevice(b);
    EXPECT_EQ(filtering().bestResource(list), list.at(0));
}

TEST_F(MediaFilteringTest, ResourceOrdering)
{
    // The three codecless resources differ only in size and bitrate; c1 and v1 share hd720's size
    // and bitrate and differ only in codec.
    const auto hd8 = resource("", 1920, 1080, 8000000);
    const auto hd4 = resource("", 1920, 1080, 4000000);
    const auto hd720 = resource("", 1280, 720, 1000000);
    const auto c1 = resource("5/5/1", 1280, 720, 1000000);
    const auto v1 = resource("1/5/5", 1280, 720, 1000000);
    // The observed order is: same size, lower bitrate first (hd4 before hd8); larger size first
    // (hd8 before hd720); a resource with a codec before one without (v1 before hd720); and c1
    // before v1, decided by codec alone. bestResource returns the first in that order, and no
    // resource sorts before itself.
    EXPECT_EQ(filtering().bestResource({hd720, hd8, hd4}), hd4);
    EXPECT_TRUE(KVRMediaFiltering::resourceSortsBefore(*hd4, *hd8));
    EXPECT_TRUE(KVRMediaFiltering::resourceSortsBefore(*hd8, *hd720));
    EXPECT_TRUE(KVRMediaFiltering::resourceSortsBefore(*c1, *v1));
    EXPECT_TRUE(KVRMediaFiltering::resourceSortsBefore(*v1, *hd720));
    EXPECT_FALSE(KVRMediaFiltering::resourceSortsBefore(*hd720, *hd720));
    EXPECT_EQ(filtering().bestResource({}), nullptr);

    // The device plays only 1/5/5, so v1 wins over the higher-ranked hd8, and a list without v1
    // gives null. A device without codecs takes the top-ranked hd8. A null device or an empty list
    // gives null.
    auto device = FakePlayerDevice::make("d", "D", {"1/5/5"});
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice({hd8, v1, c1}, device), v1);
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice({hd8, c1}, device), nullptr);
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice({hd720, hd8}, FakePlayerDevice::make("e", "E")), hd8);
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice({hd8}, nullptr), nullptr);
    EXPECT_EQ(KVRMediaFiltering::bestResourceForPlayerDevice({}, device), nullptr);
}

TEST_F(MediaFilteringTest, DeviceQueries)
{
    // The TV lists containers "MP4" and "mpeg". The phone lists "mp4" and is created as
    // kLocalDevice.
    auto tv = FakePlayerDevice::make("TV", "T", {"1/1/1"}, {"MP4", "mpeg"});
    auto phone = FakePlayerDevice::make("Phone", "P", {"2/2/2"}, {"mp4"}, {}, KVRPlayerDevice::kLocalDevice);
    filtering().registerPlayerDevice(tv);
    filtering().registerPlayerDevice(phone);

    // The main resource needs 2/2/2 and has the extension ".MP4". The second resource needs 1/1/1
    // and has no extension.
    auto item = KVRMediaItem::initWithUriTitle("http://h/clip.MP4", "Clip");
    item->mainResource()->setCodec(QString("2/2/2"));
    auto second = resource("1/1/1");
    second->setUri("http://h/clip");  // no extension: the container of the MIME type
    second->setContentType("video/mpeg");
    item->addResource(second);
    item->addResource(KVRMediaItemResource::create());  // no codec: skipped

    LogCapture log;
    // Each device plays one of the two required codecs, so both qualify. The log lists the codecs
    // in resource order.
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingMediaItem(*item)), QStringList({"T", "P"}));
    EXPECT_TRUE(log.contains("Players capable of playing \"Clip\" (required codecs: (2/2/2, 1/1/1)):"));
    // By extension: "mp4" (lower case) is only phone's key; "mpeg" is the TV's.
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingMediaItemByExt(*item)), QStringList({"T", "P"}));
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingMediaItemFilterBy(*item, 1)), QStringList({"T", "P"}));
    // Only the phone, created with kLocalDevice, answers type 1.
    EXPECT_EQ(uuids(filtering().playerDevicesOfType(1)), QStringList({"P"}));
    EXPECT_EQ(KVRMediaFiltering::titleOfPlayerDeviceForMediaItem(*phone, *item), "Phone");
    item->setMediaType(KVRMediaItem::MediaTypeVideo);
    // Once the item is a video, the local phone's title gains the " or AirPlay" suffix, while the
    // TV's title stays plain.
    EXPECT_EQ(KVRMediaFiltering::titleOfPlayerDeviceForMediaItem(*phone, *item), "Phone or AirPlay");
    EXPECT_EQ(KVRMediaFiltering::titleOfPlayerDeviceForMediaItem(*tv, *item), "TV");
    EXPECT_TRUE(KVRMediaFiltering::canPlayMediaItemOnPlayerDevice(*item, *tv));
    EXPECT_TRUE(filtering().codecListContainsPlayableCodec({KVRCodec::codecWithServerString("2/2/2")}));
    EXPECT_FALSE(filtering().codecListContainsPlayableCodec({KVRCodec::codecWithServerString("9/9/9")}));
    // "mp4" matches the TV's "MP4" here, so this check ignores case.
    EXPECT_TRUE(KVRMediaFiltering::CanPlayContainerOnPlayerDevice("mp4", *tv));
    EXPECT_TRUE(KVRMediaFiltering::CanPlayMediaItemByExtOnPlayerDevice(*item, tv));
    // Containers come back exactly as the device gave them, case included.
    EXPECT_EQ(KVRMediaFiltering::ContainersListForPlayerDevice(*tv), QStringList({"MP4", "mpeg"}));
}

TEST_F(MediaFilteringTest, ContainersAndCodecsOfExtensions)
{
    // Parameters after ";" and letter case are ignored. An unrecognised type gives an empty
    // string.
    EXPECT_EQ(KVRMediaFiltering::ContainerForMimeType("video/mp4;codecs=avc1"), "mp4");
    EXPECT_EQ(KVRMediaFiltering::ContainerForMimeType("AUDIO/MPEG"), "mp3");
    EXPECT_EQ(KVRMediaFiltering::ContainerForMimeType("Video/QuickTime"), "mov");
    EXPECT_EQ(KVRMediaFiltering::ContainerForMimeType("nothing"), "");
    // Until a containers list is set, the extension maps to the unknown codec. The "MP4" entry is
    // then found for "mp4".
    EXPECT_EQ(KVRMediaFiltering::CodecForExtension("mp4"), KVRCodec::unknownCodec());
    filtering().setContainersList({{"MP4", KVRCodec::codecWithServerString("1/1/1")}});
    EXPECT_EQ(KVRMediaFiltering::CodecForExtension("mp4"), KVRCodec::codecWithServerString("1/1/1"));
}

TEST_F(MediaFilteringTest, DlnaSizeLookups)
{
    // tagged holds JPEG_LRG at index 0 and JPEG_TN at index 1. "MED" answers 1, while "LRG", an
    // empty size and an unrecognised "HUGE" all answer 0.
    const QList<KVRMediaItemResourcePtr> tagged{photo("JPEG_LRG"), photo("JPEG_TN")};
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(tagged, QString("MED")), 1);
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(tagged, QString("LRG")), 0);
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(tagged, QString("")), 0);
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(tagged, QString("HUGE")), 0);

    // Without size tags, "SM" picks index 2 (size 200) over the zero-size entry and over the "PNG"
    // entry of size 10.
    const QList<KVRMediaItemResourcePtr> untagged{photo("", 500), photo("", 0), photo("", 200), photo("PNG", 10)};
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize(untagged, QString("SM")), 2);

    const QList<KVRMediaItemResourcePtr> medium{photo("JPEG_SM"), photo("jpeg_med")};
    LogCapture log;
    // An empty size finds the lower-case "jpeg_med" at index 1. The log starts with the tag line
    // and ends with "Final index:" and the result.
    EXPECT_EQ(KVRMediaFiltering::findResourceIndexWithDLNASize(medium, QString("")), 1);
    EXPECT_TRUE(log.contains("Finding resource for DLNA tag: "));
    EXPECT_TRUE(log.contains("Final index:1"));
    EXPECT_EQ(KVRMediaFiltering::findResourceIndexWithDLNASize(medium, QString("MED")), -1);
    EXPECT_TRUE(log.contains("Final index:-1"));
    EXPECT_EQ(KVRMediaFiltering::findResourceWithDLNASize(medium, QString("SM")), medium.at(0));
    EXPECT_EQ(KVRMediaFiltering::findResource(tagged), tagged.at(0));

    // An empty list answers none instead of failing.
    EXPECT_EQ(KVRMediaFiltering::indexOfResourceExpectedDLNASize({}, QString("LRG")), -1);
    EXPECT_EQ(KVRMediaFiltering::findResourceExpectedDLNASize({}, QString("TN")), nullptr);
    EXPECT_EQ(KVRMediaFiltering::findResource({}), nullptr);
    // An item without resources gives null for a size lookup and -1 for the best resource.
    auto empty = KVRMediaItem::create();
    empty->setAppType(KVRMediaItem::AppTypeLocalMediaServer);
    EXPECT_EQ(empty->findResourceWithDLNASize(QString("TN")), nullptr);
    EXPECT_EQ(empty->iDeviceBestResource(), -1);

    // A nil size is a named error.
    try {
        KVRMediaFiltering::indexOfResourceExpectedDLNASize(tagged, std::nullopt);
        ADD_FAILURE();
    } catch (const KVRMediaFilteringException& e) {
        // The thrown names differ from the methods called, and the tests pin them as they stand.
        // ADD_FAILURE above catches the case where nothing throws.
        EXPECT_EQ(e.name(), "KVRMediaFiltering:indexOfBestIDevicePhotoResource");
        EXPECT_EQ(e.reason(), "size argument cannot be nil!");
    }
    try {
        KVRMediaFiltering::findResourceWithDLNASize(tagged, std::nullopt);
        ADD_FAILURE();
    } catch (const KVRMediaFilteringException& e) {
        EXPECT_EQ(e.name(), "KVRMediaFiltering:findResourceIndexWithDLNASize");
    }
}

TEST_F(MediaFilteringTest, ListFiltering)
{
    // Holds an .MP4 video playing 1/1/1, an .mkv video playing 2/2/2, and a folder.
    KVRMediaItemList list;
    auto mp4 = KVRMediaItem::initWithUriTitle("http://h/a.MP4", "a");
    mp4->mainResource()->setCodec(QString("1/1/1"));
    auto mkv = KVRMediaItem::initWithUriTitle("http://h/b.mkv", "b");
    mkv->mainResource()->setCodec(QString("2/2/2"));
    auto folder = KVRMediaItem::create();
    folder->setMediaType(KVRMediaItem::MediaTypeContainer);
    list.addItem(mp4);
    list.addItem(mkv);
    list.addItem(folder);

    // Nothing registered: the device list is the item list itself.
    filtering().filterForCurrentDevices(list);
    EXPECT_EQ(list.deviceMediaItemList(), list.mediaItemListObject());

    filtering().registerPlayerDevice(FakePlayerDevice::make("tv", "T", {"1/1/1"}, {"mp4"}));
    // The TV plays only 1/1/1, so only the .MP4 item stays. With containers allowed, the folder is
    // kept as well, and list order is preserved.
    filtering().filterForCurrentDevices(list);
    ASSERT_TRUE(list.deviceMediaItemList());
    EXPECT_EQ(*list.deviceMediaItemList(), KVRMediaItemArray({mp4}));
    filtering().filterForCurrentDevicesWithContainers(list, true);
    EXPECT_EQ(*list.deviceMediaItemList(), KVRMediaItemArray({mp4, folder}));

    // Filtering by extension keeps ".MP4" through the TV's "mp4", and the log has a line for each
    // decision. Value 2 keeps all three items, and value 7 keeps none.
    list.setFilterBy(1);
    LogCapture log;
    filtering().filterForCurrentDevices(list);
    EXPECT_EQ(*list.deviceMediaItemList(), KVRMediaItemArray({mp4}));
    EXPECT_TRUE(log.contains("Filtering mediaItemList by EXTENSION"));
    EXPECT_TRUE(log.contains("we can play item by extension"));
    EXPECT_TRUE(log.contains("we can NOT play item by extension"));
    list.setFilterBy(2);
    filtering().filterForCurrentDevices(list);
    EXPECT_EQ(list.deviceMediaItemList()->size(), 3);
    list.setFilterBy(7);
    filtering().filterForCurrentDevices(list);
    EXPECT_TRUE(list.deviceMediaItemList()->isEmpty());

    // One device, with a block that stops after the first call.
    FakePlayerDevice tv("tv", "T", {"2/2/2"});
    QList<qsizetype> seen;
    KVRMediaFiltering::filterMediaListForPlayerDeviceWithContainersUsingBlock(
        list, tv, true, [&](const KVRMediaItemPtr&, qsizetype index, bool&) { seen.append(index); });
    EXPECT_EQ(seen, QList<qsizetype>({1, 2}));
    seen.clear();
    KVRMediaFiltering::filterMediaListForPlayerDeviceWithContainersUsingBlock(
        list, tv, true, [&](const KVRMediaItemPtr&, qsizetype index, bool& stop) {
            seen.append(index);
            stop = true;
        });
    EXPECT_EQ(seen, QList<qsizetype>({1}));
}

TEST_F(MediaFilteringTest, QueryFiltering)
{
    KVRMediaItemList list;
    list.addItem(KVRMediaItem::initWithUriTitle("u1", "red apple"));
    list.addItem(KVRMediaItem::initWithUriTitle("u2", "green pear"));
    list.addItem(KVRMediaItem::initWithUriTitle("u3", "red cherry"));
    // Filtering first gives the device list that an empty query falls back to. With nothing
    // registered, it is the item list itself.
    filtering().filterForCurrentDevices(list);
    const auto contains = [](const QString& word, const KVRMediaItemPtr& item) {
        return item->title().contains(word);
    };
    // A query word matching any one title word is enough, so "pear cherry" keeps two items. An
    // empty query makes the search list the device list itself, and no query gives an empty list.
    list.filterMatchingQueryTargetMatchMethod(QString("pear cherry"), contains);
    ASSERT_TRUE(list.searchMediaItemList());
    EXPECT_EQ(list.searchMediaItemList()->size(), 2);
    list.filterMatchingQueryTargetMatchMethod(QString(""), contains);
    EXPECT_EQ(list.searchMediaItemList(), list.deviceMediaItemList());
    list.filterMatchingQueryTargetMatchMethod(std::nullopt, contains);
    EXPECT_TRUE(list.searchMediaItemList()->isEmpty());
}

// Registration from the main thread while items ask for best resources on
// other threads.
TEST_F(MediaFilteringTest, ConcurrentRegistrationAndQueries)
{
    std::atomic<bool> stop{false};
    const QList<KVRMediaItemResourcePtr> list{resource("1/1/1", 100), resource("2/2/2", 50)};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // Three readers query the shared instance until stop is set, while the main thread
        // registers and unregisters 200 devices. The UUIDs cycle over 5 values and the codecs over
        // 3.
        readers.emplace_back([&] {
            while (!stop.load()) {
                filtering().bestResource(list);
                filtering().playerDevicesOfType(2);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto d = FakePlayerDevice::make("d", QString("U%1").arg(i % 5), {QString("%1/1/1").arg(i % 3)});
        filtering().registerPlayerDevice(d);
        filtering().unregisterPlayerDevice(d);
    }
    // Set before the joins; without it the readers never leave their loop.
    stop = true;
    for (auto& t : readers)
        t.join();
    // Every registration was undone, so the device list and the codec index end up empty.
    EXPECT_TRUE(filtering().playerDevices().isEmpty());
    EXPECT_TRUE(filtering().playableCodecs().isEmpty());
}
