#pragma once

#include <QString>

// Browse results captured from a real media server (Rygel 0.42, media-export
// over an MP4 video, an ID3-tagged MP3 and a JPEG image made by ffmpeg, with
// its default transcoders advertised), as the end-to-end test
// e2e_didl_rygel receives them. Multi-resource items, a MIME type with
// parameters, escaped text, non-ASCII text and attributes we do not know.
namespace rygelsamples {

// BrowseDirectChildren of "0": one container with two resources.
inline const QString kRoot = QString::fromUtf8(
        R"didl(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">)didl"
        R"didl(<container parentID="0" id="Filesystem" childCount="1" searchable="1" restricted="1">)didl"
        R"didl(<dc:title>Files &amp; Folders</dc:title><upnp:class>object.container</upnp:class>)didl"
        R"didl(<upnp:containerUpdateID>2</upnp:containerUpdateID><upnp:objectUpdateID>2</upnp:objectUpdateID>)didl"
        R"didl(<upnp:totalDeletedChildCount>0</upnp:totalDeletedChildCount>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.item.imageItem</upnp:searchClass>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.item.imageItem.photo</upnp:searchClass>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.item.videoItem</upnp:searchClass>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.item.audioItem</upnp:searchClass>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.item.audioItem.musicTrack</upnp:searchClass>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.item.playlistItem</upnp:searchClass>)didl"
        R"didl(<upnp:searchClass includeDerived="1">object.container</upnp:searchClass>)didl"
        R"didl(<res protocolInfo="http-get:*:text/xml:DLNA.ORG_PN=DIDL_S;DLNA.ORG_FLAGS=00f00000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/RmlsZXN5c3RlbQ%3D%3D/res/didl_s_playlist.xml</res>)didl"
        R"didl(<res protocolInfo="http-get:*:audio/x-mpegurl:*">http://10.231.132.1:51750/MediaExport/i/RmlsZXN5c3RlbQ%3D%3D/res/m3u_playlist.m3u</res>)didl"
        R"didl(</container></DIDL-Lite>)didl");

// BrowseDirectChildren of the exported folder: audio, photo, video.
inline const QString kFolder = QString::fromUtf8(
        R"didl(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">)didl"
        R"didl(<item id="738a348558edac2b61a842b4f2eb9a1a" parentID="1e7e026259a32eae0dd813e0b652b468" restricted="0" dlna:dlnaManaged="00000010">)didl"
        R"didl(<dc:title>Tone &amp; &lt;Test&gt;</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>)didl"
        R"didl(<dc:date>2026-12-12T14:53:02Z</dc:date><upnp:objectUpdateID>5</upnp:objectUpdateID>)didl"
        R"didl(<upnp:artist>Skyvane Artist</upnp:artist><upnp:genre>Test Genre</upnp:genre>)didl"
        R"didl(<res size="24600" duration="0:00:03.000" nrAudioChannels="1" sampleFrequency="44100" protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_OP=01">http://10.231.132.1:51750/MediaExport/i/NzM4YTM0ODU1OGVkYWMyYjYxYTg0MmI0ZjJlYjlhMWE%3D/res/primary_http.mp3</res>)didl"
        R"didl(<res duration="0:00:03.000" sampleFrequency="128" protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/NzM4YTM0ODU1OGVkYWMyYjYxYTg0MmI0ZjJlYjlhMWE%3D/res/MP3.mp3</res>)didl"
        R"didl(<res duration="0:00:03.000" sampleFrequency="256" protocolInfo="http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/NzM4YTM0ODU1OGVkYWMyYjYxYTg0MmI0ZjJlYjlhMWE%3D/res/AAC_ADTS_320.adts</res>)didl"
        R"didl(<res duration="0:00:03.000" bitrate="176400" bitsPerSample="16" nrAudioChannels="2" sampleFrequency="44100" protocolInfo="http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/NzM4YTM0ODU1OGVkYWMyYjYxYTg0MmI0ZjJlYjlhMWE%3D/res/LPCM.lpcm</res>)didl"
        R"didl(<upnp:album>Album été</upnp:album></item>)didl"
        R"didl(<item id="74388c72cc7d13f5abd358f0bf53192f" parentID="1e7e026259a32eae0dd813e0b652b468" restricted="0" dlna:dlnaManaged="00000010">)didl"
        R"didl(<dc:title>picture</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>)didl"
        R"didl(<dc:date>2026-12-12T14:53:02Z</dc:date><upnp:objectUpdateID>3</upnp:objectUpdateID>)didl"
        R"didl(<res size="16877" resolution="640x480" protocolInfo="http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00f00000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/NzQzODhjNzJjYzdkMTNmNWFiZDM1OGYwYmY1MzE5MmY%3D/res/primary_http.jpg</res>)didl"
        R"didl(</item>)didl"
        R"didl(<item id="92f6664d5f9352f7074e50221db02c49" parentID="1e7e026259a32eae0dd813e0b652b468" restricted="0" dlna:dlnaManaged="00000010">)didl"
        R"didl(<dc:title>clip</dc:title><upnp:class>object.item.videoItem</upnp:class><dc:date>2026-12-12T14:53:02Z</dc:date>)didl"
        R"didl(<upnp:objectUpdateID>8</upnp:objectUpdateID>)didl"
        R"didl(<res size="77977" duration="0:00:03.000" bitrate="8096" colorDepth="24" resolution="320x240" nrAudioChannels="1" sampleFrequency="44100" protocolInfo="http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_L3L_SD_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/OTJmNjY2NGQ1ZjkzNTJmNzA3NGU1MDIyMWRiMDJjNDk%3D/res/primary_http.mp4</res>)didl"
        R"didl(<res duration="0:00:03.000" bitrate="158000" resolution="320x240" sampleFrequency="64" protocolInfo="http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/OTJmNjY2NGQ1ZjkzNTJmNzA3NGU1MDIyMWRiMDJjNDk%3D/res/AVC_MP4_BL_CIF15_AAC_520.mp4</res>)didl"
        R"didl(<res duration="0:00:03.000" bitrate="211500" resolution="720x480" sampleFrequency="192" protocolInfo="http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_NA_ISO;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/OTJmNjY2NGQ1ZjkzNTJmNzA3NGU1MDIyMWRiMDJjNDk%3D/res/MPEG_TS_SD_NA_ISO.mpg</res>)didl"
        R"didl(<res duration="0:00:03.000" bitrate="211500" resolution="720x576" sampleFrequency="192" protocolInfo="http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/OTJmNjY2NGQ1ZjkzNTJmNzA3NGU1MDIyMWRiMDJjNDk%3D/res/MPEG_TS_SD_EU_ISO.mpg</res>)didl"
        R"didl(<res duration="0:00:03.000" bitrate="211500" resolution="1280x720" sampleFrequency="192" protocolInfo="http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000">http://10.231.132.1:51750/MediaExport/i/OTJmNjY2NGQ1ZjkzNTJmNzA3NGU1MDIyMWRiMDJjNDk%3D/res/MPEG_TS_HD_NA_ISO.mpg</res>)didl"
        R"didl(</item></DIDL-Lite>)didl");

}  // namespace rygelsamples
