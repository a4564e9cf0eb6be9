#include "KVRDLNA/HLSClient/KVRHLSSegmentLoader.h"

#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRDLNA/Common/KVRNetworking.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <atomic>
#include <mutex>

namespace {

bool isWebScheme(const QUrl& url)
{
    const QString s = url.scheme().toLower();
    return s == QLatin1String("http") || s == QLatin1String("https");
}

class NetworkDownload final : public KVRHLSSegmentLoader::Download,
                              public std::enable_shared_from_this<NetworkDownload> {
public:
    NetworkDownload(KVRHLSSegmentLoader::DataHandler onData, KVRHLSSegmentLoader::Completion onEnd)
        : onData_(std::move(onData)), onEnd_(std::move(onEnd))
    {
    }

    void start(const QUrl& url)
    {
        std::weak_ptr<NetworkDownload> weak = shared_from_this();
        KVRNetworkThreadHook::async([weak, url] {
            auto self = weak.lock();
            if (!self || self->cancelled_) return;
            QNetworkRequest request(url);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
            request.setMaximumRedirectsAllowed(5);
            QNetworkReply* reply = KVRNetworkThreadHook::networkAccessManager()->get(request);
            self->reply_ = reply;
            QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
                if (!isWebScheme(to)) reply->abort();
            });
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak, reply] {
                auto self = weak.lock();
                if (!self) return;
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
                    if (status.toInt() >= 300 && status.toInt() < 400) return;  // a redirect being followed
                    self->fail(QStringLiteral("HTTP status %1").arg(status.toInt()));
                    reply->abort();
                }
            });
            QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, reply] {
                auto self = weak.lock();
                if (!self) return;
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (!status.isValid() || status.toInt() < 200 || status.toInt() > 299) return;
                const QByteArray data = reply->readAll();
                self->received_ += data.size();
                if (self->received_ > KVRHLSSegmentLoader::kMaxSegmentSize) {
                    self->fail(QStringLiteral("segment too large"));
                    reply->abort();
                    return;
                }
                if (!self->cancelled_ && !self->ended_) self->onData_(data);
            });
            QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply] {
                reply->deleteLater();
                auto self = weak.lock();
                if (!self) return;
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (reply->error() != QNetworkReply::NoError)
                    self->fail(reply->errorString());
                else if (status < 200 || status > 299)
                    self->fail(QStringLiteral("HTTP status %1").arg(status));
                else
                    self->finish(true, QString());
            });
        });
    }

    void cancel() override
    {
        cancelled_ = true;
        std::weak_ptr<NetworkDownload> weak = weak_from_this();
        KVRNetworkThreadHook::async([weak] {
            if (auto self = weak.lock())
                if (self->reply_) self->reply_->abort();
        });
    }

    void refuse(const QString& scheme) { fail(QStringLiteral("unsupported URL scheme \"%1\"").arg(scheme)); }

private:
    void fail(const QString& error) { finish(false, error); }
    void finish(bool ok, const QString& error)
    {
        if (ended_ || cancelled_) return;
        ended_ = true;
        onEnd_(ok, error);
    }

    KVRHLSSegmentLoader::DataHandler onData_;
    KVRHLSSegmentLoader::Completion onEnd_;
    QPointer<QNetworkReply> reply_;  // network thread only
    qint64 received_ = 0;            // network thread only
    bool ended_ = false;             // network thread only
    std::atomic<bool> cancelled_{false};
};

class NetworkSegmentLoader final : public KVRHLSSegmentLoader {
public:
    std::shared_ptr<Download> load(const QUrl& url, DataHandler onData, Completion onEnd) override
    {
        auto download = std::make_shared<NetworkDownload>(std::move(onData), std::move(onEnd));
        if (!isWebScheme(url)) {
            // Refused at once, on the network thread like every report.
            std::weak_ptr<NetworkDownload> weak = download;
            const QString scheme = url.scheme();
            KVRNetworkThreadHook::async([weak, scheme] {
                if (auto self = weak.lock()) self->refuse(scheme);
            });
            return download;
        }
        KVRNetworking::networkThread();  // the SDK's own thread carries the load
        download->start(url);
        return download;
    }
};

}  // namespace

std::shared_ptr<KVRHLSSegmentLoader> KVRHLSSegmentLoader::standard()
{
    static auto loader = std::make_shared<NetworkSegmentLoader>();
    return loader;
}
