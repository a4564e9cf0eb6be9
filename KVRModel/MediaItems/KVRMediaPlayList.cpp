/*
 * Builds a playback order over a filtered copy of a source item list and walks it.
 * setMediaPlaylist copies the items that fit the playlist type, then setPlayListShuffle or
 * setAllItems fills playList_ with internal-array indexes, in order or shuffled. From then on
 * currentMediaIndex_ is a step into playList_, and itemAtStep maps a step to an item. setNext,
 * setPrevious and setAtIndex move the step, wrapping at both ends, and refresh currentMediaItem_.
 * The prepare methods report to a weakly held delegate through itemReadyAndOk, which also records
 * the last step reported ready.
 */
#include "KVRModel/MediaItems/KVRMediaPlayList.h"

#include "KVRCommon/KVRLog.h"
#include "KVRModel/MediaItems/KVRPlaylistMediaItem.h"
#include "KVRModel/MediaItems/KVRThumbnailFactory.h"

#include <QMutexLocker>
#include <QRandomGenerator>

namespace {

void log(const KVRMediaPlayList* list, const QString& line)
{
    KVRLogWithSender(KVRSender("KVRMediaPlayList", list), line);
}

// "[class operation] (file:line)" in front of a log line.
QString where(const char* operation, int line)
{
    return QStringLiteral("[KVRMediaPlayList %1] (KVRMediaPlayList.cpp:%2)").arg(QLatin1String(operation)).arg(line);
}

bool alike(const KVRMediaItemPtr& a, const KVRMediaItemPtr& b)
{
    // A null on either side is never alike.
    return a && b && a->isLikeMediaItem(*b);
}

}  // namespace

KVRMediaPlayList::KVRMediaPlayList() : thumbnail_(KVRThumbnailFactory::thumbnailWithBackgroundColor(Qt::black)) {}

std::shared_ptr<KVRMediaPlayList> KVRMediaPlayList::initWithPlayListTypePlayerDeviceDelegate(
    qint32 type, const KVRPlayerDevicePtr& device, const std::weak_ptr<KVRMediaPlaylistDelegate>& delegate)
{
    auto list = std::make_shared<KVRMediaPlayList>();
    list->playlistType_ = type;
    list->playerDevice_ = device;
    list->delegate_ = delegate;
    // A null device counts as not local and gives 1.
    list->playOnDevice_ = (device && device->deviceType() == KVRPlayerDevice::kLocalDevice) ? 0 : 1;
    list->autoplay_ = 2;
    list->seekAtStart_ = false;
    list->showLoadingViews_ = true;
    list->youTubeQuality_ = 1;
    list->mediaRepeat_ = 0;
    return list;
}

std::shared_ptr<KVRMediaPlayList> KVRMediaPlayList::initWithPlayListTypePlayOnDeviceDelegate(
    qint32 type, qint32 playOnDevice, const std::weak_ptr<KVRMediaPlaylistDelegate>& delegate)
{
    auto list = std::make_shared<KVRMediaPlayList>();
    list->playlistType_ = type;
    list->playOnDevice_ = playOnDevice;
    list->delegate_ = delegate;
    list->autoplay_ = 2;
    list->seekAtStart_ = false;
    list->showLoadingViews_ = true;
    list->youTubeQuality_ = 1;
    list->mediaRepeat_ = 0;
    // Needs playOnDevice_ set above, since playerDeviceType reads it; the other factory leaves
    // filterFor_ at 0.
    list->filterFor_ = list->playerDeviceType();
    return list;
}

qint32 KVRMediaPlayList::playerDeviceType() const
{
    // Maps 0 to 1, 1 to 2 and any other value to 3.
    if (playOnDevice_ == 0)
        return 1;
    if (playOnDevice_ == 1)
        return 2;
    return 3;
}

bool KVRMediaPlayList::mediaItemOfPlaylistType(const KVRMediaItem& item) const
{
    switch (playlistType_) {
    case 0: return true;
    case 1: return item.isAudio();
    case 2: return item.isPhoto();
    case 3: return item.isVideo();
    // Types other than 0 to 3 accept no item.
    default: return false;
    }
}

void KVRMediaPlayList::removeAllItems()
{
    // The play order and the current index are not reset here.
    currentMediaItem_.reset();
    KVRMediaItemList::removeAllItems();
}

void KVRMediaPlayList::setMediaPlaylist(const KVRMediaItemList* list)
{
    QMutexLocker lock(&mutex_);
    // A null or empty source leaves this playlist unchanged.
    if (!list) {
        log(this, QStringLiteral("MediaPlaylist:setMediaPlaylist: mediaItemList NIL!"));
        return;
    }
    if (list->count() == 0) {
        log(this, QStringLiteral("MediaPlaylist:setMediaPlaylist: mediaItemList EMPTY!"));
        return;
    }
    // The source may be this list itself: work from a snapshot.
    const KVRMediaItemArray source = list->mediaItemList();
    const qint64 sourceIndex = list->currentMediaIndex();
    const qint32 filterFor = list->filterFor();
    const qint32 filterBy = list->filterBy();
    const KVRMediaItemArrayPtr sourceObject = list->mediaItemListObject();

    removeAllItems();
    filterFor_ = filterFor;
    filterBy_ = filterBy;
    // originalList_ shares the source's array object, not a copy of its items.
    originalList_ = sourceObject;
    currentMediaIndex_ = sourceIndex;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const auto& item = source.at(i);
        // Items dropped here never reach the index check below, so when the source's current item
        // is dropped by type, currentMediaIndex_ keeps the source's value.
        if (!item || !mediaItemOfPlaylistType(*item))
            continue;
        auto copy = KVRPlaylistMediaItem::initWithMediaItem(*item);
        if (copy->itemResourcesCount() > 0)
            internalList_->append(copy);
        // Maps the source index to the internal one: source [A, photo, B] with type 1 and index 2
        // keeps A and B, and the index becomes 1. If that copy had no resources, it points at the
        // last kept item, or -1 when none.
        if (i == sourceIndex)
            currentMediaIndex_ = internalList_->size() - 1;
    }
    log(this, QStringLiteral("%1 new playlist contains %2 objects").arg(where("setMediaPlaylist:", __LINE__)).arg(count()));
    // Builds the in-order play order and turns currentMediaIndex_ from an internal index into a
    // step.
    setPlayListShuffle(false);
}

// The item index is ignored and playList_ is not extended, so the new copy is reachable by step
// only after setAllItems or setPlayListShuffle.
void KVRMediaPlayList::addMedaItemItemIndex(const KVRMediaItemPtr& item, qint64 /*itemIndex*/)
{
    if (!item || !mediaItemOfPlaylistType(*item))
        return;
    auto copy = KVRPlaylistMediaItem::initWithMediaItem(*item);
    if (copy->itemResourcesCount() > 0)
        internalList_->append(copy);
    if (alike(currentMediaItem_, item))
        currentMediaIndex_ = internalList_->size() - 1;
}

KVRMediaItemPtr KVRMediaPlayList::itemAtStep(qint64 step) const
{
    // With playList_ [2, 0, 1], step 0 becomes internal index 2; a stale index still goes through
    // itemAtIndex's bounds check.
    if (step < 0 || step >= playList_.size())
        return nullptr;
    return itemAtIndex(playList_.at(step));
}

void KVRMediaPlayList::setPlayListShuffle(bool shuffle)
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:setPlayListShuffle: _currentMediaIndex NOT SET (-1)!"));
        return;
    }
    shuffle_ = shuffle;
    KVRMediaItemPtr reference;
    // With no play order yet, currentMediaIndex_ is read as an internal index to find the
    // reference item; otherwise the reference is currentMediaItem_.
    if (playList_.isEmpty()) {
        if (currentMediaIndex_ >= 0 && currentMediaIndex_ < count())
            reference = internalList_->at(currentMediaIndex_);
    } else {
        reference = currentMediaItem_;
    }
    playList_.clear();
    QList<qint64> remaining;
    for (qint64 i = 0; i < count(); ++i)
        remaining.append(i);
    while (!remaining.isEmpty()) {
        // Without shuffle the pick is always 0, giving the order 0, 1, 2, and so on; with shuffle,
        // a random pick among the indexes left.
        const qsizetype pick = shuffle ? qsizetype(QRandomGenerator::global()->bounded(quint32(remaining.size()))) : 0;
        const qint64 index = remaining.takeAt(pick);
        playList_.append(index);
        // The step that lands on the reference item becomes current: a reference at internal 1
        // with order [2, 1, 0] gives step 1. With no alike item, the index keeps its old value.
        if (alike(internalList_->at(index), reference))
            currentMediaIndex_ = playList_.size() - 1;
    }
    finishPlayOrder(true);
}

// The flag only chooses the wording of the log lines.
void KVRMediaPlayList::finishPlayOrder(bool shuffled)
{
    if (playList_.isEmpty()) {
        log(this, shuffled ? QStringLiteral("MediaPlaylist:setPlayListShuffle: playlist indexes EMPTY!")
                           : QStringLiteral("MediaPlaylist:setAllItems: playlist indexes EMPTY!"));
        // Only an empty item list resets to no current item.
        if (count() == 0) {
            currentMediaIndex_ = -1;
            currentMediaItem_.reset();
        } else {
            log(this, shuffled ? QStringLiteral("MediaPlaylist:setPlayListShuffle: playlist items NOT EMPTY")
                               : QStringLiteral("MediaPlaylist:setAllItems: playlist items NOT EMPTY"));
        }
        return;
    }
    // currentMediaItem_ follows the step, or becomes null when the step is out of range.
    currentMediaItem_ = itemAtStep(currentMediaIndex_);
}

void KVRMediaPlayList::setAllItems()
{
    if (deviceMediaItemList_) {
        // A device list that is the internal list itself gets a list of its own.
        if (deviceMediaItemList_ == internalList_)
            deviceMediaItemList_ = std::make_shared<KVRMediaItemArray>();
        // Without the split above, clearing would empty the internal array before the loop reads
        // it.
        deviceMediaItemList_->clear();
        for (const auto& item : *internalList_) {
            if (item && mediaItemOfPlaylistType(*item))
                deviceMediaItemList_->append(KVRPlaylistMediaItem::initWithMediaItem(*item));
        }
    }
    // The order is rebuilt in sequence, but currentMediaIndex_ is kept and read as a step from
    // here on.
    playList_.clear();
    for (qint64 i = 0; i < count(); ++i)
        playList_.append(i);
    finishPlayOrder(false);
}

qint64 KVRMediaPlayList::currentMediaPosition() const
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:currentMediaPosition: _currentMediaIndex NOT SET (-1)!"));
        return 0;
    }
    // Maps the current step to its internal index; a step outside the order gives 0.
    return playList_.value(currentMediaIndex_, 0);
}

qint64 KVRMediaPlayList::previousMediaIndex() const
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:previousMediaIndex: _currentMediaIndex NOT SET (-1)!"));
        return -1;
    }
    if (currentMediaIndex_ == 0)
        return playList_.size() - 1;
    return currentMediaIndex_ - 1;
}

qint64 KVRMediaPlayList::nextMediaIndex() const
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:nextMediaIndex: _currentMediaIndex NOT SET (-1)!"));
        return -1;
    }
    if (currentMediaIndex_ < playList_.size() - 1)
        return currentMediaIndex_ + 1;
    // Wraps to the first step: at step 3 of 4, next is 0.
    return 0;
}

KVRMediaItemPtr KVRMediaPlayList::nextMediaItem() const
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:nextMediaItem: _currentMediaIndex NOT SET (-1)!"));
        return nullptr;
    }
    return itemAtStep(nextMediaIndex());
}

KVRMediaItemPtr KVRMediaPlayList::previousMediaItem() const
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:previousMediaItem: _currentMediaIndex NOT SET (-1)!"));
        return nullptr;
    }
    return itemAtStep(previousMediaIndex());
}

void KVRMediaPlayList::setNext()
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:setNext: _currentMediaIndex NOT SET (-1)!"));
        return;
    }
    currentTrackPosition_ = 0;
    currentMediaIndex_ = nextMediaIndex();
    currentMediaItem_ = itemAtStep(currentMediaIndex_);
}

void KVRMediaPlayList::setPrevious()
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:setPrevious: _currentMediaIndex NOT SET (-1)!"));
        return;
    }
    currentTrackPosition_ = 0;
    currentMediaIndex_ = previousMediaIndex();
    currentMediaItem_ = itemAtStep(currentMediaIndex_);
}

void KVRMediaPlayList::setAtIndex(qint64 step)
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:setAtIndex: _currentMediaIndex NOT SET (-1)!"));
        return;
    }
    currentTrackPosition_ = 0;
    // The step is not checked; one outside the order leaves currentMediaItem_ null.
    currentMediaIndex_ = step;
    currentMediaItem_ = itemAtStep(currentMediaIndex_);
}

void KVRMediaPlayList::setLastOk()
{
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:setLastOk: _currentMediaIndex NOT SET (-1)!"));
        return;
    }
    // Restores the step that was current at the last successful itemReadyAndOk; currentMediaItem_
    // is not refreshed.
    currentMediaIndex_ = lastMediaItemIndex_;
}

void KVRMediaPlayList::prepareCurrentItem()
{
    if (!currentMediaItem_) {
        log(this, QStringLiteral("MediaPlaylist: _currentMediaItem NIL! NOT PREPARING!"));
        // Failure is still reported to the delegate, with a null item.
        itemReadyAndOk(nullptr, false);
        return;
    }
    prepareMediaItem(currentMediaItem_);
}

void KVRMediaPlayList::prepareNext()
{
    if (!currentMediaItem_) {
        log(this, QStringLiteral("MediaPlaylist:prepareNext: _currentMediaItem NIL! NOT PREPARING!"));
        itemReadyAndOk(nullptr, false);
        return;
    }
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:prepareNext: _currentMediaIndex NOT SET (-1)!"));
        itemReadyAndOk(currentMediaItem_, false);
        return;
    }
    const auto next = nextMediaItem();
    // With one item, next wraps to the current item itself; then nothing is prepared and the
    // delegate gets no call.
    if (next && next != currentMediaItem_)
        prepareMediaItem(next);
}

void KVRMediaPlayList::preparePrevious()
{
    if (!currentMediaItem_) {
        log(this, QStringLiteral("MediaPlaylist:preparePrevious: _currentMediaItem NIL! NOT PREPARING!"));
        itemReadyAndOk(nullptr, false);
        return;
    }
    if (currentMediaIndex_ == -1) {
        log(this, QStringLiteral("MediaPlaylist:preparePrevious: _currentMediaIndex NOT SET (-1)!"));
        itemReadyAndOk(currentMediaItem_, false);
        return;
    }
    const auto previous = previousMediaItem();
    if (previous && previous != currentMediaItem_)
        prepareMediaItem(previous);
}

void KVRMediaPlayList::prepareMediaItem(const KVRMediaItemPtr& item)
{
    if (!item)
        return;
    log(this, QStringLiteral("PREPARING: %1 %2, %3")
                  .arg(KVRMediaItem::stringFromAppType(item->appType()), item->mediaTypeString(),
                       item->title().isNull() ? QStringLiteral("(null)") : item->title()));
    // Reports ready at once after logging; the ok path records currentMediaIndex_, even when the
    // item is the next or previous one.
    itemReadyAndOk(item, true);
}

void KVRMediaPlayList::itemReadyAndOk(const KVRMediaItemPtr& item, bool ok)
{
    // Only a success moves the step that setLastOk returns to.
    if (ok)
        lastMediaItemIndex_ = currentMediaIndex_;
    // The delegate is held weakly; once it is gone the report is dropped, but lastMediaItemIndex_
    // is still set.
    if (const auto d = delegate_.lock())
        d->playlistItemReadyOk(item, ok);
}

void KVRMediaPlayList::finishAndInvalidateTasks(bool invalidate)
{
    if (invalidate)
        invalidateTasks();
    // Dropping the delegate stops later reports from itemReadyAndOk.
    delegate_.reset();
}
