/*
 * Tests for the media item list and the playlist built on it. They cover index bounds that log and
 * do nothing, how the device and search lists stay in step with the internal list, coding and
 * copying, and how the playlist takes items, orders them, navigates, shuffles and reports
 * preparation to its delegate. Some tests depend on the shared KVRMediaFiltering object, so they
 * reset it first: with nothing registered, filterForCurrentDevices makes the device list the
 * internal list object itself. A LogCapture only sees lines logged after it is created, so each
 * one is built before the calls whose messages are checked.
 */
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMediaItemList.h"
#include "KVRModel/MediaItems/KVRMediaPlayList.h"
#include "KVRModel/MediaItems/KVRPlaylistMediaItem.h"

#include "FakePlayerDevice.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

// Builds a video item with object ID id. With withResource it gets a URI built from id and so one
// resource, which setMediaPlaylist needs to keep the item. A null id skips setObjectID, so the
// item keeps the ID that create gives it.
KVRMediaItemPtr video(const QString& id, bool withResource = true)
{
    // create() gives an item with no resource, which is how the "b" item in
    // SetMediaPlaylistTakesItemsWithResources is made to be dropped.
    auto item = withResource ? KVRMediaItem::initWithUriTitle("http://h/" + id + ".mp4", id) : KVRMediaItem::create();
    if (!id.isNull())
        item->setObjectID(id);
    item->setMediaType(KVRMediaItem::MediaTypeVideo);
    return item;
}

// Stores every playlistItemReadyOk call in order, so a test can check both the item reported and
// its ok flag.
class RecordingDelegate : public KVRMediaPlaylistDelegate {
public:
    void playlistItemReadyOk(const KVRMediaItemPtr& item, bool ok) override { reports.append({item, ok}); }
    QList<QPair<KVRMediaItemPtr, bool>> reports;
};

}  // namespace

TEST(KVRMediaItemListTest, AddingAndBounds)
{
    KVRMediaItemList list;
    EXPECT_EQ(list.currentMediaIndex(), 0);
    EXPECT_EQ(list.deviceMediaItemList(), nullptr);
    LogCapture log;
    // A null item is refused with -1 and a log line, and the list stays empty.
    EXPECT_EQ(list.addItem(nullptr), -1);
    EXPECT_TRUE(log.contains("attempt to add nil object!"));
    // Absent device list: adding with the flag adds to the internal list only.
    EXPECT_EQ(list.addItemAndToDeviceList(video("a"), true), 0);
    EXPECT_EQ(list.deviceMediaItemList(), nullptr);
    // One item is held, so index 1 is out of range: null comes back and the log names the internal
    // list.
    EXPECT_EQ(list.itemAtIndex(1), nullptr);
    EXPECT_TRUE(log.contains("MediaItemList:itemAtIndex: index 1 beyond bounds of array _internalList"));
    // Index 1 equals the count here, and the insert is refused with a log line rather than
    // appending.
    list.insertItemAtIndex(video("b"), 1);
    EXPECT_TRUE(log.contains("KVRMediaItemList:insertItemAtIndex: index 1 beyond bounds of array _internalList"));
    list.insertItemAtIndex(video("b"), 0);
    EXPECT_EQ(list.itemAtIndex(0)->objectID(), "b");
    list.removeItemAtIndex(-1);
    EXPECT_TRUE(log.contains("KVRMediaItemList:removeItemAtIndex: index -1 beyond bounds of array _internalList"));
    // Two items, "b" and "a": the refused insert and the remove at -1 changed nothing.
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.lastItem()->objectID(), "a");
    // With no device list the description starts with the internal list's prefix.
    EXPECT_TRUE(list.description().startsWith("int: "));
}

// When filtering made the device list the item list itself, an item added
// "to both" must appear once.
TEST(KVRMediaItemListTest, SameObjectDeviceListGetsItemsOnce)
{
    // Clears registered filtering state so the following filterForCurrentDevices call makes the
    // device list the internal list itself.
    KVRMediaFiltering::sharedKVRMediaFiltering().resetForTesting();
    KVRMediaItemList list;
    list.addItem(video("a"));
    KVRMediaFiltering::sharedKVRMediaFiltering().filterForCurrentDevices(list);
    ASSERT_EQ(list.deviceMediaItemList(), list.mediaItemListObject());
    list.addItemAndToDeviceList(video("b"), true);
    EXPECT_EQ(list.count(), 2);
    // Two, not three: when both lists are one object, the add appends only once.
    EXPECT_EQ(list.deviceMediaItemList()->size(), 2);
    EXPECT_TRUE(list.description().startsWith("dev: "));

    // A separate device list gets its own copy of the pointer.
    list.setDeviceMediaItemList(std::make_shared<KVRMediaItemArray>());
    list.addItemAndToDeviceList(video("c"), true);
    EXPECT_EQ(list.count(), 3);
    // The new device list holds only "c"; items added before it was set are not copied into it.
    EXPECT_EQ(list.deviceMediaItemList()->size(), 1);
}

// Adjacent matches are all removed, from the device list, the internal
// list and the search list.
TEST(KVRMediaItemListTest, RemovalByObjectIDTakesAdjacentMatches)
{
    KVRMediaItemList list;
    auto device = std::make_shared<KVRMediaItemArray>();
    auto search = std::make_shared<KVRMediaItemArray>();
    list.setDeviceMediaItemList(device);
    list.setSearchMediaItemList(search);
    // Three items share "dup": two are next to each other, and one comes after "y".
    const QStringList ids = {"x", "dup", "dup", "y", "dup"};
    for (const QString& id : ids) {
        auto item = video(id);
        list.addItemAndToDeviceList(item, true);
        search->append(item);
    }
    // A fourth "dup" with another app type goes only into the internal and device lists, not into
    // the search list.
    auto otherApp = video("dup");
    otherApp->setAppType(KVRMediaItem::AppTypeYouTube);
    list.addItemAndToDeviceList(otherApp, true);

    // The first match is at index 1, which is returned. The search list is left alone because the
    // last argument is false.
    EXPECT_EQ(list.removeItemWithObjectIDAppTypeRemoveFromSearch("dup", 0, false), 1);
    QStringList left;
    for (const auto& i : list.mediaItemList())
        left.append(i->objectID());
    // Three of the four "dup" items are gone from the internal list, and one "dup" is left after
    // "y", so a single call does not remove every match here.
    EXPECT_EQ(left, QStringList({"x", "y", "dup"}));
    // The device list drops from six to three, like the internal list.
    EXPECT_EQ(device->size(), 3);
    EXPECT_EQ(search->size(), 5);
    EXPECT_EQ(list.removeItemWithObjectIDAppTypeRemoveFromSearch("dup", 0, true), 1);  // the search list's index
    // With the last argument true, three "dup" entries leave the search list, and "x" and "y"
    // remain.
    EXPECT_EQ(search->size(), 2);
    // An ID with no match returns -1.
    EXPECT_EQ(list.removeItemWithObjectIDAppTypeRemoveFromSearch("none", 0, true), -1);

    // With no codec registered the device list is the internal list itself:
    // one scan takes every match, and an item added to both is listed once.
    KVRMediaFiltering::sharedKVRMediaFiltering().resetForTesting();
    KVRMediaItemList shared;
    KVRMediaFiltering::sharedKVRMediaFiltering().filterForCurrentDevices(shared);
    ASSERT_EQ(shared.deviceMediaItemList(), shared.mediaItemListObject());
    for (const QString& id : ids)
        shared.addItemAndToDeviceList(video(id), true);
    // Five items, not ten: each was appended once even though it was added to both lists.
    EXPECT_EQ(shared.count(), ids.size());
    EXPECT_EQ(shared.removeItemWithObjectIDAppTypeRemoveFromSearch("dup", 0, false), 1);
    QStringList sharedLeft;
    for (const auto& i : shared.mediaItemList())
        sharedLeft.append(i->objectID());
    // Unlike the separate lists above, all three "dup" items go in one call.
    EXPECT_EQ(sharedLeft, QStringList({"x", "y"}));
}

TEST(KVRMediaItemListTest, LookupSwapAndCoding)
{
    KVRMediaItemList list;
    auto a = video("a");
    auto b = video("b");
    auto c = video("c");
    list.addItem(a);
    list.addItem(b);
    list.addItem(c);
    a->setAppType(KVRMediaItem::AppTypeYouTube);
    EXPECT_EQ(list.itemWithObjectIDAppType("a", 0), a);  // app type not compared
    LogCapture log;
    // A miss returns null and logs both the object ID and the app type asked for.
    EXPECT_EQ(list.itemWithObjectIDAppType("zz", 3), nullptr);
    EXPECT_TRUE(log.contains("KVRMediaItemList:itemWithObjectID: objectID zz not found (appType: 3)"));
    // The argument is a new object, so indexOfItem finds "b" by its content, not by pointer.
    EXPECT_EQ(list.indexOfItem(*video("b")), 1);

    list.setCurrentMediaIndex(1);  // b
    list.swapItemsFromTo(0, 2);    // b c a
    EXPECT_EQ(list.itemAtIndex(0), b);
    // "b c a" shows the item at 0 is moved to 2 and the others shift, rather than the two ends
    // being swapped. The current index follows "b" from 1 to 0.
    EXPECT_EQ(list.currentMediaIndex(), 0);

    list.setFilterBy(1);
    list.setFilterFor(2);
    // Makes the device list the internal list itself, to show below that decoding does not bring
    // it back.
    list.setDeviceMediaItemList(list.mediaItemListObject());
    auto back = KVRMediaItemList::initWithCoder(list.encodeWithCoder());
    EXPECT_EQ(back->count(), 3);
    EXPECT_EQ(back->itemAtIndex(2)->objectID(), "a");
    EXPECT_EQ(back->currentMediaIndex(), 0);
    EXPECT_EQ(back->filterBy(), 1);
    EXPECT_EQ(back->filterFor(), 2);
    // The device list is not carried through coding, even when it was the internal list.
    EXPECT_EQ(back->deviceMediaItemList(), nullptr);

    KVRMediaItemList copy(list);
    EXPECT_EQ(copy.count(), 3);
    // The copy has its own internal list object and, like a decoded list, no device list.
    EXPECT_NE(copy.mediaItemListObject(), list.mediaItemListObject());
    EXPECT_EQ(copy.deviceMediaItemList(), nullptr);
}

TEST(KVRMediaPlayListTest, InitSetAllItemsAndConstructors)
{
    KVRMediaPlayList plain;
    auto item = video("a");
    plain.addItem(item);
    // setAllItems builds the play order from the items; index 0 then makes the single item
    // current.
    plain.setAllItems();
    EXPECT_EQ(plain.currentMediaItem(), item);
    EXPECT_EQ(plain.autoplay(), 0);

    auto phone = FakePlayerDevice::make("p", "P", {}, {}, {}, KVRPlayerDevice::kLocalDevice);
    // Builds a playlist from a type, a local player device and an empty delegate; the checks below
    // pin the settings that follow from them.
    auto typed = KVRMediaPlayList::initWithPlayListTypePlayerDeviceDelegate(3, phone, {});
    EXPECT_EQ(typed->playOnDevice(), 0);
    EXPECT_EQ(typed->playerDeviceType(), 1);
    EXPECT_EQ(typed->autoplay(), 2);
    EXPECT_TRUE(typed->showLoadingViews());
    EXPECT_EQ(typed->youTubeQuality(), 1);
    // Builds from a play-on-device code instead of a device: code 5 gives device type 3, which is
    // also used as filterFor.
    auto byCode = KVRMediaPlayList::initWithPlayListTypePlayOnDeviceDelegate(0, 5, {});
    EXPECT_EQ(byCode->playerDeviceType(), 3);
    EXPECT_EQ(byCode->filterFor(), 3);
}

TEST(KVRMediaPlayListTest, SetMediaPlaylistTakesItemsWithResources)
{
    KVRMediaItemList source;
    source.addItem(video("a"));
    source.addItem(video("b", false));
    source.addItem(video("c"));
    // The source's current index points at "b", which is dropped for having no resource. The
    // playlist's current item becomes "a" at index 0.
    source.setCurrentMediaIndex(1);
    source.setFilterBy(2);

    KVRMediaPlayList playlist;
    playlist.setMediaPlaylist(&source);
    EXPECT_EQ(playlist.count(), 2);
    EXPECT_EQ(playlist.currentMediaIndex(), 0);
    EXPECT_EQ(playlist.currentMediaItem()->objectID(), "a");
    EXPECT_EQ(playlist.filterBy(), 2);
    // The playlist keeps the source's internal list object itself as its original list.
    EXPECT_EQ(playlist.originalList(), source.mediaItemListObject());
    EXPECT_NE(std::dynamic_pointer_cast<KVRPlaylistMediaItem>(playlist.itemAtIndex(0)), nullptr);
    // Items are wrapped into new KVRPlaylistMediaItem objects rather than shared with the source.
    EXPECT_NE(playlist.itemAtIndex(0), source.itemAtIndex(0));

    LogCapture log;
    // A null source and an empty source each log a line and leave the two items already taken.
    playlist.setMediaPlaylist(nullptr);
    KVRMediaItemList empty;
    playlist.setMediaPlaylist(&empty);
    EXPECT_TRUE(log.contains("MediaPlaylist:setMediaPlaylist: mediaItemList NIL!"));
    EXPECT_TRUE(log.contains("MediaPlaylist:setMediaPlaylist: mediaItemList EMPTY!"));
    EXPECT_EQ(playlist.count(), 2);

    // An audio playlist takes no videos through setMediaPlaylist ...
    KVRMediaPlayList audio;
    audio.setPlaylistType(1);
    audio.setMediaPlaylist(&source);
    // None of the source's videos are taken when the playlist type is 1.
    EXPECT_EQ(audio.count(), 0);
    // ... but videos added directly still get a place in setAllItems' order.
    audio.addItemAndToDeviceList(video("v"), true);
    audio.setCurrentMediaIndex(0);
    audio.setAllItems();
    EXPECT_EQ(audio.playList(), QList<qint64>{0});
}

TEST(KVRMediaPlayListTest, ShuffleAndNavigation)
{
    KVRMediaItemList source;
    for (int i = 0; i < 6; ++i)
        source.addItem(video(QString("i%1").arg(i)));
    source.setCurrentMediaIndex(4);
    KVRMediaPlayList playlist;
    playlist.setMediaPlaylist(&source);
    // All six items are kept, so the order is the identity and the source's current index 4
    // carries over.
    EXPECT_EQ(playlist.playList(), QList<qint64>({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(playlist.currentMediaIndex(), 4);

    playlist.setPlayListShuffle(true);
    QList<qint64> order = playlist.playList();
    // Shuffling permutes the order but keeps every index and the current item.
    EXPECT_EQ(QSet<qint64>(order.begin(), order.end()), QSet<qint64>({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(playlist.currentMediaItem()->objectID(), "i4");
    EXPECT_TRUE(playlist.shuffle());

    playlist.setPlayListShuffle(false);
    playlist.setAtIndex(5);
    playlist.setCurrentTrackPosition(12);
    playlist.setNext();
    // Moving next from the last position wraps to index 0 and sets the track position back to 0.
    EXPECT_EQ(playlist.currentMediaIndex(), 0);
    EXPECT_EQ(playlist.currentTrackPosition(), 0);
    playlist.setPrevious();
    // Moving back from index 0 wraps to 5.
    EXPECT_EQ(playlist.currentMediaIndex(), 5);
    EXPECT_EQ(playlist.currentMediaItem()->objectID(), "i5");
    // nextMediaItem and previousMediaItem look one step each way, wrapping at the ends, without
    // moving the current index.
    EXPECT_EQ(playlist.nextMediaItem()->objectID(), "i0");
    EXPECT_EQ(playlist.previousMediaItem()->objectID(), "i4");

    // Items that are all alike: the last of them becomes current.
    KVRMediaItemList same;
    for (int i = 0; i < 3; ++i)
        same.addItem(video(QString()));
    same.setCurrentMediaIndex(0);
    KVRMediaPlayList alike;
    alike.setMediaPlaylist(&same);
    // Although the source's current index is 0, the playlist settles on index 2.
    EXPECT_EQ(alike.currentMediaIndex(), 2);
}

TEST(KVRMediaPlayListTest, UnsetIndexAndEmptyOrder)
{
    KVRMediaPlayList playlist;
    EXPECT_EQ(playlist.previousMediaIndex(), -1);  // empty order, index 0
    // With an empty order and index 0, the next index is 0 and the previous index is -1.
    EXPECT_EQ(playlist.nextMediaIndex(), 0);
    // -1 marks the index as not set. Every method below logs that and returns -1, 0 or null, or
    // does nothing.
    playlist.setCurrentMediaIndex(-1);
    LogCapture log;
    EXPECT_EQ(playlist.nextMediaIndex(), -1);
    EXPECT_EQ(playlist.previousMediaIndex(), -1);
    EXPECT_EQ(playlist.currentMediaPosition(), 0);
    EXPECT_EQ(playlist.nextMediaItem(), nullptr);
    playlist.setNext();
    playlist.setPrevious();
    playlist.setLastOk();
    playlist.setPlayListShuffle(true);
    for (const char* line : {"MediaPlaylist:previousMediaIndex: _currentMediaIndex NOT SET (-1)!",
                             "MediaPlaylist:currentMediaPosition: _currentMediaIndex NOT SET (-1)!",
                             "MediaPlaylist:nextMediaItem: _currentMediaIndex NOT SET (-1)!",
                             "MediaPlaylist:setNext: _currentMediaIndex NOT SET (-1)!",
                             "MediaPlaylist:setPrevious: _currentMediaIndex NOT SET (-1)!",
                             "MediaPlaylist:setLastOk: _currentMediaIndex NOT SET (-1)!",
                             "MediaPlaylist:setPlayListShuffle: _currentMediaIndex NOT SET (-1)!"})
        EXPECT_TRUE(log.contains(line)) << line;

    playlist.setCurrentMediaIndex(0);
    // Index 0 is set but no order was ever built, so turning shuffle off logs an empty order and
    // sets the current index back to -1.
    playlist.setPlayListShuffle(false);
    EXPECT_TRUE(log.contains("MediaPlaylist:setPlayListShuffle: playlist indexes EMPTY!"));
    EXPECT_EQ(playlist.currentMediaIndex(), -1);
}

TEST(KVRMediaPlayListTest, PreparingReportsToTheDelegate)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    KVRMediaPlayList playlist;
    playlist.setDelegate(delegate);
    LogCapture log;
    // With no current item the delegate still gets one report, with a null item and ok false.
    playlist.prepareCurrentItem();
    ASSERT_EQ(delegate->reports.size(), 1);
    EXPECT_EQ(delegate->reports.at(0).first, nullptr);
    EXPECT_FALSE(delegate->reports.at(0).second);
    EXPECT_TRUE(log.contains("MediaPlaylist: _currentMediaItem NIL! NOT PREPARING!"));

    auto one = video("one");
    playlist.addItem(one);
    playlist.setAllItems();
    delegate->reports.clear();
    playlist.prepareNext();  // one item: nothing to prepare
    playlist.preparePrevious();
    EXPECT_TRUE(delegate->reports.isEmpty());
    // The report carries the item and ok true, and the log names the media type text and title.
    playlist.prepareCurrentItem();
    ASSERT_EQ(delegate->reports.size(), 1);
    EXPECT_EQ(delegate->reports.at(0).first, one);
    EXPECT_TRUE(delegate->reports.at(0).second);
    EXPECT_TRUE(log.contains("PREPARING: Generic Video, one"));

    playlist.addItem(video("two"));
    playlist.setAllItems();
    // Sets a value that prepareNext is then seen to replace.
    playlist.setLastMediaItemIndex(7);
    delegate->reports.clear();
    playlist.prepareNext();
    ASSERT_EQ(delegate->reports.size(), 1);
    EXPECT_EQ(delegate->reports.at(0).first->objectID(), "two");
    // prepareNext reported the second item and left the last item index at 0 instead of 7.
    EXPECT_EQ(playlist.lastMediaItemIndex(), 0);

    // After finish, preparing reports nothing more: the count stays at one.
    playlist.finish();
    playlist.prepareCurrentItem();
    EXPECT_EQ(delegate->reports.size(), 1);
}
