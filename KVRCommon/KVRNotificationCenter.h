#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A notification: a name, the object it is about (any value, often a shared
// pointer; may be empty) and a user-info dictionary.
struct KVRNotification {
    QString name;
    std::any object;
    QVariantMap userInfo;

    // The object as T when it holds exactly a T.
    template <class T>
    const T* objectAs() const
    {
        return std::any_cast<T>(&object);
    }
};

using KVRNotificationHandler = std::function<void(const KVRNotification&)>;

// Observers that use the default handler implement this.
class KVRNotificationObserver {
public:
    virtual ~KVRNotificationObserver() = default;
    virtual void didReceiveNotification(const KVRNotification& notification) = 0;
};

// The process-wide notification centre: observers by name, delivery on the
// posting thread. Observers are held weakly: a registration names its
// observer through a weak pointer (or a QPointer for QObjects), and an
// observer that went away without removing itself is skipped and forgotten,
// never called. An observer removed while a post is under way is not called
// after the removal returned.
class KVRNotificationCenter {
public:
    static KVRNotificationCenter& defaultCenter();

    // The observer's address identifies the registration for removal.
    void addObserver(const std::weak_ptr<const void>& observer, const QString& name, KVRNotificationHandler handler);
    void addObserver(QObject* observer, const QString& name, KVRNotificationHandler handler);

    void removeObserver(const void* observer);
    void removeObserver(const void* observer, const QString& name);

    // Delivers to the observers of the name, in registration order, on the
    // calling thread.
    void post(const KVRNotification& notification);

    size_t observerCount(const QString& name) const;

private:
    struct Entry {
        const void* key = nullptr;
        std::weak_ptr<const void> weak;
        QPointer<QObject> qobject;
        bool isQObject = false;
        QString name;
        KVRNotificationHandler handler;
        std::shared_ptr<std::atomic<bool>> active;
    };
    void purgeDeadLocked();

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};
