#pragma once

#include "KVRDLNA/server/KVRHTTPResponse.h"
#include "KVRDLNA/server/KVRScreenStreamReader.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class KVRHTTPConnection;

// The live screen: an endless 200 response of type
// "video/vnd.dlna.mpeg-tts" whose body is the live transport stream, read
// through KVRScreenStreamReader from the SDK delegate. Blocks are handed on
// whole, never split or repositioned. A context serves one live reader: the
// first body read of a response takes the context's live slot over and the
// response that held it ends. The response ends too when its context is
// closed or when the source delivers an empty block (the capture stopped).
class KVRScreenClientResponse : public KVRHTTPResponse,
                                public std::enable_shared_from_this<KVRScreenClientResponse> {
public:
    // None when no context is registered under the id (answered 404).
    static std::shared_ptr<KVRScreenClientResponse> initWithClientContextIDForConnection(
        const QString& contextID, const std::shared_ptr<KVRHTTPConnection>& connection);
    ~KVRScreenClientResponse() override;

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

    // Starts a read ahead of the server's next one.
    void performFirstAction();

    static Headers liveHeaders();

    KVRScreenStreamReader& reader() { return *reader_; }
    uint64_t readData() const { return readData_.load(); }

private:
    KVRScreenClientResponse(KVRHLSClientContextPtr context, const std::shared_ptr<KVRHTTPConnection>& connection);
    void startRead(uint64_t length);

    std::weak_ptr<KVRHTTPConnection> connection_;
    std::atomic<uint64_t> readData_{0};
    std::atomic<uint64_t> reqestedLenght_{0};
    std::shared_ptr<KVRScreenStreamReader> reader_;
    KVRHLSClientContextPtr context_;
    uint64_t ticket_ = 0;
    std::atomic<bool> done_{false};
};
