/*
 * A mutex-guarded shared pointer holds the one delegate. Each helper takes a copy of the pointer
 * under the lock and calls the host after the lock is released. That keeps the delegate alive
 * during the call and lets a host callback call these helpers again without deadlocking on the
 * non-recursive mutex.
 */
#include "KVRCommon/KelvoroTVDelegate.h"

#include <mutex>

namespace {
std::mutex gMutex;
std::shared_ptr<const KelvoroTVDelegate> gDelegate;
}  // namespace

bool KVRDelegateAccess::setDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate)
{
    std::lock_guard l(gMutex);
    // A null delegate, or a second one, is refused. Only resetForTesting clears the slot so
    // another can be set.
    if (gDelegate || !delegate) return false;
    gDelegate = std::move(delegate);
    return true;
}

std::shared_ptr<const KelvoroTVDelegate> KVRDelegateAccess::delegate()
{
    std::lock_guard l(gMutex);
    // Returns a copy, so the caller holds its own reference after the lock is released.
    return gDelegate;
}

void KVRDelegateAccess::resetForTesting()
{
    std::lock_guard l(gMutex);
    gDelegate.reset();
}

void KVRDelegateAccess::statusChanged(int32_t status)
{
    if (auto d = delegate(); d && d->kelvorotvStatusChanged) d->kelvorotvStatusChanged(status);
}

void KVRDelegateAccess::updateTransportStatus(int32_t status)
{
    if (auto d = delegate(); d && d->updateTransportStatus) d->updateTransportStatus(status);
}

void KVRDelegateAccess::playbackFailed(int32_t error)
{
    if (auto d = delegate(); d && d->playbackFailedWithError) d->playbackFailedWithError(error);
}

bool KVRDelegateAccess::showSDKAlertForType(int32_t type)
{
    auto d = delegate();
    // A host without this operation gets the default answer, false.
    return d && d->showSDKAlertForType ? d->showSDKAlertForType(type) : false;
}

bool KVRDelegateAccess::alertFromSDK(const QString& title, const QString& message, int32_t type)
{
    auto d = delegate();
    if (!d || !d->alertFromSDKMessageErrorType) return false;
    d->alertFromSDKMessageErrorType(title, message, type);
    return true;
}

bool KVRDelegateAccess::readDataOfLength(uint64_t length, uint64_t readerID,
                                         KelvoroTVDelegate::DataCompletion completion)
{
    auto d = delegate();
    // The per-reader operation takes precedence. Without it, the request falls back to the
    // two-argument form, the readerID is dropped, and that call's result is returned.
    if (d && d->readDataOfLengthForReaderCompletionBlock) {
        d->readDataOfLengthForReaderCompletionBlock(length, readerID, std::move(completion));
        return true;
    }
    return readDataOfLength(length, std::move(completion));
}

void KVRDelegateAccess::liveReaderFinished(uint64_t readerID)
{
    auto d = delegate();
    if (d && d->liveReaderFinished) d->liveReaderFinished(readerID);
}

bool KVRDelegateAccess::readDataOfLength(uint64_t length, KelvoroTVDelegate::DataCompletion completion)
{
    auto d = delegate();
    // When the host supplies neither live-data operation, this returns false and the completion is
    // discarded without being called.
    if (!d || !d->readDataOfLengthCompletionBlock) return false;
    d->readDataOfLengthCompletionBlock(length, std::move(completion));
    return true;
}
