// The DIDL-Lite side of KVRMediaItem: the metadata writer sent with
// SetAVTransportURI, the reader, and the DLNA protocol-info helpers.

#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "KVRCommon/KVRCommon.h"

#include "KVRModel/MediaItems/KVRCurrentRendererProvider.h"
#include "KVRModel/MediaItems/KVRDidlLite.h"
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRMimeTable.h"
#include "KVRModel/MediaItems/ProtocolInfo.h"
#include "platform/settings/Edition.h"

#include <QMutexLocker>
#include <QRegularExpression>

namespace {

// Workaround names looked up on the renderer on each call. Each one changes one detail of the
// written DIDL-Lite: URL escaping, a forced res size, or a stripped semicolon.
const QString kUnescapeURLInDidl = QStringLiteral("UnescapeURLInDidl");
const QString kFakeSizePanasonicTV = QStringLiteral("FakeSizePanasonicTV");
const QString kNoSemicolonInProtocolInfo = QStringLiteral("NoSemicolonInProtocolInfo");
// Written as the res size only when the size workaround is on and the main resource reports size
// 0.
constexpr qint64 kFakeSize = 64286530;


// Returns the fourth field of a protocol info text with the common DLNA parameters filled in. It
// returns a null string when the text does not have exactly four colon-separated fields. A field
// that already names DLNA.ORG_FLAGS is kept as it is, and * is replaced by the whole common set.
QString dlnaExtensionsFromProtocolInfo(const QString& text)
{
    const QString common = KVRMediaItem::commonDLNAExtensions();
    const QStringList parts = text.split(u':');
    if (parts.size() != 4)
        return QString();
    QString fourth = parts.at(3);
    QString answer;
    if (fourth == u"*") {
        answer = common;
    } else if (fourth.contains(QLatin1String("DLNA.ORG_FLAGS"))) {
        answer = fourth;
    } else {
        // Append only the common parameters that the field does not name yet.
        QStringList present;
        for (const QString& p : fourth.split(u';', Qt::SkipEmptyParts))
            present.append(p.section(u'=', 0, 0));
        // For the field DLNA.ORG_PN=X;DLNA.ORG_OP=11, the names PN and OP are already present, so
        // only DLNA.ORG_CI=0 and the flags entry are appended. An empty field receives the whole
        // common set with no leading separator.
        answer = fourth;
        for (const QString& p : common.split(u';', Qt::SkipEmptyParts)) {
            if (present.contains(p.section(u'=', 0, 0)))
                continue;
            if (!answer.isEmpty())
                answer += u';';
            answer += p;
        }
    }
    // Trim leading and trailing ";".
    qsizetype begin = 0;
    // A field such as ;DLNA.ORG_PN=X; would otherwise keep its stray separators at both ends.
    qsizetype end = answer.size();
    while (begin < end && answer.at(begin) == u';')
        ++begin;
    while (end > begin && answer.at(end - 1) == u';')
        --end;
    return answer.mid(begin, end - begin);
}

}  // namespace

QString KVRMediaItem::commonDLNAExtensions()
{
    return QStringLiteral("DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
}

std::optional<QString> KVRMediaItem::dlnaExtensionsForFileAtPath(const QString& path)
{
    const QString answer = dlnaExtensionsFromProtocolInfo(ProtocolInfo::getProtocolInfo(path).toString());
    // A null result from the helper marks protocol info that did not have four fields.
    if (answer.isNull())
        return std::nullopt;
    return answer;
}

std::optional<QString> KVRMediaItem::dlnaExtensionsForContentType(const QString& contentType)
{
    const QString answer =
        dlnaExtensionsFromProtocolInfo(ProtocolInfo::getProtocolInfoFromMimeType(contentType).toString());
    if (answer.isNull())
        return std::nullopt;
    return answer;
}

QString KVRMediaItem::contentTypeForFilename(const std::optional<QString>& filename)
{
    if (!filename)
        return KVRMimeTable::kOctetStream;
    QString type = KVRCommon::GetMIMETypeForFileAtPath(*filename);
    if (type == KVRMimeTable::kOctetStream)
        type = KVRMimeTable::mimeTypeForFilename(*filename);
    return type;
}

QString KVRMediaItem::guessedContentType() const
{
    // An explicit file name wins only when it maps to a type other than octet-stream; otherwise
    // the URI decides.
    if (!filename_.isNull()) {
        const QString type = contentTypeForFilename(filename_);
        if (type != KVRMimeTable::kOctetStream)
            return type;
    }
    QString uri;
    // uri() is not const, hence the cast. With no resources or a null first resource, the path
    // stays empty.
    if (!mediaItemResourceList_.isEmpty() && mediaItemResourceList_.first())
        uri = const_cast<KVRMediaItem*>(this)->uri();
    // The last path component of the URI (query and fragment left out).
    QString path = uri;
    // A URI ending in /v/clip.mp4?a=1#t is cut before the ?, and its last component clip.mp4 is
    // looked up.
    const qsizetype cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0)
        path.truncate(cut);
    return contentTypeForFilename(path.section(u'/', -1));
}

QString KVRMediaItem::containerForResource(const KVRMediaItemResource& resource)
{
    const QString container = resource.contentType().isEmpty()
                                  ? QString()
                                  : KVRMediaFiltering::ContainerForMimeType(resource.contentType());
    QString path = resource.uri();
    const qsizetype cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0)
        path.truncate(cut);
    // The extension of the URL's path, not of its host.
    const qsizetype scheme = path.indexOf(QLatin1String("://"));
    // A URL whose host ends in .mkv and whose path is /a/b.mp4 takes its extension from b.mp4. A
    // URL with no slash after the host has an empty path and therefore no extension.
    if (scheme >= 0) {
        const qsizetype slash = path.indexOf(u'/', scheme + 3);
        path = slash >= 0 ? path.mid(slash) : QString();
    }
    const QString extension = KVRMimeTable::pathExtension(path);
    // The comparison ignores case, so a container and an extension that differ only in case return
    // the container.
    if (!container.isEmpty() &&
        (container.compare(extension, Qt::CaseInsensitive) == 0 || extension.isEmpty()))
        return container;
    return extension;
}

// --- writer ---

QString KVRMediaItem::didl() const
{
    // QMutexLocker works over the std::recursive_mutex. Because the mutex is recursive, a thread
    // that already holds it may lock it again.
    QMutexLocker lock(&didlMutex_);
    return didl_;
}

void KVRMediaItem::setDidl(const QString& v)
{
    QMutexLocker lock(&didlMutex_);
    didl_ = v;
}

QString KVRMediaItem::getDidlForURIMediaRenderer(const QString& uri, const KVRWorkaroundSourcePtr& renderer)
{
    QMutexLocker lock(&didlMutex_);
    // Local-media-server items keep text already set, for example text cached by the reader. Every
    // other item is rewritten on each call.
    if (appType_ == AppTypeLocalMediaServer && !didl_.isNull())
        return didl_;

    // A null renderer turns every workaround off.
    const auto workaround = [&renderer](const QString& name) {
        return renderer && renderer->isWorkaroundEnabled(name);
    };

    KVRDidlObject o;
    // The res, author and genre elements are always requested; the other bits follow whichever
    // fields are set.
    quint32 mask = KVRDidlLite::kMaskRes | KVRDidlLite::kMaskAuthor | KVRDidlLite::kMaskGenre;
    o.title = title_;
    if (!creator_.isNull()) {
        o.creator = creator_;
        mask |= KVRDidlLite::kMaskCreator;
    }
    if (!album_.isNull()) {
        o.album = album_;
        mask |= KVRDidlLite::kMaskAlbum;
    }
    if (!genre_.isNull()) {
        o.genres.append(genre_);
        mask |= KVRDidlLite::kMaskGenre;
    }
    if (!artist_.isNull()) {
        o.artists.append({artist_, QString()});
        mask |= KVRDidlLite::kMaskArtist;
    } else if (!creator_.isNull()) {
        o.artists.append({creator_, QString()});
        mask |= KVRDidlLite::kMaskArtist;
    }
    // Underscores are escaped so that applyDidlObject can split the type text from the ID at the
    // first underscore. ID a_b is written as the type text, then _, then a\_b, and is read back as
    // a_b. A null ID is written as (null).
    QString escapedID = objectID_.isNull() ? QStringLiteral("(null)") : objectID_;
    escapedID.replace(u'_', QLatin1String("\\_"));
    o.objectID = stringFromMediaType(mediaType_) + u'_' + escapedID;
    // A null parent is written as 0.
    o.parentID = parentID_.isNull() ? QStringLiteral("0") : parentID_;
    o.restricted = restricted_;
    // The reader scans the authors for role ServiceType to restore appType_.
    o.authors.append({stringFromAppType(appType_), QStringLiteral("ServiceType")});
    // Album art is written only for audio items that have an icon.
    if ((mediaType_ == MediaTypeAudio || mediaType_ == MediaTypeAudioStream) && !iconUri_.isNull()) {
        o.albumArts.append({iconUri_, QString()});
        mask |= KVRDidlLite::kMaskAlbumArtURI;
    }
    if (!classType_.isNull()) {
        o.classType = classType_;
    } else {
        // Without a stored class, the class comes from the file name, and an unknown media type is
        // then set from that class, so this writer can change mediaType_.
        o.classType = KVRMimeTable::upnpClassForFilename(filename().value_or(QString()));
        if (mediaType_ == MediaTypeUnknown)
            setMediaTypeFromUPnPClass(o.classType);
    }

    const KVRMediaItemResourcePtr main = mainResource();
    const KVRMediaItemResource empty;
    // A null main resource is read as an empty one. Its content type is then empty, so the
    // protocol info comes from the file name.
    const KVRMediaItemResource& m = main ? *main : empty;

    KVRDidlResource r;
    r.uri = uri;
    // Protocol info comes from the file name when the resource has no content type, and from the
    // MIME type when it has no DLNA profile. Otherwise it is built as http-get:*:type:profile.
    if (m.contentType().isEmpty())
        r.protocolInfoText = ProtocolInfo::getProtocolInfo(filename().value_or(QString())).toString();
    else if (m.DLNA_PN().isEmpty())
        r.protocolInfoText = ProtocolInfo::getProtocolInfoFromMimeType(m.contentType()).toString();
    else
        r.protocolInfoText = QStringLiteral("http-get:*:") + m.contentType() + u':' + m.DLNA_PN();
    // The size is written only under this workaround, and a size of 0 is replaced by kFakeSize.
    if (workaround(kFakeSizePanasonicTV)) {
        r.size = m.size() != 0 ? m.size() : kFakeSize;
        mask |= KVRDidlLite::kMaskResSize;
    }
    // Photos never get a duration, and neither does a resource whose duration is 0 or negative.
    if (mediaType_ != MediaTypePhoto && m.duration() > 0) {
        r.duration = m.duration();
        mask |= KVRDidlLite::kMaskResDuration;
    }
    o.resources.append(r);

    KVRDidlLite::WriteOptions options;
    options.mask = mask;
    options.fixedDuration = Editions::isVantrel();
    options.resourceText = workaround(kUnescapeURLInDidl) ? KVRDidlLite::ResourceText::Unescaped
                                                          : KVRDidlLite::ResourceText::Escaped;
    QString text = KVRDidlLite::toDidl(o, options);
    // Drops a semicolon that sits right before the quote and > closing a start tag, such as the
    // end of a protocolInfo value.
    if (workaround(kNoSemicolonInProtocolInfo))
        text.replace(QLatin1String(";\">"), QLatin1String("\">"));
    // Cached for every item, so a local-media-server item returns this text on its next call.
    didl_ = text;
    return text;
}

QString KVRMediaItem::getDidl()
{
    {
        // The lock is released before building, and the writer takes it again itself.
        QMutexLocker lock(&didlMutex_);
        if (!didl_.isNull())
            return didl_;
    }
    return getDidlForURIMediaRenderer(uri(), KVRCurrentRendererProvider::current());
}

QString KVRMediaItem::updateDidl()
{
    {
        QMutexLocker lock(&didlMutex_);
        // The cache is nulled rather than emptied, because both the cache check and the
        // local-media-server check test isNull.
        didl_ = QString();
    }
    return getDidl();
}

// --- reader ---

KVRMediaItemPtr KVRMediaItem::initWithMetadata(const QString& metadata)
{
    QString text = metadata;
    // Only for text whose author names the YouTube service type. Bare ampersands in the captured
    // res text are escaped before parsing, and every occurrence of that text in the document is
    // replaced.
    if (text.contains(QLatin1String("YouTube</upnp:author>"))) {
        static const QRegularExpression re(QStringLiteral("<res.+>(.+)</res>"));
        const auto match = re.match(text);
        if (match.hasMatch() && match.lastCapturedIndex() == 1) {
            const QString group = match.captured(1);
            const QString escaped = KVRDidlLite::escapeBareAmpersands(group);
            if (escaped != group)
                text.replace(group, escaped);
        }
    }
    const auto objects = KVRDidlLite::fromDidl(text);
    // Text that does not parse, or parses to no objects, gives a plain item with no resources.
    if (!objects || objects->isEmpty())
        return create();
    // Only the first object is used, and its didl text is cached.
    return initWithDidlObject(objects->first(), true);
}

KVRMediaItemPtr KVRMediaItem::initWithDidlObject(const KVRDidlObject& object, bool setDidl)
{
    auto item = create();
    item->applyDidlObject(object, setDidl);
    return item;
}

void KVRMediaItem::applyDidlObject(const KVRDidlObject& o, bool setDidl)
{
    // Only the first artist and the first genre are kept.
    artist_ = o.artists.isEmpty() ? QString() : o.artists.first().name;
    genre_ = o.genres.isEmpty() ? QString() : o.genres.first();
    album_ = o.album;
    for (const KVRDidlResource& r : o.resources)
        mediaItemResourceList_.append(KVRMediaItemResource::initWithDidlResource(r));
    // The container flag follows the UPnP class prefix, not the media type.
    isContainer_ = o.classType.startsWith(QLatin1String("object.container"));
    restricted_ = o.restricted;
    classType_ = o.classType;
    classFriendlyName_ = o.classFriendlyName;

    // IDs written by getDidlForURIMediaRenderer carry the media type text before the first
    // underscore. Other IDs are kept as they are, and their type comes from the UPnP class.
    const qsizetype underscore = o.objectID.indexOf(u'_');
    if (o.objectID.startsWith(QLatin1String("kelvorotv.mediatype")) && underscore >= 0) {
        setMediaTypeFromString(o.objectID.left(underscore));
        QString id = o.objectID.mid(underscore + 1);
        id.replace(QLatin1String("\\_"), QLatin1String("_"));
        objectID_ = id;
    } else {
        objectID_ = o.objectID;
        setMediaTypeFromUPnPClass(classType_);
    }
    setParentID(o.parentID);
    title_ = o.title;

    // The date needs exactly three dash-separated parts. Each part is read by its leading digits
    // only, so a day part followed by a time still gives the day. Out-of-range numbers or any
    // other shape leave date_ invalid.
    const QStringList dateParts = o.date.split(u'-');
    if (dateParts.size() == 3) {
        const auto leadingInt = [](const QString& s) {
            static const QRegularExpression num(QStringLiteral("^\\s*([+-]?\\d+)"));
            const auto m = num.match(s);
            return m.hasMatch() ? m.captured(1).toInt() : 0;
        };
        const QDate d(leadingInt(dateParts.at(0)), leadingInt(dateParts.at(1)), leadingInt(dateParts.at(2)));
        date_ = d.isValid() ? d.startOfDay() : QDateTime();
    } else {
        date_ = QDateTime();
    }

    description_ = o.description;
    longDescription_ = o.longDescription;
    region_ = o.region;
    rating_ = o.rating;
    rights_ = o.rights;
    descriptionDate_ = o.descriptionDate;
    language_ = o.language;
    parentIconUri_ = QString();
    if (setDidl)
        didl_ = o.didl;

    iconUri_ = o.iconUri;
    // This must run after the media type is set above, because the fallback icon depends on
    // whether the item is a photo or audio.
    if (iconUri_.isEmpty()) {
        QString art;
        for (const KVRDidlAlbumArt& a : o.albumArts) {
            if (!a.uri.isEmpty()) {
                art = a.uri;
                break;
            }
        }
        // Turns an empty icon into null, because the writer tests isNull.
        iconUri_ = QString();
        if (mediaType_ == MediaTypePhoto) {
            // A photo with fewer than two resources uses the first non-empty album art, else its
            // first resource. With two or more resources, it uses the resource whose DLNA size is
            // TN, if there is one.
            if (mediaItemResourceList_.size() < 2) {
                if (!art.isEmpty())
                    iconUri_ = art;
                else if (!mediaItemResourceList_.isEmpty())
                    iconUri_ = mediaItemResourceList_.first()->uri();
            } else if (const auto thumb = findResourceWithDLNASize(QStringLiteral("TN"))) {
                iconUri_ = thumb->uri();
            }
        } else if (isAudio() && !art.isEmpty()) {
            iconUri_ = art;
        }
    }

    // An empty creator falls back to the album.
    creator_ = o.creator.isEmpty() ? o.album : o.creator;
    for (const KVRDidlPerson& author : o.authors) {
        if (author.role == u"ServiceType") {
            // The last ServiceType author wins, and only a local-media-server item becomes
            // shareable.
            appType_ = appTypeFromString(author.name);
            shareable_ = appType_ == AppTypeLocalMediaServer;
        }
    }
}
