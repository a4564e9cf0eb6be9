#include "KVRCommon/KVRNetworkThreadHook.h"

#include "platform/dispatch/DeferredCallTrace.h"
#include "platform/dispatch/QueuedCall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSemaphore>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

namespace {

struct State {
    QMutex mutex;
    KVRNetworkThreadHook::Provider provider;
    QObject* context = nullptr;  // lives on provider.thread; receives queued blocks
    // What setProvider replaced: blocks already queued on an old context and
    // replies of an old access manager still use them, so they are kept (not
    // lost) for the life of the process.
    std::vector<std::pair<KVRNetworkThreadHook::Provider, QObject*>> replaced;
};

State& state()
{
    static State* s = new State();  // lives until the process ends
    return *s;
}

void abortAtApplicationExit()
{
    KVRNetworkThreadHook::abortRequestsForExit();
}

// With the lock held: makes sure a thread, its access manager and a context exist.
void ensureLocked(State& s)
{
    static const bool registered = [] {
        qAddPostRoutine(abortAtApplicationExit);
        return true;
    }();
    (void)registered;
    if (s.provider.thread && s.context) return;
    if (!s.provider.thread) {
        auto* thread = new QThread();
        thread->setObjectName(QStringLiteral("KelvoroTV Network Thread"));
        thread->start();
        s.provider.thread = thread;
    }
    auto* context = new QObject();
    context->moveToThread(s.provider.thread);
    s.context = context;
    if (!s.provider.accessManager) {
        auto* nam = new QNetworkAccessManager();
        nam->moveToThread(s.provider.thread);
        s.provider.accessManager = nam;
    }
}

QObject* context()
{
    auto& s = state();
    QMutexLocker l(&s.mutex);
    ensureLocked(s);
    return s.context;
}

}  // namespace

void KVRNetworkThreadHook::setProvider(const Provider& provider)
{
    auto& s = state();
    QMutexLocker l(&s.mutex);
    if (s.provider.thread || s.context) s.replaced.emplace_back(s.provider, s.context);
    s.provider = provider;
    s.context = nullptr;  // the old context stays alive for calls already queued on it
    ensureLocked(s);
}

QThread* KVRNetworkThreadHook::networkThread()
{
    auto& s = state();
    QMutexLocker l(&s.mutex);
    ensureLocked(s);
    return s.provider.thread;
}

QNetworkAccessManager* KVRNetworkThreadHook::networkAccessManager()
{
    auto& s = state();
    QMutexLocker l(&s.mutex);
    ensureLocked(s);
    return s.provider.accessManager;
}

void KVRNetworkThreadHook::async(std::function<void()> block)
{
    QObject* ctx = context();
    queueTracedCall(ctx, std::move(block), "KVRNetworkThreadHook::async");
}

void KVRNetworkThreadHook::sync(const std::function<void()>& block)
{
    QObject* ctx = context();
    if (QThread::currentThread() == ctx->thread()) {
        block();
        return;
    }
    if (DeferredCallTrace::installed()) [[unlikely]] {
        // The traced form calls the caller's block by reference (it outlives
        // the wait) and is described by the caller's callable.
        std::function<void()> traced = [&block] { block(); };
        DeferredCallTrace::apply(traced, "KVRNetworkThreadHook::sync", ctx, &block.target_type());
        QMetaObject::invokeMethod(ctx, traced, Qt::BlockingQueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(ctx, block, Qt::BlockingQueuedConnection);
}

void KVRNetworkThreadHook::abortRequestsForExit(int waitMs)
{
    QNetworkAccessManager* manager = nullptr;
    {
        auto& s = state();
        QMutexLocker l(&s.mutex);
        manager = s.provider.accessManager;
    }
    if (!manager) return;
    auto abortAll = [manager] {
        for (QNetworkReply* reply : manager->findChildren<QNetworkReply*>()) {
            if (reply->isRunning()) reply->abort();
        }
        manager->clearConnectionCache();
    };
    if (QThread::currentThread() == manager->thread()) {
        abortAll();
        return;
    }
    // Not a blocking call: a reply's handler may itself wait for the
    // calling thread, so the wait is bounded.
    auto done = std::make_shared<QSemaphore>();
    std::function<void()> block = [abortAll, done] {
        abortAll();
        done->release();
    };
    queueTracedCall(manager, std::move(block), "KVRNetworkThreadHook::abortRequestsForExit");
    done->tryAcquire(1, waitMs);
}
