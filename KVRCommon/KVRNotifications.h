#pragma once

#include "KVRCommon/KVRNotificationCenter.h"

#include <QString>

#include <any>
#include <memory>

// Notification names of the SDK.
inline const QString KVRDidStartNetworkActivityNotification = QStringLiteral("KVRDidStartNetworkActivityNotification");
inline const QString KVRDidStopNetworkActivityNotification = QStringLiteral("KVRDidStopNetworkActivityNotification");
inline const QString KVR_DEVICE_CHANGED = QStringLiteral("KVR_DEVICE_CHANGED");
inline const QString KVR_DEVICE_STATE_CHANGED = QStringLiteral("KVR_DEVICE_STATE_CHANGED");
inline const QString KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED =
    QStringLiteral("KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED");
inline const QString KVR_MEDIA_ITEM_PLAYBACK_STARTED = QStringLiteral("KVR_MEDIA_ITEM_PLAYBACK_STARTED");
inline const QString KVR_MEDIA_RENDERER_BUFFERING_CHANGED = QStringLiteral("KVR_MEDIA_RENDERER_BUFFERING_CHANGED");
inline const QString KVR_PROXY_CONNECTION_STARTED_NOTIFICATION =
    QStringLiteral("KVR_PROXY_CONNECTION_STARTED_NOTIFICATION");
inline const QString KVR_RENDERER_DEVICES_CHANGED = QStringLiteral("KVR_RENDERER_DEVICES_CHANGED");
inline const QString KVR_SET_RENDERER_PLAYLIST = QStringLiteral("KVR_SET_RENDERER_PLAYLIST");

// The user-info key that every notification posted through the hub carries.
inline const QString KVRPostingStyleKey = QStringLiteral("postingStyle");

// The notification hub. Every post, registration and removal is carried out
// on the main thread, so observers always run there whatever thread posted.
//
// Posting returns at once; the notification is delivered from the main loop
// afterwards. With postNow it is delivered as soon as the main thread takes
// it (dropping waiting notifications of the same name); without, it waits in
// the main thread's queue and is coalesced with waiting notifications of the
// same name (the latest object and user info win, the place in the queue is
// kept, so different names keep their order).
//
// Registration and removal are synchronous: when the call returns (from any
// thread) the observer is in place or gone. Observers are held weakly; an
// observer destroyed without unregistering is never called.
class KVRNotifications {
public:
    static void Post(const QString& name);
    static void PostWithObject(const QString& name, std::any object);
    static void PostWithObjectPostNow(const QString& name, std::any object, bool postNow);
    static void PostNotification(const KVRNotification& notification);

    // Default handler: the observer's didReceiveNotification.
    static void RegisterObserverForNotification(const std::shared_ptr<KVRNotificationObserver>& observer,
                                                const QString& name);
    static void RegisterObserverForNotificationWithSelector(const std::weak_ptr<const void>& observer,
                                                            const QString& name, KVRNotificationHandler handler);
    static void RegisterObserverForNotificationWithSelector(QObject* observer, const QString& name,
                                                            KVRNotificationHandler handler);

    static void UnregisterObserver(const void* observer);
    static void UnregisterObserverForNotification(const void* observer, const QString& name);
};
