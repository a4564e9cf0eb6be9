#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "platform/dispatch/SerialQueue.h"

#include <QList>
#include <QString>

#include <memory>
#include <mutex>

class KVRPollingTask;
class KVRTaskRenderer;
class Scheduler;

// Playback flags.
enum KVRPlaybackFlag : quint32 {
    KVRPlaybackFlagOrdinary = 0x1,
    KVRPlaybackFlagNoMetadata = 0x2,
    KVRPlaybackFlagForce = 0x4,
    KVRPlaybackFlagReset = 0x8,
    KVRPlaybackFlagLocalNetwork = 0x10,  // set for items our own server serves; informational only
};

// Runs one television's tasks one at a time from a queue (element 0 is the
// current task), interleaved with the polling task's cycles: a queued task
// starts only at the end of a polling cycle, so it always sees fresh
// transport state. Every task error ends in one handler.
//
// Queue operations and finishes hold the manager's (recursive) lock; finishes
// and timers run on the main thread through the scheduler.
class KVRTaskManager : public std::enable_shared_from_this<KVRTaskManager> {
public:
    static constexpr double kFastPollingInterval = 0.1;
    static constexpr double kSlowPollingInterval = 5.0;
    static constexpr int kMaxDeadTasks = 2;
    // Longest alert title and message taken from a television's text.
    static constexpr int kMaxAlertTitleLength = 120;
    static constexpr int kMaxAlertMessageLength = 600;

    // initWithMediaRenderer. The scheduler runs the main-thread work.
    static std::shared_ptr<KVRTaskManager> create(const std::weak_ptr<KVRTaskRenderer>& renderer,
                                                  Scheduler& scheduler);
    KVRTaskManager(const KVRTaskManager&) = delete;
    KVRTaskManager& operator=(const KVRTaskManager&) = delete;

    Scheduler& scheduler() const { return scheduler_; }

    void initPollingTask();
    std::shared_ptr<KVRPollingTask> pollingTask() const;
    KVRMediaRendererTaskPtr currentTask() const;
    QList<KVRMediaRendererTaskPtr> taskQueue() const;
    QList<KVRMediaRendererTaskPtr> deadTasks() const;
    double pollingInterval() const;
    bool isPollingTimerPending() const;

    void addInitTask();
    void addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags);
    void addSeekTask(double seconds);
    void addPauseTask();
    void addToggleMuteTask();
    void addChangeVolumeTask(float volume);
    void addStopTask();
    void addUpdateTask();

    void removeTaskOfType(qint32 type);
    void removeAllTasksButCurrent();
    void removeAllTasks();
    bool taskOfTypeExists(qint32 type) const;
    void invalidateCurrentTask();

    // 5.0 s for unknown (0) or photo (4) items, else 0.1 s.
    void setPollingTimeInteval(qint32 mediaType);
    void startPollingTimer();
    void stopPollingTimer();

    // A task sent everything it will send: poll at once.
    void actionsSent();
    // From any thread; the finish runs on the main thread.
    void taskDidFinish(const KVRMediaRendererTaskPtr& task);
    // From any thread: closes the television's proxy connections, alerts,
    // and finishes the task. A description of our own (Own) made of a title,
    // "|" and a message gives the alert its title and message; any other
    // text is the message, whole, under the default title.
    void handleErrorInTaskTypeCodeDescription(const KVRMediaRendererTaskPtr& task, qint32 type, qint32 code,
                                              const QString& description, KVRErrorTextOrigin origin);

    bool finishing() const;
    void setFinishing(bool finishing);
    void checkFinished();

    // A television's text made fit for an alert: control characters and
    // markup-breaking line breaks removed, at most maxLength characters.
    static QString alertText(const QString& text, int maxLength);

private:
    KVRTaskManager(const std::weak_ptr<KVRTaskRenderer>& renderer, Scheduler& scheduler);

    void appendTask(const KVRMediaRendererTaskPtr& task);
    void runQueue();
    // Starts a polling cycle unless one runs; from another thread than the
    // main one it is handed over (startUpdateHere runs there).
    void startUpdate();
    void startUpdateHere();
    void finishOnMainThread(const KVRMediaRendererTaskPtr& task);
    void handleUpdateFinish();
    void handleQueueTaskFinish(const KVRMediaRendererTaskPtr& task);
    void setPollingIntervalFromCurrentItem();
    bool addToggleTask(qint32 type);

    mutable std::recursive_mutex lock_;
    QList<KVRMediaRendererTaskPtr> taskQueue_;
    QList<KVRMediaRendererTaskPtr> deadTasks_;
    std::weak_ptr<KVRTaskRenderer> mediaRenderer_;
    TimerHandle pollingTimer_;
    std::shared_ptr<KVRPollingTask> pollingTask_;
    bool finishing_ = false;
    double pollingInterval_ = kFastPollingInterval;
    Scheduler& scheduler_;
};
