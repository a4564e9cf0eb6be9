/*
 * Resolves a URL for the playback task by running a redirect follower and turning its delegate
 * callbacks into a single Found or Failed call. resolve builds a Receiver holding both callbacks,
 * stores it and the follower under mutex_, and then starts the follower with the receiver as its
 * delegate. Receiver::take hands the callbacks out once and empties them, so whichever comes
 * first, a delegate answer or cancel, uses them up and any later answer is dropped.
 */
#include "KVRDLNA/facade/KVRRedirectURLProbe.h"

#include "KVRDLNA/Proxy/KVRRedirectFollower.h"
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"

struct KVRRedirectURLProbe::Receiver final : RedirectFollowerDelegate {
    std::mutex mutex;
    Found found;
    Failed failed;

    // Exactly one answer, and none after a cancel.
    std::pair<Found, Failed> take()
    {
        std::lock_guard lock(mutex);
        return {std::exchange(found, nullptr), std::exchange(failed, nullptr)};
    }

    void redirectFollowerFoundDestinationURL(KVRRedirectFollower* follower, const QUrl& url) override
    {
        // Both callbacks are taken even on success, so a failure reported afterwards finds nothing
        // to call.
        auto [onFound, onFailed] = take();
        if (!onFound) return;
        KVRURLProbeResult result;
        result.destinationURL = url;
        if (follower) {
            // A follower without a content type gives an empty string.
            result.contentType = follower->contentType().value_or(QString());
            result.dlnaContentFeatures = follower->dlnaContentFeaturesString();
        }
        onFound(result);
    }

    void redirectFollowerFailedWithError(KVRRedirectFollower*, const KVRURLError& error) override
    {
        auto [onFound, onFailed] = take();
        if (!onFailed) return;
        // The message is the description alone, or "description (reason)" when a failure reason is
        // present; refusedThisMachine is passed on unchanged.
        onFailed(KVRURLProbeFailure(error.failureReason.isEmpty()
                                        ? error.description
                                        : error.description + QStringLiteral(" (") + error.failureReason + ')',
                                    error.refusedThisMachine));
    }
};

KVRRedirectURLProbe::KVRRedirectURLProbe(const QUrl& url) : url_(url) {}

KVRRedirectURLProbe::~KVRRedirectURLProbe()
{
    // Destroying the probe cancels it, so answers that arrive afterwards reach no callback.
    cancel();
}

std::shared_ptr<KVRURLProbe> KVRRedirectURLProbe::create(const QUrl& url)
{
    return std::make_shared<KVRRedirectURLProbe>(url);
}

void KVRRedirectURLProbe::resolve(Found found, Failed failed)
{
    auto receiver = std::make_shared<Receiver>();
    receiver->found = std::move(found);
    receiver->failed = std::move(failed);
    auto follower = KVRRedirectFollower::initWithURL(url_);
    // A local file reaches the television through our own media server,
    // which serves only what was published: its URLs may be probed,
    // nothing else on this machine.
    follower->setOwnMediaServerURL(KVRLocalStreams::shared()->serverURL());
    {
        std::lock_guard lock(mutex_);
        receiver_ = receiver;
        // follower_ keeps the follower alive for as long as the probe holds it.
        follower_ = follower;
    }
    // The follower starts after mutex_ is released, so a callback that calls cancel() during this
    // call does not block on the non-recursive mutex.
    follower->resolveWithDelegateUserData(receiver, std::any());
}

void KVRRedirectURLProbe::cancel()
{
    std::shared_ptr<Receiver> receiver;
    {
        std::lock_guard lock(mutex_);
        // Moving receiver_ out leaves it empty, so a second cancel, or the destructor's, finds
        // nothing to do.
        receiver = std::move(receiver_);
    }
    if (receiver) receiver->take();
}
