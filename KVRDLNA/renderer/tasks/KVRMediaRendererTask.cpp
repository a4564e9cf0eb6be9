/*
 * Base of every renderer task. It tracks one outstanding action, arms a response timer for it, and
 * routes results, errors and timeouts to the task manager. Timers run on the manager's scheduler,
 * or on the main-thread scheduler when there is no manager, and they hold only a weak pointer to
 * the task. finishTask and reportError share the atomic finished_ flag, so between them at most
 * one reaches the manager after each start.
 */
#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"
#include "platform/dispatch/Scheduler.h"

#include <typeinfo>

namespace {

// Rounds to the nearest nanosecond. Zero, negative values and NaN all give 0, because !(seconds >
// 0) holds for NaN. Example: 0.25 gives 250000000 ns.
std::chrono::nanoseconds toNanoseconds(double seconds)
{
    if (!(seconds > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(qint64(seconds * 1e9 + 0.5));
}

}  // namespace

KVRMediaRendererTask::KVRMediaRendererTask(const std::shared_ptr<KVRTaskRenderer>& renderer)
    : renderer_(renderer), scheduler_(&MainThreadScheduler::shared())
{
    if (renderer) {
        if (auto manager = renderer->taskManager()) {
            manager_ = manager;
            scheduler_ = &manager->scheduler();
        }
    }
}

KVRMediaRendererTask::~KVRMediaRendererTask()
{
    // Cancels a pending response timer so no scheduled check outlives the task.
    actionResponseTimer_.cancel();
}

QString KVRMediaRendererTask::taskTypeString(qint32 type)
{
    switch (type) {
    case KVRTaskTypeUnknown: return QStringLiteral("TaskTypeUnknown");
    case KVRTaskTypeUpdate: return QStringLiteral("TaskTypeUpdate");
    case KVRTaskTypePlayback: return QStringLiteral("TaskTypePlayback");
    case KVRTaskTypeSeek: return QStringLiteral("TaskTypeSeek");
    case KVRTaskTypePause: return QStringLiteral("TaskTypePause");
    case KVRTaskTypeInit: return QStringLiteral("TaskTypeInit");
    case KVRTaskTypeDeinit: return QStringLiteral("TaskTypeDeinit");
    case KVRTaskTypeVolume: return QStringLiteral("TaskTypeVolume");
    case KVRTaskTypeMute: return QStringLiteral("TaskTypeMute");
    case KVRTaskTypePlaybackFinished: return QStringLiteral("TaskTypePlaybackFinished");
    case KVRTaskTypeStop: return QStringLiteral("TaskTypeStop");
    default: return QStringLiteral("UnknownType %1").arg(type);
    }
}

QString KVRMediaRendererTask::description() const
{
    const char* name = typeid(*this).name();
    // Strip the length prefix of the mangled name ("19KVRMediaRendererTask").
    while (*name >= '0' && *name <= '9') ++name;
    // typeid names are implementation-defined; the digit strip above suits compilers that return
    // the mangled form.
    return QStringLiteral("<%1: 0x%2, %3>")
        .arg(QString::fromLatin1(name))
        .arg(quintptr(this), 0, 16)
        .arg(isValid() ? QStringLiteral("valid") : QStringLiteral("INVALID"));
}

bool KVRMediaRendererTask::rendererHasWorkaround(const QString& name) const
{
    auto r = renderer();
    return r && r->isWorkaroundEnabled(name);
}

void KVRMediaRendererTask::start()
{
    // taskState_ counts starts, so it changes with each run; clear() sets it back to 0.
    areActionsSent_.store(false);
    finished_.store(false);
    taskState_.fetch_add(1);
}

QString KVRMediaRendererTask::lastActionSent() const
{
    std::lock_guard l(lock_);
    return lastActionSent_;
}

double KVRMediaRendererTask::actionResponseInterval() const
{
    std::lock_guard l(lock_);
    return actionResponseInterval_;
}

void KVRMediaRendererTask::clear()
{
    std::lock_guard l(lock_);
    // stopActionResponseTimer takes lock_ again while it is already held here.
    stopActionResponseTimer();
    areActionsSent_.store(true);
    isValid_.store(true);
    finished_.store(false);
    taskState_.store(0);
}

bool KVRMediaRendererTask::run()
{
    // The check and the start happen under one lock, so two concurrent run() calls start the task
    // only once.
    std::lock_guard l(lock_);
    if (isRunning()) return false;
    start();
    return true;
}

void KVRMediaRendererTask::setNextActionInfo(qint32 action, const std::optional<QString>& info)
{
    auto r = renderer();
    {
        std::lock_guard l(lock_);
        // When the action has no name, this falls back to the name of the unknown action, then to
        // an empty string.
        lastActionSent_ = KVRRendererUPnPActions::nameForActionWithInfo(action, info)
                              .value_or(KVRRendererUPnPActions::nameForActionWithInfo(KVRUPnPActionUnknown).value_or(QString()));
    }
    // The renderer's timeout for this action is used when there is a renderer; otherwise the
    // library default for the action applies.
    startActionResponseTimer(r ? r->timeoutForAction(action) : KVRRendererUPnPActions::defaultTimeoutForAction(action));
}

void KVRMediaRendererTask::startActionResponseTimer(double seconds)
{
    std::lock_guard l(lock_);
    stopActionResponseTimer();
    actionResponseInterval_ = seconds;
    // The generation tells a timer that fires on the main thread whether its
    // action was answered (or another one sent) meanwhile on another thread.
    const quint64 generation = timerGeneration_.fetch_add(1) + 1;
    std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
    // Example: a timer is armed with generation 5, then the answer arrives and
    // stopActionResponseTimer raises the counter to 6. A firing that was already queued sees 6 !=
    // 5 and returns.
    actionResponseTimer_ = scheduler_->after(toNanoseconds(seconds), [weak, generation] {
        auto task = weak.lock();
        if (!task || task->timerGeneration_.load() != generation || !task->acceptsResults()) return;
        task->actionResponseTimeout();
    });
}

void KVRMediaRendererTask::stopActionResponseTimer()
{
    std::lock_guard l(lock_);
    // Raising the generation as well as cancelling also covers a callback that the scheduler has
    // already released.
    timerGeneration_.fetch_add(1);
    actionResponseTimer_.cancel();
    actionResponseTimer_ = TimerHandle();
}

void KVRMediaRendererTask::actionResponseTimeout()
{
    // A replaced task has nothing left to wait for: the request that replaced
    // it waits behind it, so it ends here, without an error.
    if (endIfReplaced(QStringLiteral("no answer to %1").arg(lastActionSent()))) return;
    // The renderer hears of the timeout before the manager gets the error.
    if (auto r = renderer()) r->timeoutError(self());
    reportError(KVRTaskErrorResponseTimeout, 0, QStringLiteral("Timeout"));
}

void KVRMediaRendererTask::actionsSent()
{
    // Ends the wait for an answer and tells the manager that this task's actions are out.
    areActionsSent_.store(true);
    stopActionResponseTimer();
    if (auto m = manager()) m->actionsSent();
}

void KVRMediaRendererTask::handleTimeout()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    reportError(KVRTaskErrorLibraryTimeout, 1, QString());
}

void KVRMediaRendererTask::handleErrorDescription(qint32 code, const QString& description)
{
    stopActionResponseTimer();
    // Each handler stops the timer first and drops the result once the task no longer accepts it;
    // they report a library timeout (code 1), an action error and a response error respectively.
    if (!acceptsResults()) return;
    reportError(KVRTaskErrorAction, code, description);
}

void KVRMediaRendererTask::handleActionResponseErrorDescription(qint32 code, const QString& description)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    reportError(KVRTaskErrorResponse, code, description);
}

void KVRMediaRendererTask::handleTaskInvalid()
{
    stopActionResponseTimer();
    // An invalid task ends through finishTask, so no error is reported for it.
    finishTask();
}

void KVRMediaRendererTask::finishTask()
{
    // Only the first call to reach the manager per start proceeds; later calls to finishTask or
    // reportError return at once.
    if (finished_.exchange(true)) return;
    stopActionResponseTimer();
    cancelTimers();
    if (auto m = manager()) m->taskDidFinish(self());
}

bool KVRMediaRendererTask::endIfReplaced(const QString& what)
{
    // This applies only to an invalidated task that still accepts results; a valid or already
    // closed task returns false and takes the normal path.
    if (isValid() || !acceptsResults()) return false;
    KVRLogWithSender(KVRSender("KVRMediaRendererTask", this),
                     QStringLiteral("%1 for a replaced task (%2): it ends without an error").arg(what, description()));
    handleTaskInvalid();
    return true;
}

void KVRMediaRendererTask::reportError(qint32 type, qint32 code, const QString& description,
                                       KVRErrorTextOrigin origin)
{
    // The user already replaced what a replaced task was doing: its failure
    // is no one's news, and the set's proxy connections may carry the new
    // item, so it ends quietly.
    if (endIfReplaced(QStringLiteral("error %1 (%2)").arg(type).arg(code))) return;
    if (finished_.exchange(true)) return;
    stopActionResponseTimer();
    cancelTimers();
    if (auto m = manager()) m->handleErrorInTaskTypeCodeDescription(self(), type, code, description, origin);
}

TimerHandle KVRMediaRendererTask::after(double seconds, std::function<void(KVRMediaRendererTask&)> block)
{
    // The block runs only while the task still exists and accepts results, on the task's
    // scheduler.
    std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
    return scheduler_->after(toNanoseconds(seconds), [weak, block = std::move(block)] {
        auto task = weak.lock();
        if (!task || !task->acceptsResults()) return;
        block(*task);
    });
}

bool KVRMediaRendererTask::requestMuteIfSupported(KVRTaskRenderer& r)
{
    auto device = r.rendererDevice();
    // Nothing is sent when there is no device or it cannot mute; false lets the caller skip the
    // step.
    if (!device || !device->canMute()) return false;
    nextStep();
    r.getMute(self());
    return true;
}
