#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QNetworkReply;
class KVRAsyncTask;

// A prepared call: an operation (a target's method bound into the function)
// and its arguments.
class KVRInvocation {
public:
    using Function = std::function<std::any(std::vector<std::any>& arguments)>;

    KVRInvocation() = default;
    explicit KVRInvocation(Function function, std::vector<std::any> arguments = {})
        : function_(std::move(function)), arguments_(std::move(arguments))
    {
    }

    bool isValid() const { return bool(function_); }
    std::vector<std::any>& arguments() { return arguments_; }
    void setArgument(size_t index, std::any value);
    void setLastArgument(std::any value);  // appends when there are none
    std::any invoke();

private:
    Function function_;
    std::vector<std::any> arguments_;
};

class KVRAsyncTaskDelegate {
public:
    virtual ~KVRAsyncTaskDelegate() = default;
    virtual void asyncTaskDidReceiveResponse(KVRAsyncTask* task, const std::any& result) = 0;
};

// Task phases.
namespace KVRTaskPhase {
constexpr int32_t NotStarted = 0;
constexpr int32_t Running = 1;
constexpr int32_t Finished = 2;
}  // namespace KVRTaskPhase

// One request run as a task that waits for its answer: proceed() invokes the
// request operation (which receives the task as its last argument), then
// turns the calling thread's event loop until the phase is Finished, then
// hands the result to the delegate. Entering Running counts one network
// activity start, NotStarted or Finished one stop.
class KVRAsyncTask {
public:
    KVRAsyncTask() = default;
    explicit KVRAsyncTask(KVRAsyncTaskDelegate* delegate) : delegate_(delegate) {}
    explicit KVRAsyncTask(KVRInvocation request);
    KVRAsyncTask(KVRInvocation request, KVRInvocation response);
    virtual ~KVRAsyncTask();
    KVRAsyncTask(const KVRAsyncTask&) = delete;
    KVRAsyncTask& operator=(const KVRAsyncTask&) = delete;

    // The request's last argument becomes this task.
    void setRequestMethodInvocation(KVRInvocation request);
    void setResponseMethodInvocation(KVRInvocation response) { responseMethodInvocation_ = std::move(response); }
    void setDelegate(KVRAsyncTaskDelegate* delegate) { delegate_ = delegate; }

    void setTaskPhase(int32_t phase);
    // Applies the phase on the given thread (queued, without waiting). When
    // the task is destroyed before that, only the phase's network-activity
    // count is applied.
    void setTaskPhaseOnThread(int32_t phase, QThread* thread);
    int32_t taskPhase() const { return taskPhase_; }

    void proceed();
    const std::any& getResult() const { return result_; }
    void reset() {}

    static KVRInvocation GetRequestInvocationForSelectorTarget(KVRInvocation::Function selector);
    static KVRInvocation GetResponseInvocationForSelectorTarget(KVRInvocation::Function selector);
    // The request receives `arguments` in order, then the task.
    static std::unique_ptr<KVRAsyncTask> TaskWithRequestSelectorTargetArguments(KVRInvocation::Function request,
                                                                              std::vector<std::any> arguments);
    static std::unique_ptr<KVRAsyncTask> TaskWithRequestSelectorResponseSelectorTargetArguments(
        KVRInvocation::Function request, KVRInvocation::Function response, std::vector<std::any> arguments);

protected:
    static void countPhase(int32_t phase);

    KVRInvocation requestMethodInvocation_;
    KVRInvocation responseMethodInvocation_;
    std::any result_;
    KVRAsyncTaskDelegate* delegate_ = nullptr;
    int32_t taskPhase_ = KVRTaskPhase::NotStarted;

private:
    // Shared with phase changes queued for another thread.
    struct LifeGuard {
        std::mutex mutex;
        KVRAsyncTask* task = nullptr;
    };
    std::shared_ptr<LifeGuard> lifeGuard_ = makeLifeGuard(this);
    static std::shared_ptr<LifeGuard> makeLifeGuard(KVRAsyncTask* task)
    {
        auto guard = std::make_shared<LifeGuard>();
        guard->task = task;
        return guard;
    }
};

// A task whose request operation starts a network reply on the thread that
// runs proceed() and hands it to attachConnection(). When the reply ends, the
// response operation receives the received bytes as its first argument (an
// empty std::optional<QByteArray> after a failure, which is logged) and its
// return value becomes the result. Replies above maximumDataSize() fail.
class KVRURLRequestTask : public KVRAsyncTask {
public:
    using KVRAsyncTask::KVRAsyncTask;
    ~KVRURLRequestTask() override;

    void attachConnection(QNetworkReply* reply);

    // Connection events (also used directly by tests).
    void connectionDidReceiveData(const QByteArray& data);
    void connectionDidFinishLoading();
    void connectionDidFailWithError(const QString& error);

    const std::optional<QByteArray>& connectionData() const { return connectionData_; }

    static constexpr qsizetype maximumDataSize() { return 64 * 1024 * 1024; }

private:
    void dropReplyConnections();

    std::optional<QByteArray> connectionData_;
    QPointer<QNetworkReply> reply_;
    std::vector<QMetaObject::Connection> replyConnections_;  // ours on reply_
};
