#pragma once

#include "KVRDLNA/renderer/KVRActionResultReceiver.h"
#include "platform/dispatch/SerialQueue.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KVRTaskManager;
class KVRTaskRenderer;
class Scheduler;

// Task type codes.
enum KVRRendererTaskType : qint32 {
    KVRTaskTypeUnknown = -1,
    KVRTaskTypeUpdate = 0,
    KVRTaskTypePlayback = 1,
    KVRTaskTypeSeek = 2,
    KVRTaskTypePause = 3,
    KVRTaskTypeInit = 4,
    KVRTaskTypeDeinit = 5,
    KVRTaskTypeVolume = 6,
    KVRTaskTypeMute = 7,
    KVRTaskTypePlaybackFinished = 8,
    KVRTaskTypeStop = 9,
};

// Error types of the manager's error handler.
enum KVRRendererTaskError : qint32 {
    KVRTaskErrorAction = 0,          // an action failed (UPnP fault or bridge failure)
    KVRTaskErrorEmptyItem = 1,       // no item, or no URI
    KVRTaskErrorUnreachable = 2,     // the probe failed
    KVRTaskErrorLibraryTimeout = 3,  // the UPnP library gave up waiting
    KVRTaskErrorResponseTimeout = 4, // the task's own response timer expired
    KVRTaskErrorResponse = 5,        // an action result carried an error code
};

// Where an error's description comes from. The SDK's own alert texts may
// carry a title and a message joined by "|"; any other text (a television's
// SOAP fault description, whatever reaches a task through the bridge) is
// shown whole as the message, so a set can never choose the alert's title.
enum class KVRErrorTextOrigin {
    Renderer,
    Own,
};

// One command sent to a television as one or more UPnP actions. Tasks are
// owned through shared pointers (the queue, the bridge while an action is
// out), so an answer arriving late never reaches freed memory.
//
// Results and errors arrive on the UPnP library's threads; everything that
// touches the queue goes to the main thread through the manager's
// scheduler. Once a task has reported that it finished (or failed) it
// ignores every later result and its timers are cancelled. A task the
// manager replaced (invalid) ends at its next answer of any kind - result,
// fault, library time-out or its own response timer - without an error.
class KVRMediaRendererTask : public KVRActionResultReceiver,
                             public std::enable_shared_from_this<KVRMediaRendererTask> {
public:
    explicit KVRMediaRendererTask(const std::shared_ptr<KVRTaskRenderer>& renderer);
    ~KVRMediaRendererTask() override;
    KVRMediaRendererTask(const KVRMediaRendererTask&) = delete;
    KVRMediaRendererTask& operator=(const KVRMediaRendererTask&) = delete;

    static QString taskTypeString(qint32 type);

    // KVRActionResultReceiver
    qint32 taskType() const override { return KVRTaskTypeUnknown; }
    bool isValid() const override { return isValid_.load(); }
    QString description() const override;
    bool rendererHasWorkaround(const QString& name) const override;
    void handleTimeout() override;
    void handleErrorDescription(qint32 code, const QString& description) override;
    void handleActionResponseErrorDescription(qint32 code, const QString& description) override;
    void handleTaskInvalid() override;

    // Base start: clears areActionsSent and counts the first step.
    virtual void start();
    bool isRunning() const { return taskState_.load() != 0; }
    // Virtual so that a task with nothing outstanding can end at once when
    // the manager supersedes it.
    virtual void setIsValid(bool valid) { isValid_.store(valid); }
    quint64 taskState() const { return taskState_.load(); }
    void setTaskState(quint64 state) { taskState_.store(state); }
    QString lastActionSent() const;
    bool areActionsSent() const { return areActionsSent_.load(); }
    double actionResponseInterval() const;
    // The task reported its end (finished or failed); reset by clear().
    bool hasFinished() const { return finished_.load(); }

    // Stops the response timer; the task counts as having sent everything,
    // valid and not running (so the polling task can run again).
    void clear();
    // Starts the task when it is not running; answers whether it did.
    bool run();

    // Called by the action senders before an action goes out: records its
    // name and starts the response timer with the renderer's time-out.
    void setNextActionInfo(qint32 action, const std::optional<QString>& info);
    virtual void startActionResponseTimer(double seconds);
    void stopActionResponseTimer();
    virtual void actionResponseTimeout();
    // Everything is sent: stops the timer and tells the manager.
    void actionsSent();

protected:
    std::shared_ptr<KVRTaskRenderer> renderer() const { return renderer_.lock(); }
    std::shared_ptr<KVRTaskManager> manager() const { return manager_.lock(); }
    Scheduler& scheduler() const { return *scheduler_; }
    std::shared_ptr<KVRMediaRendererTask> self() { return shared_from_this(); }

    // Counts one more step.
    void nextStep() { taskState_.fetch_add(1); }
    // Asks the renderer for its mute state (one more step) when its device can
    // mute; false when it cannot and nothing was sent.
    bool requestMuteIfSupported(KVRTaskRenderer& r);
    // Whether a result may still act on the task.
    bool acceptsResults() const { return !finished_.load(); }
    // The task's end, once: timers cancelled, later results ignored, the
    // manager told on the main thread.
    void finishTask();
    // Reports an error to the manager's handler (which finishes the task).
    // A replaced (invalid) task ends quietly instead: no alert, no delegate
    // code, no closed proxy connections. Only a text of our own that holds
    // an alert title says so (Own).
    void reportError(qint32 type, qint32 code, const QString& description,
                     KVRErrorTextOrigin origin = KVRErrorTextOrigin::Renderer);
    // Ends a replaced task through handleTaskInvalid; false for a valid (or
    // already finished) task. `what` names the event for the log.
    bool endIfReplaced(const QString& what);
    // Runs the block on the main thread after the delay while the task is
    // alive and has not finished; the handle cancels it.
    TimerHandle after(double seconds, std::function<void(KVRMediaRendererTask&)> block);
    // Cancels timers of subclasses when the task ends.
    virtual void cancelTimers() {}

    mutable std::recursive_mutex lock_;

private:
    std::atomic<quint64> taskState_{0};
    std::weak_ptr<KVRTaskRenderer> renderer_;
    std::weak_ptr<KVRTaskManager> manager_;
    Scheduler* scheduler_;
    TimerHandle actionResponseTimer_;
    double actionResponseInterval_ = 0;
    std::atomic<quint64> timerGeneration_{0};
    std::atomic<bool> isValid_{true};
    std::atomic<bool> areActionsSent_{false};
    std::atomic<bool> finished_{false};
    QString lastActionSent_;
};

using KVRMediaRendererTaskPtr = std::shared_ptr<KVRMediaRendererTask>;
