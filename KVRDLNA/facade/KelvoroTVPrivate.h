#pragma once

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KelvoroTVDelegate.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Public notifications, posted on the default notification centre with the
// KelvoroTVPrivate instance as object.
inline const QString KelvoroTVStatusChangedNotification = QStringLiteral("KelvoroTVStatusChangedNotification");
inline const QString KelvoroTVDidCancelDeviceSelection = QStringLiteral("KelvoroTVDidCancelDeviceSelection");
inline const QString KelvoroTVDidStartNetworkActivityNotification =
    QStringLiteral("KelvoroTVDidStartNetworkActivityNotification");
inline const QString KelvoroTVDidStopNetworkActivityNotification =
    QStringLiteral("KelvoroTVDidStopNetworkActivityNotification");
inline const QString KelvoroTVDidStopPlayingContent = QStringLiteral("KelvoroTVDidStopPlayingContent");
inline const QString KelvoroTVButtonNeedsLayoutNotification = QStringLiteral("KelvoroTVButtonNeedsLayoutNotification");

// The SDK's single start and its status: keeps the delegate, starts the
// local services through the service manager, follows the network's
// availability, reposts the SDK's internal notifications for the host and
// forwards the delegate questions of the SDK's user-interface pieces.
// Main-thread object.
class KelvoroTVPrivate {
public:
    static KelvoroTVPrivate& sharedInstance();

    // Only the first start counts; a later one logs a warning and changes
    // nothing.
    void startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate);
    void startWithDelegateAndName(std::shared_ptr<const KelvoroTVDelegate> delegate, const QString& name);
    void startServices();

    void setStatus(int32_t status);
    int32_t status() const { return status_.load(); }
    std::shared_ptr<const KelvoroTVDelegate> delegate() const;
    static QString SDKVersion();
    // Why the local services are not all running after the start (the HTTP
    // media server could not listen), or none.
    std::optional<QString> servicesError() const;

    void wifiAvailabilityChanged(const KVRNotification& notification);
    void playNextURL(const QString& url);

    QObject* viewForNowPlaying() const;
    QObject* viewForDevicePicker() const;
    QObject* tabBarForDevicePicker() const;
    bool automaticDevicePicker() const;
    void willStartPlayURL() const;
    void goToNowPlayingView() const;
    void playOnSelectedDevice(const std::any& video) const;

    void logSent(const KVRNotification& notification);

    // Tests: a fresh instance that has not been started.
    static void resetForTesting();

    KelvoroTVPrivate(const KelvoroTVPrivate&) = delete;
    KelvoroTVPrivate& operator=(const KelvoroTVPrivate&) = delete;
    ~KelvoroTVPrivate();

private:
    KelvoroTVPrivate();
    void registerRepost(const QString& internalName, const QString& publicName, const char* logLine);
    void postPublic(const QString& name);
    void reportServicesFailure(const QString& error);
    void log(const QString& message) const;

    std::atomic<int32_t> status_{0};
    // The status saved when the network was lost; none while it was never
    // lost.
    std::optional<int32_t> oldStatus_;
    std::optional<QString> servicesError_;
    std::shared_ptr<int> observerToken_ = std::make_shared<int>(0);
};
