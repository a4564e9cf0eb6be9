#pragma once

#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"

#include <atomic>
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

    // The reader this adapter reads for, unique in the process: the
    // delegate tells a new reader (a new id) from one that keeps reading.
    uint64_t readerID() const { return readerID_; }
    // The response ended: the delegate forgets the reader (once).
    void readerFinished();

    const KVRHLSClientContextPtr& clientContext() const { return clientContext_; }

private:
    KVRHLSClientContextPtr clientContext_;
    Source source_;
    const uint64_t readerID_;
    std::atomic<bool> read_{false};
    std::atomic<bool> finished_{false};
};
