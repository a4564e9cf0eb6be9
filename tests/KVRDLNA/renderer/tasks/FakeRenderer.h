/*
 * Declares the fake renderer together with the per-model settings it is built from. The settings
 * are copied into the renderer by create. Public counters and lists record each callback the task
 * engine makes, so tests assert on them directly. The private members hold what create builds.
 * Instances come only from create, because the constructor is private and workaroundSource and the
 * state notification both rely on shared_from_this.
 */
#pragma once

#include "FakeTelevision.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/KVRRendererSequences.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

#include <QStringList>
#include <QVariantMap>

// The renderer controller as the task engine sees it, over a FakeTelevision:
// the action senders start the task's response timer and hand the action to
// the television; each evaluated polling cycle updates the current item the
// way the controller does and posts "KVR_DEVICE_STATE_CHANGED" with itself
// as the object.
class FakeRenderer final : public KVRTaskRenderer,
                           public KVRWorkaroundSource,
                           public std::enable_shared_from_this<FakeRenderer> {
public:
    // A renderer keeps its own copy, so editing a Model after create has no effect on it.
    struct Model {
        QString alias = QStringLiteral("SamsungTV");
        QVariantMap sequences;                 // "Default", "Reset", "PlayingVideo", ...
        KVRSequenceDescriptions descriptions;  // name -> steps
        // Names are matched exactly, and case-sensitively, by isWorkaroundEnabled.
        QStringList workarounds;
        QVariantMap keyValueSettings;
    };

    // The television's calls are keyed by udn, so several renderers on one television need
    // distinct values.
    static std::shared_ptr<FakeRenderer> create(Scheduler& scheduler, FakeTelevision& television, Model model,
                                                const QString& udn = QStringLiteral("uuid:tv-1"));

    // KVRTaskRenderer
    std::shared_ptr<KVRRendererDevice> rendererDevice() const override { return device_; }
    std::shared_ptr<KVRRendererDeviceState> state() const override { return state_; }
    std::shared_ptr<KVRTaskManager> taskManager() const override { return manager_; }
    QString friendlyName() const override { return device_->friendlyName(); }
    QString rendererAlias() const override { return model_.alias; }
    std::shared_ptr<const KVRRendererSequences> sequences() const override { return sequences_; }
    bool isWorkaroundEnabled(const QString& name) const override { return model_.workarounds.contains(name); }
    std::optional<QVariant> valueForKeyValueSetting(const QString& key) const override;
    double timeoutForAction(qint32 action) const override;
    // Returns this same object, viewed as its KVRWorkaroundSource base, and shares its ownership.
    KVRWorkaroundSourcePtr workaroundSource() const override { return shared_from_this(); }
    KVRMediaItemPtr currentMediaItem() const override { return currentItem; }
    KVRMediaItemPtr lastRequestedMediaItem() const override { return lastRequestedItem; }
    void setLastRequestedMediaItem(const KVRMediaItemPtr& item) override { lastRequestedItem = item; }
    void setLastRequestedURI(const QString& uri) override { lastRequestedURI = uri; }
    void setUsingProxy(bool v) override { usingProxy = v; }
    qint32 taskToFinish() const override { return taskToFinish_; }
    void setTaskToFinish(qint32 type) override;
    // No time is kept; each call only increments stateUpdateTimeResets.
    void setLastStateUpdateTimeToNow() override { ++stateUpdateTimeResets; }
    // mute_ is written both by setMuteMute, before the send, and by updateMuteState from polled
    // state.
    bool mute() const override { return mute_; }
    void updateVolumeState(float v) override { volume = v; }
    void updateMuteState(bool m) override { mute_ = m; }
    void postRenderingControlUpdateNotification() override { ++renderingControlPosts; }
    void didUpdateRendererState() override;
    // Records the last action the timed-out task had sent.
    void timeoutError(const TaskPtr& task) override { timeoutErrors << task->lastActionSent(); }
    void forwardErrorToEnclosingApp(qint32 code) override { forwardedErrors << code; }
    void hideModalLoadingView() override { ++loadingViewHides; }
    void finished() override { ++finishedCalls; }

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

    // What the tests read and set.
    KVRMediaItemPtr currentItem;
    KVRMediaItemPtr lastRequestedItem;
    // Compared with the polled track URI to decide whether lastRequestedItem becomes the current
    // item.
    QString lastRequestedURI;
    bool usingProxy = false;
    float volume = 0;
    // Includes the automatic move to 8 made in didUpdateRendererState.
    QList<qint32> taskToFinishHistory;
    QStringList timeoutErrors;
    QList<qint32> forwardedErrors;
    int loadingViewHides = 0;
    int finishedCalls = 0;
    int renderingControlPosts = 0;
    int stateUpdateTimeResets = 0;
    int evaluations = 0;
    // Set once in create and used for every television call; the device keeps the udn it was built
    // with even if this field changes.
    QString udn;

private:
    FakeRenderer(FakeTelevision& television, Model model);

    // Held by reference, so the television must outlive the renderer.
    FakeTelevision& television_;
    Model model_;
    std::shared_ptr<KVRRendererDevice> device_;
    std::shared_ptr<KVRRendererDeviceState> state_;
    std::shared_ptr<KVRTaskManager> manager_;
    std::shared_ptr<const KVRRendererSequences> sequences_;
    // Stays -1 until setTaskToFinish is first called.
    qint32 taskToFinish_ = -1;
    bool mute_ = false;
};
