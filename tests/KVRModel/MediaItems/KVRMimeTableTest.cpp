/*
 * Pins the MIME table row by row: file name to MIME type, MIME type to the fourth protocolInfo
 * field, and file name to UPnP class. It then checks that every extension in the table is covered
 * and that the profile table has a fixed size. It also shows that the separate KVRCommon lookup
 * gives different answers for some endings, and that ProtocolInfo splits and rebuilds its four
 * colon-separated fields. The tests hold no shared state.
 */
#include "KVRModel/MediaItems/KVRMimeTable.h"
#include "KVRModel/MediaItems/ProtocolInfo.h"

#include "KVRCommon/KVRCommon.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {
// A common suffix that the table appends after the profile for many audio and video types.
const char* const kStream = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
}

// The whole table pinned: file name -> MIME type -> fourth protocolInfo
// field -> UPnP class. A change here changes what televisions are told.
TEST(KVRMimeTableTest, FixedTable)
{
    struct Row {
        const char* file;
        const char* mime;
        QString dlna;
        const char* upnpClass;
    };
    const QString s = kStream;
    // Extensions match case-insensitively. An unknown extension, no extension, and a dot only in a
    // directory name all give the octet-stream type and the plain item class.
    const Row rows[] = {
        {"a.jpg", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "object.item.imageItem.photo"},
        {"a.JPEG", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "object.item.imageItem.photo"},
        {"a.jpe", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "object.item.imageItem.photo"},
        {"a.png", "image/png", "DLNA.ORG_PN=PNG_LRG", "object.item.imageItem.photo"},
        {"a.gif", "image/gif", "DLNA.ORG_PN=GIF_LRG", "object.item.imageItem.photo"},
        {"a.bmp", "image/bmp", "*", "object.item.imageItem.photo"},
        {"a.tif", "image/tiff", "*", "object.item.imageItem.photo"},
        {"a.tiff", "image/tiff", "*", "object.item.imageItem.photo"},
        {"a.mp3", "audio/mpeg", "DLNA.ORG_PN=MP3;" + s, "object.item.audioItem.musicTrack"},
        {"a.m4a", "audio/mp4", "DLNA.ORG_PN=AAC_ISO_320;" + s, "object.item.audioItem.musicTrack"},
        {"a.aac", "audio/aac", "*", "object.item.audioItem.musicTrack"},
        {"a.adts", "audio/vnd.dlna.adts", "DLNA.ORG_PN=AAC_ADTS_320;" + s, "object.item.audioItem.musicTrack"},
        {"a.wav", "audio/wav", "*", "object.item.audioItem.musicTrack"},
        {"a.wma", "audio/x-ms-wma", "DLNA.ORG_PN=WMABASE;" + s, "object.item.audioItem.musicTrack"},
        {"a.flac", "audio/flac", "*", "object.item.audioItem.musicTrack"},
        {"a.ogg", "audio/ogg", "*", "object.item.audioItem.musicTrack"},
        {"a.oga", "audio/ogg", "*", "object.item.audioItem.musicTrack"},
        {"a.aif", "audio/x-aiff", "*", "object.item.audioItem.musicTrack"},
        {"a.aiff", "audio/x-aiff", "*", "object.item.audioItem.musicTrack"},
        {"a.l16", "audio/L16", "DLNA.ORG_PN=LPCM;" + s, "object.item.audioItem.musicTrack"},
        {"a.pcm", "audio/L16", "DLNA.ORG_PN=LPCM;" + s, "object.item.audioItem.musicTrack"},
        {"a.mp4", "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;" + s, "object.item.videoItem"},
        {"a.m4v", "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;" + s, "object.item.videoItem"},
        {"a.f4v", "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;" + s, "object.item.videoItem"},
        {"a.mpg", "video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;" + s, "object.item.videoItem"},
        {"a.mpeg", "video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;" + s, "object.item.videoItem"},
        {"a.mpe", "video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;" + s, "object.item.videoItem"},
        {"a.m2v", "video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;" + s, "object.item.videoItem"},
        {"a.ts", "video/mp2t", "*", "object.item.videoItem"},
        {"a.m2ts", "video/vnd.dlna.mpeg-tts", "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;" + s, "object.item.videoItem"},
        {"a.mts", "video/vnd.dlna.mpeg-tts", "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;" + s, "object.item.videoItem"},
        {"a.tts", "video/vnd.dlna.mpeg-tts", "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;" + s, "object.item.videoItem"},
        {"a.avi", "video/x-msvideo", "*", "object.item.videoItem"},
        {"a.divx", "video/x-msvideo", "*", "object.item.videoItem"},
        {"a.wmv", "video/x-ms-wmv", "DLNA.ORG_PN=WMVHIGH_FULL;" + s, "object.item.videoItem"},
        {"a.asf", "video/x-ms-asf", "DLNA.ORG_PN=MPEG4_P2_ASF_SP_G726;" + s, "object.item.videoItem"},
        {"a.mov", "video/quicktime", "*", "object.item.videoItem"},
        {"a.qt", "video/quicktime", "*", "object.item.videoItem"},
        {"a.mkv", "video/x-matroska", "DLNA.ORG_OP=01;DLNA.ORG_CI=0", "object.item.videoItem"},
        {"a.flv", "video/x-flv", "DLNA.ORG_OP=01;DLNA.ORG_CI=0", "object.item.videoItem"},
        {"a.3gp", "video/3gpp", "*", "object.item.videoItem"},
        {"a.3g2", "video/3gpp2", "*", "object.item.videoItem"},
        {"a.ogv", "video/ogg", "*", "object.item.videoItem"},
        {"a.webm", "video/webm", "*", "object.item.videoItem"},
        {"a.m3u8", "application/vnd.apple.mpegurl", "*", "object.item"},
        {"a.m3u", "audio/x-mpegurl", "*", "object.item.audioItem.musicTrack"},
        {"a.pls", "audio/x-scpls", "*", "object.item.audioItem.musicTrack"},
        {"a.xml", "text/xml", "*", "object.item"},
        {"a.htm", "text/html", "*", "object.item"},
        {"a.html", "text/html", "*", "object.item"},
        {"a.txt", "text/plain", "*", "object.item"},
        {"a.unknownext", "application/octet-stream", "*", "object.item"},
        {"noextension", "application/octet-stream", "*", "object.item"},
        {"dir.mp4/file", "application/octet-stream", "*", "object.item"},
    };
    QSet<QString> covered;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(KVRMimeTable::mimeTypeForFilename(r.file), r.mime);
        EXPECT_EQ(KVRMimeTable::dlnaExtensionForMimeType(r.mime), r.dlna);
        EXPECT_EQ(KVRMimeTable::upnpClassForFilename(r.file), r.upnpClass);
        // The text after the last dot, lower-cased, is taken as the extension; a name with no dot
        // is taken whole.
        covered.insert(QString(r.file).section('.', -1).toLower());
    }
    // Every extension of the table is pinned above.
    for (const auto& e : KVRMimeTable::extensionTable())
        EXPECT_TRUE(covered.contains(e.extension)) << e.extension;
    // Profile entries reached only through MIME types.
    EXPECT_EQ(KVRMimeTable::dlnaExtensionForMimeType("AUDIO/MPEG"), "DLNA.ORG_PN=MP3;" + s);
    // MIME aliases with no extension row of their own still reach the audio profile entries.
    EXPECT_EQ(KVRMimeTable::dlnaExtensionForMimeType("audio/x-m4a"), "DLNA.ORG_PN=AAC_ISO_320;" + s);
    EXPECT_EQ(KVRMimeTable::dlnaExtensionForMimeType("audio/mp4a-latm"), "DLNA.ORG_PN=AAC_ISO_320;" + s);
    // A MIME type with no profile entry gives "*".
    EXPECT_EQ(KVRMimeTable::dlnaExtensionForMimeType("video/avi"), "*");
    // The count is pinned, so adding or removing a profile entry needs this test updated.
    EXPECT_EQ(KVRMimeTable::profileTable().size(), 20);
}

TEST(KVRMimeTableTest, CommonTypesByEnding)
{
    // This lookup is separate from KVRMimeTable: the upper-case path still matches, but ".jpeg" is
    // unknown, and m4a and avi give other MIME types than the table.
    EXPECT_EQ(KVRCommon::GetMIMETypeForFileAtPath("/A/B.MP4"), "video/mp4");
    EXPECT_EQ(KVRCommon::GetMIMETypeForFileAtPath("photo.jpeg"), "application/octet-stream");
    EXPECT_EQ(KVRCommon::GetMIMETypeForFileAtPath("x.m4a"), "audio/mp4a-latm");
    EXPECT_EQ(KVRCommon::GetMIMETypeForFileAtPath("x.avi"), "video/avi");
}

TEST(ProtocolInfoTest, ParsesAndKeepsTheText)
{
    // protocolInfo text is four colon-separated fields; the DLNA profile name is read from the
    // fourth.
    const ProtocolInfo p("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01");
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ(p.protocol(), "http-get");
    EXPECT_EQ(p.mask(), "*");
    EXPECT_EQ(p.contentType(), "image/jpeg");
    EXPECT_EQ(p.extra(), "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01");
    EXPECT_EQ(p.dlnaPN(), "JPEG_TN");
    EXPECT_EQ(p.toString(), "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01");

    // Three fields are not valid.
    EXPECT_FALSE(ProtocolInfo("http-get:*:video/mp4").isValid());
    // Five fields do not parse, and the text comes back empty.
    EXPECT_EQ(ProtocolInfo("a:b:c:d:e").toString(), "");
    // A "*" fourth field has no profile name.
    EXPECT_EQ(ProtocolInfo("http-get:*:video/mp4:*").dlnaPN(), "");
    // Building from a file name goes through the table: http-get, a "*" mask, the MIME type, then
    // the DLNA field.
    EXPECT_EQ(ProtocolInfo::getProtocolInfo("dummy.mp4").toString(),
              "http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;" + QString(kStream));
    EXPECT_EQ(ProtocolInfo::getProtocolInfo("x.mov").toString(), "http-get:*:video/quicktime:*");
    // With the flag false the fourth field is "*", even for a type whose table entry has a
    // profile.
    EXPECT_EQ(ProtocolInfo::getProtocolInfoFromMimeType("image/png", false).toString(), "http-get:*:image/png:*");
}
