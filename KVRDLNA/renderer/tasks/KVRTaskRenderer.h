#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "KVRModel/MediaItems/KVRWorkaroundSource.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class KVRMediaRendererTask;
class KVRRendererDevice;
class KVRRendererDeviceState;
class KVRRendererSequences;
class KVRTaskManager;

// What the task engine needs of the controller of one television. The
// renderer controller implements it; the tasks and the task manager reach the
// television, its model data and its outcome handling only through it.
//
// The action senders start the task's response timer (the task's
// setNextActionInfo) and then hand the action to the control-point bridge
// with the task as the result receiver. They may be called on any thread.
//
// After every evaluated polling cycle the controller posts
// "KVR_DEVICE_STATE_CHANGED" through the SDK hub with this interface as the
// object (a std::shared_ptr<KVRTaskRenderer>); a waiting playback task only
// listens to its own renderer's posts.
class KVRTaskRenderer {
public:
    using TaskPtr = std::shared_ptr<KVRMediaRendererTask>;

    virtual ~KVRTaskRenderer() = default;

    // --- The television and its state ---
    virtual std::shared_ptr<KVRRendererDevice> rendererDevice() const = 0;
    virtual std::shared_ptr<KVRRendererDeviceState> state() const = 0;
    virtual std::shared_ptr<KVRTaskManager> taskManager() const = 0;
    virtual QString friendlyName() const = 0;

    // --- Model data (capabilities lookups) ---
    // The model's alias, empty when the model has none.
    virtual QString rendererAlias() const = 0;
    virtual std::shared_ptr<const KVRRendererSequences> sequences() const = 0;
    virtual bool isWorkaroundEnabled(const QString& name) const = 0;
    virtual std::optional<QVariant> valueForKeyValueSetting(const QString& key) const = 0;
    virtual double timeoutForAction(qint32 action) const = 0;
    // Handed to the metadata writer.
    virtual KVRWorkaroundSourcePtr workaroundSource() const = 0;

    // --- Items and bookkeeping ---
    virtual KVRMediaItemPtr currentMediaItem() const = 0;
    virtual KVRMediaItemPtr lastRequestedMediaItem() const = 0;
    virtual void setLastRequestedMediaItem(const KVRMediaItemPtr& item) = 0;
    virtual void setLastRequestedURI(const QString& uri) = 0;
    virtual void setUsingProxy(bool usingProxy) = 0;
    virtual qint32 taskToFinish() const = 0;
    virtual void setTaskToFinish(qint32 taskType) = 0;
    virtual void setLastStateUpdateTimeToNow() = 0;
    virtual bool mute() const = 0;
    virtual void updateVolumeState(float volume) = 0;
    virtual void updateMuteState(bool mute) = 0;
    virtual void postRenderingControlUpdateNotification() = 0;

    // --- Outcomes ---
    // Main thread: judge the cycle just committed.
    virtual void didUpdateRendererState() = 0;
    // A task's own response timer expired.
    virtual void timeoutError(const TaskPtr& task) = 0;
    // The SDK delegate's playbackFailedWithError, when it answers it.
    virtual void forwardErrorToEnclosingApp(qint32 code) = 0;
    virtual void hideModalLoadingView() = 0;
    // The manager holds no more work while finishing.
    virtual void finished() = 0;

    // --- Action senders ---
    virtual void setAVTransportURIUriMetadata(const TaskPtr& task, const QString& uri, const QString& metadata) = 0;
    virtual void play(const TaskPtr& task) = 0;
    virtual void stop(const TaskPtr& task) = 0;
    virtual void pause(const TaskPtr& task) = 0;
    virtual void seekPosition(const TaskPtr& task, double seconds) = 0;
    virtual void getCurrentTransportActions(const TaskPtr& task) = 0;
    virtual void getTransportInfo(const TaskPtr& task) = 0;
    virtual void getPositionInfo(const TaskPtr& task) = 0;
    virtual void getMediaInfo(const TaskPtr& task) = 0;
    // The four rendering-control senders answer the task at once (and clear
    // the device's flag) when the television has no usable service.
    virtual void setVolumeVolume(const TaskPtr& task, float volume) = 0;
    virtual void setMuteMute(const TaskPtr& task, bool mute) = 0;
    virtual void getVolume(const TaskPtr& task) = 0;
    virtual void getMute(const TaskPtr& task) = 0;
    virtual void getProtocolInfo(const TaskPtr& task) = 0;
};
