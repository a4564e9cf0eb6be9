#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for
// tests. It records every request it receives and answers each with the
// reply that `respond` gives (or 200 with an empty body).
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;  // path and query as sent
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray& name) const;
        QString path() const;
        QUrlQuery query() const;
        QList<std::pair<QString, QString>> queryItems() const;  // decoded, in order
    };
    struct Reply {
        int status = 200;
        QByteArray contentType = "text/xml; charset=utf-8";
        QByteArray body;
        bool silent = false;         // never answer (time-out tests)
        bool closeAtOnce = false;    // close the connection without a reply
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer() override;

    quint16 port() const { return server_.serverPort(); }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    void setResponder(std::function<Reply(const Request&)> respond);
    QList<Request> requests() const;
    qsizetype requestCount() const;

private:
    void onNewConnection();

    QTcpServer server_;
    std::function<Reply(const Request&)> respond_;
    mutable QMutex mutex_;
    QList<Request> requests_;
};

// Runs a command, feeding it `input`; gives its standard output, or nothing
// when it could not run or failed.
std::optional<QByteArray> runTool(const QString& program, const QStringList& arguments,
                                  const QByteArray& input = QByteArray(), int* exitCode = nullptr);
