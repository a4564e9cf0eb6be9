/*
 * Serves HTTP/1.1 on the loopback interface for tests: onNewConnection accepts each socket,
 * collects its bytes in a per-connection buffer, parses a complete request (head, then a body of
 * Content-Length bytes), records it and answers with the Reply that the responder returns. Plain
 * replies are written in one piece. Chunked, cut-short and generated replies go through stream,
 * which refills the socket as it drains. mutex_ guards the request list and both counters so the
 * accessors can read them from any thread. runTool starts a process, feeds it input and returns
 * its standard output.
 */
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QSslServer>
#include <QTcpSocket>

// Scans in order and compares case-insensitively, so the first matching field wins; an absent
// header gives the same empty array as a header with an empty value.
QByteArray LoopbackHttpServer::Request::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return QByteArray();
}

// Everything before the first '?', so "/a/b?x=1" gives "/a/b"; a target with no '?' is returned
// whole.
QString LoopbackHttpServer::Request::path() const
{
    const int q = target.indexOf('?');
    return QString::fromLatin1(q < 0 ? target : target.left(q));
}

// Hands QUrlQuery only the text after the first '?'; with no '?' the query is empty.
QUrlQuery LoopbackHttpServer::Request::query() const
{
    const int q = target.indexOf('?');
    return QUrlQuery(q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1)));
}

// Splits on '&' and on the first '=' by hand, then percent-decodes each name and value as UTF-8:
// "a=1&b&c=x%3Dy" gives (a,1), (b,""), (c,"x=y"). An empty part, such as the one after a trailing
// '&', adds an empty pair.
QList<std::pair<QString, QString>> LoopbackHttpServer::Request::queryItems() const
{
    QList<std::pair<QString, QString>> out;
    const int q = target.indexOf('?');
    if (q < 0) return out;
    for (const QByteArray& part : target.mid(q + 1).split('&')) {
        const int eq = part.indexOf('=');
        const QByteArray name = eq < 0 ? part : part.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        out.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                    QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return out;
}

// Port 0 lets the system pick a free port, which port() reads back; tls_ only switches the scheme
// that baseURL reports.
LoopbackHttpServer::LoopbackHttpServer(const std::optional<QSslConfiguration>& tls)
{
    if (tls) {
        auto ssl = std::make_unique<QSslServer>();
        ssl->setSslConfiguration(*tls);
        server_ = std::move(ssl);
        tls_ = true;
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    server_->listen(QHostAddress::LocalHost, 0);
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::onNewConnection);
}

// Accepted sockets are children of server_, so resetting it deletes them and their lambdas while
// mutex_ and the counters are still alive.
LoopbackHttpServer::~LoopbackHttpServer()
{
    // The connections go first: their handlers use the members below.
    server_.reset();
}

void LoopbackHttpServer::setResponder(std::function<Reply(const Request&)> respond)
{
    respond_ = std::move(respond);
}

// Returns a copy taken under the lock, so the caller can keep it while new requests arrive.
QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    QMutexLocker l(&mutex_);
    return requests_;
}

qsizetype LoopbackHttpServer::requestCount() const
{
    QMutexLocker l(&mutex_);
    return requests_.size();
}

qint64 LoopbackHttpServer::bodyBytesSent() const
{
    QMutexLocker l(&mutex_);
    return bodyBytesSent_;
}

int LoopbackHttpServer::openConnections() const
{
    QMutexLocker l(&mutex_);
    return openConnections_;
}

// Writes the body in pieces whenever little is left to send, so a client
// that stops reading (or hangs up) stops the server too.
void LoopbackHttpServer::stream(QTcpSocket* socket, const Reply& reply)
{
    // A generated filler length takes precedence over the real body's size.
    const qint64 length = reply.generatedBodyLength >= 0 ? reply.generatedBodyLength : reply.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    // Chunked framing replaces Content-Length, so exactly one of the two headers is sent.
    if (reply.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    // Shared by pump and the disconnected handler; once finished is set, no later bytesWritten
    // signal writes anything.
    struct State {
        qint64 offset = 0;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    // cutAfter caps what is sent: with length 10000 and cutAfter 5000, end is 5000, so pump sends
    // 4096 and then 904 bytes and hangs up. A cut chunked stream gets no final zero chunk.
    const qint64 end = reply.cutAfter >= 0 ? qMin(reply.cutAfter, length) : length;
    auto pump = [this, socket, reply, state, length, end] {
        constexpr qint64 kPiece = 4096;
        // Refills only while less than 256 KiB is queued, which keeps the socket's buffer bounded;
        // each bytesWritten signal resumes the loop.
        while (!state->finished && socket->bytesToWrite() < 256 * 1024) {
            if (state->offset >= end) {
                state->finished = true;
                if (reply.chunked && end == length) socket->write("0\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            const qint64 n = qMin(kPiece, end - state->offset);
            // Filler bodies are made one piece at a time, so a large generatedBodyLength never
            // needs its whole size in memory.
            const QByteArray piece = reply.generatedBodyLength >= 0 ? QByteArray(n, 'x') : reply.body.mid(state->offset, n);
            if (reply.chunked) {
                socket->write(QByteArray::number(n, 16) + "\r\n" + piece + "\r\n");
            } else {
                socket->write(piece);
            }
            state->offset += n;
            // Counts bytes as they are queued on the socket, not as the client receives them.
            QMutexLocker l(&mutex_);
            bodyBytesSent_ += n;
        }
    };
    // The socket is the context object, so both connections end when the socket is deleted after
    // it disconnects.
    connect(socket, &QTcpSocket::bytesWritten, socket, pump);
    connect(socket, &QTcpSocket::disconnected, socket, [state] { state->finished = true; });
    // The first call sends what fits now; the rest follows from bytesWritten.
    pump();
}

void LoopbackHttpServer::onNewConnection()
{
    // Drains every pending connection, because one signal can stand for several connections.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Holds bytes across readyRead signals until a whole request has arrived.
        auto buffer = std::make_shared<QByteArray>();
        {
            QMutexLocker l(&mutex_);
            ++openConnections_;
        }
        // Runs on a hang-up from either side, which keeps openConnections() accurate.
        connect(socket, &QTcpSocket::disconnected, socket, [this] {
            QMutexLocker l(&mutex_);
            --openConnections_;
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // Not HTTP (a TLS handshake, say): hang up.
            if (!buffer->isEmpty() && !(buffer->at(0) >= 'A' && buffer->at(0) <= 'Z')) {
                socket->abort();
                return;
            }
            // Returns as soon as the head or the body is incomplete and waits for the next
            // readyRead. Every answering branch also returns, so one signal answers at most one
            // request.
            for (;;) {
                const int headEnd = buffer->indexOf("\r\n\r\n");
                if (headEnd < 0) return;
                const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
                Request request;
                // The request line is split on spaces into the method and the target; a malformed
                // line leaves them empty.
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.target = first.value(1);
                qsizetype length = 0;
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const QByteArray line = lines[i].trimmed();
                    const int colon = line.indexOf(':');
                    if (colon < 0) continue;
                    const QByteArray name = line.left(colon).trimmed();
                    const QByteArray value = line.mid(colon + 1).trimmed();
                    request.headers.append({name, value});
                    // The body is read only by Content-Length, with the last such field winning;
                    // without one the body is empty.
                    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
                }
                // With headEnd 40 and length 10, the handler waits until the buffer holds 54
                // bytes.
                if (buffer->size() < headEnd + 4 + length) return;
                request.body = buffer->mid(headEnd + 4, length);
                buffer->remove(0, headEnd + 4 + length);
                {
                    QMutexLocker l(&mutex_);
                    requests_.append(request);
                }
                // With no responder, the default Reply answers 200 with an empty body.
                const Reply reply = respond_ ? respond_(request) : Reply{};
                // The request is recorded, but nothing is written and the connection stays open.
                if (reply.silent) return;
                if (reply.closeAtOnce) {
                    socket->abort();
                    return;
                }
                if (reply.chunked || reply.cutAfter >= 0 || reply.generatedBodyLength >= 0) {
                    stream(socket, reply);
                    return;
                }
                QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
                out += "Content-Type: " + reply.contentType + "\r\n";
                // A larger announced length sends a short body, so the client sees the connection
                // close early.
                out += "Content-Length: " + QByteArray::number(reply.announcedLength.value_or(reply.body.size())) +
                       "\r\n";
                for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
                out += "Connection: close\r\n\r\n";
                out += reply.body;
                {
                    QMutexLocker l(&mutex_);
                    // Counts the body actually written, not the announced length.
                    bodyBytesSent_ += reply.body.size();
                }
                socket->write(out);
                // stallAfterBody leaves the connection open after the body.
                if (!reply.stallAfterBody) socket->disconnectFromHost();
                return;
            }
        });
    }
}

// Waits up to 5 s for start and 30 s for exit. A crash always gives nothing, although *exitCode is
// still set. A nonzero exit gives nothing only when the caller passed no exitCode; otherwise the
// output is returned and the caller checks the code.
std::optional<QByteArray> runTool(const QString& program, const QStringList& arguments, const QByteArray& input,
                                  int* exitCode)
{
    QProcess p;
    testsupport::endWithTest(p);
    p.start(program, arguments);
    if (!p.waitForStarted(5000)) return std::nullopt;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) return std::nullopt;
    if (exitCode) *exitCode = p.exitCode();
    if (p.exitStatus() != QProcess::NormalExit) return std::nullopt;
    if (!exitCode && p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput();
}
