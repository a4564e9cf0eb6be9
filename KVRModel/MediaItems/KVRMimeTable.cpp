/*
 * Maps file names to MIME types, MIME types to the fourth DLNA protocolInfo field, and MIME types
 * to UPnP classes. The first two lookups search constant tables front to back, comparing
 * case-insensitively against Latin-1 strings and returning the first match. Filename lookups use
 * the extension of the last path component and fall back to application/octet-stream. Profile
 * lookups fall back to "*". extensionTable and profileTable hand out copies of the raw entries,
 * whose char pointers point into the static arrays.
 */
#include "KVRModel/MediaItems/KVRMimeTable.h"

#include <QFileInfo>

namespace {

// DLNA transfer flags for streamed content: sender paced off, streaming
// transfer mode, background transfer, connection stall allowed, DLNA 1.5.
#define KVR_STREAM_FLAGS "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"

// Each extension appears once and is stored without its dot. Several extensions share one MIME
// type (jpg, jpeg and jpe), and f4v maps to video/mp4.
const KVRMimeTable::ExtensionEntry kExtensions[] = {
    // images
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    // audio
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"adts", "audio/vnd.dlna.adts"},
    {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"l16", "audio/L16"},
    {"pcm", "audio/L16"},
    // video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"m2v", "video/mpeg"},
    {"ts", "video/mp2t"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
    {"mts", "video/vnd.dlna.mpeg-tts"},
    {"tts", "video/vnd.dlna.mpeg-tts"},
    {"avi", "video/x-msvideo"},
    {"divx", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"flv", "video/x-flv"},
    {"f4v", "video/mp4"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"ogv", "video/ogg"},
    {"webm", "video/webm"},
    // playlists and text
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m3u", "audio/x-mpegurl"},
    {"pls", "audio/x-scpls"},
    {"xml", "text/xml"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"txt", "text/plain"},
};

// audio/x-m4a, audio/mp4a-latm and video/avi are never produced by the extension table, so they
// match only when a caller passes a MIME type from elsewhere. Types missing here, such as
// image/bmp or audio/flac, get "*".
const KVRMimeTable::ProfileEntry kProfiles[] = {
    // images: the profile alone (the large size class of each format)
    {"image/jpeg", "DLNA.ORG_PN=JPEG_LRG"},
    {"image/png", "DLNA.ORG_PN=PNG_LRG"},
    {"image/gif", "DLNA.ORG_PN=GIF_LRG"},
    // audio
    {"audio/mpeg", "DLNA.ORG_PN=MP3;" KVR_STREAM_FLAGS},
    {"audio/L16", "DLNA.ORG_PN=LPCM;" KVR_STREAM_FLAGS},
    {"audio/mp4", "DLNA.ORG_PN=AAC_ISO_320;" KVR_STREAM_FLAGS},
    {"audio/x-m4a", "DLNA.ORG_PN=AAC_ISO_320;" KVR_STREAM_FLAGS},
    {"audio/mp4a-latm", "DLNA.ORG_PN=AAC_ISO_320;" KVR_STREAM_FLAGS},
    {"audio/vnd.dlna.adts", "DLNA.ORG_PN=AAC_ADTS_320;" KVR_STREAM_FLAGS},
    {"audio/x-ms-wma", "DLNA.ORG_PN=WMABASE;" KVR_STREAM_FLAGS},
    // video
    {"video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;" KVR_STREAM_FLAGS},
    {"video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;" KVR_STREAM_FLAGS},
    {"video/vnd.dlna.mpeg-tts", "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;" KVR_STREAM_FLAGS},
    {"video/x-ms-wmv", "DLNA.ORG_PN=WMVHIGH_FULL;" KVR_STREAM_FLAGS},
    {"video/x-ms-asf", "DLNA.ORG_PN=MPEG4_P2_ASF_SP_G726;" KVR_STREAM_FLAGS},
    // formats without a DLNA profile (the last two still seekable by range)
    {"video/x-msvideo", "*"},
    {"video/avi", "*"},
    {"video/quicktime", "*"},
    {"video/x-matroska", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    {"video/x-flv", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
};

QString lastExtension(const QString& filename)
{
    // The extension of the last path component only ("a.b/c" has none).
    const qsizetype slash = filename.lastIndexOf(u'/');
    const QString name = slash >= 0 ? filename.mid(slash + 1) : filename;
    // Unlike pathExtension, a leading dot counts here: ".mp3" gives "mp3", whereas pathExtension
    // gives nothing.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return {};
    // A trailing dot, as in "movie.", gives an empty extension, which mimeTypeForFilename treats
    // as unknown.
    return name.mid(dot + 1);
}

}  // namespace

// Shared fallback for every unknown or missing extension.
const QString KVRMimeTable::kOctetStream = QStringLiteral("application/octet-stream");

QString KVRMimeTable::mimeTypeForExtension(const QString& extension)
{
    // First match wins, and the argument must not include the dot: ".mp4" finds nothing and yields
    // octet-stream, while "MP4" matches video/mp4.
    for (const auto& e : kExtensions) {
        if (extension.compare(QLatin1String(e.extension), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(e.mimeType);
    }
    return kOctetStream;
}

QString KVRMimeTable::mimeTypeForFilename(const QString& filename)
{
    // Example: "/Media/Clip.MKV" gives "MKV", which matches video/x-matroska; "dir.v2/readme" has
    // no extension and returns octet-stream without searching the table.
    const QString ext = lastExtension(filename);
    if (ext.isEmpty())
        return kOctetStream;
    return mimeTypeForExtension(ext);
}

QString KVRMimeTable::dlnaExtensionForMimeType(const QString& mimeType)
{
    // Matches the whole string only: parameters are not stripped, so "audio/L16;rate=44100" falls
    // through to "*".
    for (const auto& p : kProfiles) {
        if (mimeType.compare(QLatin1String(p.mimeType), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(p.dlnaExtension);
    }
    return QStringLiteral("*");
}

QString KVRMimeTable::upnpClassForMimeType(const QString& mimeType)
{
    // Only the top-level type is tested, so text, application and playlist types, including
    // octet-stream, all end up as object.item.
    if (mimeType.startsWith(QLatin1String("audio/"), Qt::CaseInsensitive))
        return QStringLiteral("object.item.audioItem.musicTrack");
    if (mimeType.startsWith(QLatin1String("video/"), Qt::CaseInsensitive))
        return QStringLiteral("object.item.videoItem");
    if (mimeType.startsWith(QLatin1String("image/"), Qt::CaseInsensitive))
        return QStringLiteral("object.item.imageItem.photo");
    return QStringLiteral("object.item");
}

QString KVRMimeTable::upnpClassForFilename(const QString& filename)
{
    // Unknown extensions arrive as application/octet-stream and so give object.item.
    return upnpClassForMimeType(mimeTypeForFilename(filename));
}

QList<KVRMimeTable::ExtensionEntry> KVRMimeTable::extensionTable()
{
    // Builds a new list on each call; the char pointers inside still point into the static table.
    return QList<ExtensionEntry>(std::begin(kExtensions), std::end(kExtensions));
}

QList<KVRMimeTable::ProfileEntry> KVRMimeTable::profileTable()
{
    return QList<ProfileEntry>(std::begin(kProfiles), std::end(kProfiles));
}

QString KVRMimeTable::pathExtension(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = slash >= 0 ? path.mid(slash + 1) : path;
    const qsizetype dot = name.lastIndexOf(u'.');
    // dot <= 0 also rejects a leading dot, so ".hidden" and "dir/.profile" have no extension.
    if (dot <= 0) return {};
    return name.mid(dot + 1);
}
