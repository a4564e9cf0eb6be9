/*
 * Drives one playback command to a television, from the media item to a playing set. start()
 * checks the item, then resolves its URL through a live mirror context, a probe, an HLS relay or a
 * proxy check, each under a deadline. The first of the resolver's callback, the deadline or the
 * replacement check to call endResolving() is the only one that acts. The chosen URI and resource
 * settings then feed an ordered list of actions, sent one at a time through a single next-action
 * timer, with result and error handlers choosing the next step. After the last action the task
 * waits for a device-state notification before it finishes; all shared fields are guarded by the
 * recursive lock_.
 */
#include "KVRDLNA/renderer/tasks/KVRPlaybackTask.h"

#include "KVRCommon/KVRLocale.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KVRStringUtilities.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/KVRRendererSequences.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"

#include <QRegularExpression>

namespace {

// Action names as they appear in the renderer's sequences; performCurrentAction dispatches on
// exactly these strings, so any other entry is logged and skipped.
const QString kStop = QStringLiteral("Stop");
const QString kSetURI = QStringLiteral("SetURI");
const QString kPlay = QStringLiteral("Play");
const QString kReset = QStringLiteral("Reset");
// Compared against the cached renderer alias by isLG() and in the test-stream branch to choose the
// per-alias behaviour.
const QString kLGAlias = QStringLiteral("LGDLNATV");

// DLNA protocol-info strings written into the resource's DLNA_PN; which one is used depends on the
// content type and the enabled workarounds in redirectFollowerFoundDestinationURL.
const QString kMP4FamilyProfile =
    QStringLiteral("DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
const QString kMP4Profile = QStringLiteral(
    "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000");
const QString kTestStreamProfile =
    QStringLiteral("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;");
const QString kToshibaAudioProfile =
    QStringLiteral("DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
const QString kShoutcastProfile =
    QStringLiteral("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000");

// Matches a lowercased content type containing any listed playlist type anywhere, since the
// leading and trailing .* allow parameters such as a charset; the function-local static is built
// once, and its construction is thread-safe in C++11.
const QRegularExpression& playlistContentType()
{
    static const QRegularExpression re(QStringLiteral(
        ".*(application\\/vnd\\.apple\\.mpegurl|audio\\/mpegurl|application\\/x-mpegurl|audio\\/x-mpegurl|"
        "application\\/octet-stream).*"));
    return re;
}

}  // namespace

// Uses this as the sender, so it only works inside member functions; the static lambda in
// setIsValid builds its sender by hand instead.
#define PLOG(text) KVRLogWithSender(KVRSender("KVRPlaybackTask", this), (text))

// cancelTimers is not called here because it posts a block holding self(), which cannot be
// obtained once the last owner is gone; only the timers and the probe are stopped.
KVRPlaybackTask::~KVRPlaybackTask()
{
    resolvingDeadline_.cancel();
    nextActionTimer_.cancel();
    if (follower_) follower_->cancel();
}

// An empty lookup falls back to the key itself, so the English text, still in its title|message
// form, is shown untranslated.
QString KVRPlaybackTask::localized(const QString& key)
{
    const QString text = KVRLocale::GetString(key);
    return text.isEmpty() ? key : text;
}

// --- Accessors -----------------------------------------------------------

void KVRPlaybackTask::setMediaItem(const KVRMediaItemPtr& item)
{
    // lock_ is a recursive mutex, so a method that already holds it may call these accessors
    // without deadlock; results arrive on UPnP library threads while the main thread reads the
    // same fields.
    std::lock_guard l(lock_);
    mediaItem_ = item;
}

KVRMediaItemPtr KVRPlaybackTask::mediaItem() const
{
    std::lock_guard l(lock_);
    return mediaItem_;
}

void KVRPlaybackTask::setFlags(quint32 flags)
{
    std::lock_guard l(lock_);
    flags_ = flags;
}

quint32 KVRPlaybackTask::flags() const
{
    std::lock_guard l(lock_);
    return flags_;
}

QString KVRPlaybackTask::currentAction() const
{
    std::lock_guard l(lock_);
    return currentAction_;
}

std::optional<QString> KVRPlaybackTask::hlsContextId() const
{
    std::lock_guard l(lock_);
    return hlsContextId_;
}

QString KVRPlaybackTask::URI() const
{
    std::lock_guard l(lock_);
    return URI_;
}

QStringList KVRPlaybackTask::actionSequence() const
{
    std::lock_guard l(lock_);
    return actionSequence_;
}

bool KVRPlaybackTask::fallbackSequenceRunning() const
{
    std::lock_guard l(lock_);
    return fallbackSequenceRunning_;
}

qint64 KVRPlaybackTask::actionResendCounter() const
{
    std::lock_guard l(lock_);
    return actionResendCounter_;
}

double KVRPlaybackTask::initialDelay() const
{
    std::lock_guard l(lock_);
    return initialDelay_;
}

QString KVRPlaybackTask::rendererAlias() const
{
    std::lock_guard l(lock_);
    return rendererAlias_;
}

// Reads the alias cached by start(); before start() runs it is empty and isLG() is false.
bool KVRPlaybackTask::isLG() const
{
    return rendererAlias() == kLGAlias;
}

// Counts only actions after the current one, because sendNextActionAfter removes each action from
// the list before sending it.
bool KVRPlaybackTask::hasActionsLeft() const
{
    std::lock_guard l(lock_);
    return !actionSequence_.isEmpty();
}

// Called before a new live or relay context opens and when the set reports an error or media end,
// so an earlier relay does not keep serving.
void KVRPlaybackTask::clearHLSContext()
{
    // The HLS client relays one stream at a time: closing closes them all.
    KVRLocalStreams::shared()->closeHLSContexts();
    std::lock_guard l(lock_);
    hlsContextId_.reset();
}

// The base class calls this hook when the task ends. Setting resolving_ to None makes any resolver
// callback still on its way fail endResolving and do nothing.
void KVRPlaybackTask::cancelTimers()
{
    std::shared_ptr<KVRURLProbe> probe;
    {
        std::lock_guard l(lock_);
        nextActionTimer_.cancel();
        resolvingDeadline_.cancel();
        resolving_ = Resolving::None;
        // The probe is moved out and cancelled after the lock is released, so its cancel() never
        // runs under lock_.
        probe = std::move(follower_);
    }
    if (probe) probe->cancel();
    // Removes the device-state observer, which exists only once allActionsSent has registered it.
    unregisterFromStateChanges();
}

void KVRPlaybackTask::setIsValid(bool valid)
{
    KVRMediaRendererTask::setIsValid(valid);
    if (valid) return;
    // A task marked invalid while its URL is still resolving has no action answer coming to end
    // it, so this zero-delay block ends it on the main thread.
    after(0, [](KVRMediaRendererTask& task) {
        auto& self = static_cast<KVRPlaybackTask&>(task);
        // Validity is checked again because the task may be valid once more before the block runs;
        // endResolving succeeds only while resolving, and clearing it turns the resolver's later
        // callback into a no-op.
        if (self.isValid() || !self.endResolving()) return;
        KVRLogWithSender(KVRSender("KVRPlaybackTask", &self), QStringLiteral("Replaced while resolving its URL"));
        self.handleTaskInvalid();
    });
}

// --- Start ---------------------------------------------------------------

void KVRPlaybackTask::start()
{
    // With the renderer gone the task stays started with nothing queued.
    KVRMediaRendererTask::start();
    auto r = renderer();
    if (!r) return;
    {
        std::lock_guard l(lock_);
        // The alias is cached once; isLG and the per-alias branches read this copy, not the
        // renderer.
        rendererAlias_ = r->rendererAlias();
    }
    auto item = mediaItem();
    if (!item) {
        // An empty item or URI is reported as an EmptyItem error before any sequence is built or
        // URL resolved.
        reportError(KVRTaskErrorEmptyItem, 0, QStringLiteral("Media Item is empty."));
        return;
    }
    const QString uri = item->uri();
    if (uri.isEmpty()) {
        reportError(KVRTaskErrorEmptyItem, 0, QStringLiteral("Tried to play empty URI."));
        return;
    }
    PLOG(QStringLiteral("Starting playback of media item: (uri = %1, title = %2, duration = %3, filename = %4)")
             .arg(uri, item->title())
             .arg(item->mainResource()->duration())
             .arg(item->filename().value_or(QStringLiteral("(null)"))));

    // The sequence is chosen from the current transport state before resolving; the later URL
    // steps change only the URI and resource, except the test-stream branch, which can replace the
    // sequence.
    prepareActionSequenceForCurrentState();
    {
        std::lock_guard l(lock_);
        // The wait before the first action; useProxy may raise it to kProxyRestartDelay.
        initialDelay_ = kStepDelay;
    }
    // The local-network flag comes from the manager (items our own server
    // serves); the URL's host is not resolved here, on the main thread, for
    // a flag nothing reads.
    auto streams = KVRLocalStreams::shared();
    // The URI is URL-encoded before QUrl parses it; the resulting scheme chooses between the live
    // path and the probe.
    const QUrl url(KVRStringUtilities::stringByURLEncoding(uri));
    if (r->isWorkaroundEnabled(KVRWorkaroundCheckHTTPServerDLNASupport)) PLOG(QStringLiteral("RWCheckHTTPServerDLNASupport"));
    // Proxy use is cleared for every playback and set again only by useProxy.
    r->setUsingProxy(false);

    // A mirror: URL is streamed through a local live context; the television gets the served URL
    // once the context reports that it is open.
    if (url.scheme().toLower() == QLatin1String("mirror")) {
        KVRNotificationCenter::defaultCenter().post({KVRHLSStreamingVideoDetectedNotification, uri, {}});
        clearHLSContext();
        beginResolving(Resolving::Live);
        std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
        // The context id is returned only when openLiveContext returns, so the open callback reads
        // it through this shared string, which is filled in right after the call; the posted block
        // reads it later, on the scheduler.
        auto pendingID = std::make_shared<QString>();
        Scheduler* sched = &scheduler();
        auto opened = [weak, pendingID, sched] {
            sched->post([weak, pendingID] {
                auto task = std::static_pointer_cast<KVRPlaybackTask>(weak.lock());
                // Three gates: the task still exists, has not finished, and is still resolving;
                // endResolving clears the state, so a deadline and a callback never both act.
                if (task && task->acceptsResults() && task->endResolving()) task->liveContextOpened(*pendingID);
            });
        };
        *pendingID = streams->openLiveContext(url, r->rendererDevice(), opened);
        std::lock_guard l(lock_);
        // Kept so that the deadline handler can go on with this id.
        liveContextID_ = *pendingID;
        return;
    }

    // Any other scheme is probed first; the probe's result or failure decides the final URL, the
    // content type and whether the proxy is used.
    auto probe = KVRURLProbe::create(url);
    {
        std::lock_guard l(lock_);
        // Held so that cancelTimers and the deadline can cancel the probe.
        follower_ = probe;
    }
    beginResolving(Resolving::Probe);
    std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
    Scheduler* sched = &scheduler();
    // Both probe callbacks only post to the scheduler, so all follow-up work runs on the main
    // thread.
    probe->resolve(
        [weak, sched](const KVRURLProbeResult& result) {
            sched->post([weak, result] {
                auto task = std::static_pointer_cast<KVRPlaybackTask>(weak.lock());
                if (task && task->acceptsResults() && task->endResolving()) task->redirectFollowerFoundDestinationURL(result);
            });
        },
        [weak, sched](const KVRURLProbeFailure& error) {
            sched->post([weak, error] {
                auto task = std::static_pointer_cast<KVRPlaybackTask>(weak.lock());
                if (task && task->acceptsResults() && task->endResolving()) task->redirectFollowerFailedWithError(error);
            });
        });
}

// --- Resolving -----------------------------------------------------------

void KVRPlaybackTask::beginResolving(Resolving kind)
{
    // Only one kind of resolution is pending at a time; the previous deadline is cancelled so it
    // cannot fire for the new kind.
    std::lock_guard l(lock_);
    resolving_ = kind;
    resolvingDeadline_.cancel();
    // The kind is captured so a deadline left from an earlier stage recognises that its stage is
    // over and does nothing.
    resolvingDeadline_ = after(kResolvingDeadline, [kind](KVRMediaRendererTask& task) {
        static_cast<KVRPlaybackTask&>(task).resolvingDeadlineExpired(kind);
    });
}

// Claims the end of resolving exactly once: the first caller gets true, and every later caller
// gets false and must not act.
bool KVRPlaybackTask::endResolving()
{
    std::lock_guard l(lock_);
    if (resolving_ == Resolving::None) return false;
    resolving_ = Resolving::None;
    resolvingDeadline_.cancel();
    return true;
}

// Example: a probe that never answers leaves resolving_ at Probe; the probe is cancelled,
// endResolving succeeds, and the task goes on as if the probe had failed with the text timed out.
void KVRPlaybackTask::resolvingDeadlineExpired(Resolving kind)
{
    {
        std::lock_guard l(lock_);
        // A deadline for a stage that is no longer pending does nothing.
        if (resolving_ != kind) return;
    }
    PLOG(QStringLiteral("Resolving the URL took longer than %1 s").arg(kResolvingDeadline));
    switch (kind) {
    case Resolving::Probe: {
        std::shared_ptr<KVRURLProbe> probe;
        {
            std::lock_guard l(lock_);
            // Copied under the lock and cancelled outside it.
            probe = follower_;
        }
        if (probe) probe->cancel();
        if (endResolving()) redirectFollowerFailedWithError(QStringLiteral("timed out"));
        break;
    }
    case Resolving::ProxyCheck:
        if (endResolving())
            reportError(KVRTaskErrorUnreachable, 0, QStringLiteral("The requested content could not be reached."));
        break;
    case Resolving::Live:
    case Resolving::Relay: {
        // As after a failed open: the television gets the URL and its
        // failure shows as the television's error.
        QString id;
        {
            std::lock_guard l(lock_);
            // The live id is in liveContextID_, the relay id in hlsContextId_; an empty id makes
            // adoptServedURI report Unreachable.
            id = kind == Resolving::Live ? liveContextID_ : hlsContextId_.value_or(QString());
        }
        if (!endResolving()) break;
        // The relay path passes a total duration of 0, so the item's duration becomes 0.
        if (kind == Resolving::Live)
            liveContextOpened(id);
        else
            relayContextOpened(id, 0);
        break;
    }
    case Resolving::None: break;
    }
}

std::optional<QString> KVRPlaybackTask::serverURLWithPath(const QString& route, const QString& contextID) const
{
    auto base = KVRLocalStreams::shared()->serverURL();
    if (!base || contextID.isEmpty()) return std::nullopt;
    QString text = base->toString();
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text + QLatin1Char('/') + route + QLatin1Char('/') + contextID;
}

// On failure the task has already reported Unreachable, and the caller must not send anything.
bool KVRPlaybackTask::adoptServedURI(const QString& route, const QString& contextID)
{
    auto uri = serverURLWithPath(route, contextID);
    if (!uri) {
        reportError(KVRTaskErrorUnreachable, 0, QStringLiteral("The requested content could not be reached."));
        return false;
    }
    {
        std::lock_guard l(lock_);
        URI_ = *uri;
    }
    PLOG(QStringLiteral("hls uri: %1").arg(*uri));
    return true;
}

void KVRPlaybackTask::liveContextOpened(const QString& contextID)
{
    // Live contexts are served under the mirror route, relays under hls.
    if (!adoptServedURI(QStringLiteral("mirror"), contextID)) return;
    performFirstAction();
}

void KVRPlaybackTask::relayContextOpened(const QString& contextID, double totalDuration)
{
    if (!adoptServedURI(QStringLiteral("hls"), contextID)) return;
    // The relay's total duration is converted to qint64, dropping any fraction, before it becomes
    // the item's duration.
    if (auto item = mediaItem()) item->mainResource()->setDuration(qint64(totalDuration));
    performFirstAction();
}

void KVRPlaybackTask::redirectFollowerFailedWithError(const KVRURLProbeFailure& error)
{
    PLOG(QStringLiteral("Probe failed: %1").arg(error.text));
    // A replaced task ends through handleTaskInvalid before any alert text is built.
    if (!isValid()) {
        handleTaskInvalid();
        return;
    }
    if (error.thisMachine) {
        // Media on this computer: say so, the user can act on that.
        auto item = mediaItem();
        // The text has a title before the bar, so it goes as Own; %1 is the item's host and %2 the
        // television's name.
        reportError(KVRTaskErrorUnreachable, 0,
                    localized(QStringLiteral("Media on this computer|The media at %1 is served by this computer, and "
                                             "%2 is only handed media from other servers. Serve it from another "
                                             "computer or device on your network and try again."))
                        .arg(item ? QUrl(item->uri()).host() : QString(), friendlyName()),
                    KVRErrorTextOrigin::Own);
        return;
    }
    reportError(KVRTaskErrorUnreachable, 0, QStringLiteral("The requested content could not be reached."));
}

// Empty when the renderer is gone.
QString KVRPlaybackTask::friendlyName() const
{
    auto r = renderer();
    return r ? r->friendlyName() : QString();
}

void KVRPlaybackTask::redirectFollowerFoundDestinationURL(const KVRURLProbeResult& result)
{
    auto r = renderer();
    auto item = mediaItem();
    // Nothing happens when the renderer or the item is gone.
    if (!r || !item) return;
    auto device = r->rendererDevice();
    auto resource = item->mainResource();
    const QUrl finalURL = result.destinationURL;
    const QString followerType = result.contentType;
    // The lowercase copy is used for matching; the original case is what setContentType receives,
    // and the prefix loop below matches it.
    const QString followerTypeLower = followerType.toLower();
    KVRNotificationCenter::defaultCenter().post({KVRRedirectFollowerFoundURLNotification, finalURL, {}});

    // Playlist content: the test stream, or the HLS relay.
    if (playlistContentType().match(followerTypeLower).hasMatch()) {
        // The test-stream branch applies only when a non-empty test host is configured and the
        // final URL contains that file name; any other playlist content goes to the HLS relay.
        const auto testHost = Defaults::standard().stringForKey(kTestStreamHostKey);
        if (finalURL.toString().contains(QStringLiteral("kelvoro.mp4"), Qt::CaseInsensitive) && testHost &&
            !testHost->isEmpty()) {
            const QString alias = rendererAlias();
            {
                std::lock_guard l(lock_);
                URI_ = QStringLiteral("http://") + *testHost + QStringLiteral(":8080/?renderer=") + alias;
            }
            resource->setContentType(QStringLiteral("video/mpeg"));
            resource->setDLNA_PN(QStringLiteral("*"));
            resource->setDuration(360000);
            // Two aliases get the mp4 type and the test profile in place of the generic mpeg type
            // with *.
            if (alias == QLatin1String("SamsungTV") || alias == kLGAlias) {
                resource->setContentType(QStringLiteral("video/mp4"));
                resource->setDLNA_PN(kTestStreamProfile);
            }
            if (alias == kLGAlias) {
                std::lock_guard l(lock_);
                // The sequence becomes Stop then SetURI; because sendNextActionAfter appends Play
                // after a Stop, the order sent is Stop, SetURI, Play.
                actionSequence_ = QStringList{kStop, kSetURI};
            }
            performFirstAction();
            return;
        }
        KVRNotificationCenter::defaultCenter().post({KVRHLSStreamingVideoDetectedNotification, item->uri(), {}});
        // Any earlier relay is closed before the new context opens.
        clearHLSContext();
        beginResolving(Resolving::Relay);
        std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
        auto pendingID = std::make_shared<QString>();
        Scheduler* sched = &scheduler();
        // Same pattern as the live path: the id comes back in the returned context, and the open
        // callback reads it through the shared string.
        auto context = KVRLocalStreams::shared()->openHLSContext(finalURL, device, [weak, pendingID, sched](double total) {
            sched->post([weak, pendingID, total] {
                auto task = std::static_pointer_cast<KVRPlaybackTask>(weak.lock());
                if (task && task->acceptsResults() && task->endResolving()) task->relayContextOpened(*pendingID, total);
            });
        });
        *pendingID = context.contextID;
        {
            std::lock_guard l(lock_);
            hlsContextId_ = context.contextID;
        }
        // The resource is set from the context at once, before it reports open, so the SetURI that
        // follows describes the relay stream.
        resource->setContentType(context.didlContentType);
        resource->setDLNA_PN(context.protocolInfo);
        resource->setIsHLSProxy(true);
        return;
    }

    // A text page is no media: the task ends without sending anything.
    if (followerTypeLower == QLatin1String("text/plain")) {
        // Marking the task invalid first means the state notification after allActionsSent ends it
        // through handleTaskInvalid instead of finishing it as played.
        setIsValid(false);
        allActionsSent();
        return;
    }

    // Content type and DLNA profile for this television.
    if (resource->contentType().isEmpty() && followerTypeLower != QLatin1String("text/plain") &&
        followerTypeLower != QLatin1String("text/html")) {
        resource->setContentType(followerTypeLower == QLatin1String("video/3gpp") ? QStringLiteral("video/mp4")
                                                                                  : followerType);
    }
    // The server's DLNA content features are used only when the resource has none of its own.
    if (resource->DLNA_PN().isEmpty() && result.dlnaContentFeatures) resource->setDLNA_PN(*result.dlnaContentFeatures);
    // Any type starting with video/mp4 gets one of the two mp4 profiles, replacing whatever the
    // probe supplied; the workaround chooses which.
    if (resource->contentType().startsWith(QLatin1String("video/mp4"))) {
        resource->setDLNA_PN(r->isWorkaroundEnabled(KVRWorkaroundAlternateContentFeaturesForMP4) ? kMP4FamilyProfile
                                                                                                  : kMP4Profile);
    } else if (r->isWorkaroundEnabled(KVRWorkaroundToshibaSpecificContentFeatures) &&
               resource->contentType().startsWith(QLatin1String("audio/mp4"))) {
        resource->setDLNA_PN(kToshibaAudioProfile);
    }
    // These prefixes, matched on the probe's original-case type, force mp4 with the family profile
    // over every choice above; the first match ends the loop.
    for (const char* prefix : {"text/plain", "application/octet-stream", "video/x-m4v", "video/mp4"}) {
        if (followerType.startsWith(QLatin1String(prefix))) {
            resource->setContentType(QStringLiteral("video/mp4"));
            resource->setDLNA_PN(kMP4FamilyProfile);
            break;
        }
    }
    // Items of AppTypeShoutcast end as audio/mpeg with their own profile, whatever was chosen
    // before.
    if (item->appType() == KVRMediaItem::AppTypeShoutcast) {
        resource->setContentType(QStringLiteral("audio/mpeg"));
        resource->setDLNA_PN(kShoutcastProfile);
    }

    // Proxy decision.
    const QString name = r->friendlyName();
    // By default the device decides; with no device the item is proxied.
    bool proxy = device ? device->needsProxy() : true;
    if (auto setting = r->valueForKeyValueSetting(QStringLiteral("UseProxy"))) {
        // The UseProxy setting overrides the device: above zero means proxy, and zero, a negative
        // value or text that does not parse (which gives 0) means none.
        proxy = setting->toLongLong() > 0;
        PLOG(QStringLiteral("Proxy override for %1, Will use proxy? %2").arg(name, proxy ? "YES" : "NO"));
    }
    // Two workarounds force the proxy for AppTypeYouTube or AppTypeShoutcast items, over the
    // setting.
    if ((item->appType() == KVRMediaItem::AppTypeYouTube && r->isWorkaroundEnabled(KVRWorkaroundAlwaysProxyYouTube)) ||
        (item->appType() == KVRMediaItem::AppTypeShoutcast && r->isWorkaroundEnabled(KVRWorkaroundAlwaysProxyShoutCast))) {
        proxy = true;
        PLOG(QStringLiteral("Proxy is required for playing media item from: %1")
                 .arg(KVRMediaItem::stringFromAppType(item->appType())));
    }
    const bool checkDLNA = r->isWorkaroundEnabled(KVRWorkaroundCheckHTTPServerDLNASupport);
    // Example: proxy on, the check workaround on, DLNA features present and the type not mapped
    // for the device gives proxy off; any other case with both flags on keeps the proxy.
    if (proxy && checkDLNA && result.dlnaContentFeatures &&
        !KVRRendererCapabilitiesManager::defaultManager().isContentTypeMappedForDevice(followerType, device.get())) {
        PLOG(QStringLiteral("SupportsDLNAExtensions YES - not using Proxy"));
        proxy = false;
    } else if (proxy && checkDLNA) {
        PLOG(QStringLiteral("SupportsDLNAExtensions NO - will use Proxy"));
    }

    // A television that cannot fetch https gets the item through the proxy,
    // never a cleartext copy of the URL.
    const QString finalText = finalURL.toString();
    // True when the NoHTTPS workaround is on and the final URL starts with https, compared
    // case-insensitively.
    const bool httpsRefused = r->isWorkaroundEnabled(KVRWorkaroundNoHTTPS) &&
                              finalText.startsWith(QLatin1String("https"), Qt::CaseInsensitive);
    // Either reason goes through the proxy check; httpsRefused is carried along so a fallback to
    // direct play can log it.
    if (proxy || httpsRefused) {
        // The proxy refuses some targets (this machine): the television is
        // never handed a proxy URL that can only answer 403.
        beginResolving(Resolving::ProxyCheck);
        std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
        Scheduler* sched = &scheduler();
        KVRTaskProxy::shared()->checkTargetForMediaItem(
            item, [weak, sched, finalText, httpsRefused](std::optional<KVRTaskProxy::TargetRefusal> refusal) {
                sched->post([weak, refusal, finalText, httpsRefused] {
                    auto task = std::static_pointer_cast<KVRPlaybackTask>(weak.lock());
                    if (task && task->acceptsResults() && task->endResolving())
                        task->proxyTargetChecked(refusal, finalText, httpsRefused);
                });
            });
        return;
    }
    // Neither reason applies: the final URL, after redirects, goes to the television as it is.
    playDirectly(finalText, httpsRefused);
}

void KVRPlaybackTask::proxyTargetChecked(const std::optional<KVRTaskProxy::TargetRefusal>& refusal,
                                         const QString& finalText, bool httpsRefused)
{
    auto r = renderer();
    auto item = mediaItem();
    if (!r || !item) return;
    // A refusal ends the task: a generic Unreachable error, or, for media on this computer, a
    // titled explanation.
    if (refusal) {
        PLOG(QStringLiteral("The proxy would refuse %1: %2").arg(item->uri(), refusal->reason));
        if (!refusal->thisMachine) {
            reportError(KVRTaskErrorUnreachable, 0, QStringLiteral("The requested content could not be reached."));
            return;
        }
        reportError(KVRTaskErrorUnreachable, 0,
                    localized(QStringLiteral("Media on this computer|The media at %1 is served by this computer; %2 "
                                             "plays media through the proxy, which does not fetch from this "
                                             "computer. Serve it from another computer or device on your network "
                                             "and try again."))
                        .arg(QUrl(item->uri()).host(), r->friendlyName()),
                    KVRErrorTextOrigin::Own);
        return;
    }
    // The proxy context supplies the URL the television fetches; without one the task falls back
    // to the direct URL.
    auto context = KVRTaskProxy::shared()->createContextForMediaItem(item, r->rendererDevice());
    if (context) {
        {
            std::lock_guard l(lock_);
            proxyContext_ = context;
        }
        auto state = r->state();
        // The transport state decides whether useProxy restarts the proxy first; with no state the
        // set counts as having no media.
        useProxy(state ? state->transportState() : KVRTransportStateNoMediaPresent);
        performFirstAction();
        return;
    }
    PLOG(QStringLiteral("No proxy available; playing directly"));
    playDirectly(finalText, httpsRefused);
}

void KVRPlaybackTask::playDirectly(const QString& finalText, bool httpsRefused)
{
    PLOG(QStringLiteral("Not using Proxy for %1").arg(friendlyName()));
    if (httpsRefused) PLOG(QStringLiteral("NoHTTPS: the television is given the https URL as it is"));
    {
        std::lock_guard l(lock_);
        URI_ = finalText;
    }
    performFirstAction();
}

void KVRPlaybackTask::useProxy(qint32 transportState)
{
    auto r = renderer();
    if (!r) return;
    r->setUsingProxy(true);
    // When the workaround is on and the set is transitioning, every proxy connection is closed and
    // the first action waits the longer restart delay.
    if (r->isWorkaroundEnabled(KVRWorkaroundRestartProxyOnTransitioning) &&
        transportState == KVRTransportStateTransitioning) {
        KVRTaskProxy::shared()->closeAllConnections();
        std::lock_guard l(lock_);
        initialDelay_ = kProxyRestartDelay;
    }
    std::lock_guard l(lock_);
    // URI_ becomes the proxy's URL only when a context exists; otherwise it stays as it was.
    if (proxyContext_) URI_ = proxyContext_->proxyURL;
}

// --- Sequence ------------------------------------------------------------

std::optional<QStringList> KVRPlaybackTask::actionSequenceForCurrentState(qint32 state, qint32 status) const
{
    // nullopt only when the renderer or its sequences are missing; the reset flag, or any status
    // other than OK or media end, gives the reset sequence.
    auto r = renderer();
    auto sequences = r ? r->sequences() : nullptr;
    if (!sequences) return std::nullopt;
    if ((flags() & KVRPlaybackFlagReset) || (status != KVRTransportStatusOK && status != KVRTransportStatusMediaEnd))
        return sequences->resetSequence();
    auto current = r->currentMediaItem();
    std::optional<QStringList> sequence;
    // A transition-specific sequence is looked up only when the renderer's current item equals the
    // one it was last asked to play; otherwise, or when no transition is known, the default
    // sequence is used.
    if (current == r->lastRequestedMediaItem()) {
        auto item = mediaItem();
        sequence = sequences->sequenceForTransitionFromMediaItemInTransportStateToMediaItem<KVRMediaItem>(
            current.get(), state, item.get());
    }
    if (!sequence) {
        KVRLogWithSender(KVRSender("KVRPlaybackTask", this), QStringLiteral("Will use the safest sequence."));
        sequence = sequences->defaultSequence();
    }
    return sequence;
}

void KVRPlaybackTask::prepareActionSequenceForCurrentState()
{
    auto r = renderer();
    if (!r) return;
    auto state = r->state();
    // With no state yet the set counts as having no media and an OK status.
    const qint32 S = state ? state->transportState() : KVRTransportStateNoMediaPresent;
    const qint32 T = state ? state->transportStatus() : KVRTransportStatusOK;
    QStringList sequence = actionSequenceForCurrentState(S, T).value_or(QStringList());
    PLOG(QStringLiteral("Using sequence: (%1)").arg(sequence.join(QStringLiteral(", "))));
    // Example: a base of Stop, SetURI on a stopped set becomes Stop, SetURI, Play, and with the
    // stop-skip workaround SetURI, Play.
    if (S == KVRTransportStateStopped || S == KVRTransportStateNoMediaPresent) {
        PLOG(QStringLiteral("Transport is stopped; will send Play action after action sequence"));
        sequence.append(kPlay);
        if (r->isWorkaroundEnabled(KVRWorkaroundInitWithMp4) && S == KVRTransportStateNoMediaPresent) {
            // The extra leading SetURI is recognised later by performSetURI, which counts the
            // actions left.
            sequence.prepend(kSetURI);
            PLOG(QStringLiteral("ACTION SEQUENCE for DODize: (%1)").arg(sequence.join(QStringLiteral(", "))));
        }
        if (!sequence.isEmpty() && r->isWorkaroundEnabled(KVRWorkaroundDontStopWhenAlreadyStopped) &&
            sequence.first() == kStop) {
            PLOG(QStringLiteral("Omitting the initial Stop action, since the transport is already stopped"));
            sequence.removeFirst();
        }
    }
    std::lock_guard l(lock_);
    actionSequence_ = sequence;
}

void KVRPlaybackTask::performFirstAction()
{
    PLOG(QStringLiteral("Starting sequence"));
    // initialDelay_ is kStepDelay from start(), or kProxyRestartDelay after a proxy restart.
    sendNextActionAfter(initialDelay());
}

void KVRPlaybackTask::sendNextActionAfter(double seconds)
{
    // One next-action timer exists per task: each call cancels the previous one, so a retry and a
    // skip cannot both send an action.
    std::lock_guard l(lock_);
    if (!acceptsResults()) return;
    nextActionTimer_.cancel();
    if (actionSequence_.isEmpty()) {
        // Even with zero delay this goes through the scheduler, so allActionsSent runs on the main
        // thread after the caller returns.
        nextActionTimer_ = after(0, [](KVRMediaRendererTask& task) { static_cast<KVRPlaybackTask&>(task).allActionsSent(); });
        return;
    }
    currentAction_ = actionSequence_.takeFirst();
    // A Stop always gets a Play appended at the end of the list, so playback resumes after it.
    if (currentAction_ == kStop) actionSequence_.append(kPlay);
    nextActionTimer_ = after(seconds, [](KVRMediaRendererTask& task) {
        static_cast<KVRPlaybackTask&>(task).performCurrentAction();
    });
}

void KVRPlaybackTask::performCurrentAction()
{
    if (!isValid()) {
        // Replaced before this action went out: nothing more is sent.
        PLOG(QStringLiteral("Task replaced; %1 not sent").arg(currentAction()));
        handleTaskInvalid();
        return;
    }
    auto r = renderer();
    if (!r) return;
    const QString action = currentAction();
    if (action == kSetURI) {
        performSetURI();
    } else if (action == kStop) {
        // Only Stop counts an extra step.
        nextStep();
        r->stop(self());
    } else if (action == kPlay) {
        r->play(self());
    } else if (action == kReset) {
        // Reset sends SetAVTransportURI with an empty URI and no metadata.
        r->setAVTransportURIUriMetadata(self(), QString(), QString());
    } else {
        PLOG(QStringLiteral("Unknown action \"%1\" in the sequence; skipped").arg(action));
        // An unknown name costs no delay: the next action is taken at once.
        sendNextActionAfter(0);
    }
}

void KVRPlaybackTask::performSetURI()
{
    auto r = renderer();
    auto item = mediaItem();
    if (!r || !item) return;
    auto state = r->state();
    const qint32 S = state ? state->transportState() : KVRTransportStateNoMediaPresent;
    qsizetype remaining;
    {
        std::lock_guard l(lock_);
        remaining = actionSequence_.size();
    }
    // Example: with a base of Stop, SetURI the list is SetURI, Stop, SetURI, Play; taking the
    // first SetURI leaves three, so it is skipped, while the second leaves one and is sent.
    if (r->isWorkaroundEnabled(KVRWorkaroundInitWithMp4) && S == KVRTransportStateNoMediaPresent && remaining == 3) {
        // The first SetURI of this workaround would load the registry's movie
        // logo, which this system does not have: the step is left out.
        PLOG(QStringLiteral("SETAV MP4 for DODize: no logo item, step skipped"));
        sendNextActionAfter(kStepDelay);
        return;
    }
    const QString uri = URI();
    // Recorded on the renderer before sending, so the next task's sequence lookup compares against
    // this item.
    r->setLastRequestedURI(uri);
    r->setLastRequestedMediaItem(item);
    auto resource = item->mainResource();
    // An empty content type falls back to the item's guessed type; a device mapping overrides the
    // resource only when both type and features are mapped.
    const QString contentType = resource->contentType().isEmpty() ? item->guessedContentType() : resource->contentType();
    std::optional<QString> mappedType;
    std::optional<QString> mappedFeatures;
    auto device = r->rendererDevice();
    KVRRendererCapabilitiesManager::defaultManager().getContentTypeContentFeaturesForContentTypeForDevice(
        &mappedType, &mappedFeatures, contentType, device.get());
    if (mappedType && mappedFeatures) {
        resource->setContentType(*mappedType);
        resource->setDLNA_PN(*mappedFeatures);
    }
    // Metadata goes out unless the task flag or the workaround forbids it; the DIDL is built for
    // the final URI.
    if (!(flags() & KVRPlaybackFlagNoMetadata) && !r->isWorkaroundEnabled(KVRWorkaroundDontSendMetadata)) {
        // One alias gets * as its DLNA_PN just before the DIDL is built.
        if (rendererAlias() == QLatin1String("WDTV")) resource->setDLNA_PN(QStringLiteral("*"));
        const QString metadata = item->getDidlForURIMediaRenderer(uri, r->workaroundSource());
        r->setAVTransportURIUriMetadata(self(), uri, metadata);
    } else {
        r->setAVTransportURIUriMetadata(self(), uri, QString());
    }
}

void KVRPlaybackTask::allActionsSent()
{
    {
        std::lock_guard l(lock_);
        // Runs once: the Play result, an empty list and the text-page path can all reach here, and
        // waitingForOutcome_ also tells unregisterFromStateChanges that an observer exists.
        if (waitingForOutcome_) return;
        waitingForOutcome_ = true;
    }
    // The task is the observer's identity, passed as a weak pointer, and the handler reaches the
    // task only through its own weak pointer.
    std::shared_ptr<const void> observer = self();
    std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(observer), KVR_DEVICE_STATE_CHANGED, [weak](const KVRNotification& n) {
            if (auto task = std::static_pointer_cast<KVRPlaybackTask>(weak.lock())) task->didReceiveNotification(n);
        });
    // From here the state-change handler decides whether the task finished.
    actionsSent();
}

void KVRPlaybackTask::unregisterFromStateChanges()
{
    bool registered;
    {
        std::lock_guard l(lock_);
        registered = waitingForOutcome_;
    }
    // Nothing to remove when allActionsSent never registered.
    if (!registered) return;
    // The task may end on a UPnP library thread; the hub's removal waits for
    // the main thread, so it is handed over there instead of waited for. The
    // task stays alive until then, so its address names no other observer.
    scheduler().post([task = self()] {
        KVRNotifications::UnregisterObserverForNotification(task.get(), KVR_DEVICE_STATE_CHANGED);
    });
}

void KVRPlaybackTask::didReceiveNotification(const KVRNotification& notification)
{
    auto r = renderer();
    if (!r) return;
    // Only this task's own television tells it anything.
    const auto* poster = notification.objectAs<std::shared_ptr<KVRTaskRenderer>>();
    if (!poster || poster->get() != r.get()) return;
    auto state = r->state();
    if (!state) return;
    // The status is read first so the relay cleanup below runs even when the task ends in this
    // call.
    const qint32 status = state->transportStatus();
    // A replaced task ends at the first state change; a valid one finishes when the set plays, or,
    // with the picture-display workaround, when it reports stopped.
    if (!isValid()) {
        handleTaskInvalid();
    } else if (state->transportState() == KVRTransportStatePlaying ||
               (state->transportState() == KVRTransportStateStopped &&
                r->isWorkaroundEnabled(KVRWorkaroundXBMCPictureDisplayBug))) {
        finishTask();
    }
    // An error or media end releases the relay whatever else happened.
    if (status == KVRTransportStatusErrorOccurred || status == KVRTransportStatusMediaEnd) clearHLSContext();
}

// --- Results -------------------------------------------------------------

void KVRPlaybackTask::onStopResult()
{
    // Every answer stops the response timer first, even for a finished task; a Stop or SetURI
    // answer then moves on after kStepDelay.
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    sendNextActionAfter(kStepDelay);
}

void KVRPlaybackTask::onSetAVTransportURIResult()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    sendNextActionAfter(kStepDelay);
}

void KVRPlaybackTask::onPlayResult()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    // Play counts as the last action: any entries still in the list are not sent, and
    // allActionsSent is scheduled.
    std::lock_guard l(lock_);
    nextActionTimer_.cancel();
    nextActionTimer_ = after(0, [](KVRMediaRendererTask& task) { static_cast<KVRPlaybackTask&>(task).allActionsSent(); });
}

void KVRPlaybackTask::onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString&, qint32)
{
    stopActionResponseTimer();
    // Only the in-use path asks for it, and that path has already reported
    // its error and finished the task by the time the answer comes.
    if (!acceptsResults()) return;
    // A STOPPED answer sends the next action; any other state does nothing.
    if (state == QLatin1String("STOPPED")) sendNextActionAfter(kStepDelay);
}

// --- Errors --------------------------------------------------------------

void KVRPlaybackTask::startActionResponseTimer(double seconds)
{
    // For the alias in kLGAlias the renderer's time-out is replaced by kLGResponseTimeout.
    KVRMediaRendererTask::startActionResponseTimer(isLG() ? kLGResponseTimeout : seconds);
}

void KVRPlaybackTask::actionResponseTimeout()
{
    if (isLG()) {
        // A replaced task ends here, like any task at its own timer: with
        // its last action unanswered it would otherwise wait for a poll to
        // end it, which a set that is leaving never answers.
        if (endIfReplaced(QStringLiteral("no answer to %1").arg(lastActionSent()))) return;
        // The next action goes, so a silent set never holds the queue.
        PLOG(QStringLiteral("%1 unanswered; going on").arg(lastActionSent()));
        // With the list empty this schedules allActionsSent instead.
        sendNextActionAfter(kSkipDelay);
        return;
    }
    KVRMediaRendererTask::actionResponseTimeout();
}

void KVRPlaybackTask::handleTimeout()
{
    // An LG set's own silence is handled by the 5 s response timer; a
    // replaced task ends here (the base ends it quietly).
    if (isLG() && isValid()) return;
    KVRMediaRendererTask::handleTimeout();
}

bool KVRPlaybackTask::retryActionAfterErrorCodeDescription(qint32 code, const QString& description)
{
    // The counter belongs to the task, not the action, and is reset only when the fallback
    // sequence starts; once it reaches kMaxRetries every call returns false and the caller
    // escalates.
    std::lock_guard l(lock_);
    if (actionResendCounter_ >= kMaxRetries) return false;
    ++actionResendCounter_;
    PLOG(QStringLiteral("Error while sending action: %1; (%2 - %3) retrying... (%4)")
             .arg(currentAction_)
             .arg(code)
             .arg(description)
             .arg(actionResendCounter_));
    nextActionTimer_.cancel();
    // currentAction_ is left unchanged, so the same action is performed again.
    nextActionTimer_ = after(kRetryDelay, [](KVRMediaRendererTask& task) {
        static_cast<KVRPlaybackTask&>(task).performCurrentAction();
    });
    return true;
}

bool KVRPlaybackTask::startFallbackSequence()
{
    {
        // The reset sequence runs at most once per task; a second request returns false so the
        // caller reports the error, and the retry budget starts over for it.
        std::lock_guard l(lock_);
        if (fallbackSequenceRunning_) return false;
        fallbackSequenceRunning_ = true;
        actionResendCounter_ = 0;
        auto r = renderer();
        auto sequences = r ? r->sequences() : nullptr;
        // With no renderer or no reset sequence the list is empty, and performFirstAction goes
        // straight to allActionsSent.
        actionSequence_ = sequences ? sequences->resetSequence().value_or(QStringList()) : QStringList();
    }
    PLOG(QStringLiteral("Starting the Reset sequence"));
    performFirstAction();
    return true;
}

void KVRPlaybackTask::handleErrorDescription(qint32 code, const QString& description)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    if (endIfReplaced(QStringLiteral("fault %1 on %2").arg(code).arg(currentAction()))) return;
    // For kLGAlias a fault with actions left is skipped; otherwise the action is retried, and only
    // then classified by its code.
    if (isLG() && hasActionsLeft()) {
        sendNextActionAfter(kSkipDelay);
        return;
    }
    if (retryActionAfterErrorCodeDescription(code, description)) return;
    handleErrorCode(code, description, KVRTaskErrorAction);
}

void KVRPlaybackTask::handleActionResponseErrorDescription(qint32 code, const QString& description)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    if (endIfReplaced(QStringLiteral("error %1 on %2").arg(code).arg(currentAction()))) return;
    // Response errors are never retried; kLGAlias sets always move on, which with nothing left
    // schedules allActionsSent.
    if (isLG()) {
        sendNextActionAfter(kSkipDelay);
        return;
    }
    handleErrorCode(code, description, KVRTaskErrorResponse);
}

void KVRPlaybackTask::handleErrorCode(qint32 code, const QString& description, qint32 defaultType)
{
    auto r = renderer();
    switch (code) {
    case 701:  // transition not available
        // Example: with no actions left and the fallback already used, a Response error with the
        // set's own text is reported.
        if (hasActionsLeft()) {
            sendNextActionAfter(kSkipDelay);
        } else if (!startFallbackSequence()) {
            reportError(KVRTaskErrorResponse, code, description);
        }
        return;
    case 705:  // transport locked
        // A resend is tried first, then the reset sequence, and only then the titled text.
        if (retryActionAfterErrorCodeDescription(code, description)) return;
        if (startFallbackSequence()) return;
        reportError(KVRTaskErrorResponse, code,
                    localized(QStringLiteral("Transport locked|The device cannot be controlled at this moment, try "
                                             "again later or restart the device")),
                    KVRErrorTextOrigin::Own);
        return;
    case 716:  // resource not found
        reportError(KVRTaskErrorResponse, code,
                    localized(QStringLiteral(
                        "Resource not found|Your device cannot reach the content. It maybe be because it's not capable "
                        "of playing it or there are some network problems.")),
                    KVRErrorTextOrigin::Own);
        return;
    case 718:  // in use
        // With the in-use workaround, transport info is requested and the titled error reported at
        // once; the answer arrives after the task has finished and is ignored.
        if (r && r->isWorkaroundEnabled(KVRWorkaroundCurrentlyInUse)) {
            r->getTransportInfo(self());
            reportError(KVRTaskErrorAction, code,
                        localized(QStringLiteral(
                            "Your WD TV is currently in use|Please press the STOP or HOME button on the WD TV Remote "
                            "Control to stop the current playback to enable the use of KelvoroTV.")),
                        KVRErrorTextOrigin::Own);
            return;
        }
        // Without the workaround, 718 falls through to the caller's error type.
        break;
    default: break;
    }
    // The caller's error type is used with the set's own description, shown whole.
    reportError(defaultType, code, description);
}
