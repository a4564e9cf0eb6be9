#pragma once

#include "KVRCommon/WebServiceAccess/KVRPair.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceDescription.h"
#include "KVRDLNA/renderer/KVRRendererDeviceList.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRDLNA/renderer/controller/KVRRegistryBackend.h"
#include "KVRModel/MediaItems/KVRMediaPlayList.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>

class KVRRendererCapabilitiesManager;
class Scheduler;

// The SDK's registry of televisions: the supported renderers that discovery
// reported (unsupported ones held apart for a later recheck), the selected
// one and its controller, the lookup by host for the HTTP server, the
// device report to the web service, and the entry points for playback.
//
// Main-thread object, except the readers marked "any thread" and the device
// report's reply. One recursive lock (the device-list lock) guards the
// lists, the host map, the selection and the renderer lists.
class KVRMediaControllerWrapper : public QObject {
    Q_OBJECT
public:
    struct Environment {
        Scheduler* scheduler = nullptr;                                // nullptr: the main loop
        const KVRRendererCapabilitiesManager* capabilities = nullptr;  // nullptr: the process's manager
        KVRMediaRenderer::TaskQueueFactory taskQueueFactory;           // how a renderer gets its task queue
    };

    static constexpr qint32 kMaxDeadRenderers = 2;
    static inline const QString kLastSelectedDeviceUUIDKey = QStringLiteral("LastSelectedDeviceUUID");

    // initWithMediaController: reads "LastSelectedDeviceUUID".
    KVRMediaControllerWrapper(KVRRegistryBackend* mediaController, Environment environment);
    ~KVRMediaControllerWrapper() override;

    // The program's registry (owned by the service manager), or nullptr.
    static std::shared_ptr<KVRMediaControllerWrapper> defaultWrapper();
    static void setDefaultWrapper(std::shared_ptr<KVRMediaControllerWrapper> wrapper);

    // --- Device list -----------------------------------------------------------
    void addMediaRenderer(const KVRRendererDevicePtr& device);
    void removeDeviceWithUUID(const QString& uuid);
    void recheckUnsupportedDevices();
    quint64 deviceCount() const;                                     // any thread
    QList<KVRRendererDevicePtr> rendererDevices() const;             // any thread
    KVRRendererDevicePtr deviceAtIndex(qint64 index) const;          // any thread
    qint64 indexOfDeviceWithUUID(const QString& uuid) const;         // any thread
    KVRRendererDevicePtr currentDevice() const;                      // any thread
    qint64 currentDeviceIndex() const;                               // any thread
    bool isDeviceSelected() const { return currentDeviceIndex() != -1; }
    bool canPlay() const { return currentDeviceIndex() >= 0; }
    KVRRendererDevicePtr rendererDeviceWithHost(const QString& host) const;  // any thread
    QList<KVRRendererDevicePtr> unsupportedDevices() const;          // any thread
    // Whether a device record passes the capabilities check (or all
    // devices are shown).
    bool isDeviceSupported(const KVRRendererDevice& device) const;

    // --- Selection ------------------------------------------------------------
    bool setCurrentDeviceIndex(qint64 index);
    bool setCurrentDeviceWithUUIDSilentInit(const QString& uuid, bool silentInit);
    bool setCurrentDeviceSilentInit(const KVRRendererDevicePtr& device, bool silentInit);
    void unsetCurrentDevice(bool unused = false);
    void setLastSelectedDeviceUUID(const std::optional<QString>& uuid);
    std::optional<QString> lastSelectedDeviceUUID() const;
    KVRMediaRendererPtr currentMediaRenderer() const;  // any thread
    QList<KVRMediaRendererPtr> mediaRenderersList() const;
    QList<KVRMediaRendererPtr> deadMediaRenderers() const;

    // --- Playback -------------------------------------------------------------
    void play(const KVRMediaItemPtr& item);
    void playSendMetadata(const KVRMediaItemPtr& item, bool sendMetadata);
    void playForce(const KVRMediaItemPtr& item, bool force);
    void togglePause();
    void seek(double seconds);
    void stop();
    bool stopWithLogo();
    void stopWithText(bool showText);
    void resetRenderer();

    qint32 autoplay() const;
    void setAutoplay(qint32 autoplay);
    KVRMediaPlayListPtr currentMediaPlaylist() const;
    void setCurrentMediaPlaylist(const KVRMediaPlayListPtr& playlist);
    std::optional<QString> lastRequestedURI() const;
    void setLastRequestedURI(const std::optional<QString>& uri);
    KVRMediaItemPtr lastRequestedMediaItem() const;
    void setLastRequestedMediaItem(const KVRMediaItemPtr& item);
    // Never set in this system: a renderer told to stop with a logo, or to
    // reset, gets a plain stop.
    KVRMediaItemPtr logoMediaItem() const { return nullptr; }
    KVRMediaItemPtr movieLogoMediaItem() const { return nullptr; }

    // --- Logo items ---------------------------------------------------------------
    // New items for the SDK's logo that a host may hand to a television; the
    // SDK itself plays neither. The URI is the server URL (the HTTP media
    // server's, "http://<address>:8080") with the path component
    // "bundle/KelvoroTV.jpg" or "bundle/KelvoroTV.mp4" appended, a resource
    // the server serves from the program's bundle. Title: the localized
    // "Logo title"; a splash item served by the local server
    // (isLocalNetworkFile); media type 4 (photo) or 1 (video); the main
    // resource's duration 60 s. A server URL that is not absolute gives no
    // item.
    static KVRMediaItemPtr createLogoMediaItemForHTTPServerURL(const QUrl& serverURL);
    static KVRMediaItemPtr createMovieLogoMediaItemForHTTPServerURL(const QUrl& serverURL);
    bool initialDeviceSearching() const;

    // --- Other entry points -------------------------------------------------------
    void sendDeviceDescription(const KVRRendererDeviceDescription& description);
    // Applies the web service's answer to a device report (any thread).
    void parseSendDeviceDescriptionResponseReturnedValues(const KVRRendererDeviceDescription& description,
                                                          const QList<KVRPair>& returnedValues);
    // A task's response timer expired for the renderer with this UDN.
    void handleActionResponseTimeout(const QString& deviceData);
    void removePlatinumRendererDevicesAndReloadSynchronized(bool reload, bool synchronized);
    void removePlatinumRendererDevicesAndReload(bool reload) { removePlatinumRendererDevicesAndReloadSynchronized(reload, false); }
    void removeMediaRendererWithUUID(const QString& uuid);
    void haltPlaybackInBackgroundMode();
    void restoreHaltedPlayback();
    bool isPlaylistRunningOnAnyMediaRenderer() const;
    void showDeviceNoLongerAvailableAlert(const KVRRendererDevicePtr& device);

    // Playlists saved by a halt.
    KVRMediaPlayListPtr storedPlaylistForMediaRenderer(const KVRMediaRenderer& renderer) const;
    void clearPlaybackInfoForRenderer(const KVRMediaRenderer& renderer);

    // Reads a boolean from reply text the way the original platform does:
    // after blanks, signs and zeros, "Y", "y", "T", "t" or a digit 1-9.
    static bool boolFromReplyText(const QString& text);

signals:
    // The device list changed (added, removed, or reordered).
    void devicesListChanged();

private:
    bool setCurrentDeviceIndexLocked(qint64 index, bool silentInit);
    void unsetCurrentDeviceLocked();
    void removeListedDeviceLocked(const KVRRendererDevicePtr& device);
    void showSDKAlert(const QString& title, const QString& message);
    Scheduler& scheduler() const { return *scheduler_; }

    KVRRegistryBackend* mediaController_;
    Scheduler* scheduler_;
    const KVRRendererCapabilitiesManager* capabilities_;
    KVRMediaRenderer::TaskQueueFactory taskQueueFactory_;

    mutable std::recursive_mutex devicesLock_;
    KVRRendererDeviceList devicesList_;
    QList<KVRMediaRendererPtr> mediaRenderersList_;
    QList<KVRMediaRendererPtr> deadMediaRenderers_;
    QHash<QString, KVRRendererDevicePtr> renderersByHosts_;
    std::optional<QString> lastSelectedDeviceUUID_;
    qint64 currentDeviceIndex_ = -1;
    KVRMediaRendererPtr currentMediaRenderer_;
    std::optional<QString> lastRequestedURI_;
    KVRMediaItemPtr lastRequestedMediaItem_;
    bool initialDeviceSearching_ = true;
    qint32 autoplay_ = 2;
    KVRMediaPlayListPtr currentMediaPlaylist_;
    QHash<QString, KVRMediaPlayListPtr> storedPlaylists_;
    std::optional<QList<KVRRendererDevicePtr>> unsupportedDevices_;
};
