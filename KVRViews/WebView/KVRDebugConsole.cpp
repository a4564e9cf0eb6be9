/*
 * Runs a one-client JavaScript console on a loopback TCP port. open() starts the server; accept()
 * adopts a connection only while no client is connected; readClient() buffers input, checks the
 * first line once, and hands off to runNextCommand(). runNextCommand() passes one script at a time
 * to the evaluator and writes each answer back through send() before it takes the next.
 * dropClient() closes a client for a size limit, the idle timer or an HTTP request line, and
 * resets the buffer, the evaluating flag and the timer. The timer restarts on accept and on every
 * read.
 */
#include "KVRViews/WebView/KVRDebugConsole.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRLogger.h"
#include "platform/settings/Defaults.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

const QString KVRDebugConsole::kEnabledSettingKey = KVRLogger::pageConsoleSettingKey();


namespace {
// A command ends at an empty line, that is two line feeds in a row: "1+1\n\n" yields the script
// "1+1".
const QByteArray kCommandEnd("\n\n");

// "GET / HTTP/1.1" and the like: what a web page's fetch to the console's
// port sends first. A developer's script never starts so.
bool isHTTPRequestLine(const QByteArray& line)
{
    // Matches a method of HTTP token characters, a space, a target without spaces, a space, and
    // "HTTP/" with a one-digit major and optional minor version. The optional trailing \r accepts
    // CRLF lines, because the line is cut at the \n.
    static const QRegularExpression rule(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+ \\S+ HTTP/[0-9](\\.[0-9])?\\r?$"));
    return rule.match(QString::fromLatin1(line)).hasMatch();
}
}

KVRDebugConsole::KVRDebugConsole(Evaluator evaluate, QObject* parent)
    : KVRDebugConsole(std::move(evaluate), Limits{}, parent)
{
}

KVRDebugConsole::KVRDebugConsole(Evaluator evaluate, Limits limits, QObject* parent)
    : QObject(parent), evaluate_(std::move(evaluate)), limits_(limits)
{
    idle_.setSingleShot(true);
    // Single shot and restarted on accept and on every read, so it fires only after idleTimeoutMs
    // without input.
    connect(&idle_, &QTimer::timeout, this, [this] { dropClient("idle"); });
}

KVRDebugConsole::~KVRDebugConsole()
{
    if (client_) client_->abort();
}

bool KVRDebugConsole::enabledBySettings()
{
    return Defaults::standard().boolForKey(kEnabledSettingKey);
}

bool KVRDebugConsole::open()
{
    if (server_) return true;
    auto* server = new QTcpServer(this);
    // At most one connection waits unaccepted; accept() enforces the one-client rule itself.
    server->setMaxPendingConnections(1);
    if (!server->listen(QHostAddress::LocalHost, limits_.port)) {
        KVRLogWithSender(KVRSender("KVRDebugConsole", this),
                         QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(limits_.port).arg(server->errorString()));
        // server_ stays null, so a later open() tries again.
        delete server;
        return false;
    }
    connect(server, &QTcpServer::newConnection, this, &KVRDebugConsole::accept);
    server_ = server;
    return true;
}

void KVRDebugConsole::close()
{
    if (!server_) return;
    server_->close();
    server_->deleteLater();
    server_ = nullptr;
}

bool KVRDebugConsole::isListening() const
{
    return server_ && server_->isListening();
}

quint16 KVRDebugConsole::port() const
{
    return server_ ? server_->serverPort() : 0;
}

bool KVRDebugConsole::hasClient() const
{
    return client_ && client_->state() == QAbstractSocket::ConnectedState;
}

void KVRDebugConsole::accept()
{
    // Drains every pending connection in one signal.
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        if (hasClient()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A previous socket that is no longer connected is released before the new one replaces
        // it.
        if (client_) client_->deleteLater();
        client_ = socket;
        buffer_.clear();
        // A late answer for the old client is ignored by the callback's client check, so the new
        // client starts with no command in flight.
        evaluating_ = false;
        firstLineChecked_ = false;
        connect(socket, &QTcpSocket::readyRead, this, &KVRDebugConsole::readClient);
        // When the socket deletes itself, client_, a QPointer, becomes null.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        idle_.start(limits_.idleTimeoutMs);
    }
}

void KVRDebugConsole::readClient()
{
    if (!client_) return;
    buffer_ += client_->readAll();
    idle_.start(limits_.idleTimeoutMs);
    // What waits to be evaluated (the commands still in the buffer, whether
    // or not one is being evaluated now) never grows past one command.
    if (buffer_.size() > limits_.maxCommandBytes + kCommandEnd.size()) {
        // With the default limits up to 65,538 bytes may wait (64 KiB plus the terminator); one
        // byte more drops the client.
        dropClient("input over the size limit");
        return;
    }
    // Checked once per client and only when the first line is complete; until a line feed arrives,
    // nothing is evaluated.
    if (!firstLineChecked_) {
        const qsizetype lineEnd = buffer_.indexOf('\n');
        if (lineEnd < 0) return;
        firstLineChecked_ = true;
        if (isHTTPRequestLine(buffer_.left(lineEnd))) {
            dropClient("an HTTP request (a web page), not a developer");
            return;
        }
    }
    // Also runs while a command is being evaluated; runNextCommand then returns, and the answer
    // callback picks up what is buffered.
    runNextCommand();
}

void KVRDebugConsole::runNextCommand()
{
    // One command at a time: later commands wait in the buffer until the answer arrives.
    if (evaluating_ || !client_) return;
    const qsizetype end = buffer_.indexOf(kCommandEnd);
    if (end < 0) return;
    if (end > limits_.maxCommandBytes) {
        dropClient("command over the size limit");
        return;
    }
    const QString script = QString::fromUtf8(buffer_.left(end));
    // Removes the script and its terminator and keeps any commands that follow.
    buffer_.remove(0, end + kCommandEnd.size());
    evaluating_ = true;
    QPointer<QTcpSocket> asked = client_;
    QPointer<KVRDebugConsole> self = this;
    evaluate_(script, [self, asked](const QString& result) {
        // The answer is dropped if the console is destroyed or the client was dropped or replaced;
        // dropClient or accept has already reset evaluating_.
        if (!self || !asked || self->client_ != asked) return;
        self->evaluating_ = false;
        self->send(result);
        // Continues with the next command already buffered.
        self->runNextCommand();
    });
}

void KVRDebugConsole::send(const QString& text)
{
    if (!hasClient()) return;
    client_->write(text.toUtf8());
    client_->write("\n", 1);
}

void KVRDebugConsole::dropClient(const char* why)
{
    if (!client_) return;
    KVRLogWithSender(KVRSender("KVRDebugConsole", this), QStringLiteral("closing the console client: %1").arg(QLatin1String(why)));
    idle_.stop();
    buffer_.clear();
    evaluating_ = false;
    QTcpSocket* socket = client_;
    // Cleared before the abort, so a late evaluator answer no longer matches the socket.
    client_ = nullptr;
    socket->abort();
    socket->deleteLater();
}
