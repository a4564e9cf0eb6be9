/*
 * Checks how a renderer capabilities manager answers per-device lookups from two property-list
 * documents, the standard one and the shipped legacy one. A suite fixture builds one manager per
 * document once and shares them across the Lookups tests; a test that changes state builds its own
 * manager instead. The device helper makes a renderer device from model, manufacturer and friendly
 * name. Each lookup resolves that device either by exact model name or through an alias, then
 * reads the matching table. Standalone tests cover the capability-string parser, response timeouts
 * and UPnP action names without any manager.
 */
#include "RendererTestSupport.h"

#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"

#include <cmath>

using namespace renderertest;

namespace {

class Lookups : public ::testing::Test {
protected:
    // Both managers are built once for the whole suite. release() takes them out of their owning
    // pointers and TearDownTestSuite deletes them, so no test in this suite may change them.
    static void SetUpTestSuite()
    {
        standard = managerWith(standardDocument()).release();
        legacy = managerWith(legacyDocument()).release();
    }
    static void TearDownTestSuite()
    {
        delete standard;
        delete legacy;
    }
    static KVRRendererCapabilitiesManager* standard;
    static KVRRendererCapabilitiesManager* legacy;
};
KVRRendererCapabilitiesManager* Lookups::standard = nullptr;
KVRRendererCapabilitiesManager* Lookups::legacy = nullptr;

}  // namespace

TEST_F(Lookups, AliasesIncludingByManufacturer)
{
    // The cases expect the manufacturer to be compared exactly (toshiba misses) and a name inside
    // a longer one not to match (My Proximus Media Player). Several models are known only to the
    // standard document.
    const struct {
        const char* model;
        const char* manufacturer;
        std::optional<QString> standardAlias;
        std::optional<QString> legacyAlias;
    } cases[] = {
        {"Blu-ray Disc Player", "Panasonic", "PanasonicTV", std::nullopt},
        {"Blu-ray Disc Player", "Sony", "SonyTV", std::nullopt},
        {"Blu-ray Disc Player", "Sony Corporation", "SonyTV", std::nullopt},
        // The by-manufacturer key matches but has no entry: the plain table decides.
        {"Blu-ray Disc Player", "TOSHIBA", "SonyTV", std::nullopt},
        {"Blu-ray Disc Player", nullptr, "SonyTV", std::nullopt},
        {"DTV_A1234", "TOSHIBA", "ToshibaTV", std::nullopt},
        {"40L5", "TOSHIBA", "ToshibaTV", std::nullopt},
        {"40RL958", "TOSHIBA", "ToshibaTV", std::nullopt},
        {"40RL958", "toshiba", std::nullopt, std::nullopt},  // manufacturer compared exactly
        {"DTV_A1234", "Sony", std::nullopt, std::nullopt},
        {"MediaRenderer", "LG Electronics", "LGDLNATV", "LGDLNATV"},
        {"LG MediaRenderer", "LG Electronics", std::nullopt, "LGDLNATV"},
        {"UE55H6400", "Samsung Electronics", "SamsungTV", "SamsungTV"},
        {"UE40F6500", nullptr, "SamsungTV", "SamsungTV"},
        {"KDL-40W600B", "Sony", "SonyTV", "SonyTV"},
        {"BRAVIA 4K", "Sony", "SonyTV", std::nullopt},
        {"WD TV Live Hub", nullptr, "WDTV", "WDTV"},
        {"Xbox One", "Microsoft", "Xbox360", std::nullopt},
        {"Proximus Media Player", nullptr, "Proximus", std::nullopt},
        {"My Proximus Media Player", nullptr, std::nullopt, std::nullopt},
        {"AQUOS LC-60", "Sharp", "SharpTV", std::nullopt},
        {"TV1234HE", "Philips", "PhilipsTV", std::nullopt},
        {"Unknown Box", nullptr, std::nullopt, std::nullopt},
        {"", nullptr, std::nullopt, std::nullopt},
    };
    // For each device both managers' aliases are compared. The standard manager must call a device
    // supported exactly when it has an alias.
    for (const auto& c : cases) {
        auto d = device(c.model, c.manufacturer ? QString::fromLatin1(c.manufacturer) : QString());
        EXPECT_EQ(standard->aliasForRendererDevice(d.get()), c.standardAlias) << c.model << " / " << c.manufacturer;
        EXPECT_EQ(legacy->aliasForRendererDevice(d.get()), c.legacyAlias) << c.model << " / " << c.manufacturer;
        EXPECT_EQ(standard->isMediaRendererSupported(d.get()), c.standardAlias.has_value()) << c.model;
    }
    // A null model and a null device pointer both give no alias, and a null device gives no
    // capabilities. With no allow list set, support is not limited.
    auto none = device(QString());
    EXPECT_EQ(standard->aliasForRendererDevice(none.get()), std::nullopt);
    EXPECT_EQ(standard->aliasForRendererDevice(nullptr), std::nullopt);
    EXPECT_FALSE(standard->getCapabilitiesForDevice(nullptr));
    EXPECT_FALSE(standard->isMediaRendererSupportLimited());
}

TEST_F(Lookups, AllowListFiltersAliasesFromTheNextLoad)
{
    KVRRendererCapabilitiesManager m(false);
    // An allow list set before a load filters the aliases that load keeps. Of the standard
    // document's 50, only the 4 whose alias is SamsungTV remain, so LG devices become unsupported.
    m.setSupportedAliases({"SamsungTV"});
    auto lg = device("LG TV");
    EXPECT_TRUE(m.isMediaRendererSupportLimited());
    ASSERT_TRUE(m.setDevicesListFromData(standardDocument()));
    EXPECT_EQ(m.aliases().size(), 4);
    EXPECT_EQ(m.aliasForRendererDevice(lg.get()), std::nullopt);
    EXPECT_FALSE(m.isMediaRendererSupported(lg.get()));
    EXPECT_TRUE(m.isMediaRendererSupported(device("UE55H6400").get()));
}

TEST_F(Lookups, ExactModelNameWinsOverTheAlias)
{
    auto hub = device("WD TV Live Hub");
    auto live = device("WD TV Live");
    // WD TV Live Hub has a capability list under its own model name, giving 65 for media type 258.
    // WD TV Live falls back to its alias's list, which gives 1.
    EXPECT_EQ(standard->getCapabilitiesForDevice(hub.get())->getCapabilitiesForMediaType(258), 65);
    EXPECT_EQ(standard->getCapabilitiesForDevice(live.get())->getCapabilitiesForMediaType(258), 1);
    EXPECT_TRUE(legacy->getWorkaroundsForDevice(hub.get())->isWorkaroundEnabled("AlwaysProxyShoutCast"));
    EXPECT_FALSE(legacy->getWorkaroundsForDevice(live.get())->isWorkaroundEnabled("AlwaysProxyShoutCast"));
    // Hub has no sequences of its own: the alias's apply.
    EXPECT_EQ(standard->getSequencesForDevice(hub.get()), standard->tables()->rendererSequenceLists.value("WDTV"));
    // "PLAYON" is reached only by model name.
    auto playon = device("PLAYON");
    EXPECT_EQ(standard->aliasForRendererDevice(playon.get()), std::nullopt);
    // PLAYON has sequences and a 30-second play timeout without any alias, so those tables are
    // keyed by model name.
    EXPECT_TRUE(standard->getSequencesForDevice(playon.get()));
    EXPECT_EQ(standard->getResponseTimeoutsForDevice(playon.get())->timeoutForAction(KVRUPnPActionPlay), 30);
}

TEST(KVRRendererCapabilityList, CapabilityStringsAndKinds)
{
    const struct {
        const char* text;
        qint64 bits;
    } cases[] = {{"VOLUME,SEEK", 15}, {"", 0},         {"VOLUME, MUTE", 1},  {"SEEK_TRANS", 2},
                 {"SEEK_PAUSED", 4},  {"SEEK_PLAYING", 8}, {"PAUSE", 16},    {"SHOW_POSITION", 32},
                 {"MUTE", 64},        {"volume", 0},   {"VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION", 121},
                 {",,", 0}};
    // Names are comma-separated and case-sensitive: VOLUME is 1 and SEEK sets 2|4|8 = 14, so
    // VOLUME,SEEK is 15. A token with a leading space or in lowercase adds nothing, so VOLUME,
    // MUTE gives only 1. The long list sums to 1+8+16+32+64 = 121.
    for (const auto& c : cases)
        EXPECT_EQ(KVRRendererCapabilityList::capabilitiesForString(QString::fromLatin1(c.text)), c.bits) << c.text;

    // Unknown media kinds are skipped instead of overwriting "Video".
    KVRRendererCapabilityList list(QVariantMap{{"Video", "VOLUME,PAUSE"}, {"MaxVolume", "40"}, {"locale", "**"},
                                               {"VideoStream", "MUTE"}, {"Photo", ""}});
    // Video (type 1) reads VOLUME,PAUSE as 1 + 16 = 17, and VideoStream (257) reads MUTE as 64.
    // Photo (4) is empty and type 2 has no entry, so both give 0. MaxVolume and locale are not
    // media kinds, which leaves three actions.
    EXPECT_EQ(list.getCapabilitiesForMediaType(1), 17);
    EXPECT_EQ(list.getCapabilitiesForMediaType(257), 64);
    EXPECT_EQ(list.getCapabilitiesForMediaType(4), 0);
    EXPECT_EQ(list.getCapabilitiesForMediaType(2), 0);
    EXPECT_EQ(list.actionsList().size(), 3);
}

TEST(KVRRendererResponseTimeouts, ValuesAndDefaults)
{
    // Only ActionPlay is set, so the others take the KVRRendererUPnPActions defaults. That is 15
    // for SetAVTransportURI, Seek and unknown actions, and 10 otherwise, including an out-of-range
    // id such as 42.
    KVRRendererResponseTimeouts t(QVariantMap{{"ActionPlay", 30}});
    EXPECT_EQ(t.timeoutForAction(KVRUPnPActionPlay), 30);
    EXPECT_EQ(t.timeoutForAction(KVRUPnPActionSetAVTransportURI), 15);
    EXPECT_EQ(t.timeoutForAction(KVRUPnPActionSeek), 15);
    EXPECT_EQ(t.timeoutForAction(KVRUPnPActionGetPositionInfo), 10);
    EXPECT_EQ(t.timeoutForAction(KVRUPnPActionUnknown), 15);
    EXPECT_EQ(t.timeoutForAction(42), 10);
    EXPECT_EQ(t.unknownResponseTimeout, 15);

    // Zero and non-numeric text fall back to the action's default, while numeric text such as 45
    // is accepted.
    KVRRendererResponseTimeouts odd(QVariantMap{{"ActionStop", 0}, {"ActionPause", "abc"}, {"ActionSetMute", "45"}});
    EXPECT_EQ(odd.timeoutForAction(KVRUPnPActionStop), 10);
    EXPECT_EQ(odd.timeoutForAction(KVRUPnPActionPause), 10);
    EXPECT_EQ(odd.timeoutForAction(KVRUPnPActionSetMute), 45);

    // Found by fuzz_capabilities_plist (corpus/capabilities_plist/
    // huge-real-timeout.bplist): a real beyond the integers (or NaN) was
    // converted with undefined behaviour, in practice to -9.2e18 seconds.
    // It is no number of seconds, so the default applies; a plain real
    // counts its whole seconds.
    KVRRendererResponseTimeouts reals(QVariantMap{{"ActionSeek", 1.7862780108254147e+25},
                                                  {"ActionPlay", -1.0e300},
                                                  {"ActionStop", std::nan("")},
                                                  {"ActionPause", 20.7}});
    // 20.7 becomes 20, while the huge and NaN values give each action's default: 15 for Seek, 10
    // for Play and Stop.
    EXPECT_EQ(reals.timeoutForAction(KVRUPnPActionSeek), 15);
    EXPECT_EQ(reals.timeoutForAction(KVRUPnPActionPlay), 10);
    EXPECT_EQ(reals.timeoutForAction(KVRUPnPActionStop), 10);
    EXPECT_EQ(reals.timeoutForAction(KVRUPnPActionPause), 20);
}

TEST(KVRRendererUPnPActions, NamesAndDefaults)
{
    const char* names[] = {"ActionSetAVTransportURI", "ActionPlay", "ActionStop", "ActionPause", "ActionSeek",
                           "ActionGetCurrentTransportActions", "ActionGetTransportInfo", "ActionGetPositionInfo",
                           "ActionGetMediaInfo", "ActionSetVolume", "ActionSetMute", "ActionGetVolume",
                           "ActionGetMute", "ActionGetProtocolInfo"};
    // Ids 0 to 13 follow the order of names. Only ids 0 and 4 (SetAVTransportURI and Seek) default
    // to 15 seconds.
    for (qint32 id = 0; id <= 13; ++id) {
        EXPECT_EQ(KVRRendererUPnPActions::nameForActionWithInfo(id), QString::fromLatin1(names[id]));
        EXPECT_EQ(KVRRendererUPnPActions::defaultTimeoutForAction(id), (id == 0 || id == 4) ? 15 : 10) << id;
    }
    // -1 is named ActionUnknown, extra info is appended after a colon, and id 14 has no name.
    // Negative ids default to 15, large ones to 10.
    EXPECT_EQ(KVRRendererUPnPActions::nameForActionWithInfo(-1), QStringLiteral("ActionUnknown"));
    EXPECT_EQ(KVRRendererUPnPActions::nameForActionWithInfo(7, QStringLiteral("1")),
              QStringLiteral("ActionGetPositionInfo:1"));
    EXPECT_EQ(KVRRendererUPnPActions::nameForActionWithInfo(14), std::nullopt);
    EXPECT_EQ(KVRRendererUPnPActions::defaultTimeoutForAction(-1), 15);
    EXPECT_EQ(KVRRendererUPnPActions::defaultTimeoutForAction(99), 10);
}

TEST_F(Lookups, PathAndContentTypeMappings)
{
    auto samsung = device("UE55H6400");
    auto sony = device("KDL-40W600B");
    auto sharp = device("AQUOS LC-60");
    auto unknown = device("Unknown Box");
    const struct {
        KVRRendererDevice* d;
        const char* path;
        const char* mapped;
    } paths[] = {{samsung.get(), "/media/Photo.PNG", "/media/Photo.PNG.jpg"},
                 {samsung.get(), "movie.mov", "movie.mov.mp4"},
                 {samsung.get(), "clip.mp4", "clip.mp4"},
                 {samsung.get(), "/media/no-extension", "/media/no-extension"},
                 {samsung.get(), "/dir.png/file", "/dir.png/file"},
                 {sony.get(), "clip.mp4", "clip.mp4.avi"},
                 {unknown.get(), "movie.mov", "movie.mov"}};
    // Samsung appends .jpg to a .PNG file and .mp4 to a .mov file, so the extension match ignores
    // case and the original name is kept. A last component with no extension, as in /dir.png/file,
    // leaves the path alone.
    for (const auto& c : paths) EXPECT_EQ(standard->mappedPathForDevice(c.path, c.d), QString(c.mapped)) << c.path;

    // Sharp maps video/quicktime to video/mp4, and a device without a mapping gets the type back
    // unchanged. The legacy document has no Sharp alias, so it maps nothing for that device.
    EXPECT_EQ(standard->mappedContentTypeForDevice("video/quicktime", sharp.get()), "video/mp4");
    EXPECT_EQ(standard->mappedContentTypeForDevice("video/quicktime", unknown.get()), "video/quicktime");
    EXPECT_EQ(standard->mappedContentTypeForDevice("video/mp4", samsung.get()), "video/mp4");
    EXPECT_TRUE(standard->isContentTypeMappedForDevice("video/x-msvideo", samsung.get()));
    EXPECT_FALSE(standard->isContentTypeMappedForDevice("video/mp4", samsung.get()));
    EXPECT_FALSE(standard->isContentTypeMappedForDevice("video/quicktime", unknown.get()));
    EXPECT_FALSE(legacy->isContentTypeMappedForDevice("video/quicktime", sharp.get()));
}

TEST_F(Lookups, SharpContentTypeAndFeatures)
{
    auto sharp = device("AQUOS LC-60");
    const struct {
        const char* in;
        const char* type;
        std::optional<QString> features;
    } cases[] = {
        {"video/x-msvideo", "video/avi", QStringLiteral("DLNA.ORG_OP=01")},
        {"video/quicktime", "video/mp4",
         QStringLiteral("DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000")},
        {"audio/mp4a-latm", "audio/mp4", QStringLiteral("")},
        {"audio/mpeg", "audio/mpeg",
         QStringLiteral("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000")},
        {"image/jpeg", "image/jpeg",
         QStringLiteral("DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000")},
        {"text/plain", "text/plain", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<QString> type = QStringLiteral("untouched");
        std::optional<QString> features = QStringLiteral("untouched");
        // Both out-parameters are primed with a marker, and for Sharp every case overwrites both.
        // audio/mp4a-latm gets an empty feature string, and text/plain gets no features at all.
        standard->getContentTypeContentFeaturesForContentTypeForDevice(&type, &features, c.in, sharp.get());
        EXPECT_EQ(type, QString::fromLatin1(c.type)) << c.in;
        EXPECT_EQ(features, c.features) << c.in;
    }
    std::optional<QString> type = QStringLiteral("untouched");
    std::optional<QString> features;
    // Samsung has no such entry for this type, so the type keeps its marker and is not written.
    standard->getContentTypeContentFeaturesForContentTypeForDevice(&type, &features, "video/x-msvideo",
                                                                   device("UE55H6400").get());
    EXPECT_EQ(type, QStringLiteral("untouched"));
    EXPECT_EQ(features, std::nullopt);
}

TEST_F(Lookups, ModelNameNormalisation)
{
    const struct {
        const char* model;
        const char* friendly;
        const char* manufacturer;
        const char* description;
        const char* url;
        const char* result;
    } cases[] = {
        {"Something", "Living room", "Philips Consumer", "", "", "NMR"},
        {"Something", "Living room", "", "a philips set", "", "NMR"},
        {"Something", "Living room", "", "", "http://www.Philips.com", "NMR"},
        {"NFLC SDK v1.5", "SHARPTV 60", "Sharp", "", "", "AQUOS LC-99Z"},
        {"NFLC SDK v1.5", "sharptv 60", "Sharp", "", "", "NFLC SDK v1.5"},
        {"", "My Philips TV", "", "", "", "NMR"},
        {"", "Kitchen", "", "", "", ""},
        {"KDL-40", "Philips TV lookalike", "Sony", "", "", "KDL-40"},
    };
    for (const auto& c : cases) {
        // For model Something, a Philips mention in the manufacturer, the description (any case)
        // or the model URL gives NMR. The friendly name counts only when the model is empty. The
        // Sharp rename needs the friendly name in upper case.
        auto d = device(c.model, c.manufacturer, c.friendly);
        d->setModelDescription(c.description);
        d->setModelURL(c.url);
        EXPECT_EQ(standard->modelNameForRendererDevice(d.get()), QString(c.result)) << c.model << " / " << c.friendly;
    }
}

TEST_F(Lookups, SequenceChoice)
{
    // Transitions take the current media type, the transport state and the requested type. For WD
    // TV, 1 to 4 gives kStop in state 1 and kStandard in state 0, and stream type 257 counts as 1.
    auto wdtv = standard->getSequencesForDevice(device("WD TV").get());
    ASSERT_TRUE(wdtv);
    EXPECT_EQ(wdtv->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 1, 4), kStop);
    EXPECT_EQ(wdtv->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 4), kStandard);
    // Streams count as their kind.
    EXPECT_EQ(wdtv->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(257, 0, 4), kStandard);
    EXPECT_EQ(wdtv->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(258, 1, 258), kStandard);

    auto xbmc = standard->getSequencesForDevice(device("XBMC").get());
    ASSERT_TRUE(xbmc);
    // XBMC's default is kReset. Among the cases shown, only (1, 0, 1) gives kStandard; a missing
    // current type or the unknown requested type 32 gets kReset.
    EXPECT_EQ(xbmc->defaultSequence(), kReset);
    EXPECT_EQ(xbmc->resetSequence(), kReset);  // no "Reset" entry: the default
    EXPECT_EQ(xbmc->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(4, 0, 4), kReset);
    EXPECT_EQ(xbmc->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 1), kStandard);
    // "Paused" with no current item: no such entry, the default applies.
    EXPECT_EQ(xbmc->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(std::nullopt, 1, 1), kReset);
    // An unknown requested kind falls back too.
    EXPECT_EQ(xbmc->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 32), kReset);

    // Any type with a mediaType() member can be passed as an item. A null current item is
    // accepted, and WD TV answers kStop for it in state 0.
    struct Item {
        qint64 type;
        qint64 mediaType() const { return type; }
    };
    Item video{1}, image{4};
    EXPECT_EQ(wdtv->sequenceForTransitionFromMediaItemInTransportStateToMediaItem(&video, 1, &image), kStop);
    EXPECT_EQ(wdtv->sequenceForTransitionFromMediaItemInTransportStateToMediaItem<Item>(nullptr, 0, &image), kStop);

    // A sequence name without a description gives the default, which may be none.
    KVRRendererSequences broken(QVariantMap{{"Default", "Missing"}, {"PlayingVideo", QVariantMap{{"Video", "Stop"}}}},
                                KVRSequenceDescriptions{{"Stop", kStop}});
    // Only PlayingVideo to Video names a described sequence. Default names Missing, which has no
    // description, so (1, 0, 2) and the reset sequence give nullopt.
    EXPECT_EQ(broken.sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 1), kStop);
    EXPECT_EQ(broken.sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 2), std::nullopt);
    EXPECT_EQ(broken.resetSequence(), std::nullopt);
}

TEST_F(Lookups, KeyValueSettingsByAliasOnly)
{
    // Only the standard document's Panasonic alias carries key-value settings. Samsung, unknown
    // models and the legacy document give nullopt.
    EXPECT_EQ(standard->keyValueSettingsForDevice(device("Panasonic VIErA").get()), (QVariantMap{{"UseProxy", 0}}));
    EXPECT_EQ(standard->keyValueSettingsForDevice(device("UE55H6400").get()), std::nullopt);
    EXPECT_EQ(standard->keyValueSettingsForDevice(device("Unknown Box").get()), std::nullopt);
    EXPECT_EQ(legacy->keyValueSettingsForDevice(device("MediaRenderer").get()), std::nullopt);
}
