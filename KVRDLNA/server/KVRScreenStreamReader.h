#pragma once

#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"

#include <cstdint>
#include <functional>

// Forwards each read of the live screen to the stream source: by default
// the SDK delegate's readDataOfLength, called on the calling thread with the
// same length and completion.
class KVRScreenStreamReader {
public:
    using Source = std::function<bool(uint64_t length, KelvoroTVDelegate::DataCompletion completion)>;

    explicit KVRScreenStreamReader(KVRHLSClientContextPtr context);
    static std::shared_ptr<KVRScreenStreamReader> initwithContext(KVRHLSClientContextPtr context);

    // Replaces the delegate as source (tools and benchmarks).
    void setStreamSource(Source source) { source_ = std::move(source); }

    // false when the source cannot deliver (the completion never runs).
    bool readDataOfLengthCompletionBlock(uint64_t length, KelvoroTVDelegate::DataCompletion completion);

    const KVRHLSClientContextPtr& clientContext() const { return clientContext_; }

private:
    KVRHLSClientContextPtr clientContext_;
    Source source_;
};
