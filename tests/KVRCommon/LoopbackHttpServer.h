#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>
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
        QList<std::pair<QByteArray, QByteArray>> headers;  // further header fields
        bool silent = false;         // never answer (time-out tests)
        bool closeAtOnce = false;    // close the connection without a reply
        // Streamed bodies, written as the client reads:
        bool chunked = false;              // Transfer-Encoding: chunked, 4 KiB chunks
        qint64 cutAfter = -1;              // close the connection after this many body bytes
        qint64 generatedBodyLength = -1;   // a filler body of this length instead of `body`
        // Content-Length to announce instead of the body's size: a larger
        // one makes a reply that the server cuts short.
        std::optional<qsizetype> announcedLength;
        bool stallAfterBody = false;  // write the head and body, then neither end nor close
    };

    // With a TLS configuration the server speaks https.
    explicit LoopbackHttpServer(const std::optional<QSslConfiguration>& tls = std::nullopt);
    ~LoopbackHttpServer() override;

    quint16 port() const { return server_->serverPort(); }
    QString baseURL() const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(port());
    }

    void setResponder(std::function<Reply(const Request&)> respond);
    QList<Request> requests() const;
    qsizetype requestCount() const;
    // Body bytes handed to the clients' connections so far (all requests).
    qint64 bodyBytesSent() const;
    // Connections accepted and not yet closed, by either side.
    int openConnections() const;

private:
    void onNewConnection();
    void stream(QTcpSocket* socket, const Reply& reply);

    std::unique_ptr<QTcpServer> server_;
    bool tls_ = false;
    std::function<Reply(const Request&)> respond_;
    mutable QMutex mutex_;
    QList<Request> requests_;
    qint64 bodyBytesSent_ = 0;
    int openConnections_ = 0;
};

// Runs a command, feeding it `input`; gives its standard output, or nothing
// when it could not run or failed.
std::optional<QByteArray> runTool(const QString& program, const QStringList& arguments,
                                  const QByteArray& input = QByteArray(), int* exitCode = nullptr);

// A self-signed certificate for 127.0.0.1, made with openssl for this run.
struct TestCertificate {
    TestCertificate()
    {
        const QString key = dir.filePath("key.pem");
        const QString cert = dir.filePath("cert.pem");
        int code = -1;
        auto out = runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                           QByteArray(), &code);
        if (!out || code != 0) return;
        QFile k(key), c(cert);
        if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly)) return;
        certificate = QSslCertificate(c.readAll(), QSsl::Pem);
        privateKey = QSslKey(k.readAll(), QSsl::Rsa, QSsl::Pem);
    }
    bool valid() const { return !certificate.isNull() && !privateKey.isNull(); }
    QSslConfiguration serverConfiguration() const
    {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setLocalCertificate(certificate);
        c.setPrivateKey(privateKey);
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        return c;
    }
    QTemporaryDir dir;
    QSslCertificate certificate;
    QSslKey privateKey;
};
