/*
 * Declares the playlist model a television plays from. It extends KVRMediaItemList and keeps a
 * play order of qint64 entries beside the original item array, along with the current item, the
 * last index and track positions. Callers build it with one of the two static typed constructors
 * and fill it with setMediaPlaylist or addMedaItemItemIndex. They then step through it with
 * setNext, setPrevious or setAtIndex and ask it to prepare items; a KVRMediaPlaylistDelegate, held
 * only weakly, hears about each prepared item. The renderer settings are plain field writes with
 * no range checks.
 */
#pragma once

#include "KVRModel/MediaItems/KVRMediaItemList.h"
#include "KVRModel/MediaItems/KVRMediaPlaylistDelegate.h"
#include "KVRModel/MediaItems/KVRPlayerDevice.h"

#include <QList>
#include <QMutex>

#include <memory>

// Only a shared_ptr to this type is stored, so a forward declaration is enough here.
class KVRVideoContentThumbnail;

// What a television plays: a play order (straight or shuffled) over the
// items, the current item, next and previous with wrap-around, a playback
// position and settings held for the renderer controller. For a playlist,
// currentMediaIndex is a play step (a position in the play order).
class KVRMediaPlayList : public KVRMediaItemList {
public:
    // A black-background thumbnail (when a thumbnail factory is installed).
    KVRMediaPlayList();
    // The typed constructors: autoplay 2, loading views shown, quality 1.
    static std::shared_ptr<KVRMediaPlayList> initWithPlayListTypePlayerDeviceDelegate(
        qint32 type, const KVRPlayerDevicePtr& device, const std::weak_ptr<KVRMediaPlaylistDelegate>& delegate);
    // Same as the constructor above, but the device is given as a playOnDevice code (the value
    // playerDeviceType maps) rather than a KVRPlayerDevice.
    static std::shared_ptr<KVRMediaPlayList> initWithPlayListTypePlayOnDeviceDelegate(
        qint32 type, qint32 playOnDevice, const std::weak_ptr<KVRMediaPlaylistDelegate>& delegate);

    // 1 when playOnDevice is 0, 2 when it is 1, else 3.
    qint32 playerDeviceType() const;

    // The source list comes in as a const raw pointer, so this parameter gives the playlist no
    // ownership of it.
    void setMediaPlaylist(const KVRMediaItemList* list);
    void addMedaItemItemIndex(const KVRMediaItemPtr& item, qint64 itemIndex);
    void setAllItems();
    void setPlayListShuffle(bool shuffle);

    qint64 previousMediaIndex() const;
    qint64 nextMediaIndex() const;
    qint64 currentMediaPosition() const;
    KVRMediaItemPtr nextMediaItem() const;
    KVRMediaItemPtr previousMediaItem() const;
    void setNext();
    void setPrevious();
    // Takes a play step, not an item index, like currentMediaIndex.
    void setAtIndex(qint64 step);
    void setLastOk();

    void prepareCurrentItem();
    void prepareNext();
    void preparePrevious();
    void prepareMediaItem(const KVRMediaItemPtr& item);
    // Takes the same arguments as KVRMediaPlaylistDelegate::playlistItemReadyOk, the call through
    // which a delegate hears about prepared items.
    void itemReadyAndOk(const KVRMediaItemPtr& item, bool ok);

    bool mediaItemOfPlaylistType(const KVRMediaItem& item) const;
    // finish always invalidates tasks; call finishAndInvalidateTasks(false) to finish without
    // doing so.
    void finish() { finishAndInvalidateTasks(true); }
    void finishAndInvalidateTasks(bool invalidate);
    void invalidateTasks() {}
    void showLoadingView(bool) {}
    void hideLoadingView(bool) {}
    // Replaces the base list's removal of all items.
    void removeAllItems() override;

    // --- plain fields ---
    qint64 playlistID() const { return playlistID_; }
    void setPlaylistID(qint64 v) { playlistID_ = v; }
    const QString& playlistName() const { return playlistName_; }
    void setPlaylistName(const QString& v) { playlistName_ = v; }
    const QString& playlistDescription() const { return playlistDescription_; }
    void setPlaylistDescription(const QString& v) { playlistDescription_ = v; }
    const QString& thumbURL() const { return thumbURL_; }
    void setThumbURL(const QString& v) { thumbURL_ = v; }
    // Read-only from outside: thumbnail_ has no public setter.
    const std::shared_ptr<KVRVideoContentThumbnail>& thumbnail() const { return thumbnail_; }
    const QString& created() const { return created_; }
    void setCreated(const QString& v) { created_ = v; }
    const KVRMediaItemArrayPtr& originalList() const { return originalList_; }
    const QList<qint64>& playList() const { return playList_; }
    const KVRMediaItemPtr& currentMediaItem() const { return currentMediaItem_; }
    void setCurrentMediaItem(const KVRMediaItemPtr& v) { currentMediaItem_ = v; }
    const KVRPlayerDevicePtr& playerDevice() const { return playerDevice_; }
    void setPlayerDevice(const KVRPlayerDevicePtr& v) { playerDevice_ = v; }
    qint32 playOnDevice() const { return playOnDevice_; }
    void setPlayOnDevice(qint32 v) { playOnDevice_ = v; }
    // Locks the weak pointer on each call, so this returns null once the delegate object has been
    // destroyed; callers must check the result.
    std::shared_ptr<KVRMediaPlaylistDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::weak_ptr<KVRMediaPlaylistDelegate>& v) { delegate_ = v; }
    qint64 lastMediaItemIndex() const { return lastMediaItemIndex_; }
    void setLastMediaItemIndex(qint64 v) { lastMediaItemIndex_ = v; }
    double currentTrackPosition() const { return currentTrackPosition_; }
    void setCurrentTrackPosition(double v) { currentTrackPosition_ = v; }
    qint32 autoplay() const { return autoplay_; }
    void setAutoplay(qint32 v) { autoplay_ = v; }
    // There is no plain setter; shuffle changes go through setPlayListShuffle.
    bool shuffle() const { return shuffle_; }
    qint32 mediaRepeat() const { return mediaRepeat_; }
    void setMediaRepeat(qint32 v) { mediaRepeat_ = v; }
    qint32 playlistType() const { return playlistType_; }
    void setPlaylistType(qint32 v) { playlistType_ = v; }
    qint32 youTubeQuality() const { return youTubeQuality_; }
    void setYouTubeQuality(qint32 v) { youTubeQuality_ = v; }
    bool showLoadingViews() const { return showLoadingViews_; }
    void setShowLoadingViews(bool v) { showLoadingViews_ = v; }
    double requestedTrackPosition() const { return requestedTrackPosition_; }
    void setRequestedTrackPosition(double v) { requestedTrackPosition_ = v; }
    bool seekAtStart() const { return seekAtStart_; }
    void setSeekAtStart(bool v) { seekAtStart_ = v; }

private:
    void finishPlayOrder(bool shuffled);
    // Private helper that takes a play step, the same unit as setAtIndex.
    KVRMediaItemPtr itemAtStep(qint64 step) const;

    QMutex mutex_;  // held by setMediaPlaylist
    qint64 playlistID_ = 0;
    QString playlistName_;
    QString playlistDescription_;
    QString thumbURL_;
    QString created_;
    std::shared_ptr<KVRVideoContentThumbnail> thumbnail_;
    KVRMediaItemArrayPtr originalList_;
    // Returned by playList().
    QList<qint64> playList_;
    KVRMediaItemPtr currentMediaItem_;
    KVRPlayerDevicePtr playerDevice_;
    qint32 playOnDevice_ = 0;
    // Weak, so the playlist never keeps its delegate alive.
    std::weak_ptr<KVRMediaPlaylistDelegate> delegate_;
    qint64 lastMediaItemIndex_ = 0;
    double currentTrackPosition_ = 0;
    // autoplay_, youTubeQuality_ and showLoadingViews_ start at 0 and false here; the typed
    // constructors change them to 2, 1 and true.
    qint32 autoplay_ = 0;
    bool shuffle_ = false;
    qint32 mediaRepeat_ = 0;
    qint32 playlistType_ = 0;
    qint32 youTubeQuality_ = 0;
    bool showLoadingViews_ = false;
    double requestedTrackPosition_ = 0;
    bool seekAtStart_ = false;
};

using KVRMediaPlayListPtr = std::shared_ptr<KVRMediaPlayList>;
