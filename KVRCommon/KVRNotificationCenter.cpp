/*
 * Keeps a mutex-guarded list of registrations, each pairing an observer key with a name, a handler
 * and a shared active flag. Adding and posting first purge entries whose observer is gone. A post
 * copies the matching entries under the lock and calls their handlers after releasing it, so a
 * handler may add or remove observers without deadlocking. Removal clears an entry's active flag,
 * so a copy already taken by a post under way is skipped if the post has not reached it yet.
 */
#include "KVRCommon/KVRNotificationCenter.h"

#include <algorithm>

KVRNotificationCenter& KVRNotificationCenter::defaultCenter()
{
    // A function-local static is built once, on first use, and that is thread-safe since C++11.
    static KVRNotificationCenter center;
    return center;
}

void KVRNotificationCenter::addObserver(const std::weak_ptr<const void>& observer, const QString& name,
                                        KVRNotificationHandler handler)
{
    // An observer that has already expired, or an empty handler, registers nothing. The key is the
    // address behind the shared pointer, and removal matches against it.
    auto locked = observer.lock();
    if (!locked || !handler) return;
    Entry e;
    e.key = locked.get();
    e.weak = observer;
    e.name = name;
    e.handler = std::move(handler);
    // The flag lives on the heap and is shared, so the copies taken by post see the store made at
    // removal.
    e.active = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard l(mutex_);
    // Purging on every add stops the list from growing with dead entries when nothing is ever
    // posted.
    purgeDeadLocked();
    entries_.push_back(std::move(e));
}

void KVRNotificationCenter::addObserver(QObject* observer, const QString& name, KVRNotificationHandler handler)
{
    if (!observer || !handler) return;
    Entry e;
    e.key = observer;
    e.qobject = observer;
    e.isQObject = true;
    e.name = name;
    e.handler = std::move(handler);
    e.active = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard l(mutex_);
    purgeDeadLocked();
    entries_.push_back(std::move(e));
}

void KVRNotificationCenter::removeObserver(const void* observer)
{
    std::lock_guard l(mutex_);
    // Drops every registration of this observer under every name, duplicates included.
    std::erase_if(entries_, [&](const Entry& e) {
        if (e.key != observer) return false;
        e.active->store(false);
        return true;
    });
}

void KVRNotificationCenter::removeObserver(const void* observer, const QString& name)
{
    std::lock_guard l(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
        if (e.key != observer || e.name != name) return false;
        e.active->store(false);
        return true;
    });
}

void KVRNotificationCenter::purgeDeadLocked()
{
    std::erase_if(entries_, [](const Entry& e) {
        // A QObject counts as dead once its QPointer is null; any other observer counts as dead
        // once its weak pointer has expired.
        bool dead = e.isQObject ? e.qobject.isNull() : e.weak.expired();
        if (dead) e.active->store(false);
        return dead;
    });
}

void KVRNotificationCenter::post(const KVRNotification& notification)
{
    // Copies share their handlers and active flags with the entries, so the lock is not held while
    // handlers run.
    std::vector<Entry> targets;
    {
        std::lock_guard l(mutex_);
        purgeDeadLocked();
        for (const auto& e : entries_)
            if (e.name == notification.name) targets.push_back(e);
    }
    for (const auto& e : targets) {
        if (!e.active->load()) continue;
        if (e.isQObject) {
            // A QObject observer lives on the thread that deletes it; the
            // pointer check guards against one already destroyed.
            if (e.qobject.isNull()) continue;
            e.handler(notification);
        } else {
            // Holding the lock result keeps the observer from being destroyed while its handler
            // runs.
            auto keepAlive = e.weak.lock();  // alive for the whole call
            if (!keepAlive) continue;
            e.handler(notification);
        }
    }
}

size_t KVRNotificationCenter::observerCount(const QString& name) const
{
    std::lock_guard l(mutex_);
    return size_t(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // Counts only live entries. This is a const method, so it filters the dead ones instead of
        // purging them.
        return e.name == name && !(e.isQObject ? e.qobject.isNull() : e.weak.expired());
    }));
}
