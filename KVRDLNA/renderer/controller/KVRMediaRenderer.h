#pragma once

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/renderer/KVRRendererCapabilityList.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/KVRRendererResponseTimeouts.h"
#include "KVRDLNA/renderer/KVRRendererSequences.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/KVRUPnPActionSender.h"
#include "KVRDLNA/renderer/controller/KVRRendererTaskQueue.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"
#include "KVRModel/MediaItems/KVRMediaItemList.h"
#include "KVRModel/MediaItems/KVRMediaPlayList.h"
#include "KVRModel/MediaItems/KVRMediaPlaylistDelegate.h"
#include "KVRModel/MediaItems/KVRWorkaroundSource.h"
#include "platform/dispatch/Scheduler.h"

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

class KVRMediaControllerWrapper;
class KVRRendererCapabilitiesManager;

// The controller of one selected television. The device registry creates it
// when the television is selected and drops it when the television goes
// away. It owns the television's task queue and transport state, the
// playlist, and the model's data from the capabilities database; after each
// polling cycle it keeps the current item in step with the television,
// derives the buffering flag, judges the task being run (replays, alerts,
// autoplay, the proxy watch) and stops an HLS relay at its end.
//
// Everything runs on the main thread except the readers (any thread, under
// the controller's lock, copies out) and playlistItemReadyOk, which may
// arrive on the thread that prepared the item. Timers and the clock come
// from the scheduler, so tests run on virtual time.
class KVRMediaRenderer : public KVRTaskRenderer,
                         public KVRWorkaroundSource,
                         public KVRMediaPlaylistDelegate,
                         public std::enable_shared_from_this<KVRMediaRenderer> {
public:
    using TaskQueueFactory = std::function<std::unique_ptr<KVRRendererTaskQueue>(KVRMediaRenderer& renderer)>;

    // Where a renderer finds its surroundings; the registry passes its own.
    struct Environment {
        Scheduler* scheduler = nullptr;                             // nullptr: the main loop
        const KVRRendererCapabilitiesManager* capabilities = nullptr;  // nullptr: the process's manager
        TaskQueueFactory taskQueueFactory;                          // empty: the task manager
    };

    // Error states of the committed transport status.
    enum ErrorState : qint32 { NoError = 0, DeviceError = 1, CannotPlay = 2 };
    // taskToFinish once the last command has been seen through.
    static constexpr qint32 kTaskPlaybackFinished = 8;
    static constexpr qint32 kMaxReplays = 3;
    static constexpr double kProxyWatchSeconds = 8.0;
    static constexpr double kHLSStopDelaySeconds = 4.0;

    static std::shared_ptr<KVRMediaRenderer> initWithRendererDeviceMediaControllerDeviceData(
        const KVRRendererDevicePtr& device, KVRUPnPActionSender* mediaController, const QString& deviceData,
        KVRMediaControllerWrapper* registry, Environment environment);
    ~KVRMediaRenderer() override;
    KVRMediaRenderer(const KVRMediaRenderer&) = delete;
    KVRMediaRenderer& operator=(const KVRMediaRenderer&) = delete;

    // --- Life (the registry) ---------------------------------------------
    void initRenderer(bool silentInit);
    void finish();
    void finished() override;
    bool finishing() const;
    void clear();

    // --- Commands (ignored during take-down) ------------------------------
    void addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags);
    void addSeekTask(double seconds);
    void addSeekTask();
    void addPauseTask();
    void addStopTask();
    void addUpdateTask();
    void setVolume(float volume);
    void toggleMute();

    // --- Lookups ------------------------------------------------------------
    double timeoutForAction(qint32 actionID) const override;
    bool isWorkaroundEnabled(const QString& name) const override;
    std::optional<QVariant> valueForKeyValueSetting(const QString& key) const override;
    QString rendererAlias() const override;
    KVRWorkaroundSourcePtr workaroundSource() const override;
    // A task's response timer expired: the registry re-inspects the device.
    void timeoutError(const TaskPtr& task) override;
    void timeoutErrorForAction(const QString& lastActionSent, quint64 taskState, const QString& taskTypeName);
    // Hides the SDK's modal loading overlay through KVRModalOverlayHook.
    void hideModalLoadingView() override;

    // --- Action senders (any thread) -------------------------------------------
    void setAVTransportURIUriMetadata(const TaskPtr& task, const QString& uri, const QString& metadata) override;
    void play(const TaskPtr& task) override;
    void stop(const TaskPtr& task) override;
    void pause(const TaskPtr& task) override;
    void seekPosition(const TaskPtr& task, double seconds) override;
    void getCurrentTransportActions(const TaskPtr& task) override;
    void getTransportInfo(const TaskPtr& task) override;
    void getPositionInfo(const TaskPtr& task) override;
    void getMediaInfo(const TaskPtr& task) override;
    void setVolumeVolume(const TaskPtr& task, float volume) override;
    void setMuteMute(const TaskPtr& task, bool mute) override;
    void getVolume(const TaskPtr& task) override;
    void getMute(const TaskPtr& task) override;
    void getProtocolInfo(const TaskPtr& task) override;

    // --- State bookkeeping ------------------------------------------------
    void updateVolumeState(float volume) override;
    void updateMuteState(bool mute) override;
    void postRenderingControlUpdateNotification() override;
    void setLastStateUpdateTimeToNow() override;
    void setLastRequestedMediaItem(const KVRMediaItemPtr& item) override;
    void setLastRequestedURI(const QString& uri) override;

    // --- Polling cycle evaluation ------------------------------------------
    void didUpdateRendererState() override;
    void checkBuffering();
    void checkTaskAccomplished();
    qint32 getErrorState() const;
    void forwardErrorToEnclosingApp(qint32 code) override;
    void handleInitalisationComplete();

    // --- Proxy response watch ---------------------------------------------
    void startProxyResponseTimer(double seconds);
    void stopProxyResponseTimer();
    void proxyResponseTimeout();
    // A watch timer is pending (whatever the started flag says).
    bool proxyWatchRunning() const;

    // --- Playlist -----------------------------------------------------------
    void setMediaItemList(const std::shared_ptr<KVRMediaItemList>& list);
    KVRMediaPlayListPtr playlist() const;
    void playCurrent();
    void playNext();
    void playPrevious();
    void playAtIndex(qint64 index);
    void playlistItemReadyOk(const KVRMediaItemPtr& item, bool ok) override;

    // --- Logo and reset -----------------------------------------------------
    bool shouldDisplayLogo() const;
    bool stopWithLogo();
    void stopWithLogoForced() {}
    void resetRenderer();
    void stopRenderer();
    void haltPlayback();
    bool isPlaying() const;

    // --- Notifications --------------------------------------------------------
    void didReceiveNotification(const KVRNotification& notification);

    // --- Readers (any thread; copies) -----------------------------------------
    QString uuid() const;
    QString friendlyName() const override;
    std::shared_ptr<KVRRendererDeviceState> state() const override { return state_; }
    // The task manager behind the queue (none when tests record the queue).
    std::shared_ptr<KVRTaskManager> taskManager() const override;
    KVRRendererTaskQueue& taskQueue() const { return *taskManager_; }
    std::shared_ptr<KVRRendererDevice> rendererDevice() const override { return rendererDevice_; }
    KVRUPnPActionSender* mediaController() const { return mediaController_; }
    const QString& deviceData() const { return deviceData_; }
    std::shared_ptr<const KVRRendererSequences> sequences() const override { return sequences_; }
    std::shared_ptr<const KVRRendererCapabilityList> capabilities() const { return capabilities_; }
    std::shared_ptr<const KVRRendererResponseTimeouts> timeouts() const { return timeouts_; }
    KVRMediaItemPtr currentMediaItem() const override;
    KVRMediaItemPtr lastRequestedMediaItem() const override;
    QString lastRequestedURI() const;
    QString currentURI() const;
    float volume() const;
    bool mute() const override;
    bool usingProxy() const;
    bool isUsingProxy() const { return usingProxy(); }
    void setUsingProxy(bool usingProxy) override;
    bool initializing() const;
    qint32 taskToFinish() const override;
    void setTaskToFinish(qint32 taskType) override;
    qint32 lastError() const;
    qint32 retryCount() const;
    bool proxyTimerStarted() const;
    bool shouldStopHLSPlayback() const;

private:
    KVRMediaRenderer(const KVRRendererDevicePtr& device, KVRUPnPActionSender* mediaController,
                     const QString& deviceData, KVRMediaControllerWrapper* registry, Environment environment);
    void start();
    void updateCurrentMediaItem();
    void replayCurrentItem();
    // Records the action on the task (its response timer starts).
    static void announce(const TaskPtr& task, qint32 action, const std::optional<QString>& info = std::nullopt);
    void showDeviceErrorAlert();
    uint64_t nowNanoseconds() const;
    Scheduler& scheduler() const { return *scheduler_; }

    mutable std::recursive_mutex lock_;  // the controller's lock

    KVRRendererDevicePtr rendererDevice_;
    std::shared_ptr<KVRRendererDeviceState> state_;
    std::unique_ptr<KVRRendererTaskQueue> taskManager_;
    KVRUPnPActionSender* mediaController_;
    QString deviceData_;
    QPointer<KVRMediaControllerWrapper> registry_;  // the registry outlives its renderers in the program
    Scheduler* scheduler_;
    const KVRRendererCapabilitiesManager* capabilitiesManager_;
    TaskQueueFactory taskQueueFactory_;

    KVRMediaItemPtr currentMediaItem_;
    KVRMediaItemPtr lastRequestedMediaItem_;
    QString currentURI_;
    QString lastRequestedURI_;
    std::shared_ptr<const KVRRendererCapabilityList> capabilities_;
    std::shared_ptr<const KVRRendererSequences> sequences_;
    std::shared_ptr<const KVRRendererWorkarounds> workarounds_;
    std::shared_ptr<const KVRRendererResponseTimeouts> timeouts_;
    QVariantMap keyValueSettings_;
    bool initializing_ = false;
    bool neverBuffering_ = false;
    bool proxyTimerStarted_ = false;
    bool usingProxy_ = false;
    bool shouldStopHLSPlayback_ = false;
    double lastTrackPosition_ = 0;
    uint64_t lastStateUpdateTime_ = 0;  // monotonic nanoseconds
    TimerHandle proxyResponseTimer_;
    double proxyStartInterval_ = 0;
    TimerHandle hlsStopTimer_;
    qint32 taskToFinish_ = -1;
    qint32 lastError_ = 0;
    qint32 retryCount_ = 0;
    float volume_ = 0;
    bool mute_ = false;
    KVRMediaPlayListPtr playlist_;
    bool registered_ = false;
};

using KVRMediaRendererPtr = std::shared_ptr<KVRMediaRenderer>;
