/*
 * Declares KVRMediaItem, one playable or browsable entry held through KVRMediaItemPtr: text
 * metadata, flags, integer media and app type codes, and an ordered list of resources. Besides the
 * public constructor, static factories build items from a URI, an ID with type codes, another
 * item, DIDL-Lite text, a parsed DIDL object or a keyed coder map. DIDL-Lite text is cached in
 * didl_. getDidl builds it from the fields and the main resource when the cache is null, and
 * updateDidl nulls the cache first. The reader fills the fields from a parsed object and may store
 * that object's text. Only the cache is read and written under the recursive mutex; the other
 * fields are plain members whose inline accessors take no lock.
 */
#pragma once

#include "KVRModel/MediaItems/KVRMediaItemResource.h"
#include "KVRModel/MediaItems/KVRPlayerDevice.h"
#include "KVRModel/MediaItems/KVRWorkaroundSource.h"

#include <QDateTime>
#include <QList>
#include <QRecursiveMutex>

#include <mutex>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

struct KVRDidlObject;
class KVRMediaItem;
class KVRVideoContentThumbnail;
using KVRMediaItemPtr = std::shared_ptr<KVRMediaItem>;

// The unit of playable content: metadata, type codes and a list of
// alternative resources (the first is the default).
class KVRMediaItem {
public:
    // Media type codes.
    enum MediaType : qint32 {
        // The stored type is a plain qint32, so a field or coder map can hold these codes or any
        // other integer; 0 is the in-class default of mediaType_.
        MediaTypeUnknown = 0,
        MediaTypeVideo = 1,
        MediaTypeAudio = 2,
        MediaTypePhoto = 4,
        MediaTypeContainer = 8,
        MediaTypeChannel = 16,
        MediaTypePerson = 32,
        // 257 and 258 are 256 plus the video and audio codes. isVideo, isAudio and isStream read
        // these two as the stream variants of 1 and 2.
        MediaTypeVideoStream = 257,
        MediaTypeAudioStream = 258,
    };
    // Application type codes.
    enum AppType : qint32 {
        // Kept in appType_ as a plain integer. The DIDL writer emits the app type's text as an
        // author with role ServiceType, and the reader maps that text back with appTypeFromString,
        // so a code must survive stringFromAppType followed by appTypeFromString.
        AppTypeGeneric = 0,
        AppTypeVideoPodcasts = 1,
        AppTypeFacebook = 2,
        AppTypeShoutcast = 3,
        AppTypeFlickr = 4,
        AppTypeYouTube = 5,
        AppTypePicasa = 6,
        AppTypeIDevice = 7,
        // In getDidlForURIMediaRenderer, items of this type reuse DIDL-Lite text they already hold
        // instead of rebuilding it. The reader marks them shareable.
        AppTypeLocalMediaServer = 8,
    };

    static const QString kSplashParentID;  // "kelvorotv.splash"

    // Common initialisation: every default of the data model, no resources.
    KVRMediaItem();
    virtual ~KVRMediaItem() = default;

    // Gives a default-constructed item with no resources. initWithMetadata also falls back to it
    // when the text yields no object.
    static KVRMediaItemPtr create() { return std::make_shared<KVRMediaItem>(); }
    static KVRMediaItemPtr initWithUriTitle(const QString& uri, const QString& title);
    static KVRMediaItemPtr initWithUriTitleDuration(const QString& uri, const QString& title, qint64 duration);
    static KVRMediaItemPtr initWithIDAppTypeMediaType(const QString& objectID, qint32 appType, qint32 mediaType);
    // Copy: resources copied one by one; topic and sambaType are not copied.
    static KVRMediaItemPtr initWithMediaItem(const KVRMediaItem& other);
    // From DIDL-Lite text; text that does not parse gives a plain item.
    static KVRMediaItemPtr initWithMetadata(const QString& metadata);
    // When setDidl is true, the object's own didl text becomes the cached DIDL-Lite, so getDidl
    // returns that text unchanged instead of writing new text.
    static KVRMediaItemPtr initWithDidlObject(const KVRDidlObject& object, bool setDidl = true);

    // --- type texts ---
    static qint32 mediaTypeFromString(const QString& text);
    static QString stringFromMediaType(qint32 mediaType);
    static qint32 appTypeFromString(const QString& text);
    static QString stringFromAppType(qint32 appType);
    static QString defaultFilenameForAppType(qint32 appType);
    QString mediaTypeString() const;

    // --- DLNA helpers ---
    static QString commonDLNAExtensions();
    // Both lookups return nullopt when the protocol info text does not split into exactly four
    // colon-separated fields. Otherwise they return its fourth field completed with the common
    // DLNA parameters.
    static std::optional<QString> dlnaExtensionsForFileAtPath(const QString& path);
    static std::optional<QString> dlnaExtensionsForContentType(const QString& contentType);
    // nullopt gives KVRMimeTable::kOctetStream. A generic lookup that also yields that type is
    // retried against the MIME table by file name.
    static QString contentTypeForFilename(const std::optional<QString>& filename);
    QString guessedContentType() const;
    // Prefers the container named by the resource's MIME type when the extension of the URL path
    // matches it or is absent; otherwise the extension wins.
    static QString containerForResource(const KVRMediaItemResource& resource);

    // --- resources ---
    KVRMediaItemResourcePtr mainResource();
    QString uri();
    void setUri(const QString& uri);
    qsizetype itemResourcesCount() const { return mediaItemResourceList_.size(); }
    void addResource(const KVRMediaItemResourcePtr& resource);
    // The non-const overload hands out the list itself, so callers may add, drop or reorder
    // resources without going through addResource.
    QList<KVRMediaItemResourcePtr>& resourceList() { return mediaItemResourceList_; }
    const QList<KVRMediaItemResourcePtr>& resourceList() const { return mediaItemResourceList_; }
    KVRMediaItemResourcePtr bestResource() const;
    KVRMediaItemResourcePtr bestResourceForPlayerDevice(const KVRPlayerDevicePtr& device) const;
    // The reader calls this with TN to choose a thumbnail resource for photos that carry two or
    // more resources.
    KVRMediaItemResourcePtr findResourceWithDLNASize(const std::optional<QString>& size);

    // The explicit file name, else the last path component of the URI when
    // it has an extension, else the app type's default name or the URL text.
    std::optional<QString> filename();
    void setFilename(const QString& v) { filename_ = v; }

    // --- DIDL-Lite ---
    QString getDidlForURIMediaRenderer(const QString& uri, const KVRWorkaroundSourcePtr& renderer);
    // Returns the cached text when it is not null; otherwise builds it for uri() and the current
    // renderer.
    QString getDidl();
    // Nulls the cache, then getDidl rebuilds the text from the current fields and renderer. The
    // local-media-server shortcut cannot apply here because the cache has just been nulled.
    QString updateDidl();
    // A copy taken under the lock the writer replaces the text under.
    QString didl() const;
    void setDidl(const QString& v);

    // --- types and flags ---
    qint32 mediaType() const { return mediaType_; }
    void setMediaType(qint32 mediaType);
    void setMediaTypeFromString(const QString& text) { mediaType_ = mediaTypeFromString(text); }
    void setMediaTypeFromFilename(const QString& filename);
    void setMediaTypeFromUPnPClass(const QString& upnpClass);
    // Both accept the plain code and the stream code, so an item of type 257 is video and also
    // reports isStream().
    bool isVideo() const { return mediaType_ == MediaTypeVideo || mediaType_ == MediaTypeVideoStream; }
    bool isAudio() const { return mediaType_ == MediaTypeAudio || mediaType_ == MediaTypeAudioStream; }
    bool isPhoto() const { return mediaType_ == MediaTypePhoto; }
    // Computed from the type; the stored flag is isStreamFlag().
    bool isStream() const { return mediaType_ == MediaTypeVideoStream || mediaType_ == MediaTypeAudioStream; }
    // setIsStream writes only this flag, and isStream() reads only mediaType_, so the two can
    // disagree.
    bool isStreamFlag() const { return isStream_; }
    void setIsStream(bool v) { isStream_ = v; }
    static bool isVideoExtension(const QString& extension);
    static bool isAudioExtension(const QString& extension);
    static bool isPhotoExtension(const QString& extension);

    qint32 appType() const { return appType_; }
    void setAppType(qint32 v) { appType_ = v; }
    const QString& parentID() const { return parentID_; }
    void setParentID(const QString& parentID);
    bool isSplash() const { return isSplash_; }
    void setIsSplash(bool splash);

    bool isLikeMediaItem(const KVRMediaItem& other) const;
    QString description() const;
    QString shortDateString() const;
    void print();

    // Keyed coding (see the key names in the source).
    QVariantMap encodeWithCoder() const;
    static KVRMediaItemPtr initWithCoder(const QVariantMap& coder);

    // --- plain fields ---
    qint64 indexOfBestResource() const { return indexOfBestResource_; }
    // Both indexes start at -1 and are stored as given; the inline setters do not check them
    // against the resource count.
    void setIndexOfBestResource(qint64 v) { indexOfBestResource_ = v; }
    qint64 iDeviceBestResource() const { return iDeviceBestResource_; }
    void setIDeviceBestResource(qint64 v) { iDeviceBestResource_ = v; }
    const QString& classType() const { return classType_; }
    void setClassType(const QString& v) { classType_ = v; }
    const QString& classFriendlyName() const { return classFriendlyName_; }
    void setClassFriendlyName(const QString& v) { classFriendlyName_ = v; }
    const QString& objectID() const { return objectID_; }
    void setObjectID(const QString& v) { objectID_ = v; }
    const QString& otherID() const { return otherID_; }
    void setOtherID(const QString& v) { otherID_ = v; }
    const QString& title() const { return title_; }
    void setTitle(const QString& v) { title_ = v; }
    const QString& creator() const { return creator_; }
    void setCreator(const QString& v) { creator_ = v; }
    const QString& artist() const { return artist_; }
    void setArtist(const QString& v) { artist_ = v; }
    const QString& album() const { return album_; }
    void setAlbum(const QString& v) { album_ = v; }
    const QString& genre() const { return genre_; }
    void setGenre(const QString& v) { genre_ = v; }
    const QDateTime& date() const { return date_; }
    void setDate(const QDateTime& v) { date_ = v; }
    const QString& exportedURL() const { return exportedURL_; }
    void setExportedURL(const QString& v) { exportedURL_ = v; }
    const QString& itemDescription() const { return description_; }
    void setItemDescription(const QString& v) { description_ = v; }
    const QString& longDescription() const { return longDescription_; }
    void setLongDescription(const QString& v) { longDescription_ = v; }
    const QString& iconUri() const { return iconUri_; }
    void setIconUri(const QString& v) { iconUri_ = v; }
    const QString& parentIconUri() const { return parentIconUri_; }
    void setParentIconUri(const QString& v) { parentIconUri_ = v; }
    const QString& region() const { return region_; }
    void setRegion(const QString& v) { region_ = v; }
    const QString& rating() const { return rating_; }
    void setRating(const QString& v) { rating_ = v; }
    const QString& rights() const { return rights_; }
    void setRights(const QString& v) { rights_ = v; }
    const QString& descriptionDate() const { return descriptionDate_; }
    void setDescriptionDate(const QString& v) { descriptionDate_ = v; }
    const QString& language() const { return language_; }
    void setLanguage(const QString& v) { language_ = v; }
    const QString& topic() const { return topic_; }
    void setTopic(const QString& v) { topic_ = v; }
    qint32 uriOrigin() const { return uriOrigin_; }
    void setUriOrigin(qint32 v) { uriOrigin_ = v; }
    bool isContainer() const { return isContainer_; }
    void setIsContainer(bool v) { isContainer_ = v; }
    bool isHistoryItem() const { return isHistoryItem_; }
    void setIsHistoryItem(bool v) { isHistoryItem_ = v; }
    bool isIrregularItem() const { return isIrregularItem_; }
    void setIsIrregularItem(bool v) { isIrregularItem_ = v; }
    bool isLocalNetworkFile() const { return isLocalNetworkFile_; }
    void setIsLocalNetworkFile(bool v) { isLocalNetworkFile_ = v; }
    bool restricted() const { return restricted_; }
    void setRestricted(bool v) { restricted_ = v; }
    bool loggedIn() const { return loggedIn_; }
    void setLoggedIn(bool v) { loggedIn_ = v; }
    bool shareable() const { return shareable_; }
    void setShareable(bool v) { shareable_ = v; }
    const QDateTime& dbDate() const { return dbDate_; }
    void setDbDate(const QDateTime& v) { dbDate_ = v; }
    qint64 dbID() const { return dbID_; }
    void setDbID(qint64 v) { dbID_ = v; }
    const QString& errorInfo() const { return errorInfo_; }
    void setErrorInfo(const QString& v) { errorInfo_ = v; }
    const std::optional<QVariantMap>& extras() const { return extras_; }
    void setExtras(const std::optional<QVariantMap>& v) { extras_ = v; }
    // The item's thumbnail (white background), shared by copies; nullptr
    // while no thumbnail factory is installed (KVRThumbnailFactory).
    const std::shared_ptr<KVRVideoContentThumbnail>& thumbnail() const { return thumbnail_; }
    quint64 sambaType() const { return sambaType_; }
    void setSambaType(quint64 v) { sambaType_ = v; }

protected:
    // Copies every field that the copy constructor copies.
    void copyFrom(const KVRMediaItem& other);

private:
    // A tag type that selects the private constructor and keeps it apart from the public default
    // constructor's signature.
    struct ZeroState {};
    explicit KVRMediaItem(ZeroState);
    // Fills this item from a parsed object. Resources are appended to the list, not swapped in, so
    // it expects a fresh item such as the one initWithDidlObject creates.
    void applyDidlObject(const KVRDidlObject& object, bool setDidl);

    // Kept in append order. getDidlForURIMediaRenderer reads the content type, DLNA profile, size
    // and duration from mainResource(), and falls back to an empty resource when that is null.
    QList<KVRMediaItemResourcePtr> mediaItemResourceList_;
    qint64 indexOfBestResource_ = -1;
    qint64 iDeviceBestResource_ = -1;
    QString classType_;
    QString classFriendlyName_;
    QString objectID_;
    QString parentID_;
    QString otherID_;
    QString title_;
    QString creator_;
    QString artist_;
    QString album_;
    QString genre_;
    QDateTime date_;
    QString exportedURL_;
    QString description_;
    QString longDescription_;
    QString iconUri_;
    QString parentIconUri_;
    QString region_;
    QString rating_;
    QString rights_;
    QString descriptionDate_;
    QString language_;
    QString topic_;
    // Cached DIDL-Lite text. Null means not built yet, which makes getDidl write it. The accessors
    // and the writer read and replace it under didlMutex_.
    QString didl_;
    qint32 uriOrigin_ = 0;
    bool isContainer_ = false;
    bool isStream_ = false;
    bool isSplash_ = false;
    bool isHistoryItem_ = false;
    bool isIrregularItem_ = false;
    bool isLocalNetworkFile_ = false;
    bool restricted_ = false;
    // The only flag that starts true.
    bool loggedIn_ = true;
    bool shareable_ = false;
    // Holds a MediaType code; isVideo, isAudio, isPhoto and isStream compare it directly.
    qint32 mediaType_ = 0;
    qint32 appType_ = 0;
    // Null means no explicit name. guessedContentType then falls back to the last path component
    // of the URI.
    QString filename_;
    QDateTime dbDate_;
    qint64 dbID_ = 0;
    QString errorInfo_;
    std::optional<QVariantMap> extras_;
    std::shared_ptr<KVRVideoContentThumbnail> thumbnail_;
    quint64 sambaType_ = 0;

    // Held while DIDL-Lite is written, so two writers do not interleave.
    mutable std::recursive_mutex didlMutex_;  // a standard mutex: visible to ThreadSanitizer
};
