/*
 * Keeps an ordered array of media item pointers behind a shared pointer, with optional device and
 * search arrays that other objects, or this list's own internal array, may share. Index-based
 * methods check bounds, then log and return null or do nothing on a bad index; removeFromList is
 * the exception. Removal by object id and app type walks the device array first, then the internal
 * array from the first hit, and with the flag the search array. swapItemsFromTo moves one item and
 * re-finds the current item, and the coder pair round-trips the internal array, index and filters
 * through a QVariantMap.
 */
#include "KVRModel/MediaItems/KVRMediaItemList.h"

#include "KVRCommon/KVRLog.h"
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "platform/settings/Defaults.h"

namespace {

void log(const KVRMediaItemList* list, const QString& line)
{
    KVRLogWithSender(KVRSender("KVRMediaItemList", list), line);
}

// Removes every match of the object id and app type; answers the index of
// the first one removed, or -1. Adjacent matches all go: a scan that stepped
// on past each removal would skip the item that moved into the removed
// one's place and leave a match in the list.
qint64 removeMatches(KVRMediaItemArray& list, qsizetype from, const QString& objectID, qint32 appType)
{
    qint64 first = -1;
    // A negative start is clamped to 0; null entries never match and are stepped over.
    for (qsizetype i = qMax<qsizetype>(from, 0); i < list.size();) {
        const auto& item = list.at(i);
        if (item && item->objectID() == objectID && item->appType() == appType) {
            if (first < 0)
                first = i;
            list.removeAt(i);
        } else {
            ++i;
        }
    }
    return first;
}

}  // namespace

// Every list owns an empty internal array from the start; device and search arrays stay null until
// set.
KVRMediaItemList::KVRMediaItemList() : internalList_(std::make_shared<KVRMediaItemArray>()) {}

// The new array is separate, so later appends or removals on one list leave the other unchanged;
// current index and filters keep their defaults of 0.
KVRMediaItemList::KVRMediaItemList(const KVRMediaItemList& other)
    : internalList_(std::make_shared<KVRMediaItemArray>(*other.internalList_))
{
}

KVRMediaItemPtr KVRMediaItemList::itemAtIndex(qint64 index) const
{
    // An index equal to the size is out of range: with 3 items, index 3 logs and yields nullptr.
    if (index < 0 || index >= internalList_->size()) {
        log(this, QStringLiteral("MediaItemList:itemAtIndex: index %1 beyond bounds of array _internalList").arg(index));
        return nullptr;
    }
    return internalList_->at(index);
}

KVRMediaItemPtr KVRMediaItemList::lastItem() const
{
    return internalList_->isEmpty() ? nullptr : internalList_->last();
}

qint64 KVRMediaItemList::addItemAndToDeviceList(const KVRMediaItemPtr& item, bool toDeviceList)
{
    if (!item) {
        log(this, QStringLiteral("[KVRMediaItemList addItem:andToDeviceList:] (%1:%2) attempt to add nil object!")
                      .arg(QStringLiteral("KVRMediaItemList.cpp"))
                      .arg(__LINE__));
        return -1;
    }
    internalList_->append(item);
    // Skipped when the device array is the internal array, which already got the item just above.
    if (toDeviceList && deviceMediaItemList_ && deviceMediaItemList_ != internalList_)
        deviceMediaItemList_->append(item);
    // The answer is an index in the internal array, not in the device array.
    return internalList_->size() - 1;
}

void KVRMediaItemList::insertItemAtIndex(const KVRMediaItemPtr& item, qint64 index)
{
    // The index must be below the size, so an insert at index == count is rejected; addItem
    // appends instead. A null item passes the check and is then ignored.
    if (index < 0 || index >= internalList_->size()) {
        log(this, QStringLiteral("KVRMediaItemList:insertItemAtIndex: index %1 beyond bounds of array _internalList")
                      .arg(index));
        return;
    }
    if (item)
        internalList_->insert(index, item);
}

void KVRMediaItemList::removeItemAtIndex(qint64 index)
{
    if (index < 0 || index >= internalList_->size()) {
        log(this, QStringLiteral("KVRMediaItemList:removeItemAtIndex: index %1 beyond bounds of array _internalList")
                      .arg(index));
        return;
    }
    // Only the internal array changes; device and search arrays and currentMediaIndex_ stay as
    // they are.
    internalList_->removeAt(index);
}

void KVRMediaItemList::removeFromList(qint64 index)
{
    internalList_->removeAt(index);
}

void KVRMediaItemList::removeAllItems()
{
    // Arrays are cleared in place, not replaced, so every other holder of the same device or
    // search array sees it emptied; current index and filters are untouched.
    internalList_->clear();
    if (deviceMediaItemList_)
        deviceMediaItemList_->clear();
    if (searchMediaItemList_)
        searchMediaItemList_->clear();
}

qint64 KVRMediaItemList::removeItemWithObjectIDAppTypeRemoveFromSearch(const QString& objectID, qint32 appType,
                                                                       bool removeFromSearch)
{
    qint64 remembered = -1;
    // With no device array, or no match in it, remembered stays -1 and the internal array is not
    // scanned.
    if (deviceMediaItemList_)
        remembered = removeMatches(*deviceMediaItemList_, 0, objectID, appType);
    // The device list holds a subset of the internal list in the same order,
    // so no match there lies before the first index removed here. When the
    // device list is the internal list itself, the one scan covered both.
    if (remembered >= 0 && internalList_ != deviceMediaItemList_)
        removeMatches(*internalList_, remembered, objectID, appType);
    if (removeFromSearch && searchMediaItemList_) {
        // A hit in the search array replaces the device index: a device hit at 2 and a search hit
        // at 0 answer 0.
        const qint64 found = removeMatches(*searchMediaItemList_, 0, objectID, appType);
        if (found >= 0)
            remembered = found;
    }
    return remembered;
}

KVRMediaItemPtr KVRMediaItemList::itemWithObjectIDAppType(const QString& objectID, qint32 appType) const
{
    for (const auto& item : *internalList_) {
        // Only the object id is compared; the app type appears only in the not-found log line.
        if (item && item->objectID() == objectID)
            return item;
    }
    log(this, QStringLiteral("KVRMediaItemList:itemWithObjectID: objectID %1 not found (appType: %2)")
                  .arg(objectID.isNull() ? QStringLiteral("(null)") : objectID)
                  .arg(appType));
    return nullptr;
}

qint64 KVRMediaItemList::indexOfItem(const KVRMediaItem& item) const
{
    for (qsizetype i = 0; i < internalList_->size(); ++i) {
        if (internalList_->at(i) && internalList_->at(i)->isLikeMediaItem(item))
            return i;
    }
    return -1;
}

void KVRMediaItemList::swapItemsFromTo(qint64 from, qint64 to)
{
    // The current item is captured first so the index can follow it; an out-of-range current index
    // logs, yields null, and the index is then left alone.
    const KVRMediaItemPtr current = itemAtIndex(currentMediaIndex_);
    // A move, not a swap: with [A,B,C,D], from 0 to 2 gives [B,C,A,D], and if A was current the
    // index becomes 2. Neither index is checked.
    const KVRMediaItemPtr moving = internalList_->takeAt(from);
    internalList_->insert(to, moving);
    if (!current)
        return;
    const qsizetype index = internalList_->indexOf(current);
    if (index >= 0)
        currentMediaIndex_ = index;
}

void KVRMediaItemList::filterMatchingQueryTargetMatchMethod(
    const std::optional<QString>& query, const std::function<bool(const QString&, const KVRMediaItemPtr&)>& matchMethod)
{
    KVRMediaFiltering::filterMatchingQueryQueryString(*this, query, matchMethod);
}

QString KVRMediaItemList::description() const
{
    const auto describe = [](const KVRMediaItemArray& list) {
        QStringList parts;
        for (const auto& item : list)
            parts.append(item ? item->description() : QStringLiteral("(null)"));
        return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + u')';
    };
    // The device array, when present, is described instead of the internal array, e.g. "dev: (a,
    // (null))".
    if (deviceMediaItemList_)
        return QStringLiteral("dev: %1").arg(describe(*deviceMediaItemList_));
    return QStringLiteral("int: %1").arg(describe(*internalList_));
}

QVariantMap KVRMediaItemList::encodeWithCoder() const
{
    QVariantList items;
    // Null entries are skipped, so the archived list can be shorter than count() while
    // currentMediaIndexKey keeps the index unchanged.
    for (const auto& item : *internalList_)
        if (item)
            items.append(item->encodeWithCoder());
    return QVariantMap{{"internalListKey", items},
                       {"currentMediaIndexKey", currentMediaIndex_},
                       {"filterByKey", filterBy_},
                       {"filterForKey", filterFor_}};
}

std::shared_ptr<KVRMediaItemList> KVRMediaItemList::initWithCoder(const QVariantMap& coder)
{
    auto list = std::make_shared<KVRMediaItemList>();
    for (const QVariant& v : coder.value("internalListKey").toList())
        list->internalList_->append(KVRMediaItem::initWithCoder(v.toMap()));
    list->currentMediaIndex_ = Defaults::toInteger(coder.value("currentMediaIndexKey"));
    list->filterBy_ = qint32(Defaults::toInteger(coder.value("filterByKey")));
    list->filterFor_ = qint32(Defaults::toInteger(coder.value("filterForKey")));
    return list;
}
