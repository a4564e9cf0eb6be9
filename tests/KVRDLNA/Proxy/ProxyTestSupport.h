#pragma once

// Peers for the proxy tests: lighttpd as the remote web server, a scripted
// raw HTTP stub (ICY servers, servers that stall or never answer), curl as
// the television, and a log collector.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

// A free TCP port on 127.0.0.1 at the time of asking.
uint16_t freeLoopbackPort();

// lighttpd serving a temporary document root on 127.0.0.1, with an access
// log that records "<request line> <status> <Range field>" per request and
// a temporary redirection from /redirect/<name> to /<name>.
class Lighttpd {
public:
    Lighttpd();
    ~Lighttpd();
    bool start();
    bool available() const { return available_; }
    uint16_t port() const { return port_; }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    QString documentRoot() const { return dir_.filePath(QStringLiteral("www")); }
    // Writes a file of `size` pseudo-random bytes; returns its bytes.
    QByteArray addFile(const QString& name, qsizetype size);
    QStringList accessLog() const;
    // lighttpd writes its access log in batches: stops the server, which
    // writes out the rest, and returns the whole log.
    QStringList stopAndReadAccessLog();
    void stop();

private:
    QTemporaryDir dir_;
    uint16_t port_ = 0;
    qint64 pid_ = 0;
    bool available_ = false;
};

// A raw HTTP server on 127.0.0.1: each accepted connection runs the handler
// on its own thread with the socket and the request head read so far.
class StubServer {
public:
    using Handler = std::function<void(int fd, const std::string& head, int connectionIndex)>;
    explicit StubServer(Handler handler);
    ~StubServer();
    uint16_t port() const { return port_; }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    int connectionCount() const { return connections_.load(); }
    std::vector<std::string> heads() const;
    // Handlers that wait should return once this is set.
    bool stopping() const { return stopping_.load(); }

    static void writeAll(int fd, const QByteArray& data);

private:
    void acceptLoop();
    Handler handler_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::string> heads_;
    std::vector<int> fds_;
};

// The SDK log lines seen while it lives.
class LogCollector {
public:
    LogCollector();
    ~LogCollector();
    QStringList lines() const;
    bool contains(const QString& text) const;
    int count(const QString& text) const;
    // Spins the main loop until a line contains the text.
    bool waitFor(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct CurlResult {
    int exitCode = -1;
    QByteArray head;  // response head as received (-D)
    QByteArray body;
};
// Runs curl against the URL (extra arguments before it).
CurlResult curl(const QString& url, const QStringList& extra = {}, int timeoutSeconds = 30);

// A raw client: sends the request and returns the connected socket. A
// receive buffer above 0 is set before connecting (a television that
// buffers little).
int connectAndSend(uint16_t port, const QByteArray& request, int receiveBuffer = 0);
// Reads until the peer closes (or the time runs out).
QByteArray readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace proxytest
