/*
 * Provides the peers that the proxy tests talk to: a lighttpd child process run from a generated
 * configuration in a temporary directory, a raw HTTP stub server, a collector for SDK log lines, a
 * curl runner, and a bare socket client with a matching reader. Lighttpd must be started before
 * its port or base URL mean anything, and its access log is complete only after stop(). StubServer
 * runs one accept thread and one worker thread per connection; they share the recorded heads and
 * descriptors under one mutex, and the destructor tears them down in a fixed order. The clients
 * poll in short slices and keep the Qt main loop turning, because the proxy under test runs on it.
 */
#include "ProxyTestSupport.h"

#include "KVRCommon/KVRLog.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proxytest {

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed before returning, so the caller binds the port itself later.
uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

static bool canConnect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// --- lighttpd --------------------------------------------------------------

Lighttpd::Lighttpd()
{
    // The www subdirectory of the temporary directory becomes the document root written into the
    // configuration.
    QDir(dir_.path()).mkpath(QStringLiteral("www"));
}

Lighttpd::~Lighttpd()
{
    // Reaps the child so that no lighttpd outlives the test object.
    stop();
}

bool Lighttpd::start()
{
    const QString binary = QStringLiteral("/usr/sbin/lighttpd");
    // Without the binary, start() returns false and available() stays false, so a test can skip
    // itself.
    if (!QFile::exists(binary)) return false;
    // The port is chosen before the configuration is written, because the file embeds it.
    port_ = freeLoopbackPort();
    const QString conf = dir_.filePath(QStringLiteral("lighttpd.conf"));
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // %3 is used twice, so both logs go into the temporary directory. The access log format
    // records the request line, the status and the Range header. /redirect/x answers 302 with /x.
    f.write(QStringLiteral("server.document-root = \"%1\"\n"
                           "server.bind = \"127.0.0.1\"\n"
                           "server.port = %2\n"
                           "server.errorlog = \"%3/error.log\"\n"
                           "server.modules = (\"mod_accesslog\", \"mod_redirect\")\n"
                           "accesslog.filename = \"%3/access.log\"\n"
                           "accesslog.format = \"%r %>s [%{Range}i]\"\n"
                           "url.redirect = (\"^/redirect/(.*)$\" => \"/$1\")\n"
                           "url.redirect-code = 302\n"
                           "mimetype.assign = (\".mp4\" => \"video/mp4\", \".mp3\" => \"audio/mpeg\", "
                           "\".bin\" => \"application/octet-stream\", \".html\" => \"text/html\")\n")
                .arg(documentRoot(), QString::number(port_), dir_.path())
                .toUtf8());
    f.close();
    // Everything the child needs is made before the fork: a multi-threaded
    // program's child may only make async-signal-safe calls before exec.
    const QByteArray confPath = conf.toLocal8Bit();
    // The parent's pid is taken before the fork so that the child can hand it to endWithParent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // Only the child sees pid 0. _exit(127) runs only if exec fails, and it skips the inherited
    // exit handlers.
    if (pid == 0) {
        testsupport::endWithParent(parent);
        ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", confPath.constData(), nullptr);
        ::_exit(127);
    }
    pid_ = pid;
    // Waits up to 200 × 10 ms, about 2 s, for the port to accept. On timeout pid_ is still set, so
    // stop() still kills the child.
    for (int i = 0; i < 200; ++i) {
        if (canConnect(port_)) {
            available_ = true;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

QByteArray Lighttpd::addFile(const QString& name, qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    // A seeded generator is deterministic, so equal sizes give equal bytes from run to run. Only
    // the low 8 bits of each draw are kept.
    QRandomGenerator rng(uint32_t(size) ^ 0x5eed);
    for (qsizetype i = 0; i < size; ++i) data[i] = char(rng.generate() & 0xff);
    const QString path = QDir(documentRoot()).filePath(name);
    // Creates parent directories so that names such as "dir/a.mp4" work.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return data;
}

QStringList Lighttpd::accessLog() const
{
    QFile f(dir_.filePath(QStringLiteral("access.log")));
    // A missing log yields an empty list.
    if (!f.open(QIODevice::ReadOnly)) return {};
    // SkipEmptyParts drops the empty piece after the final newline.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void Lighttpd::stop()
{
    // The pid_ > 0 check and the reset to 0 let stop() run more than once. waitpid blocks until
    // lighttpd has exited and flushed its log.
    if (pid_ > 0) {
        ::kill(pid_t(pid_), SIGTERM);
        int status = 0;
        ::waitpid(pid_t(pid_), &status, 0);
        pid_ = 0;
    }
}

QStringList Lighttpd::stopAndReadAccessLog()
{
    stop();
    return accessLog();
}

// --- raw stub --------------------------------------------------------------

StubServer::StubServer(Handler handler) : handler_(std::move(handler))
{
    // SO_REUSEADDR, binding port 0 and reading the port back happen before the accept thread
    // starts, so port_ is set before anything can use it.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

StubServer::~StubServer()
{
    // Teardown order: set the flag, then shut down and close the listening socket so that accept()
    // fails and the loop returns. Joining that thread ensures no more workers or descriptors get
    // added.
    stopping_.store(true);
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting down each connection wakes handlers blocked in recv or poll.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    // Descriptors are closed only after every worker has joined, so no worker is left using a
    // closed descriptor.
    for (int fd : fds_) ::close(fd);
}

std::vector<std::string> StubServer::heads() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, because workers append concurrently.
    return heads_;
}

void StubServer::writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead
        // of SIGPIPE. On an error or 0 it gives up silently.
        const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n <= 0) return;
        done += n;
    }
}

void StubServer::acceptLoop()
{
    while (!stopping_.load()) {
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        // Fails once the destructor shuts the listening socket, which ends the loop.
        if (fd < 0) return;
        // Indices start at 0 in accept order. They are counted before any head arrives, so
        // connections that never send a head still count.
        const int index = connections_.fetch_add(1);
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd, index] {
            std::string head;
            char buf[4096];
            // Reads until the blank line that ends the head. Bytes after it in the same read stay
            // in head and reach the handler.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                // A 100 ms poll lets a quiet connection notice stopping_.
                if (::poll(&p, 1, 100) <= 0) {
                    if (stopping_.load()) return;
                    continue;
                }
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // If the peer closes before a full head arrives, nothing is recorded and the
                // handler never runs.
                if (n <= 0) return;
                head.append(buf, size_t(n));
            }
            {
                std::lock_guard l(mutex_);
                heads_.push_back(head);
            }
            handler_(fd, head, index);
            ::shutdown(fd, SHUT_WR);
        });
    }
}

// --- log -------------------------------------------------------------------

struct LogCollector::State {
    // Shared by the log tap, which appends, and the readers below.
    mutable std::mutex mutex;
    QStringList lines;
};

LogCollector::LogCollector() : state_(std::make_shared<State>())
{
    // The tap captures a copy of the shared pointer rather than this, so the state it writes to is
    // owned by the lambda as well.
    auto state = state_;
    KVRLogSetTapForTesting([state](const QString& line) {
        std::lock_guard lock(state->mutex);
        state->lines.append(line);
    });
}

LogCollector::~LogCollector()
{
    // An empty function removes the tap, so no lines are appended after this.
    KVRLogSetTapForTesting({});
}

QStringList LogCollector::lines() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool LogCollector::contains(const QString& text) const
{
    return count(text) > 0;
}

int LogCollector::count(const QString& text) const
{
    std::lock_guard lock(state_->mutex);
    int n = 0;
    // A line counts once, however often it contains the text.
    for (const QString& l : state_->lines)
        if (l.contains(text)) ++n;
    return n;
}

bool LogCollector::waitFor(const QString& text, std::chrono::milliseconds timeout) const
{
    return testsupport::spinUntil([&] { return contains(text); }, timeout);
}

// --- clients ---------------------------------------------------------------

CurlResult curl(const QString& url, const QStringList& extra, int timeoutSeconds)
{
    // The temporary directory and both files are deleted when the function returns, after they
    // have been read.
    QTemporaryDir dir;
    const QString headFile = dir.filePath(QStringLiteral("head"));
    const QString bodyFile = dir.filePath(QStringLiteral("body"));
    // -s silences progress, -m caps the whole transfer, -D writes the response head and -o writes
    // the body. Extra arguments go before the URL.
    QStringList args{QStringLiteral("-s"), QStringLiteral("-m"), QString::number(timeoutSeconds),
                     QStringLiteral("-D"), headFile, QStringLiteral("-o"), bodyFile};
    args += extra;
    args << url;
    QProcess p;
    testsupport::endWithTest(p);
    p.start(QStringLiteral("curl"), args);
    CurlResult r;
    // If curl cannot start, the result has exitCode -1 and an empty head and body.
    if (!p.waitForStarted()) return r;
    // Keep the main loop turning: notifications are delivered there.
    testsupport::spinUntil([&] { return p.waitForFinished(10); }, std::chrono::seconds(timeoutSeconds + 5));
    // A crash or kill also reports -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    QFile h(headFile);
    // If curl never got a response, the files may not exist and the fields stay empty.
    if (h.open(QIODevice::ReadOnly)) r.head = h.readAll();
    QFile b(bodyFile);
    if (b.open(QIODevice::ReadOnly)) r.body = b.readAll();
    return r;
}

int connectAndSend(uint16_t port, const QByteArray& request, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The buffer is set before connect so that the size applies from the handshake on.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // On failure the socket is closed and -1 is returned. On success the caller owns the
    // descriptor and must close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    StubServer::writeAll(fd, request);
    return fd;
}

QByteArray readAll(int fd, std::chrono::milliseconds timeout)
{
    QByteArray out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Polls in 20 ms slices and processes Qt events between them, so the proxy on the main thread
    // keeps serving while the test waits. It ends at the deadline, on close (n == 0) or on error.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            QCoreApplication::processEvents();
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

}  // namespace proxytest
