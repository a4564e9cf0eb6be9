#pragma once

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

class KVRMediaControllerWrapper;

// The host application's window onto televisions and playback. Its
// class-level operations select a television and play, pause, seek, stop or
// change the volume on it; its single instance publishes the number of
// televisions and the playback state as properties with change signals
// ("deviceCount", "transportState", "trackPosition", …) derived from the
// device registry and the renderer notifications. Main-thread object.
class KelvoroTV_DevicesAndMedia : public QObject {
    Q_OBJECT
    Q_PROPERTY(int deviceCount READ deviceCount WRITE setDeviceCount NOTIFY deviceCountChanged)
    Q_PROPERTY(int relativePlaybackPosition READ relativePlaybackPosition NOTIFY relativePlaybackPositionChanged)
    Q_PROPERTY(double trackPosition READ trackPosition NOTIFY trackPositionChanged)
    Q_PROPERTY(bool mute READ mute NOTIFY muteChanged)
    Q_PROPERTY(float volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(int transportState READ transportState NOTIFY transportStateChanged)
    Q_PROPERTY(bool playbackCompleted READ playbackCompleted NOTIFY playbackCompletedChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)

public:
    // The pseudo device that stands for this computer.
    static inline const QString kHostDeviceUUID = QStringLiteral("iOS");

    static KelvoroTV_DevicesAndMedia& sharedInstance();

    // --- Class-level operations -----------------------------------------------
    static QList<KVRRendererDevicePtr> detectedMediaRenderers();
    static KVRRendererDevicePtr rendererByUUID(const QString& uuid);
    static void playMediaOnDevice(const QString& url, const KVRRendererDevicePtr& device);
    static void playImageOnDeviceDuration(const QString& url, const KVRRendererDevicePtr& device, qint64 duration);
    static void stopMediaOnDevice(const KVRRendererDevicePtr& device);
    static void stopMediaOnCurrentDevice();
    static void pauseMediaOnDevice(const KVRRendererDevicePtr& device);
    static void seekMediaOnDeviceAtPosition(const QUrl& media, const KVRRendererDevicePtr& device, double position);
    static void changeDevice(const KVRRendererDevicePtr& device);
    static void setVolume(float volume);
    static void setMute(bool mute);
    static void volumeForDevice(const KVRRendererDevicePtr& device);
    static void resetRenderer();
    static void lookForKnownDevices();

    // --- Properties -------------------------------------------------------------
    int deviceCount() const { return deviceCount_; }
    void setDeviceCount(int count);
    int relativePlaybackPosition() const { return relativePlaybackPosition_; }
    double trackPosition() const { return trackPosition_; }
    bool mute() const { return mute_; }
    float volume() const { return volume_; }
    int transportState() const { return transportState_; }
    bool playbackCompleted() const { return playbackCompleted_; }
    double duration() const { return duration_; }

    // --- Used inside the facade -------------------------------------------------
    void changePlaybackCompleted(bool completed);
    // Publishes the transport state for a renderer state code (+1; 0 unknown).
    void copyState(int32_t rendererState);
    static int32_t relativePlaybackPositionForPostionAndDuration(double position, double duration);
    void handleDeviceStateChange(const KVRMediaRendererPtr& renderer);
    void updateVolumeState();
    void didReceiveNotification(const KVRNotification& notification);

    // Tests: the next sharedInstance is made afresh over the registry that
    // is then the program's.
    static void resetForTesting();

signals:
    void deviceCountChanged(int deviceCount);
    void relativePlaybackPositionChanged(int relativePlaybackPosition);
    void trackPositionChanged(double trackPosition);
    void muteChanged(bool mute);
    void volumeChanged(float volume);
    void transportStateChanged(int transportState);
    void playbackCompletedChanged(bool playbackCompleted);
    void durationChanged(double duration);

private:
    KelvoroTV_DevicesAndMedia();
    static std::shared_ptr<KVRMediaControllerWrapper> registry();
    static void selectDevice(const KVRRendererDevicePtr& device);
    void publishTransportState(int state);
    void publishTrackPosition(double position);
    void publishDuration(double duration);
    void publishMute(bool mute);
    void publishVolume(float volume);
    void publishRelativePlaybackPosition(int percent);

    int deviceCount_ = 0;
    int relativePlaybackPosition_ = 0;
    double trackPosition_ = 0;
    bool mute_ = false;
    float volume_ = 0;
    int transportState_ = 3;
    bool playbackCompleted_ = false;
    double duration_ = 0;
    std::weak_ptr<KVRMediaControllerWrapper> observedRegistry_;
    std::shared_ptr<int> observerToken_ = std::make_shared<int>(0);
};
