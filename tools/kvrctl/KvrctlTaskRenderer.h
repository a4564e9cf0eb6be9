/*
 * Adapts kvrctl to the task engine's renderer interface: the getters answer from the device, a
 * device state, a task manager and the sequences, workarounds and timeouts held here, while each
 * action method receives the task it serves. The class is also its own workaround source, handing
 * itself out through shared_from_this. That is why the constructor is private and create is the
 * only way to build one. Several host hooks (proxy use, volume, state-update time, notifications,
 * the modal view) do nothing here, and mute is only remembered locally.
 */
#pragma once

// The renderer controller as far as `kvrctl task` needs one: the task
// engine's interface over the media controller, with the model data from
// the capabilities lookups. Every action sent, every evaluated polling cycle
// and every outcome is reported to `report` as one JSON line.

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/KVRRendererResponseTimeouts.h"
#include "KVRDLNA/renderer/KVRRendererSequences.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/KVRUPnPActionSender.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

#include <functional>
#include <memory>
#include <mutex>

class KvrctlTaskRenderer final : public KVRTaskRenderer,
                                 public KVRWorkaroundSource,
                                 public std::enable_shared_from_this<KvrctlTaskRenderer> {
public:
    using Report = std::function<void(const QString& jsonLine)>;

    // Returns the object already owned by a shared_ptr. shared_from_this in workaroundSource
    // requires that ownership and throws std::bad_weak_ptr on an object not held that way.
    static std::shared_ptr<KvrctlTaskRenderer> create(KVRUPnPActionSender& sender, const KVRRendererDevicePtr& device,
                                                      Report report);

    std::shared_ptr<KVRRendererDevice> rendererDevice() const override { return device_; }
    std::shared_ptr<KVRRendererDeviceState> state() const override { return state_; }
    std::shared_ptr<KVRTaskManager> taskManager() const override { return manager_; }
    QString friendlyName() const override { return device_->friendlyName(); }
    QString rendererAlias() const override { return alias_; }
    std::shared_ptr<const KVRRendererSequences> sequences() const override { return sequences_; }
    bool isWorkaroundEnabled(const QString& name) const override;
    std::optional<QVariant> valueForKeyValueSetting(const QString& key) const override;
    double timeoutForAction(qint32 action) const override;
    KVRWorkaroundSourcePtr workaroundSource() const override { return shared_from_this(); }
    KVRMediaItemPtr currentMediaItem() const override;
    KVRMediaItemPtr lastRequestedMediaItem() const override;
    void setLastRequestedMediaItem(const KVRMediaItemPtr& item) override;
    void setLastRequestedURI(const QString& uri) override;
    // Deliberately empty, like the other bodiless overrides: kvrctl has no proxy state, modal view
    // or enclosing UI to update.
    void setUsingProxy(bool) override {}
    qint32 taskToFinish() const override;
    void setTaskToFinish(qint32 type) override;
    void setLastStateUpdateTimeToNow() override {}
    bool mute() const override { return mute_; }
    void updateVolumeState(float) override {}
    // Only stores the flag so that mute() returns the last value given; volume updates are
    // dropped.
    void updateMuteState(bool m) override { mute_ = m; }
    void postRenderingControlUpdateNotification() override {}
    void didUpdateRendererState() override;
    void timeoutError(const TaskPtr& task) override;
    void forwardErrorToEnclosingApp(qint32 code) override;
    void hideModalLoadingView() override {}
    void finished() override;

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

private:
    KvrctlTaskRenderer(KVRUPnPActionSender& sender, const KVRRendererDevicePtr& device, Report report);
    void reportAction(const TaskPtr& task);

    // Held by reference, so the sender passed to create must outlive this renderer and every task
    // that can still call it.
    KVRUPnPActionSender& sender_;
    KVRRendererDevicePtr device_;
    Report report_;
    QString udn_;
    QString alias_;
    std::shared_ptr<KVRRendererDeviceState> state_;
    std::shared_ptr<KVRTaskManager> manager_;
    std::shared_ptr<const KVRRendererSequences> sequences_;
    std::shared_ptr<const KVRRendererWorkarounds> workarounds_;
    std::shared_ptr<const KVRRendererResponseTimeouts> timeouts_;
    std::optional<QVariantMap> keyValueSettings_;

    // Mutable so that const members can take the lock.
    mutable std::mutex mutex_;
    KVRMediaItemPtr currentItem_;
    KVRMediaItemPtr lastRequestedItem_;
    QString lastRequestedURI_;
    // Starts at -1, so taskToFinish reports that value until setTaskToFinish stores a task type.
    qint32 taskToFinish_ = -1;
    bool mute_ = false;
    qint64 lastPositionReportNs_ = 0;
};
