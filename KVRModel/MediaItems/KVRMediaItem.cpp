/*
 * Models one media entry: a list of resources plus descriptive metadata, type and app-type codes,
 * and flags. Which resource counts as the main one depends on the app type and media type. For
 * some items it is chosen through the KVRMediaFiltering singleton instead of taken from the front
 * of the list, and uri(), setUri() and the duration factory all go through that choice. Type codes
 * convert to and from fixed strings, media types can be derived from file extensions or UPnP
 * classes, and items encode to and decode from a QVariantMap with one key per field.
 */
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include "KVRModel/MediaItems/KVRThumbnailFactory.h"

#include "KVRCommon/KVRLog.h"
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMimeTable.h"
#include "platform/settings/Defaults.h"

#include <QLocale>
#include <QUrl>

// A parent id equal to this marks a splash item; setParentID raises isSplash_ when it sees it.
const QString KVRMediaItem::kSplashParentID = QStringLiteral("kelvorotv.splash");

namespace {

// These extension lists are matched case-insensitively by the isVideoExtension, isAudioExtension
// and isPhotoExtension helpers; setMediaTypeFromFilename checks video, then audio, then photo.
const QStringList kVideoExtensions = {"mp4", "avi", "wmv", "mov", "flv", "mkv", "mpg", "swf",
                                      "mpeg", "f4v", "m4v", "ogv", "asf", "3gp", "3g2"};
const QStringList kAudioExtensions = {"mp3", "wav", "m4a", "flac", "ogg", "oga", "wma", "aac", "aiff"};
const QStringList kPhotoExtensions = {"jpg", "jpeg", "png", "raw", "tiff", "gif", "bmp", "tif", "bmpf", "ico", "cur", "xbm"};

// Index i names app type i: appTypeFromString returns the index and stringFromAppType reads the
// array by code, so this order has to follow the app type codes.
const char* const kAppTypeNames[] = {"Generic", "VideoPodcasts", "Facebook", "Shoutcast", "Flickr",
                                     "YouTube", "Picasa",        "iDevice",  "LocalMediaServer"};


// Logs with the item's address as sender, so lines from one item can be grouped.
void logLine(const void* item, const QString& line)
{
    KVRLogWithSender(KVRSender("KVRMediaItem", item), line);
}

// Prints a null string as "(null)" and an empty one as nothing, which keeps the two apart.
QString orNull(const QString& s)
{
    return s.isNull() ? QStringLiteral("(null)") : s;
}

}  // namespace

// Each new item gets its own white-background thumbnail, while copies made by copyFrom share the
// source's thumbnail.
KVRMediaItem::KVRMediaItem() : thumbnail_(KVRThumbnailFactory::thumbnailWithBackgroundColor(Qt::white)) {}

// A decoded item gets a new white-background thumbnail too.
KVRMediaItem::KVRMediaItem(ZeroState)
    : indexOfBestResource_(0), iDeviceBestResource_(0), loggedIn_(false), shareable_(false),
      thumbnail_(KVRThumbnailFactory::thumbnailWithBackgroundColor(Qt::white))
{
}

// setUri goes through mainResource, which creates the first resource on an empty list, so the
// returned item always has one resource holding uri.
KVRMediaItemPtr KVRMediaItem::initWithUriTitle(const QString& uri, const QString& title)
{
    auto item = create();
    item->setTitle(title);
    item->setUri(uri);
    item->setShareable(true);
    return item;
}

// The duration lands on the same main resource that the uri went to.
KVRMediaItemPtr KVRMediaItem::initWithUriTitleDuration(const QString& uri, const QString& title, qint64 duration)
{
    auto item = initWithUriTitle(uri, title);
    if (auto r = item->mainResource())
        r->setDuration(duration);
    return item;
}

// Even an empty uri and title create the main resource. setMediaType runs last and may raise
// isStream_ or isContainer_.
KVRMediaItemPtr KVRMediaItem::initWithIDAppTypeMediaType(const QString& objectID, qint32 appType, qint32 mediaType)
{
    auto item = initWithUriTitle(QStringLiteral(""), QStringLiteral(""));
    item->setObjectID(objectID);
    item->setAppType(appType);
    item->setMediaType(mediaType);
    return item;
}

KVRMediaItemPtr KVRMediaItem::initWithMediaItem(const KVRMediaItem& other)
{
    auto item = create();
    item->copyFrom(other);
    return item;
}

// Resources are rebuilt one by one through initWithMediaItemResource, skipping null entries, while
// scalars and strings are assigned directly.
void KVRMediaItem::copyFrom(const KVRMediaItem& o)
{
    mediaItemResourceList_.clear();
    for (const auto& r : o.mediaItemResourceList_) {
        if (r)
            mediaItemResourceList_.append(KVRMediaItemResource::initWithMediaItemResource(*r));
    }
    indexOfBestResource_ = o.indexOfBestResource_;
    iDeviceBestResource_ = o.iDeviceBestResource_;
    classType_ = o.classType_;
    classFriendlyName_ = o.classFriendlyName_;
    objectID_ = o.objectID_;
    parentID_ = o.parentID_;
    otherID_ = o.otherID_;
    title_ = o.title_;
    creator_ = o.creator_;
    artist_ = o.artist_;
    album_ = o.album_;
    genre_ = o.genre_;
    date_ = o.date_;
    exportedURL_ = o.exportedURL_;
    description_ = o.description_;
    longDescription_ = o.longDescription_;
    iconUri_ = o.iconUri_;
    parentIconUri_ = o.parentIconUri_;
    region_ = o.region_;
    rating_ = o.rating_;
    rights_ = o.rights_;
    descriptionDate_ = o.descriptionDate_;
    language_ = o.language_;
    didl_ = o.didl_;
    isContainer_ = o.isContainer_;
    isStream_ = o.isStream_;
    isSplash_ = o.isSplash_;
    restricted_ = o.restricted_;
    loggedIn_ = o.loggedIn_;
    isLocalNetworkFile_ = o.isLocalNetworkFile_;
    mediaType_ = o.mediaType_;
    appType_ = o.appType_;
    filename_ = o.filename_;
    dbDate_ = o.dbDate_;
    dbID_ = o.dbID_;
    errorInfo_ = o.errorInfo_;
    extras_ = o.extras_;
    thumbnail_ = o.thumbnail_;  // the copy shares the thumbnail object
    isHistoryItem_ = o.isHistoryItem_;
    isIrregularItem_ = o.isIrregularItem_;
    shareable_ = o.shareable_;
    uriOrigin_ = o.uriOrigin_;
}

// --- type texts ---

qint32 KVRMediaItem::mediaTypeFromString(const QString& text)
{
    // Exact, case-sensitive match on five strings. The container and channel strings that
    // stringFromMediaType produces give MediaTypeUnknown here, as does any other text.
    if (text == u"kelvorotv.mediatype.video")
        return MediaTypeVideo;
    if (text == u"kelvorotv.mediatype.audio")
        return MediaTypeAudio;
    if (text == u"kelvorotv.mediatype.photo")
        return MediaTypePhoto;
    if (text == u"kelvorotv.mediatype.videostream")
        return MediaTypeVideoStream;
    if (text == u"kelvorotv.mediatype.audiostream")
        return MediaTypeAudioStream;
    return MediaTypeUnknown;
}

QString KVRMediaItem::stringFromMediaType(qint32 mediaType)
{
    // Unlisted codes, MediaTypePerson included, give the unknown string.
    switch (mediaType) {
    case MediaTypeVideo: return QStringLiteral("kelvorotv.mediatype.video");
    case MediaTypeAudio: return QStringLiteral("kelvorotv.mediatype.audio");
    case MediaTypePhoto: return QStringLiteral("kelvorotv.mediatype.photo");
    case MediaTypeContainer: return QStringLiteral("kelvorotv.mediatype.container");
    case MediaTypeChannel: return QStringLiteral("kelvorotv.mediatype.channel");
    case MediaTypeVideoStream: return QStringLiteral("kelvorotv.mediatype.videostream");
    case MediaTypeAudioStream: return QStringLiteral("kelvorotv.mediatype.audiostream");
    default: return QStringLiteral("kelvorotv.mediatype.unknown");
    }
}

QString KVRMediaItem::mediaTypeString() const
{
    // Short display names; a code outside the listed cases gives "None".
    switch (mediaType_) {
    case MediaTypeUnknown: return QStringLiteral("Unknown");
    case MediaTypeVideo: return QStringLiteral("Video");
    case MediaTypeAudio: return QStringLiteral("Audio");
    case MediaTypePhoto: return QStringLiteral("Photo");
    case MediaTypeContainer: return QStringLiteral("Container");
    case MediaTypeChannel: return QStringLiteral("Channel");
    case MediaTypePerson: return QStringLiteral("Person");
    case MediaTypeVideoStream: return QStringLiteral("VideoStream");
    case MediaTypeAudioStream: return QStringLiteral("AudioStream");
    default: return QStringLiteral("None");
    }
}

qint32 KVRMediaItem::appTypeFromString(const QString& text)
{
    // Starts at 1, so "Generic" and any unknown text both fall through to AppTypeGeneric. The
    // match is case-sensitive.
    for (qint32 i = 1; i < qint32(std::size(kAppTypeNames)); ++i) {
        if (text == QLatin1String(kAppTypeNames[i]))
            return i;
    }
    return AppTypeGeneric;
}

QString KVRMediaItem::stringFromAppType(qint32 appType)
{
    // Negative or too-large codes are replaced by AppTypeGeneric before the array is read.
    if (appType < 0 || appType >= qint32(std::size(kAppTypeNames)))
        appType = AppTypeGeneric;
    return QString::fromLatin1(kAppTypeNames[appType]);
}

QString KVRMediaItem::defaultFilenameForAppType(qint32 appType)
{
    // Other app types get a null string, which filename() tests with isNull().
    if (appType == AppTypeShoutcast)
        return QStringLiteral("shoutcast.mp3");
    if (appType == AppTypeYouTube)
        return QStringLiteral("youtube.mp4");
    return QString();
}

// --- resources ---

KVRMediaItemResourcePtr KVRMediaItem::mainResource()
{
    // An empty list gets a fresh empty resource appended, so callers such as setUri have one to
    // write to.
    if (mediaItemResourceList_.isEmpty()) {
        auto r = KVRMediaItemResource::create();
        mediaItemResourceList_.append(r);
        return r;
    }
    // Video podcast items other than channels use the registry's best resource by codec, which can
    // be nullptr when no registered device plays any of them.
    if (appType_ == AppTypeVideoPodcasts && mediaType_ != MediaTypeChannel)
        return bestResource();
    // Local media server photos take the resource for the largest DLNA size, and that call records
    // the chosen index in iDeviceBestResource_.
    if (appType_ == AppTypeLocalMediaServer && isPhoto())
        return findResourceWithDLNASize(QStringLiteral(""));
    return mediaItemResourceList_.first();
}

QString KVRMediaItem::uri()
{
    // Non-const because mainResource may add a resource to an empty item.
    const auto r = mainResource();
    return r ? r->uri() : QString();
}

void KVRMediaItem::setUri(const QString& uri)
{
    if (auto r = mainResource())
        r->setUri(uri);
}

void KVRMediaItem::addResource(const KVRMediaItemResourcePtr& resource)
{
    if (resource)
        mediaItemResourceList_.append(resource);
}

KVRMediaItemResourcePtr KVRMediaItem::bestResource() const
{
    // Resolved against the codecs of the devices registered at call time, so the answer changes as
    // devices register and unregister.
    return KVRMediaFiltering::sharedKVRMediaFiltering().bestResource(mediaItemResourceList_);
}

KVRMediaItemResourcePtr KVRMediaItem::bestResourceForPlayerDevice(const KVRPlayerDevicePtr& device) const
{
    return KVRMediaFiltering::bestResourceForPlayerDevice(mediaItemResourceList_, device);
}

KVRMediaItemResourcePtr KVRMediaItem::findResourceWithDLNASize(const std::optional<QString>& size)
{
    // The index is stored even when it is -1. An empty size tries LRG and then MED profiles,
    // falling back to index 0; a missing size throws from KVRMediaFiltering.
    const qint64 index = KVRMediaFiltering::indexOfResourceExpectedDLNASize(mediaItemResourceList_, size);
    iDeviceBestResource_ = index;
    if (index < 0 || index >= mediaItemResourceList_.size())
        return nullptr;
    return mediaItemResourceList_.at(index);
}

std::optional<QString> KVRMediaItem::filename()
{
    // A stored filename wins even when empty; only a null one leads to deriving a name.
    if (!filename_.isNull())
        return filename_;
    const QString text = uri();
    // Parsed strictly, so an invalid or empty URL gives no filename at all.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return std::nullopt;
    QString path = url.path();
    // Trailing slashes are dropped but a bare "/" is kept. For example, "/a/b.mp4/" becomes
    // "/a/b.mp4", and the last segment "b.mp4" is returned because it has an extension.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    const QString last = path.section(u'/', -1);
    if (!KVRMimeTable::pathExtension(last).isEmpty())
        return last;
    const QString fallback = defaultFilenameForAppType(appType_);
    if (!fallback.isNull())
        return fallback;
    // The URL's whole text as it was given (QUrl would lower-case the host).
    return text;
}

// --- types and flags ---

void KVRMediaItem::setMediaType(qint32 mediaType)
{
    // The stream and container flags are raised here and never cleared.
    mediaType_ = mediaType;
    if (mediaType == MediaTypeVideoStream || mediaType == MediaTypeAudioStream)
        isStream_ = true;
    if (mediaType == MediaTypeContainer)
        isContainer_ = true;
}

void KVRMediaItem::setMediaTypeFromFilename(const QString& filename)
{
    // Assigns mediaType_ directly, so unlike setMediaType it leaves the stream and container flags
    // alone. "MOV" gives MediaTypeVideo because the lists match case-insensitively; a missing or
    // unlisted extension gives MediaTypeUnknown.
    const QString ext = KVRMimeTable::pathExtension(filename);
    if (ext.isEmpty())
        mediaType_ = MediaTypeUnknown;
    else if (isVideoExtension(ext))
        mediaType_ = MediaTypeVideo;
    else if (isAudioExtension(ext))
        mediaType_ = MediaTypeAudio;
    else if (isPhotoExtension(ext))
        mediaType_ = MediaTypePhoto;
    else
        mediaType_ = MediaTypeUnknown;
}

void KVRMediaItem::setMediaTypeFromUPnPClass(const QString& upnpClass)
{
    // Matches the UPnP class by prefix, so "object.item.videoItem.movie" counts as video. The
    // stream variants depend on isStream_, which must be set before this call.
    if (upnpClass.startsWith(QLatin1String("object.item.videoItem")))
        mediaType_ = isStream_ ? MediaTypeVideoStream : MediaTypeVideo;
    else if (upnpClass.startsWith(QLatin1String("object.item.imageItem")))
        mediaType_ = MediaTypePhoto;
    else if (upnpClass.startsWith(QLatin1String("object.item.audioItem")))
        mediaType_ = isStream_ ? MediaTypeAudioStream : MediaTypeAudio;
    else if (upnpClass.startsWith(QLatin1String("object.container")))
        mediaType_ = MediaTypeContainer;
    else
        mediaType_ = MediaTypeUnknown;
}

bool KVRMediaItem::isVideoExtension(const QString& extension)
{
    return kVideoExtensions.contains(extension, Qt::CaseInsensitive);
}

bool KVRMediaItem::isAudioExtension(const QString& extension)
{
    return kAudioExtensions.contains(extension, Qt::CaseInsensitive);
}

bool KVRMediaItem::isPhotoExtension(const QString& extension)
{
    return kPhotoExtensions.contains(extension, Qt::CaseInsensitive);
}

void KVRMediaItem::setParentID(const QString& parentID)
{
    // The splash parent raises isSplash_, but any other parent leaves the flag as it was.
    parentID_ = parentID;
    if (parentID == kSplashParentID)
        isSplash_ = true;
}

void KVRMediaItem::setIsSplash(bool splash)
{
    // Clearing splash lowers the flag itself and then moves the item to parent "0", which does not
    // raise it again.
    if (splash) {
        setParentID(kSplashParentID);
    } else {
        isSplash_ = false;
        setParentID(QStringLiteral("0"));
    }
}

bool KVRMediaItem::isLikeMediaItem(const KVRMediaItem& other) const
{
    // Two null ids count as equal, and a null id never equals a non-null one, even an empty one.
    const bool sameID = (objectID_.isNull() && other.objectID_.isNull()) ||
                        (!objectID_.isNull() && !other.objectID_.isNull() && objectID_ == other.objectID_);
    return sameID && appType_ == other.appType_ && mediaType_ == other.mediaType_;
}

QString KVRMediaItem::description() const
{
    QString uri;
    // Reads the first resource directly rather than through mainResource, so describing an item
    // never adds a resource.
    if (!mediaItemResourceList_.isEmpty() && mediaItemResourceList_.first())
        uri = mediaItemResourceList_.first()->uri();
    return QStringLiteral("'%1' '%2' '%3'").arg(orNull(objectID_), orNull(title_), orNull(uri));
}

QString KVRMediaItem::shortDateString() const
{
    // Uses the current locale's short date format, the same format getDate parses back from
    // strings.
    if (!date_.isValid())
        return QStringLiteral("");
    return QLocale().toString(date_.date(), QLocale::ShortFormat);
}

// Dumps the fields and each resource to the log, printing null strings as "(null)".
void KVRMediaItem::print()
{
    logLine(this, QStringLiteral("---------------------------------------------"));
    logLine(this, isContainer_ ? QStringLiteral("IS CONTAINER") : QStringLiteral("NOT CONTAINER"));
    logLine(this, restricted_ ? QStringLiteral("IS RESTRICTED") : QStringLiteral("NOT RESTRICTED"));
    logLine(this, QStringLiteral("Class type: %1 Class friendly name: %2").arg(orNull(classType_), orNull(classFriendlyName_)));
    logLine(this, QStringLiteral("ObjectID: %1 ParentID: %2").arg(orNull(objectID_), orNull(parentID_)));
    logLine(this, QStringLiteral("Title: %1").arg(orNull(title_)));
    logLine(this, QStringLiteral("Created: %1 by %2")
                      .arg(date_.isValid() ? date_.toString(Qt::ISODate) : QStringLiteral("(null)"), orNull(creator_)));
    logLine(this, QStringLiteral("Description: %1").arg(orNull(description_)));
    logLine(this, QStringLiteral("Long description: %1").arg(orNull(longDescription_)));
    logLine(this, QStringLiteral("Icon Uri: %1").arg(orNull(iconUri_)));
    logLine(this, QStringLiteral("Region: %1").arg(orNull(region_)));
    logLine(this, QStringLiteral("Rating: %1").arg(orNull(rating_)));
    logLine(this, QStringLiteral("Rights: %1").arg(orNull(rights_)));
    logLine(this, QStringLiteral("Description date: %1").arg(orNull(descriptionDate_)));
    logLine(this, QStringLiteral("RESOURCES:"));
    for (const auto& r : mediaItemResourceList_) {
        logLine(this, QStringLiteral("Uri: %1").arg(orNull(r->uri())));
        logLine(this, QStringLiteral("Duration: %1").arg(qint32(r->duration())));
        logLine(this, QStringLiteral("Size: %1").arg(r->size()));
        logLine(this, QStringLiteral("Protection: %1").arg(orNull(r->protection())));
        logLine(this, QStringLiteral("Bitrate: %1").arg(qint32(r->bitrate())));
        logLine(this, QStringLiteral("Bit per sample: %1").arg(qint32(r->bitsPerSample())));
        logLine(this, QStringLiteral("Sample frequency: %1").arg(qint32(r->sampleFrequency())));
        logLine(this, QStringLiteral("Audio channels: %1").arg(qint32(r->nbAudioChannels())));
        logLine(this, QStringLiteral("Color depth: %1").arg(qint32(r->colorDepth())));
        logLine(this, QStringLiteral("Protocol: %1").arg(orNull(r->protocol())));
        logLine(this, QStringLiteral("Mask: %1").arg(orNull(r->mask())));
        logLine(this, QStringLiteral("ContentType: %1").arg(orNull(r->contentType())));
        logLine(this, QStringLiteral("Extra: %1").arg(orNull(r->extra())));
        logLine(this, QStringLiteral("DLNA_PN: %1").arg(orNull(r->DLNA_PN())));
        logLine(this, QStringLiteral("----------"));
    }
    logLine(this, QStringLiteral("Didl: %1").arg(orNull(didl_)));
}

// --- keyed coding ---

namespace {

void putString(QVariantMap& c, const char* key, const QString& v)
{
    // Null strings are left out, and getString turns a missing key back into a null string, so
    // null survives a round trip.
    if (!v.isNull())
        c.insert(QLatin1String(key), v);
}

QString getString(const QVariantMap& c, const char* key)
{
    const auto it = c.constFind(QLatin1String(key));
    return it == c.constEnd() ? QString() : it.value().toString();
}

bool getBool(const QVariantMap& c, const char* key)
{
    return Defaults::toBool(c.value(QLatin1String(key)));
}

qint64 getInteger(const QVariantMap& c, const char* key)
{
    return Defaults::toInteger(c.value(QLatin1String(key)));
}

QDateTime getDate(const QVariantMap& c, const char* key)
{
    // A string value is read as a short-format date in the current locale at the start of that
    // day, and an unparseable one gives an invalid date; other values go through toDateTime.
    const QVariant v = c.value(QLatin1String(key));
    if (v.typeId() == QMetaType::QString) {
        const QDate d = QLocale().toDate(v.toString(), QLocale::ShortFormat);
        return d.isValid() ? d.startOfDay() : QDateTime();
    }
    return v.toDateTime();
}

}  // namespace

QVariantMap KVRMediaItem::encodeWithCoder() const
{
    // Each key written here must match the one initWithCoder reads. Dates are written only when
    // valid and extras only when present, and resources are nested as their own maps with null
    // ones skipped.
    QVariantMap c;
    QVariantList resources;
    for (const auto& r : mediaItemResourceList_) {
        if (r)
            resources.append(r->encodeWithCoder());
    }
    c.insert("mediaItemResourceListKey", resources);
    c.insert("indexOfBestResourceKey", indexOfBestResource_);
    putString(c, "classTypeKey", classType_);
    putString(c, "classFriendlyNameKey", classFriendlyName_);
    putString(c, "objectIDKey", objectID_);
    putString(c, "parentIDKey", parentID_);
    putString(c, "otherIDKey", otherID_);
    putString(c, "titleKey", title_);
    putString(c, "creatorKey", creator_);
    putString(c, "artistKey", artist_);
    putString(c, "albumKey", album_);
    putString(c, "genreKey", genre_);
    if (date_.isValid())
        c.insert("dateKey", date_);
    putString(c, "descriptionKey", description_);
    putString(c, "longDescriptionKey", longDescription_);
    putString(c, "iconUriKey", iconUri_);
    putString(c, "parentIconUriKey", parentIconUri_);
    putString(c, "regionKey", region_);
    putString(c, "ratingKey", rating_);
    putString(c, "rightsKey", rights_);
    putString(c, "descriptionDateKey", descriptionDate_);
    putString(c, "languageKey", language_);
    putString(c, "didlKey", didl_);
    c.insert("isContainerKey", isContainer_);
    c.insert("isStreamKey", isStream_);
    c.insert("isSplashKey", isSplash_);
    c.insert("restrictedKey", restricted_);
    c.insert("localKey", isLocalNetworkFile_);
    c.insert("mediaTypeKey", mediaType_);
    c.insert("appTypeKey", appType_);
    putString(c, "filenameKey", filename_);
    if (dbDate_.isValid())
        c.insert("dbDateKey", dbDate_);
    c.insert("dbIDKey", dbID_);
    if (extras_)
        c.insert("extrasKey", *extras_);
    c.insert("sambaTypeKey", sambaType_);
    return c;
}

KVRMediaItemPtr KVRMediaItem::initWithCoder(const QVariantMap& c)
{
    // Fields without a key start from zero values, not the usual defaults.
    auto item = std::shared_ptr<KVRMediaItem>(new KVRMediaItem(ZeroState{}));
    // Resources are decoded first and in stored order, so the stored best-resource index refers to
    // the same positions.
    for (const QVariant& r : c.value("mediaItemResourceListKey").toList())
        item->mediaItemResourceList_.append(KVRMediaItemResource::initWithCoder(r.toMap()));
    item->setIndexOfBestResource(getInteger(c, "indexOfBestResourceKey"));
    item->setClassType(getString(c, "classTypeKey"));
    item->setClassFriendlyName(getString(c, "classFriendlyNameKey"));
    item->setObjectID(getString(c, "objectIDKey"));
    // setParentID runs before the splash flag below, so a stored splash parent raises isSplash_
    // either way.
    item->setParentID(getString(c, "parentIDKey"));
    item->setOtherID(getString(c, "otherIDKey"));
    item->setTitle(getString(c, "titleKey"));
    item->setCreator(getString(c, "creatorKey"));
    item->setArtist(getString(c, "artistKey"));
    item->setAlbum(getString(c, "albumKey"));
    item->setGenre(getString(c, "genreKey"));
    item->setDate(getDate(c, "dateKey"));
    item->setItemDescription(getString(c, "descriptionKey"));
    item->setLongDescription(getString(c, "longDescriptionKey"));
    item->setIconUri(getString(c, "iconUriKey"));
    item->setParentIconUri(getString(c, "parentIconUriKey"));
    item->setRegion(getString(c, "regionKey"));
    item->setRating(getString(c, "ratingKey"));
    item->setRights(getString(c, "rightsKey"));
    item->setDescriptionDate(getString(c, "descriptionDateKey"));
    item->setLanguage(getString(c, "languageKey"));
    item->setDidl(getString(c, "didlKey"));
    // The container and stream flags are set before setMediaType, which can raise them again for
    // container or stream types.
    item->setIsContainer(getBool(c, "isContainerKey"));
    item->setIsStream(getBool(c, "isStreamKey"));
    // A decoded splash flag raises the flag and keeps the decoded parent id.
    if (getBool(c, "isSplashKey"))
        item->isSplash_ = true;
    item->setRestricted(getBool(c, "restrictedKey"));
    item->setIsLocalNetworkFile(getBool(c, "localKey"));
    item->setMediaType(qint32(getInteger(c, "mediaTypeKey")));
    item->setAppType(qint32(getInteger(c, "appTypeKey")));
    item->setFilename(getString(c, "filenameKey"));
    item->setDbDate(getDate(c, "dbDateKey"));
    item->setDbID(getInteger(c, "dbIDKey"));
    // A missing extras key passes an empty map to setExtras.
    item->setExtras(c.contains("extrasKey") ? c.value("extrasKey").toMap() : QVariantMap());
    item->setSambaType(quint64(getInteger(c, "sambaTypeKey")));
    return item;
}
