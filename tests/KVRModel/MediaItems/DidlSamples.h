/*
 * Builds the media items and the exact DIDL-Lite strings the writer must produce for them, so both
 * the writer tests and the oracle test compare against the same text. mirrorItem and richAudioItem
 * create the inputs. kMirrorOstrel and kMirrorVantrel are two expected outputs for the mirror
 * item; they differ only in the duration attribute on res. kRichOstrel covers escaping and the
 * optional elements. Every expected string is kHeader followed by one item element and the closing
 * tags, and it must match byte for byte.
 */
#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QString>

// The item of one mirroring session and the DIDL-Lite our writer must give
// for it (byte for byte), shared by the writer tests and the oracle test.
namespace didlsamples {

// The expected strings spell this ID and the mirror URL out literally rather than building them
// from these constants, so changing either constant breaks the match.
inline const QString kContextID = QStringLiteral("3f786850e387550fdab836ed7e6dc881de23001b");
inline const QString kMirrorURL = QStringLiteral("http://192.168.1.20:8080/mirror/") + kContextID;

inline KVRMediaItemPtr mirrorItem()
{
    auto item = KVRMediaItem::initWithUriTitleDuration(QStringLiteral("mirror://OurScreen"), QStringLiteral("KelvoroTV"), 0);
    item->setMediaType(KVRMediaItem::MediaTypeVideo);
    item->setObjectID(QStringLiteral("mirror://OurScreen"));
    item->setFilename(QStringLiteral("dummy.mp4"));
    return item;
}

// Opening DIDL-Lite element with the default, dc, upnp and dlna namespaces. Every expected string
// starts with it.
inline const QString kHeader = QStringLiteral(
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">");

// Has no duration on res. The author element still reads "Generic" and the genre reads "Unknown",
// although mirrorItem sets neither an app type nor a genre.
inline const QString kMirrorOstrel =
    kHeader +
    QStringLiteral(
        "<item id=\"kelvorotv.mediatype.video_mirror://OurScreen\" parentID=\"0\" restricted=\"0\">"
        "<dc:title>KelvoroTV</dc:title>"
        "<upnp:author role=\"ServiceType\">Generic</upnp:author>"
        "<upnp:genre>Unknown</upnp:genre>"
        "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
        "DLNA.ORG_FLAGS=01700000000000000000000000000000\">http://192.168.1.20:8080/mirror/"
        "3f786850e387550fdab836ed7e6dc881de23001b</res>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        "</item></DIDL-Lite>");

// Identical to kMirrorOstrel except for duration="240:10:15.000" on res, which comes before
// protocolInfo.
inline const QString kMirrorVantrel =
    kHeader +
    QStringLiteral(
        "<item id=\"kelvorotv.mediatype.video_mirror://OurScreen\" parentID=\"0\" restricted=\"0\">"
        "<dc:title>KelvoroTV</dc:title>"
        "<upnp:author role=\"ServiceType\">Generic</upnp:author>"
        "<upnp:genre>Unknown</upnp:genre>"
        "<res duration=\"240:10:15.000\" protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;"
        "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\">"
        "http://192.168.1.20:8080/mirror/3f786850e387550fdab836ed7e6dc881de23001b</res>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        "</item></DIDL-Lite>");

// A fuller item: audio with artist, album, genre, icon, a query URI with
// "&", a content type with a stored DLNA profile and a duration.
inline KVRMediaItemPtr richAudioItem()
{
    // The title mixes &, quotes and angle brackets to exercise escaping. The duration 75 is
    // expected as "0:01:15.000", that is 1 minute and 15 seconds.
    auto item = KVRMediaItem::initWithUriTitleDuration(QStringLiteral("http://example.invalid/song.mp3"),
                                                       QStringLiteral("Rock & \"Roll\" <Live>"), 75);
    item->setMediaType(KVRMediaItem::MediaTypeAudio);
    item->setAppType(KVRMediaItem::AppTypeShoutcast);
    item->setObjectID(QStringLiteral("track_7"));
    item->setParentID(QStringLiteral("album_1"));
    item->setRestricted(true);
    item->setCreator(QStringLiteral("Creator"));
    item->setArtist(QStringLiteral("Artist"));
    item->setAlbum(QStringLiteral("Album"));
    item->setGenre(QStringLiteral("Jazz"));
    item->setIconUri(QStringLiteral("http://example.invalid/art.jpg?w=1&h=2"));
    item->mainResource()->setContentType(QStringLiteral("audio/mpeg"));
    // The stored profile text is copied verbatim into protocolInfo after "audio/mpeg:".
    item->mainResource()->setDLNA_PN(QStringLiteral("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"));
    return item;
}

// The "&" between the query parameters must appear as "&amp;" inside res.
inline const QString kRichURL = QStringLiteral("http://192.168.1.20:8080/file?a=1&b=2");

// The C++ "\\_" puts a literal backslash before the underscore of "track_7" in the id, while
// parentID keeps "album_1" unchanged. The title shows all four escapes. The AppTypeShoutcast item
// yields the "Shoutcast" author, and restricted becomes "1". The element order is title, creator,
// artist, author, album, genre, albumArtURI, res, class.
inline const QString kRichOstrel =
    kHeader +
    QStringLiteral(
        "<item id=\"kelvorotv.mediatype.audio_track\\_7\" parentID=\"album_1\" restricted=\"1\">"
        "<dc:title>Rock &amp; &quot;Roll&quot; &lt;Live&gt;</dc:title>"
        "<dc:creator>Creator</dc:creator>"
        "<upnp:artist>Artist</upnp:artist>"
        "<upnp:author role=\"ServiceType\">Shoutcast</upnp:author>"
        "<upnp:album>Album</upnp:album>"
        "<upnp:genre>Jazz</upnp:genre>"
        "<upnp:albumArtURI>http://example.invalid/art.jpg?w=1&amp;h=2</upnp:albumArtURI>"
        "<res duration=\"0:01:15.000\" protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\">"
        "http://192.168.1.20:8080/file?a=1&amp;b=2</res>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "</item></DIDL-Lite>");

}  // namespace didlsamples
