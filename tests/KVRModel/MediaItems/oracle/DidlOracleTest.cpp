// The DIDL-Lite we write, parsed by gupnp-av's DIDL-Lite parser: what a
// real UPnP stack reads from our metadata must be what we meant.

#include "DidlSamples.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "platform/settings/Edition.h"

#include <gtest/gtest.h>

#include <libgupnp-av/gupnp-av.h>

#include <string>
#include <vector>

using namespace didlsamples;

namespace {

// Holds what gupnp-av reports for one res element; the tests expect a duration of -1 where none
// was written.
struct OracleResource {
    std::string uri;
    std::string protocol;
    std::string network;
    std::string mime;
    std::string dlnaProfile;
    long duration = -1;
    gint64 size = -1;
};

// Plain copy of one parsed item, so no GObject is touched after parsing ends.
struct OracleItem {
    std::string id;
    std::string parentID;
    std::string title;
    std::string upnpClass;
    std::string creator;
    std::string album;
    std::string genre;
    bool restricted = false;
    std::vector<OracleResource> resources;
};

std::string str(const char* s)
{
    // gupnp-av returns null for absent values; mapping null to "" lets tests compare missing
    // fields with empty strings.
    return s ? std::string(s) : std::string();
}

// Handler for the parser's "item-available" signal; data is the vector given at connect time.
// Containers raise another signal and are not collected.
void onItem(GUPnPDIDLLiteParser*, GUPnPDIDLLiteObject* object, gpointer data)
{
    auto* items = static_cast<std::vector<OracleItem>*>(data);
    OracleItem item;
    item.id = str(gupnp_didl_lite_object_get_id(object));
    item.parentID = str(gupnp_didl_lite_object_get_parent_id(object));
    item.title = str(gupnp_didl_lite_object_get_title(object));
    item.upnpClass = str(gupnp_didl_lite_object_get_upnp_class(object));
    item.creator = str(gupnp_didl_lite_object_get_creator(object));
    item.album = str(gupnp_didl_lite_object_get_album(object));
    item.genre = str(gupnp_didl_lite_object_get_genre(object));
    item.restricted = gupnp_didl_lite_object_get_restricted(object);
    // The returned list owns a reference to each resource, released in the loop; the list itself
    // is freed after it.
    GList* resources = gupnp_didl_lite_object_get_resources(object);
    for (GList* l = resources; l; l = l->next) {
        auto* res = GUPNP_DIDL_LITE_RESOURCE(l->data);
        OracleResource r;
        r.uri = str(gupnp_didl_lite_resource_get_uri(res));
        GUPnPProtocolInfo* info = gupnp_didl_lite_resource_get_protocol_info(res);
        // Without protocol info the four protocol fields stay empty.
        if (info) {
            r.protocol = str(gupnp_protocol_info_get_protocol(info));
            r.network = str(gupnp_protocol_info_get_network(info));
            r.mime = str(gupnp_protocol_info_get_mime_type(info));
            r.dlnaProfile = str(gupnp_protocol_info_get_dlna_profile(info));
        }
        r.duration = gupnp_didl_lite_resource_get_duration(res);
        r.size = gupnp_didl_lite_resource_get_size64(res);
        item.resources.push_back(r);
        g_object_unref(res);
    }
    g_list_free(resources);
    items->push_back(item);
}

std::vector<OracleItem> parse(const QString& didl, std::string* error)
{
    std::vector<OracleItem> items;
    GUPnPDIDLLiteParser* parser = gupnp_didl_lite_parser_new();
    g_signal_connect(parser, "item-available", G_CALLBACK(onItem), &items);
    GError* err = nullptr;
    // The UTF-8 buffer is kept in a named variable so its data stays valid for the whole parse.
    const QByteArray utf8 = didl.toUtf8();
    if (!gupnp_didl_lite_parser_parse_didl(parser, utf8.constData(), &err)) {
        *error = err ? err->message : "unknown error";
        g_clear_error(&err);
    }
    g_object_unref(parser);
    return items;
}

// Restores the previous edition on scope exit, including when a failed ASSERT returns early from
// the test.
class EditionGuard {
public:
    explicit EditionGuard(Edition e) : saved_(Editions::current()) { Editions::setCurrent(e); }
    ~EditionGuard() { Editions::setCurrent(saved_); }

private:
    Edition saved_;
};

}  // namespace

TEST(DidlOracleTest, MirroringItemAsSeenByGupnpAv)
{
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        // The guard is per iteration, so each edition is set and then undone before the next.
        EditionGuard e(edition);
        const QString didl = mirrorItem()->getDidlForURIMediaRenderer(kMirrorURL, nullptr);
        std::string error;
        const auto items = parse(didl, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(items.size(), 1u);
        const OracleItem& item = items.front();
        EXPECT_EQ(item.id, "kelvorotv.mediatype.video_mirror://OurScreen");
        EXPECT_EQ(item.parentID, "0");
        EXPECT_EQ(item.title, "KelvoroTV");
        EXPECT_EQ(item.upnpClass, "object.item.videoItem");
        EXPECT_EQ(item.genre, "Unknown");
        EXPECT_FALSE(item.restricted);
        ASSERT_EQ(item.resources.size(), 1u);
        const OracleResource& r = item.resources.front();
        EXPECT_EQ(r.uri, kMirrorURL.toStdString());
        EXPECT_EQ(r.protocol, "http-get");
        EXPECT_EQ(r.network, "*");
        EXPECT_EQ(r.mime, "video/mp4");
        EXPECT_EQ(r.dlnaProfile, "MPEG4_P2_SP_AAC");
        // Only Vantrel writes a duration: 240·3600 + 10·60 + 15 = 864615 seconds.
        if (edition == Edition::Vantrel)
            EXPECT_EQ(r.duration, 240 * 3600 + 10 * 60 + 15);
        else
            EXPECT_EQ(r.duration, -1);
    }
}

// Escaped title and query URI, a stored profile, a duration and a size.
TEST(DidlOracleTest, RichItemAsSeenByGupnpAv)
{
    EditionGuard e(Edition::Ostrel);
    // Enables only the "FakeSizePanasonicTV" workaround; with it, the written resource carries the
    // size checked at the end.
    class Panasonic : public KVRWorkaroundSource {
        bool isWorkaroundEnabled(const QString& name) const override { return name == "FakeSizePanasonicTV"; }
    };
    const QString didl =
        richAudioItem()->getDidlForURIMediaRenderer(kRichURL, std::make_shared<Panasonic>());
    std::string error;
    const auto items = parse(didl, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(items.size(), 1u);
    const OracleItem& item = items.front();
    // The backslash before the underscore is part of the id as gupnp-av reads it.
    EXPECT_EQ(item.id, "kelvorotv.mediatype.audio_track\\_7");
    EXPECT_EQ(item.parentID, "album_1");
    EXPECT_TRUE(item.restricted);
    EXPECT_EQ(item.title, "Rock & \"Roll\" <Live>");
    EXPECT_EQ(item.creator, "Creator");
    EXPECT_EQ(item.album, "Album");
    EXPECT_EQ(item.genre, "Jazz");
    EXPECT_EQ(item.upnpClass, "object.item.audioItem.musicTrack");
    ASSERT_EQ(item.resources.size(), 1u);
    const OracleResource& r = item.resources.front();
    EXPECT_EQ(r.uri, kRichURL.toStdString());
    EXPECT_EQ(r.mime, "audio/mpeg");
    EXPECT_EQ(r.dlnaProfile, "MP3");
    EXPECT_EQ(r.duration, 75);
    EXPECT_EQ(r.size, 64286530);
}

// What gupnp-av writes, read by our reader: the other direction.
TEST(DidlOracleTest, GupnpAvWrittenDidlReadByOurReader)
{
    // Builds DIDL-Lite with gupnp-av's writer to check the reverse direction.
    GUPnPDIDLLiteWriter* writer = gupnp_didl_lite_writer_new(nullptr);
    GUPnPDIDLLiteItem* item = gupnp_didl_lite_writer_add_item(writer);
    auto* object = GUPNP_DIDL_LITE_OBJECT(item);
    gupnp_didl_lite_object_set_id(object, "kelvorotv.mediatype.audio_a\\_b");
    gupnp_didl_lite_object_set_parent_id(object, "p");
    gupnp_didl_lite_object_set_title(object, "Tom & Jerry");
    gupnp_didl_lite_object_set_upnp_class(object, "object.item.audioItem.musicTrack");
    gupnp_didl_lite_object_set_album(object, "The Album");
    GUPnPDIDLLiteResource* res = gupnp_didl_lite_object_add_resource(object);
    gupnp_didl_lite_resource_set_uri(res, "http://10.0.0.3/x.mp3?a=1&b=2");
    GUPnPProtocolInfo* info = gupnp_protocol_info_new_from_string("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", nullptr);
    gupnp_didl_lite_resource_set_protocol_info(res, info);
    gupnp_didl_lite_resource_set_duration(res, 3723);
    gupnp_didl_lite_resource_set_size64(res, 4096);
    // The writer hands over a new string: ours to free.
    gchar* written = gupnp_didl_lite_writer_get_string(writer);
    // The string is converted before g_free releases it.
    const QString text = QString::fromUtf8(written);
    g_free(written);
    // Objects from new and the add calls are each owned here and released once.
    g_object_unref(info);
    g_object_unref(res);
    g_object_unref(item);
    g_object_unref(writer);

    auto ours = KVRMediaItem::initWithMetadata(text);
    // Our reader drops the "kelvorotv.mediatype.audio_" prefix and the backslash escape: "a\_b"
    // becomes "a_b".
    EXPECT_EQ(ours->objectID(), "a_b");
    EXPECT_EQ(ours->mediaType(), KVRMediaItem::MediaTypeAudio);
    EXPECT_EQ(ours->title(), "Tom & Jerry");
    EXPECT_EQ(ours->album(), "The Album");
    // No creator was written, so the album stands in for it.
    EXPECT_EQ(ours->creator(), "The Album");
    ASSERT_EQ(ours->itemResourcesCount(), 1);
    const auto r = ours->resourceList().first();
    EXPECT_EQ(r->uri(), "http://10.0.0.3/x.mp3?a=1&b=2");
    EXPECT_EQ(r->contentType(), "audio/mpeg");
    EXPECT_EQ(r->DLNA_PN(), "MP3");
    // 3723 seconds (1 h 2 min 3 s) survives the trip through gupnp-av's duration text.
    EXPECT_EQ(r->duration(), 3723);
    EXPECT_EQ(r->size(), 4096);
}
