#pragma once

#include "KVRCommon/KVRNotificationCenter.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct MHD_Daemon;
class KVRHTTPConnection;

// The HTTP media server the television pulls media from: the live screen
// ("/mirror/<id>"), the HLS relay ("/hls/<id>"), the program's resources by
// plain name ("/bundle/<name>", "/_bundle/<name>") and the files of the
// document root that were handed out through URLForLocalPath. Nothing else
// under the root is served. Built on libmicrohttpd, one thread per
// connection, so a live read may block its connection's thread.
class KVRHTTPServer {
public:
    static constexpr int kDefaultPort = 8080;
    // Requests and connections beyond these are refused by the library.
    static constexpr unsigned kMaxConnections = 64;
    // One peer address cannot take all the connections, and a request head
    // must be complete within its own short time; the body of a response
    // keeps the long idle time-out.
    static constexpr unsigned kMaxConnectionsPerPeer = 8;
    static constexpr unsigned kRequestHeadTimeoutSeconds = 10;
    static constexpr unsigned kIdleTimeoutSeconds = 60;

    KVRHTTPServer();
    ~KVRHTTPServer();
    KVRHTTPServer(const KVRHTTPServer&) = delete;
    KVRHTTPServer& operator=(const KVRHTTPServer&) = delete;

    // Before start: the port (0 picks a free one) and the address to listen
    // on (none: every address).
    void setPort(int port) { port_ = port; }
    void setBindAddress(const std::optional<QString>& address) { bindAddress_ = address; }
    void setDocumentRoot(const QString& root);

    bool start(QString* error = nullptr);
    bool stop();
    bool isRunning() const;

    // The port the server listens on (after start), else the one set.
    int port() const;
    std::optional<QUrl> serverURL() const;
    QString documentRoot() const;

    // The URL under which the server serves a file of the document root or
    // of the program's resources (":/bundle/..."), or none. Files of the
    // document root are served only once they were handed out here.
    std::optional<QUrl> URLForLocalPath(const QString& path);

    // Updates the server URL for an address (none changes nothing).
    void updateServerURL(const std::optional<QString>& address);
    void didReceiveNotification(const KVRNotification& notification);

    // For the connections: the published file behind a decoded request
    // path, or none when it is not published or leaves the root.
    std::optional<QString> publishedFileForRequestPath(const QString& decodedPath) const;

    // Called by the library's connection notifications.
    void connectionStarted(const std::shared_ptr<KVRHTTPConnection>& connection);
    void connectionEnded();

    unsigned openConnections() const { return openConnections_.load(); }
    bool isStopping() const { return stopping_.load(); }

private:
    friend class KVRHTTPConnection;
    struct Observer;

    mutable std::mutex mutex_;
    int port_ = kDefaultPort;
    int boundPort_ = 0;
    std::optional<QString> bindAddress_;
    QString documentRoot_;
    QString canonicalRoot_;
    QSet<QString> published_;  // canonical paths
    std::optional<QUrl> serverURL_;
    MHD_Daemon* daemon_ = nullptr;
    std::shared_ptr<Observer> observer_;
    std::atomic<unsigned> openConnections_{0};
    std::mutex connectionsMutex_;
    std::vector<std::weak_ptr<KVRHTTPConnection>> connections_;  // woken when the server stops
    std::atomic<bool> stopping_{false};
};
