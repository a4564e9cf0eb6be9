#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QtGlobal>

#include <memory>

class KVRTaskManager;

// What a renderer controller asks of its television's task queue: commands
// to queue, the polling timer, and the take-down. The task manager serves
// it in the program; tests put a recorder behind it.
class KVRRendererTaskQueue {
public:
    virtual ~KVRRendererTaskQueue() = default;

    virtual void addInitTask() = 0;
    virtual void addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags) = 0;
    virtual void addSeekTask(double seconds) = 0;
    virtual void addPauseTask() = 0;
    virtual void addStopTask() = 0;
    virtual void addUpdateTask() = 0;
    virtual void addChangeVolumeTask(float volume) = 0;
    virtual void addToggleMuteTask() = 0;

    // Polling interval from the media type of the current item (5 s for
    // photos and unknown types, else 0.1 s).
    virtual void setPollingTimeInteval(qint32 mediaType) = 0;
    virtual void startPollingTimer() = 0;
    virtual void stopPollingTimer() = 0;

    virtual void invalidateCurrentTask() = 0;
    virtual void removeAllTasksButCurrent() = 0;
    // Tells the renderer `finished` once nothing is left to run.
    virtual void checkFinished() = 0;
    virtual bool finishing() const = 0;
    virtual void setFinishing(bool finishing) = 0;

    // The task manager itself, when one serves the queue.
    virtual std::shared_ptr<KVRTaskManager> manager() const { return nullptr; }

    // The task manager of a renderer, serving the queue.
    static std::unique_ptr<KVRRendererTaskQueue> forTaskManager(std::shared_ptr<KVRTaskManager> manager);
};
