#include "KVRDLNA/server/KVRScreenStreamReader.h"

KVRScreenStreamReader::KVRScreenStreamReader(KVRHLSClientContextPtr context) : clientContext_(std::move(context)) {}

std::shared_ptr<KVRScreenStreamReader> KVRScreenStreamReader::initwithContext(KVRHLSClientContextPtr context)
{
    return std::make_shared<KVRScreenStreamReader>(std::move(context));
}

bool KVRScreenStreamReader::readDataOfLengthCompletionBlock(uint64_t length,
                                                            KelvoroTVDelegate::DataCompletion completion)
{
    if (source_) return source_(length, std::move(completion));
    return KVRDelegateAccess::readDataOfLength(length, std::move(completion));
}
