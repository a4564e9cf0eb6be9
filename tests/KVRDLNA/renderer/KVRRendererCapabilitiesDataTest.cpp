// The two built-in capabilities documents, checked against the tables they
// were written from.
#include "RendererTestSupport.h"

#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"

#include <QSet>

using namespace renderertest;

namespace {

// Keys allowed in a sequence entry whose value is a map from target kind to sequence name.
const QStringList kTransitionKeys{"PlayingVideo", "PausedVideo", "PlayingAudio", "PausedAudio", "PlayingImage"};
// Media type codes passed to getCapabilitiesForMediaType in the entry checks below.
const qint64 kVideo = 1, kAudio = 2, kPhoto = 4, kVideoStream = 257, kAudioStream = 258;

// Media type of each requested kind, for the sequence lookups.
const QList<std::pair<QString, qint64>> kKinds{{"Video", 1}, {"Audio", 2}, {"Image", 4}};
const QList<std::pair<QString, std::optional<qint64>>> kFromKinds{{"Video", 1}, {"Audio", 2}, {"Image", 4}};

// Walks every from kind in states 0 and 1 against every to kind, skipping paused images: 6 + 6 + 3
// = 15 lookups, each of which must give `steps`.
void expectEveryTransition(const KVRRendererSequences& s, const QStringList& steps)
{
    for (const auto& [from, fromType] : kFromKinds)
        for (qint32 state : {0, 1}) {
            if (state == 1 && from == "Image") continue;  // no paused image cells
            for (const auto& [to, toType] : kKinds)
                EXPECT_EQ(s.sequenceForTransitionFromMediaTypeInTransportStateToMediaType(fromType, state, toType),
                          steps)
                    << (state ? "Paused" : "Playing") << from.toStdString() << " -> " << to.toStdString();
        }
}

// The workaround constants plus "DisableShoutcast", which appears here only as a literal string.
QSet<QString> knownWorkarounds()
{
    return {KVRWorkaroundXBMCPictureDisplayBug, KVRWorkaroundUseGetMediaInfoMetadata, KVRWorkaroundShoutcastNoDirect,
            KVRWorkaroundDontSendMetadata, KVRWorkaroundUnescapeURLInDidl, KVRWorkaroundAlwaysProxyYouTube,
            KVRWorkaroundRestartProxyOnTransitioning, KVRWorkaroundDontStopWhenAlreadyStopped,
            KVRWorkaroundAlwaysProxyShoutCast, KVRWorkaroundVolumeZeroFail, KVRWorkaroundBrokenGetPositionInfo,
            KVRWorkaroundLimitedSonyTV, KVRWorkaroundCurrentlyInUse, KVRWorkaroundHasSambaServer,
            KVRWorkaroundNoPNGSupport, KVRWorkaroundJPEGSubsampling, KVRWorkaroundMuteNotOffSonyTV,
            KVRWorkaroundCheckHTTPServerDLNASupport, KVRWorkaroundNoSemicolonInProtocolInfo,
            KVRWorkaroundBrokenRelCountPhilipsTV, KVRWorkaroundNoID3TagPhilipsTV, KVRWorkaroundLimitedPhilipsTV,
            KVRWorkaroundInitWithMp4, KVRWorkaroundFakeSizePanasonicTV, KVRWorkaroundNoHTTPS,
            KVRWorkaroundShortenURL, KVRWorkaroundDelayAfterStoppingImage,
            KVRWorkaroundToshibaSpecificContentFeatures, KVRWorkaroundAlternateContentFeaturesForMP4,
            QStringLiteral("DisableShoutcast")};
}

// Every sequence name a document uses has a description, and every
// workaround name is one the program knows.
void expectConsistent(const QVariantMap& doc)
{
    const QVariantMap descriptions = doc.value("SequenceDescriptions").toMap();
    const QVariantMap sequences = doc.value("RendererSequences").toMap();
    for (auto it = sequences.begin(); it != sequences.end(); ++it) {
        const QVariantMap entry = it.value().toMap();
        for (auto cell = entry.begin(); cell != entry.end(); ++cell) {
            if (cell.value().typeId() == QMetaType::QString) {
                EXPECT_TRUE(descriptions.contains(cell.value().toString())) << it.key().toStdString();
            } else {
                EXPECT_TRUE(kTransitionKeys.contains(cell.key())) << cell.key().toStdString();
                const QVariantMap to = cell.value().toMap();
                for (auto t = to.begin(); t != to.end(); ++t)
                    EXPECT_TRUE(descriptions.contains(t.value().toString())) << it.key().toStdString();
            }
        }
    }
    // Built once, rather than once per workaround name checked below.
    const auto known = knownWorkarounds();
    const QVariantMap workarounds = doc.value("RendererWorkarounds").toMap();
    for (auto it = workarounds.begin(); it != workarounds.end(); ++it)
        for (const QVariant& name : it.value().toList())
            EXPECT_TRUE(known.contains(name.toString())) << name.toString().toStdString();
}

}  // namespace

TEST(KVRRendererCapabilitiesData, StandardDocumentCounts)
{
    const QVariantMap doc = parsed(standardDocument());
    ASSERT_FALSE(doc.isEmpty());
    // QVariantMap sorts its keys, so this compares the exact set of top-level sections in sorted
    // order.
    EXPECT_EQ(doc.keys(), (QStringList{"ActionResponseTimeouts", "Aliases", "AliasesByManufacturer",
                                       "ContentTypeMappings", "ExtensionMappings", "KeyValueSettings",
                                       "RendererCapabilities", "RendererSequences", "RendererWorkarounds",
                                       "SequenceDescriptions"}));
    EXPECT_EQ(doc.value("Aliases").toMap().size(), 50);
    EXPECT_EQ(doc.value("RendererCapabilities").toMap().size(), 15);
    EXPECT_EQ(doc.value("AliasesByManufacturer").toMap().size(), 4);
    EXPECT_EQ(doc.value("SequenceDescriptions").toMap().keys(),
              (QStringList{"Reset", "Standard", "StandardPlusPlay", "Stop"}));
    // Alias groups: pattern counts per alias.
    QMap<QString, int> perAlias;
    const QVariantMap aliases = doc.value("Aliases").toMap();
    for (auto it = aliases.begin(); it != aliases.end(); ++it) perAlias[it.value().toString()]++;
    // The counts add up to 50, matching the Aliases size checked above, so every pattern maps to
    // one of these thirteen aliases.
    const QMap<QString, int> expected{{"LGDLNATV", 5}, {"PanasonicTV", 3}, {"PhilipsTV", 4}, {"PopcornHour", 2},
                                      {"Proximus", 1}, {"Rygel", 1},       {"SamsungTV", 4}, {"SharpTV", 3},
                                      {"SonyTV", 10},  {"WDTV", 6},        {"WMP", 2},       {"XBMC", 7},
                                      {"Xbox360", 2}};
    EXPECT_EQ(perAlias, expected);
    // Every capabilities entry carries MaxVolume and an empty Photo.
    const QVariantMap caps = doc.value("RendererCapabilities").toMap();
    for (auto it = caps.begin(); it != caps.end(); ++it) {
        const QVariantMap entry = it.value().toMap();
        // One key must have MaxVolume "100" and every other entry "40"; Photo is present but
        // empty, and VideoStream is absent from every entry.
        EXPECT_EQ(entry.value("MaxVolume").toString(), it.key() == "Proximus" ? "100" : "40") << it.key().toStdString();
        EXPECT_EQ(entry.value("Photo").toString(), "");
        EXPECT_FALSE(entry.contains("VideoStream"));
    }
    expectConsistent(doc);
}

// The legacy document has fewer sections and lacks the StandardPlusPlay description. None of its
// capability entries carries MaxVolume.
TEST(KVRRendererCapabilitiesData, LegacyDocumentCounts)
{
    const QVariantMap doc = parsed(legacyDocument());
    ASSERT_FALSE(doc.isEmpty());
    EXPECT_EQ(doc.keys(), (QStringList{"ActionResponseTimeouts", "Aliases", "ExtensionMappings",
                                       "RendererCapabilities", "RendererSequences", "RendererWorkarounds",
                                       "SequenceDescriptions"}));
    EXPECT_EQ(doc.value("Aliases").toMap().size(), 24);
    EXPECT_EQ(doc.value("RendererCapabilities").toMap().size(), 13);
    EXPECT_EQ(doc.value("SequenceDescriptions").toMap().keys(), (QStringList{"Reset", "Standard", "Stop"}));
    const QVariantMap caps = doc.value("RendererCapabilities").toMap();
    for (auto it = caps.begin(); it != caps.end(); ++it)
        EXPECT_FALSE(it.value().toMap().contains("MaxVolume")) << it.key().toStdString();
    expectConsistent(doc);
}

TEST(KVRRendererCapabilitiesData, StandardSamsungEntryInFull)
{
    auto m = managerWith(standardDocument());
    // Four model names, with the same manufacturer string, must all resolve to the same alias.
    for (const char* model : {"UE55H6400", "UE40F6500", "UE55MU7000", "Samsung DTV DMR"}) {
        auto d = device(model, "Samsung Electronics");
        EXPECT_EQ(m->aliasForRendererDevice(d.get()), QStringLiteral("SamsungTV")) << model;
    }
    auto d = device("UE55H6400", "Samsung Electronics");

    // Default, reset and all 15 transition lookups must give the stop sequence.
    auto seq = m->getSequencesForDevice(d.get());
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->defaultSequence(), kStop);
    EXPECT_EQ(seq->resetSequence(), kStop);
    expectEveryTransition(*seq, kStop);

    auto caps = m->getCapabilitiesForDevice(d.get());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kVideo), 121);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kAudio), 121);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kAudioStream), 65);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kPhoto), 0);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kVideoStream), 0);

    auto w = m->getWorkaroundsForDevice(d.get());
    ASSERT_TRUE(w);
    // The list is compared in order, not as a set.
    EXPECT_EQ(w->workarounds(),
              (QStringList{"NoPNGSupport", "CheckHTTPServerDLNASupport", "AlternateContentFeaturesForMP4"}));

    // This alias has no response-timeout entry, so the lookup returns empty.
    EXPECT_FALSE(m->getResponseTimeoutsForDevice(d.get()));

    // A mapped extension is appended rather than substituted: "a.m4a" becomes "a.m4a.mp4", and an
    // unmapped "a.mp4" is returned unchanged.
    EXPECT_EQ(m->mappedPathForDevice("a.m4a", d.get()), "a.m4a.mp4");
    EXPECT_EQ(m->mappedPathForDevice("a.m4v", d.get()), "a.m4v.mp4");
    EXPECT_EQ(m->mappedPathForDevice("a.mov", d.get()), "a.mov.mp4");
    EXPECT_EQ(m->mappedPathForDevice("a.png", d.get()), "a.png.jpg");
    EXPECT_EQ(m->mappedPathForDevice("a.mp4", d.get()), "a.mp4");

    const QList<std::pair<QString, QString>> types{
        {"video/dvd", "video/mpeg"},         {"video/h264", "video/avi"},     {"video/mkv", "video/x-matroska"},
        {"video/mp2p", "video/mpeg"},        {"video/mp4v", "video/mp4"},     {"video/mpeg2", "video/mpeg"},
        {"video/quicktime", "video/mp4"},    {"video/x-divx", "video/avi"},   {"video/x-m4v", "video/mp4"},
        {"video/x-ms-asf", "video/x-ms-wmv"}, {"video/x-msvideo", "video/avi"}};
    for (const auto& [from, to] : types) {
        EXPECT_EQ(m->mappedContentTypeForDevice(from, d.get()), to) << from.toStdString();
        EXPECT_TRUE(m->isContentTypeMappedForDevice(from, d.get()));
    }
    // The table holds 11 mappings for this alias, as many as the list checked above, so that list
    // covers every mapping it has.
    EXPECT_EQ(m->tables()->contentTypeMappings.value("SamsungTV").size(), 11);
    EXPECT_FALSE(m->keyValueSettingsForDevice(d.get()));
}

TEST(KVRRendererCapabilitiesData, StandardLGEntryInFull)
{
    auto m = managerWith(standardDocument());
    for (const char* model : {"LG Android TV", "LG Google TV", "LG PLAYER", "LG TV", "MediaRenderer"})
        EXPECT_EQ(m->aliasForRendererDevice(device(model, "LG Electronics").get()), QStringLiteral("LGDLNATV"))
            << model;
    auto d = device("LG TV", "LG Electronics");

    // As for the other entry, every lookup gives the stop sequence.
    auto seq = m->getSequencesForDevice(d.get());
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->defaultSequence(), kStop);
    EXPECT_EQ(seq->resetSequence(), kStop);
    expectEveryTransition(*seq, kStop);

    auto caps = m->getCapabilitiesForDevice(d.get());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kVideo), 121);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kAudio), 113);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kAudioStream), 65);
    EXPECT_EQ(caps->getCapabilitiesForMediaType(kPhoto), 0);

    auto w = m->getWorkaroundsForDevice(d.get());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->workarounds(),
              (QStringList{"DontStopWhenAlreadyStopped", "ShoutcastNoDirect", "DelayAfterStoppingImage"}));
    EXPECT_TRUE(w->isWorkaroundEnabled(KVRWorkaroundDontStopWhenAlreadyStopped));
    EXPECT_FALSE(w->isWorkaroundEnabled(KVRWorkaroundNoHTTPS));

    // Per-action timeouts for this entry; an action's number is its configured value, e.g. Play 30
    // and Seek 60.
    auto t = m->getResponseTimeoutsForDevice(d.get());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->timeoutForAction(KVRUPnPActionPlay), 30);
    EXPECT_EQ(t->timeoutForAction(KVRUPnPActionSeek), 60);
    EXPECT_EQ(t->timeoutForAction(KVRUPnPActionSetAVTransportURI), 60);
    EXPECT_EQ(t->timeoutForAction(KVRUPnPActionStop), 10);
    EXPECT_EQ(t->timeoutForAction(KVRUPnPActionGetPositionInfo), 10);

    // This entry has no extension or content-type mappings, so the path and type come back
    // unchanged.
    EXPECT_EQ(m->mappedPathForDevice("a.mov", d.get()), "a.mov");
    EXPECT_EQ(m->mappedContentTypeForDevice("video/quicktime", d.get()), "video/quicktime");
    EXPECT_EQ(m->keyValueSettingsForDevice(d.get()), (QVariantMap{{"DelayAfterStoppingImage", 3}}));
}

// Each row gives an alias key, its expected default sequence and, where set, the sequence every
// transition lookup must give.
TEST(KVRRendererCapabilitiesData, StandardOtherEntries)
{
    auto m = managerWith(standardDocument());
    const auto& t = *m->tables();
    // Sequences by key.
    const struct {
        const char* key;
        QStringList defaultSteps;
        std::optional<QStringList> everyCell;
    } entries[] = {
        {"SonyTV", kStop, kStop},           {"ToshibaTV", kStop, kStop}, {"PLAYON", kStandard, kStop},
        {"PhilipsTV", kStandard, kStop},     {"Proximus", kStandardPlusPlay, kStandardPlusPlay},
        {"Rygel", kStop, kStop /* falls back to Default */}};
    for (const auto& e : entries) {
        auto s = t.rendererSequenceLists.value(e.key);
        ASSERT_TRUE(s) << e.key;
        EXPECT_EQ(s->defaultSequence(), e.defaultSteps) << e.key;
        if (e.everyCell) expectEveryTransition(*s, *e.everyCell);
    }
    // Proximus's extra keys do not zero its video abilities.
    EXPECT_EQ(t.rendererCapabilityLists.value("Proximus")->getCapabilitiesForMediaType(kVideo), 127);
    // The action list has exactly media types 1, 2, 4 and 258, while video still reports 127.
    EXPECT_EQ(t.rendererCapabilityLists.value("Proximus")->actionsList().keys(),
              (QList<qint64>{1, 2, 4, 258}));
    EXPECT_EQ(t.rendererCapabilityLists.value("WDTV")->getCapabilitiesForMediaType(kAudioStream), 1);
    EXPECT_EQ(t.rendererCapabilityLists.value("SharpTV")->getCapabilitiesForMediaType(kVideo), 97);
    EXPECT_EQ(t.actionResponseTimeouts.value("PanasonicTV")->timeoutForAction(KVRUPnPActionPlay), 15);
    EXPECT_EQ(t.actionResponseTimeouts.value("PhilipsTV")->timeoutForAction(KVRUPnPActionSetAVTransportURI), 60);
    EXPECT_EQ(t.actionResponseTimeouts.value("PLAYON")->timeoutForAction(KVRUPnPActionSetAVTransportURI), 30);
    // Workarounds are compared in order, and one list has 9 entries.
    EXPECT_EQ(t.rendererWorkaroundsLists.value("Xbox360")->workarounds(),
              (QStringList{"NoHTTPS", "DisableShoutcast", "ShortenURL", "RestartProxyOnTransitioning"}));
    EXPECT_EQ(t.rendererWorkaroundsLists.value("PhilipsTV")->workarounds().size(), 9);
    EXPECT_EQ(t.keyValueSettings.value("PanasonicTV"), (QVariantMap{{"UseProxy", 0}}));
    EXPECT_EQ(t.contentTypeMappings.value("ToshibaTV").size(), 2);
    EXPECT_EQ(t.contentTypeMappings.value("SharpTV").size(), 4);
    // Extension mappings are stored by extension without the dot, e.g. "mp4" to "avi".
    EXPECT_EQ(t.extensionMappings.value("SonyTV"), (QMap<QString, QString>{{"mp4", "avi"}, {"png", "jpg"}}));
}

// The legacy document's own tables: aliases, per-cell transitions and capabilities, plus the
// sections it lacks.
TEST(KVRRendererCapabilitiesData, LegacyEntries)
{
    auto m = managerWith(legacyDocument());
    const auto& t = *m->tables();

    // Samsung numbering in both documents.
    EXPECT_EQ(m->aliasForRendererDevice(device("UE55H6400").get()), QStringLiteral("SamsungTV"));
    // An unanchored "MediaRenderer": anything containing it is LG.
    EXPECT_EQ(m->aliasForRendererDevice(device("LG MediaRenderer 2").get()), QStringLiteral("LGDLNATV"));
    EXPECT_EQ(m->aliasForRendererDevice(device("TX-NR626").get()), QStringLiteral("Onkyo"));

    auto lg = t.rendererSequenceLists.value("LGDLNATV");
    ASSERT_TRUE(lg);
    EXPECT_EQ(lg->defaultSequence(), kStandard);
    EXPECT_EQ(lg->resetSequence(), kStop);
    // Arguments are from type, transport state, to type. Playing video to audio (1,0,2) gives
    // stop, while playing video to image (1,0,4) gives the standard sequence.
    EXPECT_EQ(lg->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 2), kStop);
    EXPECT_EQ(lg->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 1, 1), kStop);
    EXPECT_EQ(lg->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(1, 0, 4), kStandard);
    EXPECT_EQ(lg->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(2, 0, 1), kStandard);

    auto wdtv = t.rendererSequenceLists.value("WDTV");
    ASSERT_TRUE(wdtv);
    EXPECT_EQ(wdtv->defaultSequence(), kReset);
    const struct {
        qint64 from;
        qint32 state;
        qint64 to;
        QStringList steps;
    } wd[] = {{1, 0, 1, kStop},     {1, 1, 1, kStop},     {1, 1, 4, kStop},     {4, 0, 1, kStop},
              {4, 0, 2, kStop},     {1, 0, 4, kStandard}, {2, 0, 2, kStandard}, {2, 1, 2, kStandard},
              {4, 0, 4, kStandard}, {1, 0, 2, kReset},    {2, 0, 1, kReset},    {2, 1, 4, kReset}};
    for (const auto& c : wd)
        EXPECT_EQ(wdtv->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(c.from, c.state, c.to), c.steps)
            << c.from << "/" << c.state << "->" << c.to;

    auto philips = t.rendererSequenceLists.value("PhilipsTV");
    EXPECT_EQ(philips->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(4, 0, 1), kStandard);
    EXPECT_EQ(philips->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(4, 0, 2), kStop);
    auto onkyo = t.rendererSequenceLists.value("Onkyo");
    EXPECT_EQ(onkyo->sequenceForTransitionFromMediaTypeInTransportStateToMediaType(2, 1, 2), kStandard);
    EXPECT_EQ(t.rendererSequenceLists.value("Generic")->defaultSequence(), kStandard);
    // This entry defines only a "Default" sequence, which the standard document's row above relies
    // on when it falls back.
    EXPECT_EQ(t.rendererSequenceLists.value("Rygel")->sequences().keys(), QStringList{"Default"});

    EXPECT_EQ(t.rendererCapabilityLists.value("Xbox360")->getCapabilitiesForMediaType(kVideo), 126);
    EXPECT_EQ(t.rendererCapabilityLists.value("Xbox360")->getCapabilitiesForMediaType(kAudioStream), 64);
    EXPECT_EQ(t.rendererCapabilityLists.value("LGDLNATV")->getCapabilitiesForMediaType(kVideo), 127);
    EXPECT_EQ(t.rendererCapabilityLists.value("Onkyo")->getCapabilitiesForMediaType(kVideo), 0);
    EXPECT_EQ(t.rendererCapabilityLists.value("Onkyo")->getCapabilitiesForMediaType(kAudio), 127);
    // This key and the shorter alias checked above are separate entries in the tables, with
    // separate capability and workaround lists.
    EXPECT_EQ(t.rendererCapabilityLists.value("WD TV Live Hub")->getCapabilitiesForMediaType(kAudioStream), 0);

    EXPECT_EQ(t.rendererWorkaroundsLists.value("WD TV Live Hub")->workarounds().size(), 5);
    EXPECT_EQ(t.rendererWorkaroundsLists.value("WDTV")->workarounds().size(), 4);
    EXPECT_EQ(t.rendererWorkaroundsLists.value("SamsungTV")->workarounds(), QStringList{"NoPNGSupport"});
    auto lgTimeouts = t.actionResponseTimeouts.value("LGDLNATV");
    EXPECT_EQ(lgTimeouts->timeoutForAction(KVRUPnPActionPlay), 10);
    EXPECT_EQ(lgTimeouts->timeoutForAction(KVRUPnPActionSeek), 60);
    EXPECT_EQ(t.extensionMappings.value("SamsungTV"),
              (QMap<QString, QString>{{"m4a", "mp4"}, {"mov", "mp4"}, {"png", "jpg"}}));
    // These three tables are empty because the legacy document has no AliasesByManufacturer,
    // ContentTypeMappings or KeyValueSettings section.
    EXPECT_TRUE(t.aliasesByManufacturer.isEmpty());
    EXPECT_TRUE(t.contentTypeMappings.isEmpty());
    EXPECT_TRUE(t.keyValueSettings.isEmpty());
}
