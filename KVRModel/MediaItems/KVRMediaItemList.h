#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

using KVRMediaItemArray = QList<KVRMediaItemPtr>;
// A list object: two fields may hold the very same list.
using KVRMediaItemArrayPtr = std::shared_ptr<KVRMediaItemArray>;

// An ordered list of items with a current index, a "device" sub-list (what
// the registered players can play) and a "search" sub-list. Sub-lists are
// absent until set; adding to, clearing or removing from an absent
// sub-list does nothing.
class KVRMediaItemList {
public:
    KVRMediaItemList();
    virtual ~KVRMediaItemList() = default;
    // The other list's items, in order, in a new internal list; no sub-lists.
    explicit KVRMediaItemList(const KVRMediaItemList& other);
    KVRMediaItemList& operator=(const KVRMediaItemList&) = delete;

    qsizetype count() const { return internalList_->size(); }
    KVRMediaItemPtr itemAtIndex(qint64 index) const;
    KVRMediaItemPtr lastItem() const;
    const KVRMediaItemArray& mediaItemList() const { return *internalList_; }
    const KVRMediaItemArrayPtr& mediaItemListObject() const { return internalList_; }
    const KVRMediaItemArrayPtr& deviceMediaItemList() const { return deviceMediaItemList_; }
    void setDeviceMediaItemList(const KVRMediaItemArrayPtr& list) { deviceMediaItemList_ = list; }
    const KVRMediaItemArrayPtr& searchMediaItemList() const { return searchMediaItemList_; }
    void setSearchMediaItemList(const KVRMediaItemArrayPtr& list) { searchMediaItemList_ = list; }
    qint64 currentMediaIndex() const { return currentMediaIndex_; }
    void setCurrentMediaIndex(qint64 v) { currentMediaIndex_ = v; }
    qint32 filterBy() const { return filterBy_; }
    void setFilterBy(qint32 v) { filterBy_ = v; }
    qint32 filterFor() const { return filterFor_; }
    void setFilterFor(qint32 v) { filterFor_ = v; }

    // Appends; also to the device list with the flag (once, even when the
    // device list is the internal list itself). The new index, or -1 for nothing.
    qint64 addItemAndToDeviceList(const KVRMediaItemPtr& item, bool toDeviceList);
    qint64 addItem(const KVRMediaItemPtr& item) { return addItemAndToDeviceList(item, false); }
    void insertItemAtIndex(const KVRMediaItemPtr& item, qint64 index);
    void removeItemAtIndex(qint64 index);
    // Unchecked: the index must be valid.
    void removeFromList(qint64 index);
    virtual void removeAllItems();
    // Removes every item with that object id and app type from the device
    // list, then the internal list, and with the flag the search list. The
    // answer is the device list's index of the first item removed (the
    // search list's, when the flag is set and it held one), or -1. Every
    // match goes, adjacent ones too: a removal by id leaves no item with
    // that id behind.
    qint64 removeItemWithObjectIDAppTypeRemoveFromSearch(const QString& objectID, qint32 appType, bool removeFromSearch);
    KVRMediaItemPtr itemWithObjectIDAppType(const QString& objectID, qint32 appType) const;
    qint64 indexOfItem(const KVRMediaItem& item) const;
    void swapItemsFromTo(qint64 from, qint64 to);
    void filterMatchingQueryTargetMatchMethod(const std::optional<QString>& query,
                                              const std::function<bool(const QString&, const KVRMediaItemPtr&)>& matchMethod);
    QString description() const;

    QVariantMap encodeWithCoder() const;
    static std::shared_ptr<KVRMediaItemList> initWithCoder(const QVariantMap& coder);

protected:
    KVRMediaItemArrayPtr internalList_;
    KVRMediaItemArrayPtr deviceMediaItemList_;
    KVRMediaItemArrayPtr searchMediaItemList_;
    qint64 currentMediaIndex_ = 0;
    qint32 filterBy_ = 0;
    qint32 filterFor_ = 0;
};

using KVRMediaItemListPtr = std::shared_ptr<KVRMediaItemList>;
