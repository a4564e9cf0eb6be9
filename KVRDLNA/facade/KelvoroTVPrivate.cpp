/*
 * Implements the SDK's single start and its status. A process-wide flag lets only the first start
 * through: it prepares logging, keeps the delegate, follows the network, moves the status to
 * Started, then starts the services and moves it to ServicesRunning. The instance is made lazily
 * under a mutex and is deleted only by resetForTesting. Every observer it registers is keyed by
 * observerToken_ and removed in the destructor. Internal notifications are reposted under public
 * names with this instance as their object, and each delegate question falls back to a default
 * when the delegate or the function asked for is missing.
 */
#include "KVRDLNA/facade/KelvoroTVPrivate.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/WebServiceAccess/KVRDLNAWebMethodCall.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KVRServiceManager.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "platform/dispatch/MainThread.h"
#include "platform/settings/Edition.h"

#include <QCoreApplication>

#include <mutex>

namespace {

// test_and_set answers false only for the first caller; it is cleared only by resetForTesting.
std::atomic_flag gStarted = ATOMIC_FLAG_INIT;

std::mutex gInstanceMutex;
KelvoroTVPrivate* gInstance = nullptr;

// Qt returns the text unchanged when no translation is installed for the "KelvoroTV" context.
QString localized(const char* text)
{
    return QCoreApplication::translate("KelvoroTV", text);
}

}  // namespace

KelvoroTVPrivate& KelvoroTVPrivate::sharedInstance()
{
    std::lock_guard lock(gInstanceMutex);
    // Never freed here; the pointer lives until resetForTesting swaps it out.
    if (!gInstance) gInstance = new KelvoroTVPrivate();
    return *gInstance;
}

void KelvoroTVPrivate::resetForTesting()
{
    // The pointer is taken under the lock but deleted after the lock is released, so destructor
    // work that reaches sharedInstance cannot deadlock; the next sharedInstance builds a fresh,
    // unstarted instance.
    KelvoroTVPrivate* old = nullptr;
    {
        std::lock_guard lock(gInstanceMutex);
        old = std::exchange(gInstance, nullptr);
    }
    delete old;
    // Lets the next startWithDelegate run in full.
    gStarted.clear();
    KVRDelegateAccess::resetForTesting();
}

KelvoroTVPrivate::KelvoroTVPrivate()
{
    status_ = KelvoroTVStatus::NotStarted;

    // Each repost maps an internal name to a public one; a null log line means the repost is not
    // logged.
    registerRepost(QStringLiteral("KVRDidCancelDeviceSelection"), KelvoroTVDidCancelDeviceSelection, nullptr);
    registerRepost(KVRDidStartNetworkActivityNotification, KelvoroTVDidStartNetworkActivityNotification, nullptr);
    registerRepost(KVRDidStopNetworkActivityNotification, KelvoroTVDidStopNetworkActivityNotification, nullptr);
    registerRepost(QStringLiteral("KVRDidStopPlayingContent"), KelvoroTVDidStopPlayingContent,
                   "kelvoroTVDidStopPlayingContent");
    registerRepost(QStringLiteral("KVRButtonNeedsLayoutNotification"), KelvoroTVButtonNeedsLayoutNotification,
                   "kelvoroTVButtonNeedsLayoutNotification");
    auto& center = KVRNotificationCenter::defaultCenter();
    // Both upload results go to logSent, which tells them apart by name.
    for (const QString& name : {KVRLoggerLogSentNotification, KVRLoggerLogNotSentNotification}) {
        // Keyed by observerToken_, so the destructor's single removal also drops these observers.
        center.addObserver(std::weak_ptr<const void>(observerToken_), name,
                           [this](const KVRNotification& n) { logSent(n); });
    }

    // First use: the built-in capabilities become the stored copy; a stored
    // copy is left as it is (the capabilities manager reads it itself).
    KVRRendererCapabilitiesManager::storeBuiltInCapabilitiesIfMissing();
}

KelvoroTVPrivate::~KelvoroTVPrivate()
{
    // Removes every observer registered with the token, both the constructor's and the one added
    // at start.
    KVRNotificationCenter::defaultCenter().removeObserver(observerToken_.get());
}

void KelvoroTVPrivate::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KelvoroTVPrivate", this), message);
}

void KelvoroTVPrivate::registerRepost(const QString& internalName, const QString& publicName, const char* logLine)
{
    KVRNotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(observerToken_), internalName, [this, publicName, logLine](const KVRNotification&) {
            // The log line is written before the public notification is posted.
            if (logLine) log(QString::fromLatin1(logLine));
            postPublic(publicName);
        });
}

void KelvoroTVPrivate::postPublic(const QString& name)
{
    // The object is this pointer wrapped in std::any, and the third member is left empty.
    KVRNotificationCenter::defaultCenter().post(KVRNotification{name, std::any(this), {}});
}

void KelvoroTVPrivate::startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate)
{
    // A repeated start returns here, before the delegate or logging is touched.
    if (gStarted.test_and_set()) {
        log(QStringLiteral("[KVR WARNING] Framework started twice!"));
        log(QStringLiteral("Framework started twice!"));
        return;
    }
    // Logging is prepared before the delegate is kept and before the first log line is written.
    KVRLogger::setSDKVersionProvider(&KelvoroTVPrivate::SDKVersion);
    KVRLogger::instance().prepare();
    KVRDelegateAccess::setDelegate(std::move(delegate));
    log(QStringLiteral("KelvoroTV iOS SDK %1 starting...").arg(SDKVersion()));
    log(QString());

    auto& networking = KVRNetworking::instance();
    // Registered before networking.start, so the report the start gives reaches
    // wifiAvailabilityChanged.
    KVRNotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(observerToken_), KVRNetworkingWiFiAvailabilityChangedNotification,
        [this, token = std::weak_ptr<int>(observerToken_)](const KVRNotification& n) {
            // On the main thread the report is handled at once; from any other thread it is posted
            // to the main thread, because this is a main-thread object.
            if (MainThread::isMainThread()) {
                wifiAvailabilityChanged(n);
                return;
            }
            MainThread::async([this, token, n] {
                // The weak token expires when the instance is deleted, so a queued report that
                // runs after resetForTesting is dropped.
                if (token.lock()) wifiAvailabilityChanged(n);
            });
        });
    // With a network, the start reports it at once (status 0 restored).
    networking.start();
    // Example with a network at the start: its report restores 0, this line sets 8, and
    // startServices then sets 9.
    setStatus(KelvoroTVStatus::Started);
    startServices();
}

void KelvoroTVPrivate::startWithDelegateAndName(std::shared_ptr<const KelvoroTVDelegate> delegate, const QString& name)
{
    // Set before the start, so the manager already has the name when startServices starts it.
    KVRServiceManager::defaultManager().setApplicationName(name);
    startWithDelegate(std::move(delegate));
}

void KelvoroTVPrivate::startServices()
{
    // The Vantrel edition uses the built-in device list; other editions download one only when a
    // service URL is configured.
    if (Editions::isVantrel()) {
        KVRRendererCapabilitiesManager::defaultManager().setDefaultDevicesList();
    } else if (KVRDLNAWebMethodCall::serviceURL()) {
        // Fire and forget: a failed download leaves the stored list in use.
        auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
        // Only an Ok call with a non-empty result is used, and its first value is read as the
        // capabilities text.
        call->setCompletionHandlerBlock([](const KVRWebMethodCall::Pointer& done) {
            if (!done || done->status() != KVRWebMethodCallStatus::Ok) return;
            const auto& values = done->returnedObject();
            if (!values || values->isEmpty()) return;
            KVRRendererCapabilitiesManager::defaultManager().loadDeviceCapabilities(values->first().toString());
        });
        call->perform();
    }

    auto& manager = KVRServiceManager::defaultManager();
    // httpServerError is read straight after the start, so it reflects this start of the services.
    manager.start();
    servicesError_ = manager.httpServerError();
    // The status becomes ServicesRunning even when the HTTP server failed; that failure is
    // reported separately through servicesError_ and an alert.
    setStatus(KelvoroTVStatus::ServicesRunning);
    if (servicesError_) reportServicesFailure(*servicesError_);
}

void KelvoroTVPrivate::reportServicesFailure(const QString& error)
{
    log(QStringLiteral("The media server did not start: %1").arg(error));
    // DeviceAndPlayback is alert type 1, with no delegate, an OK button and no other buttons.
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        KelvoroTVAlertType::DeviceAndPlayback, localized("KelvoroTV media server not started"),
        localized("Televisions cannot fetch the screen from this computer: %1. Another program may be using the "
                  "port; close it and start again.")
            .arg(error),
        {}, localized("OK"), {});
}

std::optional<QString> KelvoroTVPrivate::servicesError() const
{
    return servicesError_;
}

void KelvoroTVPrivate::setStatus(int32_t status)
{
    // The value is stored, then the delegate is told, then the public notification is posted; each
    // call does all three, even when the status is unchanged.
    status_ = status;
    KVRDelegateAccess::statusChanged(status);
    postPublic(KelvoroTVStatusChangedNotification);
}

std::shared_ptr<const KelvoroTVDelegate> KelvoroTVPrivate::delegate() const
{
    return KVRDelegateAccess::delegate();
}

QString KelvoroTVPrivate::SDKVersion()
{
    return Editions::isVantrel() ? QStringLiteral("0.90.Unversioned directory") : QStringLiteral("0.90.7173M");
}

void KelvoroTVPrivate::wifiAvailabilityChanged(const KVRNotification& notification)
{
    // objectAs gives a pointer to the stored KVRNetworking pointer; a missing object or a null
    // pointer falls back to the shared instance.
    const auto* const* networking = notification.objectAs<KVRNetworking*>();
    const bool available =
        networking && *networking ? (*networking)->wifiAvailable() : KVRNetworking::instance().wifiAvailable();
    // Example: with status 9 a loss saves 9 and sets 7, a second loss keeps 9 saved, and the
    // return sets 9 and clears the saved value.
    if (available) {
        // Back to the status of the loss. A network that was never lost
        // (the first report, or one that comes after a start without it)
        // confirms the status as it stands: the first report at the start
        // finds 0, and services that run already keep their 9.
        setStatus(oldStatus_.value_or(status_.load()));
        oldStatus_.reset();
    } else {
        // Without this check a repeated loss report would save 7 over the status before the loss.
        if (status_.load() != KelvoroTVStatus::WiFiLost) oldStatus_ = status_.load();
        setStatus(KelvoroTVStatus::WiFiLost);
    }
}

void KelvoroTVPrivate::playNextURL(const QString& url)
{
    // Both the playback time and the duration are passed as 0.
    KVRMoviePlayerObserver::sharedInstance().transferNextPlaybackToCurrentRendererPlaybackTimeDuration(url, 0, 0);
}

QObject* KelvoroTVPrivate::viewForNowPlaying() const
{
    // Each delegate function is optional; with no delegate or no function the answer is nullptr,
    // and below it is false or no call.
    const auto d = delegate();
    return d && d->viewForNowPlaying ? d->viewForNowPlaying() : nullptr;
}

QObject* KelvoroTVPrivate::viewForDevicePicker() const
{
    const auto d = delegate();
    return d && d->viewForDevicePicker ? d->viewForDevicePicker() : nullptr;
}

QObject* KelvoroTVPrivate::tabBarForDevicePicker() const
{
    const auto d = delegate();
    return d && d->tabBarForDevicePicker ? d->tabBarForDevicePicker() : nullptr;
}

bool KelvoroTVPrivate::automaticDevicePicker() const
{
    const auto d = delegate();
    return d && d->automaticDevicePicker ? d->automaticDevicePicker() : false;
}

void KelvoroTVPrivate::willStartPlayURL() const
{
    const auto d = delegate();
    if (d && d->willStartPlayURL) d->willStartPlayURL();
}

void KelvoroTVPrivate::goToNowPlayingView() const
{
    const auto d = delegate();
    if (d && d->goToNowPlayingView) d->goToNowPlayingView();
}

void KelvoroTVPrivate::playOnSelectedDevice(const std::any& video) const
{
    const auto d = delegate();
    if (d && d->playOnSelectedDevice) d->playOnSelectedDevice(video);
}

void KelvoroTVPrivate::logSent(const KVRNotification& notification)
{
    // Any name other than the sent notification is treated as not sent.
    const bool sent = notification.name == KVRLoggerLogSentNotification;
    const QString title = sent ? localized("KelvoroTV log sent") : localized("KelvoroTV log file not sent.");
    const QString message = sent ? localized("Thank you for your cooperation!")
                                 : localized("An error occurred while sending log file. Please try again later.");
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(KelvoroTVAlertType::LogUpload, title,
                                                                            message, {}, localized("OK"), {});
}
