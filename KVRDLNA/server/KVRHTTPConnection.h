#pragma once

#include "KVRDLNA/server/KVRHTTPResponse.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KVRHTTPRoute;
class KVRHTTPServer;
class KVRRendererDevice;
struct MHD_Connection;

// One accepted socket of the HTTP media server. Its requests are handled on
// the library's thread for this connection: routing, the response head with
// the DLNA headers, and the body.
class KVRHTTPConnection : public std::enable_shared_from_this<KVRHTTPConnection> {
public:
    KVRHTTPConnection(KVRHTTPServer* server, QString peerHost, int peerPort);
    ~KVRHTTPConnection();

    // The response object for a request: "/hls/<id>" the relay, "/mirror/<id>"
    // the live screen, "/bundle/<name>" and "/_bundle/<name>" a resource,
    // anything else a published file. None answers 404. `uri` is the decoded path.
    std::shared_ptr<KVRHTTPResponse> httpResponseForMethodURI(const QString& method, const QString& uri);

    // The head of a response: the connection's headers, then the response's
    // own, which replace same-named ones. Names keep their spelling.
    KVRHTTPResponse::Headers preprocessResponse(const KVRHTTPResponse& response,
                                                const std::optional<QString>& contentRange) const;
    static QString dateAsString();

    // Called by a response (from any thread) when it has data again; wakes
    // the connection's thread, which then asks the response again.
    void responseHasDataAvailable();
    // Blocks the connection's thread until responseHasDataAvailable was
    // called since the last reset, or the server stops. False on stop, and
    // when peerGone (asked about once a second) says the peer has left.
    bool waitForData(const std::function<bool()>& peerGone = {});
    void resetDataAvailable();

    void addBytesSent(uint64_t n) { bytesSent_ += n; }
    uint64_t bytesSent() const { return bytesSent_.load(); }
    const QString& peerHost() const { return peerHost_; }
    int peerPort() const { return peerPort_; }
    KVRHTTPServer* server() const { return server_; }
    QString description() const;
    void wakeForStop();

    const std::optional<QString>& contentType() const { return contentType_; }
    const std::optional<QString>& contentFeatures() const { return contentFeatures_; }

    // Installed by the device registry: the renderer at a peer address.
    using RendererLookup = std::function<std::shared_ptr<KVRRendererDevice>(const QString& host)>;
    static void setRendererDeviceLookup(RendererLookup lookup);
    // The response for "/hls/<id>" (the rewind flag is false for HEAD): the
    // HLS relay's (KVRHLSClientResponse) unless replaced; an empty factory
    // restores it. A factory that gives none answers 404.
    using HLSResponseFactory = std::function<std::shared_ptr<KVRHTTPResponse>(
        const QString& contextID, const std::shared_ptr<KVRHTTPConnection>& connection, bool resetPosition)>;
    static void setHLSResponseFactory(HLSResponseFactory factory);

    void connectionDidDie();

    // The library decoded a NUL into the request being read (its path or
    // query); takeNulInRequest answers it once and forgets it.
    void markNulInRequest() { nulInRequest_ = true; }
    bool takeNulInRequest() { return nulInRequest_.exchange(false); }
    // Why the last request ended: none when its response went out whole.
    void requestDidEnd(const std::optional<QString>& error);
    // The socket closed: logs it with what ended the last request.
    void socketDidDisconnect();

private:
    std::shared_ptr<KVRHTTPResponse> fileResponse(const QString& method, const QString& uri, const KVRHTTPRoute& route);

    KVRHTTPServer* server_;
    QString peerHost_;
    int peerPort_;
    std::optional<QString> contentType_;
    std::optional<QString> contentFeatures_;
    QString path_;
    QString method_;
    std::atomic<uint64_t> bytesSent_{0};
    std::atomic<bool> nulInRequest_{false};
    std::mutex endMutex_;
    std::optional<QString> lastRequestError_;

    std::mutex waitMutex_;
    std::condition_variable waitCondition_;
    bool dataAvailable_ = false;
};
