/*
 * Passes each read of one live response either to an injected source or to the delegate under a
 * process-unique reader id, and tells the delegate once, after a first read, that the reader is
 * done.
 */
#include "KVRDLNA/server/KVRScreenStreamReader.h"

namespace {
std::atomic<uint64_t> gNextReaderID{0};
}

KVRScreenStreamReader::KVRScreenStreamReader(KVRHLSClientContextPtr context)
    : clientContext_(std::move(context)), readerID_(++gNextReaderID)
{
}

std::shared_ptr<KVRScreenStreamReader> KVRScreenStreamReader::initwithContext(KVRHLSClientContextPtr context)
{
    return std::make_shared<KVRScreenStreamReader>(std::move(context));
}

bool KVRScreenStreamReader::readDataOfLengthCompletionBlock(uint64_t length,
                                                            KelvoroTVDelegate::DataCompletion completion)
{
    read_ = true;
    if (source_) return source_(length, std::move(completion));
    return KVRDelegateAccess::readDataOfLength(length, readerID_, std::move(completion));
}

void KVRScreenStreamReader::readerFinished()
{
    // Nothing is reported when the reader was never read, was already reported, or was served by
    // an injected source that the delegate never saw.
    if (!read_ || finished_.exchange(true) || source_) return;
    KVRDelegateAccess::liveReaderFinished(readerID_);
}
