#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QTcpServer;
class QTcpSocket;

// The web-view bridge's JavaScript console: a developer connects with a
// line tool, types a script followed by an empty line, and gets the result
// back on one line.
//
// It runs only where the user turned it on (setting "KVRWebViewDebugConsole",
// off by default), listens on 127.0.0.1 only, serves one client at a time
// (a second connection is closed at once), closes a client whose input
// waiting to be evaluated grows past `maxCommandBytes` (checked at every
// read, also while a command is being evaluated), one that sends nothing for
// `idleTimeoutMs`, and, without evaluating anything, one whose first line is
// an HTTP request line: a web page on this machine can reach 127.0.0.1, but
// only by speaking HTTP. Main-thread object; the evaluator answers through
// its callback, possibly later; an answer for a client that is gone is
// dropped.
class KVRDebugConsole : public QObject {
    Q_OBJECT
public:
    // The setting that turns the console on (and with it the page's console
    // messages in the SDK's log).
    static const QString kEnabledSettingKey;

    struct Limits {
        quint16 port = 1090;
        qsizetype maxCommandBytes = 64 * 1024;
        int idleTimeoutMs = 120 * 1000;
    };

    using Evaluator = std::function<void(const QString& script, std::function<void(const QString& result)> answer)>;

    explicit KVRDebugConsole(Evaluator evaluate, QObject* parent = nullptr);
    KVRDebugConsole(Evaluator evaluate, Limits limits, QObject* parent = nullptr);
    ~KVRDebugConsole() override;

    static bool enabledBySettings();

    // Starts listening unless it already does; a port that is taken leaves
    // the console closed (returns false).
    bool open();
    // Stops listening; a connected client stays until it leaves or is
    // replaced.
    void close();
    bool isListening() const;
    quint16 port() const;
    bool hasClient() const;

    // Writes a text and a line feed to the client, when one is connected.
    void send(const QString& text);

private:
    void accept();
    void readClient();
    void runNextCommand();
    void dropClient(const char* why);

    Evaluator evaluate_;
    Limits limits_;
    QTcpServer* server_ = nullptr;
    QPointer<QTcpSocket> client_;
    QByteArray buffer_;
    bool evaluating_ = false;
    bool firstLineChecked_ = false;
    QTimer idle_;
};
