/*
 * Declares the names of per-model renderer quirks as shared string constants, plus a small holder
 * for the names enabled on one television. Each constant's text equals its own suffix, and the
 * capabilities data must spell names exactly this way for `isWorkaroundEnabled` to match them. The
 * holder keeps the list as given and only tests membership, so list order and duplicates never
 * change an answer.
 */
#pragma once

#include <QString>
#include <QStringList>

// Names of the per-model quirks switched on by the capabilities data.
inline const QString KVRWorkaroundXBMCPictureDisplayBug = QStringLiteral("XBMCPictureDisplayBug");
// These are inline constants, so every translation unit shares a single instance of each string.
inline const QString KVRWorkaroundUseGetMediaInfoMetadata = QStringLiteral("UseGetMediaInfoMetadata");
inline const QString KVRWorkaroundShoutcastNoDirect = QStringLiteral("ShoutcastNoDirect");
inline const QString KVRWorkaroundDontSendMetadata = QStringLiteral("DontSendMetadata");
inline const QString KVRWorkaroundUnescapeURLInDidl = QStringLiteral("UnescapeURLInDidl");
inline const QString KVRWorkaroundAlwaysProxyYouTube = QStringLiteral("AlwaysProxyYouTube");
inline const QString KVRWorkaroundRestartProxyOnTransitioning = QStringLiteral("RestartProxyOnTransitioning");
inline const QString KVRWorkaroundDontStopWhenAlreadyStopped = QStringLiteral("DontStopWhenAlreadyStopped");
inline const QString KVRWorkaroundAlwaysProxyShoutCast = QStringLiteral("AlwaysProxyShoutCast");
inline const QString KVRWorkaroundVolumeZeroFail = QStringLiteral("VolumeZeroFail");
inline const QString KVRWorkaroundBrokenGetPositionInfo = QStringLiteral("BrokenGetPositionInfo");
inline const QString KVRWorkaroundLimitedSonyTV = QStringLiteral("LimitedSonyTV");
inline const QString KVRWorkaroundCurrentlyInUse = QStringLiteral("CurrentlyInUse");
inline const QString KVRWorkaroundHasSambaServer = QStringLiteral("HasSambaServer");
inline const QString KVRWorkaroundNoPNGSupport = QStringLiteral("NoPNGSupport");
inline const QString KVRWorkaroundJPEGSubsampling = QStringLiteral("JPEGSubsampling");
inline const QString KVRWorkaroundMuteNotOffSonyTV = QStringLiteral("MuteNotOffSonyTV");
inline const QString KVRWorkaroundCheckHTTPServerDLNASupport = QStringLiteral("CheckHTTPServerDLNASupport");
inline const QString KVRWorkaroundNoSemicolonInProtocolInfo = QStringLiteral("NoSemicolonInProtocolInfo");
inline const QString KVRWorkaroundBrokenRelCountPhilipsTV = QStringLiteral("BrokenRelCountPhilipsTV");
inline const QString KVRWorkaroundNoID3TagPhilipsTV = QStringLiteral("NoID3TagPhilipsTV");
inline const QString KVRWorkaroundLimitedPhilipsTV = QStringLiteral("LimitedPhilipsTV");
inline const QString KVRWorkaroundInitWithMp4 = QStringLiteral("InitWithMp4");
inline const QString KVRWorkaroundFakeSizePanasonicTV = QStringLiteral("FakeSizePanasonicTV");
inline const QString KVRWorkaroundNoHTTPS = QStringLiteral("NoHTTPS");
inline const QString KVRWorkaroundShortenURL = QStringLiteral("ShortenURL");
inline const QString KVRWorkaroundDelayAfterStoppingImage = QStringLiteral("DelayAfterStoppingImage");
// Tested too, though outside the set above.
inline const QString KVRWorkaroundToshibaSpecificContentFeatures = QStringLiteral("ToshibaSpecificContentFeatures");
// Checks against this name go through the same membership test as the names above; no separate
// list is consulted.
inline const QString KVRWorkaroundAlternateContentFeaturesForMP4 = QStringLiteral("AlternateContentFeaturesForMP4");

// The workarounds switched on for one television.
class KVRRendererWorkarounds {
public:
    // A default-built holder has an empty list, so every workaround reads as disabled.
    KVRRendererWorkarounds() = default;
    explicit KVRRendererWorkarounds(const QStringList& workaroundsArray);

    // Matching compares whole strings, case-sensitively; a name differing only in case or with
    // surrounding spaces reads as disabled.
    bool isWorkaroundEnabled(const QString& name) const;
    const QStringList& workarounds() const { return workarounds_; }

private:
    // This list is never changed after construction.
    QStringList workarounds_;
};
