/*
 * Serialises the commands sent to one television and interleaves them with state polling. Each add
 * method edits taskQueue_ under lock_ and then calls runQueue. A task never starts directly; it
 * starts after a polling cycle, whose finish (handleUpdateFinish) either starts the head of the
 * queue or re-arms the polling timer. Every task end goes through taskDidFinish to the main
 * thread, where finished queue tasks move to the capped deadTasks_ list and the next cycle is
 * requested. While finishing_ is set, each finish checks whether the renderer may be told the
 * manager is done.
 */
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLocale.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/tasks/KVRChangeVolumeTask.h"
#include "KVRDLNA/renderer/tasks/KVRInitializationTask.h"
#include "KVRDLNA/renderer/tasks/KVRPlaybackTask.h"
#include "KVRDLNA/renderer/tasks/KVRPollingTask.h"
#include "KVRDLNA/renderer/tasks/KVRSeekTask.h"
#include "KVRDLNA/renderer/tasks/KVRStopTask.h"
#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"
#include "KVRDLNA/renderer/tasks/KVRToggleMuteTask.h"
#include "KVRDLNA/renderer/tasks/KVRTogglePauseTask.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"

namespace {

void logLine(const KVRTaskManager* manager, const QString& text)
{
    KVRLogWithSender(KVRSender("KVRTaskManager", manager), text);
}

// The translation of a key, or the key itself.
QString localized(const QString& key)
{
    const QString text = KVRLocale::GetString(key);
    return text.isEmpty() ? key : text;
}

}  // namespace

std::shared_ptr<KVRTaskManager> KVRTaskManager::create(const std::weak_ptr<KVRTaskRenderer>& renderer,
                                                       Scheduler& scheduler)
{
    // The manager must be owned by a shared_ptr, because its timers and posted callbacks take
    // weak_from_this(), which is empty otherwise.
    return std::shared_ptr<KVRTaskManager>(new KVRTaskManager(renderer, scheduler));
}

KVRTaskManager::KVRTaskManager(const std::weak_ptr<KVRTaskRenderer>& renderer, Scheduler& scheduler)
    : mediaRenderer_(renderer), scheduler_(scheduler)
{
}

void KVRTaskManager::initPollingTask()
{
    std::lock_guard l(lock_);
    // Replaces any earlier polling task; finishOnMainThread tells a cycle's finish apart from
    // queue tasks by comparing pointers with this one.
    pollingTask_ = std::make_shared<KVRPollingTask>(mediaRenderer_.lock());
}

std::shared_ptr<KVRPollingTask> KVRTaskManager::pollingTask() const
{
    std::lock_guard l(lock_);
    return pollingTask_;
}

KVRMediaRendererTaskPtr KVRTaskManager::currentTask() const
{
    std::lock_guard l(lock_);
    return taskQueue_.isEmpty() ? nullptr : taskQueue_.first();
}

QList<KVRMediaRendererTaskPtr> KVRTaskManager::taskQueue() const
{
    std::lock_guard l(lock_);
    return taskQueue_;
}

QList<KVRMediaRendererTaskPtr> KVRTaskManager::deadTasks() const
{
    std::lock_guard l(lock_);
    return deadTasks_;
}

double KVRTaskManager::pollingInterval() const
{
    std::lock_guard l(lock_);
    return pollingInterval_;
}

bool KVRTaskManager::isPollingTimerPending() const
{
    std::lock_guard l(lock_);
    return pollingTimer_.isValid() && !pollingTimer_.isCancelled();
}

// --- Queueing ------------------------------------------------------------

void KVRTaskManager::appendTask(const KVRMediaRendererTaskPtr& task)
{
    // Takes no lock itself, because every caller already holds lock_.
    taskQueue_.append(task);
}

void KVRTaskManager::runQueue()
{
    std::lock_guard l(lock_);
    // Only a task that has just made the queue one long triggers a cycle. With more tasks queued,
    // the current task's finish (handleQueueTaskFinish) requests the next cycle, and the end of
    // that cycle starts the next task.
    if (taskQueue_.size() == 1) startUpdate();
}

void KVRTaskManager::startUpdate()
{
    // The check for a running cycle, the clear and the start are one step
    // only when a single thread takes them: a request from a UPnP library
    // thread (a task's last result) is handed to the main thread.
    if (!MainThread::isMainThread()) {
        std::weak_ptr<KVRTaskManager> weak = weak_from_this();
        scheduler_.post([weak] {
            if (auto self = weak.lock()) self->startUpdateHere();
        });
        return;
    }
    startUpdateHere();
}

void KVRTaskManager::startUpdateHere()
{
    std::shared_ptr<KVRPollingTask> polling;
    {
        std::lock_guard l(lock_);
        polling = pollingTask_;
    }
    // A cycle already in flight is left alone, since its own finish will look at the queue.
    if (!polling || polling->isRunning()) return;
    polling->clear();
    polling->start();
}

void KVRTaskManager::addInitTask()
{
    std::lock_guard l(lock_);
    appendTask(std::make_shared<KVRInitializationTask>(mediaRenderer_.lock()));
    runQueue();
}

void KVRTaskManager::addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags)
{
    std::lock_guard l(lock_);
    auto renderer = mediaRenderer_.lock();
    pollingInterval_ = kFastPollingInterval;
    // An init task is never invalidated by a new playback request; any other current task is told
    // it is superseded.
    if (auto current = currentTask(); current && current->taskType() != KVRTaskTypeInit) current->setIsValid(false);
    // Queued tasks are dropped before the splash check, so a refused splash item still clears
    // them.
    removeAllTasksButCurrent();
    if (item) {
        if (!(flags & KVRPlaybackFlagForce) && renderer) {
            // A renderer without device state counts as having no media present.
            const qint32 state = renderer->state() ? renderer->state()->transportState() : KVRTransportStateNoMediaPresent;
            auto current = renderer->currentMediaItem();
            const bool currentIsSplash = current && current->isSplash();
            // Example: the set is PLAYING a film and a splash item arrives without
            // KVRPlaybackFlagForce, so the item is dropped. If the set is STOPPED, or already
            // shows a splash, the item is queued.
            if (state != KVRTransportStateStopped && state != KVRTransportStateNoMediaPresent && !currentIsSplash &&
                item->isSplash()) {
                logLine(this, QStringLiteral("Splash item not queued: the television plays something else"));
                return;
            }
        }
        auto task = std::make_shared<KVRPlaybackTask>(renderer);
        task->setMediaItem(item);
        // Items on the local network also carry KVRPlaybackFlagLocalNetwork, added to the caller's
        // flags.
        task->setFlags(flags | (item->isLocalNetworkFile() ? quint32(KVRPlaybackFlagLocalNetwork) : 0u));
        appendTask(task);
    } else {
        // A null item queues a Stop task instead.
        appendTask(std::make_shared<KVRStopTask>(renderer));
    }
    runQueue();
}

void KVRTaskManager::addSeekTask(double seconds)
{
    std::lock_guard l(lock_);
    auto task = std::make_shared<KVRSeekTask>(mediaRenderer_.lock());
    task->setSeekPosition(seconds);
    appendTask(task);
    runQueue();
}

bool KVRTaskManager::addToggleTask(qint32 type)
{
    // A second toggle cancels a queued one; one already current is never
    // removed, so the request is dropped then.
    if (!taskOfTypeExists(type)) return false;
    // taskOfTypeExists and removeTaskOfType both take lock_ while the calling add method already
    // holds it, so lock_ has to allow re-entry from the same thread.
    removeTaskOfType(type);
    return true;
}

void KVRTaskManager::addPauseTask()
{
    std::lock_guard l(lock_);
    if (addToggleTask(KVRTaskTypePause)) return;
    auto renderer = mediaRenderer_.lock();
    if (renderer) renderer->setLastStateUpdateTimeToNow();
    appendTask(std::make_shared<KVRTogglePauseTask>(renderer));
    runQueue();
}

void KVRTaskManager::addToggleMuteTask()
{
    std::lock_guard l(lock_);
    if (addToggleTask(KVRTaskTypeMute)) return;
    appendTask(std::make_shared<KVRToggleMuteTask>(mediaRenderer_.lock()));
    runQueue();
}

void KVRTaskManager::addChangeVolumeTask(float volume)
{
    std::lock_guard l(lock_);
    auto task = std::make_shared<KVRChangeVolumeTask>(mediaRenderer_.lock());
    task->setTargetVolume(volume);
    appendTask(task);
    runQueue();
}

void KVRTaskManager::addStopTask()
{
    std::lock_guard l(lock_);
    // Unlike a playback request, a stop invalidates whatever task is current, an init task
    // included.
    invalidateCurrentTask();
    removeAllTasksButCurrent();
    appendTask(std::make_shared<KVRStopTask>(mediaRenderer_.lock()));
    runQueue();
}

void KVRTaskManager::addUpdateTask()
{
    startUpdate();
}

void KVRTaskManager::removeTaskOfType(qint32 type)
{
    std::lock_guard l(lock_);
    // Only the tasks of that type go; element 0 is never removed.
    for (qsizetype i = taskQueue_.size() - 1; i >= 1; --i) {
        if (taskQueue_.at(i)->taskType() == type) taskQueue_.removeAt(i);
    }
}

void KVRTaskManager::removeAllTasksButCurrent()
{
    std::lock_guard l(lock_);
    // Dropped queued tasks are cleared and forgotten; only a head that has already sent its
    // actions is recorded in deadTasks_.
    while (taskQueue_.size() > 1) {
        auto task = taskQueue_.takeLast();
        task->clear();
    }
    // A head that has sent its actions is only waiting for its outcome, so it leaves the queue and
    // the next request becomes the head. A head still sending stays until it finishes. deadTasks_
    // keeps only the newest kMaxDeadTasks entries, dropping from the front.
    if (!taskQueue_.isEmpty() && taskQueue_.first()->areActionsSent()) {
        deadTasks_.append(taskQueue_.takeFirst());
        while (deadTasks_.size() > kMaxDeadTasks) deadTasks_.removeFirst();
    }
}

void KVRTaskManager::removeAllTasks()
{
    std::lock_guard l(lock_);
    // Tasks are dropped here without clear() or invalidation, unlike in removeAllTasksButCurrent.
    taskQueue_.clear();
}

bool KVRTaskManager::taskOfTypeExists(qint32 type) const
{
    std::lock_guard l(lock_);
    for (const auto& task : taskQueue_) {
        if (task->taskType() == type) return true;
    }
    return false;
}

void KVRTaskManager::invalidateCurrentTask()
{
    if (auto current = currentTask()) current->setIsValid(false);
}

// --- Polling -------------------------------------------------------------

void KVRTaskManager::setPollingTimeInteval(qint32 mediaType)
{
    std::lock_guard l(lock_);
    // Photos and items of unknown type poll at the slow interval; every other media type polls at
    // the fast one.
    pollingInterval_ = (mediaType == KVRMediaItem::MediaTypeUnknown || mediaType == KVRMediaItem::MediaTypePhoto)
                           ? kSlowPollingInterval
                           : kFastPollingInterval;
}

void KVRTaskManager::setPollingIntervalFromCurrentItem()
{
    auto renderer = mediaRenderer_.lock();
    auto item = renderer ? renderer->currentMediaItem() : nullptr;
    // Without a renderer or a current item, the type counts as unknown, so the slow interval
    // applies.
    setPollingTimeInteval(item ? item->mediaType() : KVRMediaItem::MediaTypeUnknown);
}

void KVRTaskManager::startPollingTimer()
{
    std::lock_guard l(lock_);
    // Any pending timer is cancelled first, so at most one polling timer is armed; while
    // finishing_ is set, none is armed again.
    pollingTimer_.cancel();
    pollingTimer_ = TimerHandle();
    if (finishing_) return;
    std::weak_ptr<KVRTaskManager> weak = weak_from_this();
    // The interval in seconds becomes whole nanoseconds, rounded to the nearest one: 1.5 gives
    // 1,500,000,000 ns. The callback holds only a weak pointer, so a destroyed manager polls no
    // more.
    pollingTimer_ = scheduler_.after(std::chrono::nanoseconds(qint64(pollingInterval_ * 1e9 + 0.5)), [weak] {
        if (auto self = weak.lock()) self->startUpdate();
    });
}

void KVRTaskManager::stopPollingTimer()
{
    std::lock_guard l(lock_);
    // Invalidating the polling task makes a cycle already in flight end at its next reply without
    // committing anything.
    if (pollingTask_) pollingTask_->setIsValid(false);
    pollingTimer_.cancel();
    pollingTimer_ = TimerHandle();
}

void KVRTaskManager::actionsSent()
{
    {
        std::lock_guard l(lock_);
        // Sent actions switch polling to the fast interval and ask for a cycle at once, so the
        // set's reaction is read soon.
        pollingInterval_ = kFastPollingInterval;
    }
    startUpdate();
}

// --- Finishing -----------------------------------------------------------

void KVRTaskManager::taskDidFinish(const KVRMediaRendererTaskPtr& task)
{
    if (!task) return;
    std::weak_ptr<KVRTaskManager> weak = weak_from_this();
    // The finish is handled on the main thread even when it is reported there. The task is
    // captured by value, so it stays alive until then.
    scheduler_.post([weak, task] {
        if (auto self = weak.lock()) self->finishOnMainThread(task);
    });
}

void KVRTaskManager::finishOnMainThread(const KVRMediaRendererTaskPtr& task)
{
    std::lock_guard l(lock_);
    if (task == pollingTask_) {
        handleUpdateFinish();
    } else {
        setPollingIntervalFromCurrentItem();
        handleQueueTaskFinish(task);
    }
    // While shutting down, each finish rechecks whether the renderer may be told the manager is
    // done.
    if (finishing_) checkFinished();
}

void KVRTaskManager::handleUpdateFinish()
{
    // The polling task is cleared before the queue is looked at.
    pollingTask_->clear();
    auto current = currentTask();
    // A task replaced while it waited for this cycle is never started: the
    // request that replaced it is next, and it sees the state just read.
    while (current && !current->isRunning() && !current->isValid()) {
        logLine(this, QStringLiteral("%1 replaced before it started; not started").arg(current->description()));
        deadTasks_.append(taskQueue_.takeFirst());
        while (deadTasks_.size() > kMaxDeadTasks) deadTasks_.removeFirst();
        current = currentTask();
    }
    // There are three outcomes. An empty queue schedules the next poll at the current item's
    // interval. An unstarted head stops polling and is started once the renderer learns which task
    // type to finish. A head that has sent its actions and is waiting keeps polling so its outcome
    // can be seen; a head still sending arms no timer.
    if (!current) {
        setPollingIntervalFromCurrentItem();
        startPollingTimer();
    } else if (!current->isRunning()) {
        stopPollingTimer();
        if (auto renderer = mediaRenderer_.lock()) renderer->setTaskToFinish(current->taskType());
        current->start();
    } else if (current->areActionsSent()) {
        startPollingTimer();
    }
}

void KVRTaskManager::handleQueueTaskFinish(const KVRMediaRendererTaskPtr& task)
{
    // Only the head is moved to deadTasks_; a task that finishes after being removed from the
    // queue leaves the queue untouched.
    if (!taskQueue_.isEmpty() && taskQueue_.first() == task) {
        deadTasks_.append(taskQueue_.takeFirst());
        while (deadTasks_.size() > kMaxDeadTasks) deadTasks_.removeFirst();
    }
    // Any task still queued waits for a fresh polling cycle, whose end starts it.
    if (!taskQueue_.isEmpty()) startUpdate();
}

bool KVRTaskManager::finishing() const
{
    std::lock_guard l(lock_);
    return finishing_;
}

void KVRTaskManager::setFinishing(bool finishing)
{
    std::lock_guard l(lock_);
    finishing_ = finishing;
}

void KVRTaskManager::checkFinished()
{
    std::shared_ptr<KVRTaskRenderer> renderer;
    {
        std::lock_guard l(lock_);
        // The manager is done only when no queue task is left and the polling task, if there is
        // one, has sent its actions.
        if (!taskQueue_.isEmpty() || (pollingTask_ && !pollingTask_->areActionsSent())) return;
        renderer = mediaRenderer_.lock();
    }
    // renderer->finished() is called outside lock_.
    if (renderer) renderer->finished();
}

// --- Errors --------------------------------------------------------------

QString KVRTaskManager::alertText(const QString& text, int maxLength)
{
    // Control, format, line-separator and paragraph-separator characters each become one space,
    // never at the start and never doubled, so "A\n\nB" gives "A B".
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
            if (!out.isEmpty() && !out.endsWith(QLatin1Char(' '))) out.append(QLatin1Char(' '));
            continue;
        }
        out.append(c);
    }
    out = out.trimmed();
    // Longer text keeps maxLength - 1 units plus an ellipsis: with maxLength 10, 15 units become 9
    // plus the ellipsis. A high surrogate left at the cut is dropped so no half pair remains. A
    // maxLength of 1 or less turns the limit off.
    if (maxLength > 1 && out.size() > maxLength) {
        out.truncate(maxLength - 1);
        if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
        out.append(QChar(0x2026));
    }
    return out;
}

void KVRTaskManager::handleErrorInTaskTypeCodeDescription(const KVRMediaRendererTaskPtr& task, qint32 type,
                                                          qint32 code, const QString& description,
                                                          KVRErrorTextOrigin origin)
{
    logLine(this, QStringLiteral("task error (code: %1): %2").arg(code).arg(description));
    auto renderer = mediaRenderer_.lock();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    // Before any alert is prepared, every proxy connection from the set's host is closed.
    if (device && !device->host().isEmpty()) KVRTaskProxy::shared()->closeAllConnectionsFromHost(device->host());

    const bool isPlayback = task && task->taskType() == KVRTaskTypePlayback;
    const QStringList parts = description.split(QLatin1Char('|'));
    QString title;
    std::optional<QString> message;
    if (parts.size() >= 2 && origin == KVRErrorTextOrigin::Own) {
        // Our own texts split at their first "|": a set's name or an address
        // put into the message may hold another one and stays whole there.
        const qsizetype bar = description.indexOf(QLatin1Char('|'));
        // Example: the own text "No signal|Check cable|again" gives the title "No signal" and the
        // message "Check cable|again".
        title = alertText(description.left(bar), kMaxAlertTitleLength);
        message = alertText(description.mid(bar + 1), kMaxAlertMessageLength);
    } else if (parts.size() >= 2) {
        // The set's own words: never the title.
        title = localized(QStringLiteral("Error occurred"));
        message = alertText(description, kMaxAlertMessageLength);
    } else {
        // A description without a "|" is never shown. A playback task gets a generic message
        // naming the set, and any other task gets no message and so no alert.
        title = localized(QStringLiteral("Error occurred"));
        if (isPlayback) {
            const QString name = alertText(renderer ? renderer->friendlyName() : QString(), kMaxAlertTitleLength);
            message = localized(QStringLiteral(
                                    "There was a problem starting playback on %@. You may have to restart it and try again."))
                          .replace(QStringLiteral("%@"), name);
        }
    }
    logLine(this, QStringLiteral("TASK ERROR, message shown to the user: %1").arg(message.value_or(QStringLiteral("(null)"))));

    std::weak_ptr<KVRTaskRenderer> weakRenderer = renderer;
    // The user-facing steps run on the scheduler after this method returns. For playback tasks the
    // enclosing app learns of the failed item, the alert appears only for a non-empty message, and
    // the loading view is hidden whenever the renderer still exists.
    scheduler_.post([weakRenderer, isPlayback, title, message] {
        auto r = weakRenderer.lock();
        if (isPlayback && r) r->forwardErrorToEnclosingApp(KelvoroTVPlaybackError::ItemFailed);
        if (message && !message->isEmpty()) {
            KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
                KelvoroTVAlertType::DeviceAndPlayback, title, *message, nullptr, QStringLiteral("OK"), {});
        }
        if (r) r->hideModalLoadingView();
    });
    // The failing task is then finished like any other, so the queue moves on.
    taskDidFinish(task);
}
