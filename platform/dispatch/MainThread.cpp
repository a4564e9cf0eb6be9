#include "platform/dispatch/MainThread.h"

#include "platform/dispatch/DeferredCallTrace.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace MainThread {

bool isMainThread()
{
    auto* app = QCoreApplication::instance();
    return app ? QThread::currentThread() == app->thread() : true;
}

namespace {

void enqueueOn(QCoreApplication* app, std::function<void()>&& block)
{
    if (!app) {
        block();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
}

bool runSync(const std::function<void()>& block);

}  // namespace

void detail::enqueue(std::function<void()> block)
{
    enqueueOn(QCoreApplication::instance(), std::move(block));
}

void async(std::function<void()> block)
{
    auto* app = QCoreApplication::instance();
    DeferredCallTrace::apply(block, "MainThread::async", app);
    enqueueOn(app, std::move(block));
}

bool sync(const std::function<void()>& block)
{
    if (DeferredCallTrace::installed()) [[unlikely]] {
        // The traced form calls the caller's block by reference (it outlives
        // the wait) and is described by the caller's callable.
        std::function<void()> traced = [&block] { block(); };
        DeferredCallTrace::apply(traced, "MainThread::sync", QCoreApplication::instance(), &block.target_type());
        return runSync(traced);
    }
    return runSync(block);
}

namespace {

bool runSync(const std::function<void()>& block)
{
    if (isMainThread()) {
        block();
        return true;
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    auto* app = QCoreApplication::instance();
    // The waiter holds the caller's block by reference; it stays valid because
    // the waiter only gives up when the application is going away, and then
    // the queued call is dropped with the event loop before it can run.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    QMetaObject::invokeMethod(
        app,
        [&block, st, alive] {
            if (alive->load()) block();
            std::lock_guard l(st->m);
            st->done = true;
            st->cv.notify_one();
        },
        Qt::QueuedConnection);
    std::unique_lock l(st->m);
    while (!st->done) {
        if (st->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return st->done; })) break;
        if (QCoreApplication::closingDown() || !QCoreApplication::instance()) {
            alive->store(false);
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace MainThread
