#include "KVRDLNA/HLSClient/KVRHLSPlaylistLoader.h"

#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "platform/dispatch/MainThread.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

class NetworkPlaylistLoader final : public KVRHLSPlaylistLoader {
public:
    void loadURL(const QUrl& url, Completion completion) override
    {
        auto finish = [completion](std::optional<QByteArray> body, QString error) {
            MainThread::async([completion, body = std::move(body), error] { completion(body, error); });
        };
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            finish(std::nullopt, QStringLiteral("unsupported URL scheme \"%1\"").arg(url.scheme()));
            return;
        }
        KVRNetworking::networkThread();  // make sure the SDK's own thread carries the load
        KVRNetworkThreadHook::async([url, finish] {
            QNetworkRequest request(url);
            request.setTransferTimeout(kTimeoutMilliseconds);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::NoLessSafeRedirectPolicy);
            request.setMaximumRedirectsAllowed(5);
            QNetworkReply* reply = KVRNetworkThreadHook::networkAccessManager()->get(request);
            QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
                const QString s = to.scheme().toLower();
                if (s != QLatin1String("http") && s != QLatin1String("https")) reply->abort();
            });
            QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
                if (received > kMaxPlaylistSize) reply->abort();
            });
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, finish] {
                reply->deleteLater();
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (reply->error() != QNetworkReply::NoError) {
                    finish(std::nullopt, reply->errorString());
                } else if (status >= 400) {
                    finish(std::nullopt, QStringLiteral("HTTP status %1").arg(status));
                } else {
                    QByteArray body = reply->readAll();
                    if (body.size() > kMaxPlaylistSize)
                        finish(std::nullopt, QStringLiteral("playlist too large"));
                    else
                        finish(std::move(body), QString());
                }
            });
        });
    }
};

}  // namespace

std::shared_ptr<KVRHLSPlaylistLoader> KVRHLSPlaylistLoader::standard()
{
    static auto loader = std::make_shared<NetworkPlaylistLoader>();
    return loader;
}
