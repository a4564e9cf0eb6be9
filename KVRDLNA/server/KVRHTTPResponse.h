#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

// What the HTTP server asks of a response object. The server calls it on
// the connection's own thread, one call at a time.
class KVRHTTPResponse {
public:
    using Headers = QList<QPair<QString, QString>>;
    static constexpr uint64_t kUnknownLength = std::numeric_limits<uint64_t>::max();

    virtual ~KVRHTTPResponse() = default;

    virtual int status() const { return 200; }
    // kUnknownLength: an endless body, sent without Content-Length until the
    // response is done or the connection closes.
    virtual uint64_t contentLength() const = 0;
    virtual uint64_t offset() const { return 0; }
    virtual void setOffset(uint64_t) {}
    // At most about `length` bytes; nothing means "no data yet": the server
    // then waits until the response calls
    // KVRHTTPConnection::responseHasDataAvailable and asks again.
    virtual std::optional<QByteArray> readDataOfLength(uint64_t length) = 0;
    virtual bool isDone() const = 0;
    virtual bool isChunked() const { return false; }
    virtual bool delayResponseHeaders() const { return false; }
    // Own headers; they replace same-named headers the connection set.
    virtual Headers httpHeaders() const { return {}; }
    virtual void connectionDidClose() {}
    // A regular file the server sends from disk (ranges are the server's).
    virtual std::optional<QString> filePath() const { return std::nullopt; }
};
