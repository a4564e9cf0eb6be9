/*
 * Runs one request as a task that blocks until its answer arrives. The request invocation is
 * called with the task as its last argument. proceed() then turns the calling thread's event loop
 * until the phase passes Running, and hands the result to the delegate. Phase changes feed the
 * core's network-activity counter, and a shared guard lets phase changes queued to another thread
 * find either the task or its absence. The URL subclass gathers a network reply's bytes, caps
 * their size and passes them to the response invocation, whose return value becomes the result
 * before the phase turns Finished.
 */
#include "KVRCommon/KVRAsyncTask.h"

#include "KVRCommon/KVRCore.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRReplyOutcome.h"
#include "platform/dispatch/QueuedCall.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QMetaObject>
#include <QNetworkReply>

void KVRInvocation::setArgument(size_t index, std::any value)
{
    // Grows the list to index + 1 with empty values, so setting index 2 on an empty list leaves
    // two empty arguments before it.
    if (arguments_.size() <= index) arguments_.resize(index + 1);
    arguments_[index] = std::move(value);
}

void KVRInvocation::setLastArgument(std::any value)
{
    // Only an empty list gains a slot; otherwise the last slot is replaced, so a request built
    // with N arguments still has N.
    if (arguments_.empty())
        arguments_.push_back(std::move(value));
    else
        arguments_.back() = std::move(value);
}

std::any KVRInvocation::invoke()
{
    // With no function the result is an empty std::any, which the task keeps as its result when no
    // response operation was set.
    return function_ ? function_(arguments_) : std::any();
}

KVRAsyncTask::KVRAsyncTask(KVRInvocation request)
{
    setRequestMethodInvocation(std::move(request));
}

KVRAsyncTask::KVRAsyncTask(KVRInvocation request, KVRInvocation response)
{
    setRequestMethodInvocation(std::move(request));
    setResponseMethodInvocation(std::move(response));
}

void KVRAsyncTask::setRequestMethodInvocation(KVRInvocation request)
{
    requestMethodInvocation_ = std::move(request);
    // The request's own last argument is overwritten, so callers that pass arguments must reserve
    // a final slot for the task, as TaskWithRequestSelectorTargetArguments does.
    requestMethodInvocation_.setLastArgument(this);
}

KVRAsyncTask::~KVRAsyncTask()
{
    // A phase change still queued for this task finds it gone.
    std::lock_guard l(lifeGuard_->mutex);
    // Clearing the pointer under the guard's mutex means a queued block either finishes its
    // setTaskPhase before destruction goes on, or sees null and only counts.
    lifeGuard_->task = nullptr;
}

void KVRAsyncTask::countPhase(int32_t phase)
{
    // Only Running counts a start; NotStarted and Finished each count a stop, and any other value
    // counts nothing.
    if (phase == KVRTaskPhase::Running)
        KVRCore::kvrCore().didStartNetworkActivity();
    else if (phase == KVRTaskPhase::NotStarted || phase == KVRTaskPhase::Finished)
        KVRCore::kvrCore().didStopNetworkActivity();
}

void KVRAsyncTask::setTaskPhase(int32_t phase)
{
    taskPhase_ = phase;
    countPhase(phase);
}

void KVRAsyncTask::setTaskPhaseOnThread(int32_t phase, QThread* thread)
{
    QAbstractEventDispatcher* dispatcher = thread ? QAbstractEventDispatcher::instance(thread) : nullptr;
    // Without a thread, or without an event dispatcher on it, the change is logged and dropped:
    // neither the phase nor the activity count is applied.
    if (!dispatcher) {
        KVRLogWithSender(KVRSender("KVRAsyncTask", this), QStringLiteral("No event loop on the phase's thread"));
        return;
    }
    // The queued call holds the task's guard, not the task: the task's owner
    // may destroy it before the call runs. The change is then still counted
    // as network activity, as it would have been on the task.
    std::shared_ptr<LifeGuard> guard = lifeGuard_;
    // The guard is captured by value, so it lives until the block runs, even after the task and
    // its lifeGuard_ member are gone.
    std::function<void()> block = [guard, phase] {
        std::lock_guard l(guard->mutex);
        if (guard->task)
            guard->task->setTaskPhase(phase);
        else
            countPhase(phase);
    };
    queueTracedCall(dispatcher, std::move(block), "KVRAsyncTask::setTaskPhaseOnThread");
}

void KVRAsyncTask::proceed()
{
    // Any phase other than NotStarted or Running ends the wait; the request may set that phase
    // itself, even synchronously.
    while (taskPhase_ == KVRTaskPhase::NotStarted || taskPhase_ == KVRTaskPhase::Running) {
        if (taskPhase_ == KVRTaskPhase::NotStarted) {
            requestMethodInvocation_.invoke();
            // A request that set a phase itself keeps it; only an untouched NotStarted moves to
            // Running, which counts one activity start.
            if (taskPhase_ == KVRTaskPhase::NotStarted) setTaskPhase(KVRTaskPhase::Running);
            // Breaking here avoids blocking in WaitForMoreEvents when the request finished
            // synchronously and no further event will come.
            if (taskPhase_ > KVRTaskPhase::Running) break;
        }
        QEventLoop loop;
        // Blocks until at least one event arrives, then handles the pending ones; the reply's
        // handlers run here and move the phase.
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Only phases above Running reach the delegate, with result_ as the response invocation left
    // it.
    if (taskPhase_ > KVRTaskPhase::Running && delegate_) delegate_->asyncTaskDidReceiveResponse(this, result_);
}

KVRInvocation KVRAsyncTask::GetRequestInvocationForSelectorTarget(KVRInvocation::Function selector)
{
    return KVRInvocation(std::move(selector));
}

KVRInvocation KVRAsyncTask::GetResponseInvocationForSelectorTarget(KVRInvocation::Function selector)
{
    return KVRInvocation(std::move(selector));
}

std::unique_ptr<KVRAsyncTask> KVRAsyncTask::TaskWithRequestSelectorTargetArguments(KVRInvocation::Function request,
                                                                                  std::vector<std::any> arguments)
{
    // An empty slot that setRequestMethodInvocation replaces with the task: arguments {a, b}
    // become {a, b, task}.
    arguments.emplace_back();  // the task's place
    auto task = std::make_unique<KVRAsyncTask>();
    task->setRequestMethodInvocation(KVRInvocation(std::move(request), std::move(arguments)));
    return task;
}

std::unique_ptr<KVRAsyncTask> KVRAsyncTask::TaskWithRequestSelectorResponseSelectorTargetArguments(
    KVRInvocation::Function request, KVRInvocation::Function response, std::vector<std::any> arguments)
{
    auto task = TaskWithRequestSelectorTargetArguments(std::move(request), std::move(arguments));
    // The response gets no preset arguments; the URL task fills argument 0 with the received data.
    task->setResponseMethodInvocation(KVRInvocation(std::move(response)));
    return task;
}

KVRURLRequestTask::~KVRURLRequestTask()
{
    if (reply_) {
        // Our links are dropped before abort, so the reply's finished handling cannot call into a
        // task that is being destroyed.
        dropReplyConnections();
        reply_->abort();
        reply_->deleteLater();
    }
}

void KVRURLRequestTask::dropReplyConnections()
{
    // Only ours: a disconnect of every signal of the reply would also cut its
    // links to the transfer on the access manager's thread, so an abort would
    // not reach the transfer and nothing would free it.
    for (const auto& c : replyConnections_) QObject::disconnect(c);
    replyConnections_.clear();
}

void KVRURLRequestTask::attachConnection(QNetworkReply* reply)
{
    reply_ = reply;
    // Both handlers use the reply as context object, so they run on its thread and stop when it is
    // deleted.
    replyConnections_.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] {
        connectionDidReceiveData(reply->readAll());
        // The size is checked after each chunk is appended, so the buffer may exceed
        // maximumDataSize() by up to one chunk before the abort.
        if (connectionData_ && connectionData_->size() > maximumDataSize()) {
            // Links are cut before abort so the finished handler does not report this reply a
            // second time.
            dropReplyConnections();
            reply->abort();
            reply->deleteLater();
            reply_ = nullptr;
            connectionDidFailWithError(QStringLiteral("The reply exceeds the size limit."));
        }
    }));
    replyConnections_.push_back(QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
        // Links go first so no later signal of this reply reaches the task; deleteLater keeps the
        // reply readable for the rest of this handler.
        dropReplyConnections();
        reply->deleteLater();
        reply_ = nullptr;
        // A transfer that broke after the head keeps its HTTP status; the
        // bytes that came are not the answer.
        const QByteArray rest = reply->readAll();
        // The size passed is every byte seen: for example, 1000 buffered plus 24 left over gives
        // 1024.
        if (!KVRReplyOutcome::isComplete(*reply, (connectionData_ ? connectionData_->size() : 0) + rest.size())) {
            connectionDidFailWithError(reply->errorString());
            return;
        }
        if (!rest.isEmpty()) connectionDidReceiveData(rest);
        connectionDidFinishLoading();
    }));
}

void KVRURLRequestTask::connectionDidReceiveData(const QByteArray& data)
{
    // The buffer stays unset until a first chunk arrives, so a reply that delivered no chunk hands
    // the response an empty optional.
    if (!connectionData_) {
        connectionData_ = QByteArray();
        connectionData_->reserve(data.size());
    }
    connectionData_->append(data);
}

void KVRURLRequestTask::connectionDidFinishLoading()
{
    // Argument 0 holds a std::optional<QByteArray>; setArgument grows the list when the response
    // had no arguments.
    responseMethodInvocation_.setArgument(0, connectionData_);
    result_ = responseMethodInvocation_.invoke();
    // Finished is set last, so proceed() leaves its loop only once result_ is ready.
    setTaskPhase(KVRTaskPhase::Finished);
}

void KVRURLRequestTask::connectionDidFailWithError(const QString& error)
{
    KVRLogWithSender(KVRSender("KVRURLRequestTask", this), QStringLiteral("REQUEST ERROR: %1").arg(error));
    // Clearing the data shows the failure to the response as an empty optional; the normal
    // finishing path then runs.
    connectionData_.reset();
    connectionDidFinishLoading();
}
