#pragma once

#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"
#include "KVRDLNA/HLSClient/KVRHLSStreamReader.h"
#include "KVRDLNA/server/KVRHTTPResponse.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class KVRHTTPConnection;

// The HLS relay on "/hls/<id>": an endless 200 response of type
// "video/vnd.dlna.mpeg-tts" whose body is the context's relayed stream, as
// 192-byte packets from the shared stream reader (null packets while the
// download falls behind). Each response reads through its own cursor: a GET
// starts at the start of the kept window (a television that reconnects gets
// the recent stream again), a HEAD at the read head. The body ends when the
// relayed playlist ended and everything was sent, or when the context closes.
class KVRHLSClientResponse : public KVRHTTPResponse {
public:
    // None when no context is registered under the id (answered 404).
    static std::shared_ptr<KVRHLSClientResponse> initWithClientContextIDForConnectionResetPostion(
        const QString& contextID, const std::shared_ptr<KVRHTTPConnection>& connection, bool resetPosition);

    int status() const override { return 200; }
    uint64_t contentLength() const override { return kUnknownLength; }
    uint64_t offset() const override { return 0; }
    void setOffset(uint64_t) override {}
    std::optional<QByteArray> readDataOfLength(uint64_t length) override;
    bool isDone() const override { return done_.load(); }
    bool isChunked() const override { return false; }
    bool delayResponseHeaders() const override { return false; }
    Headers httpHeaders() const override;
    void connectionDidClose() override;

    // Starts a read of the last requested length ahead of the server.
    void performFirstAction();

    uint64_t readData() const { return readData_.load(); }
    const std::shared_ptr<KVRHLSStreamReader>& reader() const { return reader_; }

private:
    KVRHLSClientResponse(KVRHLSClientContextPtr context, const std::shared_ptr<KVRHTTPConnection>& connection,
                         bool resetPosition);

    std::weak_ptr<KVRHTTPConnection> connection_;
    std::shared_ptr<KVRHLSStreamReader> reader_;
    KVRHLSClientContextPtr clientContext_;
    std::atomic<uint64_t> readData_{0};
    std::atomic<uint64_t> reqestedLenght_{0};
    std::mutex mutex_;                // guards the cursor and the pending block
    uint64_t cursor_ = 0;
    std::optional<QByteArray> data_;  // read ahead by performFirstAction
    std::atomic<bool> done_{false};
};
