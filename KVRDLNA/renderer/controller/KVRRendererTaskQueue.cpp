/*
 * Adapts a shared KVRTaskManager to the KVRRendererTaskQueue interface. Each method forwards to
 * the manager method of the same name. manager() exposes the manager so callers can reach members
 * the interface omits. forTaskManager is the only way to build this adapter from outside the file.
 */
#include "KVRDLNA/renderer/controller/KVRRendererTaskQueue.h"

#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"

namespace {

class TaskManagerQueue final : public KVRRendererTaskQueue {
public:
    // Shares ownership of the manager, so the manager lives at least as long as this queue.
    explicit TaskManagerQueue(std::shared_ptr<KVRTaskManager> manager) : manager_(std::move(manager)) {}

    void addInitTask() override { manager_->addInitTask(); }
    void addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags) override
    {
        manager_->addPlaybackTaskWithFlags(item, flags);
    }
    void addSeekTask(double seconds) override { manager_->addSeekTask(seconds); }
    void addPauseTask() override { manager_->addPauseTask(); }
    void addStopTask() override { manager_->addStopTask(); }
    void addUpdateTask() override { manager_->addUpdateTask(); }
    void addChangeVolumeTask(float volume) override { manager_->addChangeVolumeTask(volume); }
    void addToggleMuteTask() override { manager_->addToggleMuteTask(); }
    void setPollingTimeInteval(qint32 mediaType) override { manager_->setPollingTimeInteval(mediaType); }
    void startPollingTimer() override { manager_->startPollingTimer(); }
    void stopPollingTimer() override { manager_->stopPollingTimer(); }
    void invalidateCurrentTask() override { manager_->invalidateCurrentTask(); }
    void removeAllTasksButCurrent() override { manager_->removeAllTasksButCurrent(); }
    void checkFinished() override { manager_->checkFinished(); }
    bool finishing() const override { return manager_->finishing(); }
    void setFinishing(bool finishing) override { manager_->setFinishing(finishing); }
    // Overrides the base default of nullptr, which lets callers tell a queue served by a task
    // manager from one that is not.
    std::shared_ptr<KVRTaskManager> manager() const override { return manager_; }

private:
    std::shared_ptr<KVRTaskManager> manager_;
};

}  // namespace

// Returns a unique_ptr, so the renderer controller is the sole owner of the queue while the
// manager itself stays shared.
std::unique_ptr<KVRRendererTaskQueue> KVRRendererTaskQueue::forTaskManager(std::shared_ptr<KVRTaskManager> manager)
{
    return std::make_unique<TaskManagerQueue>(std::move(manager));
}
