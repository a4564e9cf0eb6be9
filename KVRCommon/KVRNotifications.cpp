/*
 * Sends every post to the main thread with MainThread::async. There, enqueue either delivers at
 * once or merges the notification into a deque, which one scheduled flush then drains.
 * Registration and removal run on the centre through MainThread::sync. The queue is touched only
 * on the main thread, so it needs no lock.
 */
#include "KVRCommon/KVRNotifications.h"

#include "platform/dispatch/MainThread.h"

#include <QCoreApplication>

#include <deque>

namespace {

// The main thread's queue of notifications waiting to be delivered "as soon
// as possible". Touched on the main thread only.
struct MainQueue {
    std::deque<KVRNotification> waiting;
    bool flushScheduled = false;
};

MainQueue& mainQueue()
{
    static MainQueue q;
    return q;
}

void flush()
{
    auto& q = mainQueue();
    // The flag is cleared before delivery and the queue is swapped out. A notification that
    // arrives while the batch is being delivered then lands in an empty queue and schedules a new
    // flush, instead of waiting for one that never comes.
    q.flushScheduled = false;
    std::deque<KVRNotification> batch;
    batch.swap(q.waiting);
    for (const auto& n : batch) KVRNotificationCenter::defaultCenter().post(n);
}

// Runs on the main thread.
void enqueue(KVRNotification n)
{
    auto& q = mainQueue();
    // A missing key gives an invalid QVariant, which reads as false, so the notification is
    // queued.
    const bool postNow = n.userInfo.value(KVRPostingStyleKey).toBool();
    if (postNow) {
        // Example: with [A, B] waiting, a postNow A is delivered at once and the queue becomes
        // [B].
        std::erase_if(q.waiting, [&](const KVRNotification& w) { return w.name == n.name; });
        KVRNotificationCenter::defaultCenter().post(n);
        return;
    }
    // Coalescing example: with [A(obj1), B] waiting, a new A(obj2) leaves [A(obj2), B], so A is
    // still delivered first, carrying obj2.
    for (auto& w : q.waiting) {
        if (w.name == n.name) {
            w.object = std::move(n.object);
            w.userInfo = std::move(n.userInfo);
            return;
        }
    }
    q.waiting.push_back(std::move(n));
    // Only one flush is pending at a time, however many notifications are queued.
    if (!q.flushScheduled) {
        q.flushScheduled = true;
        MainThread::async(flush);
    }
}

void postOnMain(KVRNotification n)
{
    // The lambda is mutable so the captured notification can be moved on into enqueue.
    MainThread::async([n = std::move(n)]() mutable { enqueue(std::move(n)); });
}

}  // namespace

void KVRNotifications::Post(const QString& name)
{
    PostWithObject(name, std::any());
}

void KVRNotifications::PostWithObject(const QString& name, std::any object)
{
    PostWithObjectPostNow(name, std::move(object), false);
}

void KVRNotifications::PostWithObjectPostNow(const QString& name, std::any object, bool postNow)
{
    KVRNotification n;
    n.name = name;
    n.object = std::move(object);
    n.userInfo.insert(KVRPostingStyleKey, postNow);
    postOnMain(std::move(n));
}

void KVRNotifications::PostNotification(const KVRNotification& notification)
{
    KVRNotification n = notification;
    // Any posting style already in the given user info is overwritten, so this path always queues.
    n.userInfo.insert(KVRPostingStyleKey, false);
    postOnMain(std::move(n));
}

void KVRNotifications::RegisterObserverForNotification(const std::shared_ptr<KVRNotificationObserver>& observer,
                                                       const QString& name)
{
    if (!observer) return;
    // The registration key is observer.get() as a const void*, so unregister with that same
    // pointer.
    std::weak_ptr<KVRNotificationObserver> weak = observer;
    // The handler holds the observer weakly too; the centre keeps it alive
    // for the duration of each call.
    RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(observer), name,
                                                [weak](const KVRNotification& n) {
                                                    if (auto o = weak.lock()) o->didReceiveNotification(n);
                                                });
}

void KVRNotifications::RegisterObserverForNotificationWithSelector(const std::weak_ptr<const void>& observer,
                                                                   const QString& name, KVRNotificationHandler handler)
{
    // Capturing by reference works because sync returns only after the lambda has run. addObserver
    // takes its own copy of the handler.
    MainThread::sync([&] { KVRNotificationCenter::defaultCenter().addObserver(observer, name, handler); });
}

void KVRNotifications::RegisterObserverForNotificationWithSelector(QObject* observer, const QString& name,
                                                                   KVRNotificationHandler handler)
{
    // If the QObject is destroyed before the main thread runs the lambda, the guard is null and
    // nothing is registered.
    QPointer<QObject> guard(observer);
    MainThread::sync([&] {
        if (guard) KVRNotificationCenter::defaultCenter().addObserver(guard.data(), name, handler);
    });
}

void KVRNotifications::UnregisterObserver(const void* observer)
{
    // Removal is synchronous, so once this returns the centre holds no entry for the observer.
    MainThread::sync([&] { KVRNotificationCenter::defaultCenter().removeObserver(observer); });
}

void KVRNotifications::UnregisterObserverForNotification(const void* observer, const QString& name)
{
    MainThread::sync([&] { KVRNotificationCenter::defaultCenter().removeObserver(observer, name); });
}
