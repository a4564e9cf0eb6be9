/*
 * Handles the requests of one accepted socket. httpResponseForMethodURI routes the decoded path to
 * the HLS relay, a screen-mirror response, a bundled resource or a published file. For resources
 * and files it first works out the content type and DLNA content features from the peer's renderer
 * capabilities. preprocessResponse merges those with the response's own headers into the response
 * head. waitForData and responseHasDataAvailable form a condition-variable handshake between a
 * response producing data on another thread and the connection's thread that sends it. Two
 * process-wide hooks, the renderer lookup and the HLS factory, share one mutex.
 */
#include "KVRDLNA/server/KVRHTTPConnection.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/server/KVRHTTPDataResponse.h"
#include "KVRDLNA/server/KVRHTTPFileResponse.h"
#include "KVRDLNA/server/KVRHTTPRoute.h"
#include "KVRDLNA/server/KVRHLSClientResponse.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "KVRDLNA/server/KVRScreenClientResponse.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QDateTime>
#include <QFile>

namespace {

// Guards both hooks; callers copy a hook under it and call the copy unlocked, so a slow lookup or
// factory never holds the mutex.
std::mutex gHooksMutex;
KVRHTTPConnection::RendererLookup gRendererLookup;
KVRHTTPConnection::HLSResponseFactory gHLSResponseFactory = &KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion;

KVRLogSender sender(const KVRHTTPConnection* c)
{
    return KVRSender("KVRHTTPConnection", c);
}

// A resource the program carries, by plain name (no folders).
std::optional<QByteArray> bundleResource(const QString& name)
{
    // Refuses an empty name, the dot entries and any name with a slash, so a lookup cannot leave
    // the ':/bundle/' folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return std::nullopt;
    // The ':/' prefix is Qt's resource system, so this reads data compiled into the program, not a
    // file on disk.
    QFile file(QStringLiteral(":/bundle/") + name);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

}  // namespace

KVRHTTPConnection::KVRHTTPConnection(KVRHTTPServer* server, QString peerHost, int peerPort)
    : server_(server), peerHost_(std::move(peerHost)), peerPort_(peerPort)
{
}

KVRHTTPConnection::~KVRHTTPConnection() = default;

QString KVRHTTPConnection::description() const
{
    // The object's address in hex tells connections apart in the logs, for example
    // '<KVRHTTPConnection: 0x7f3a2c>'.
    return QStringLiteral("<KVRHTTPConnection: 0x%1>").arg(quintptr(this), 0, 16);
}

void KVRHTTPConnection::setRendererDeviceLookup(RendererLookup lookup)
{
    std::lock_guard l(gHooksMutex);
    gRendererLookup = std::move(lookup);
}

void KVRHTTPConnection::setHLSResponseFactory(HLSResponseFactory factory)
{
    std::lock_guard l(gHooksMutex);
    gHLSResponseFactory = factory ? std::move(factory) : &KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion;
}

std::shared_ptr<KVRHTTPResponse> KVRHTTPConnection::httpResponseForMethodURI(const QString& method, const QString& uri)
{
    KVRCommon::logDataContentsWithPrefix(QStringLiteral("%1 %2").arg(method, uri).toUtf8(),
                                         QStringLiteral("%1 : request").arg(description()));
    const KVRHTTPRoute route = KVRHTTPRoute::choose(uri);
    if (route.kind == KVRHTTPRoute::Kind::HLS) {
        HLSResponseFactory factory;
        {
            std::lock_guard l(gHooksMutex);
            factory = gHLSResponseFactory;
        }
        if (!factory) {
            KVRLogWithSender(sender(this), QStringLiteral("%1 : no HLS relay for %2").arg(description(), uri));
            return nullptr;
        }
        // HEAD passes false, so it does not rewind the relay; shared_from_this requires that this
        // connection is owned by a shared_ptr.
        return factory(route.name, shared_from_this(), method != QLatin1String("HEAD"));
    }
    if (route.kind == KVRHTTPRoute::Kind::Mirror)
        return KVRScreenClientResponse::initWithClientContextIDForConnection(route.name, shared_from_this());
    return fileResponse(method, uri, route);
}

std::shared_ptr<KVRHTTPResponse> KVRHTTPConnection::fileResponse(const QString& method, const QString& uri,
                                                                 const KVRHTTPRoute& route)
{
    RendererLookup lookup;
    {
        std::lock_guard l(gHooksMutex);
        lookup = gRendererLookup;
    }
    // Without an installed lookup, or for a peer with no known renderer, device stays null and is
    // passed as null to every capability query below.
    std::shared_ptr<KVRRendererDevice> device = lookup ? lookup(peerHost_) : nullptr;
    auto& capabilities = KVRRendererCapabilitiesManager::defaultManager();
    const QString mappedPath = capabilities.mappedPathForDevice(uri, device.get());
    KVRLogWithSender(sender(this), QStringLiteral("\n%1 : \n%2 %3\nRequest from: %4:%5\nRenderer %6)")
                                       .arg(description(), method, uri, peerHost_)
                                       .arg(peerPort_)
                                       .arg(device ? device->friendlyName() : QStringLiteral("(null)")));
    if (mappedPath != uri)
        KVRLogWithSender(sender(this), QStringLiteral("%1 : mapped path: %2").arg(description(), mappedPath));
    // Used only by the closing log line in connectionDidDie, so HLS and mirror requests leave
    // these unchanged.
    path_ = uri;
    method_ = method;

    const QString mimeType = KVRCommon::GetMIMETypeForFileAtPath(mappedPath);
    const std::optional<QString> pathFeatures = KVRMediaItem::dlnaExtensionsForFileAtPath(mappedPath);
    contentType_ = capabilities.mappedContentTypeForDevice(mimeType, device.get());
    // Features come from the path when the type was not remapped, and from the mapped type when it
    // was. A file whose type a renderer maps to another gets that other type's features;
    // mappedFeatures exists only for the log below.
    contentFeatures_ = (contentType_ == mimeType) ? pathFeatures : KVRMediaItem::dlnaExtensionsForContentType(*contentType_);
    std::optional<QString> mappedFeatures = contentType_ == mimeType ? std::nullopt : contentFeatures_;
    KVRLogWithSender(sender(this),
                     QStringLiteral("%1 : mimeType: %2, contentFeaturesForPath: %3, mappedContentType: %4, "
                                    "contentFeaturesForMappedContentType: %5")
                         .arg(description(), mimeType, pathFeatures.value_or(QStringLiteral("(null)")),
                              contentType_.value_or(QStringLiteral("(null)")),
                              mappedFeatures.value_or(QStringLiteral("(null)"))));

    auto workarounds = capabilities.getWorkaroundsForDevice(device.get());
    // With this workaround, the two MP4 types get fixed content features and other types keep
    // their mapped ones. Without it, the capability manager may replace the type and features, but
    // only as a pair.
    if (workarounds && workarounds->isWorkaroundEnabled(KVRWorkaroundToshibaSpecificContentFeatures)) {
        if (contentType_ == QLatin1String("video/mp4"))
            contentFeatures_ = QStringLiteral("DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
        else if (contentType_ == QLatin1String("audio/mp4"))
            contentFeatures_ =
                QStringLiteral("DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    } else {
        std::optional<QString> type, features;
        capabilities.getContentTypeContentFeaturesForContentTypeForDevice(&type, &features, *contentType_, device.get());
        // Requiring both keeps a partial answer from mixing a new type with old features.
        if (type && features) {
            contentType_ = type;
            contentFeatures_ = features;
        }
    }

    // Bundle resources are built only after the fields above are set, so their head also carries
    // the type and features derived from their path.
    if (route.kind == KVRHTTPRoute::Kind::Bundle) {
        auto data = bundleResource(route.name);
        if (!data) return nullptr;
        return std::make_shared<KVRHTTPDataResponse>(*data);
    }
    // The original uri is handed on, not mappedPath, which only served for type and features; a
    // path that is not a readable regular file gives none.
    return KVRHTTPFileResponse::initWithFilePath(server_->publishedFileForRequestPath(uri));
}

QString KVRHTTPConnection::dateAsString()
{
    return KVRCommon::dateAsString(QDateTime::currentDateTimeUtc());
}

KVRHTTPResponse::Headers KVRHTTPConnection::preprocessResponse(const KVRHTTPResponse& response,
                                                               const std::optional<QString>& contentRange) const
{
    KVRHTTPResponse::Headers headers;
    // Replaces the first header of the same name in any letter case, in place but with the new
    // spelling. An empty value removes it, and a new name goes to the end. A response's
    // 'Content-Type' replaces the connection's 'Content-type' where it stood.
    auto set = [&headers](const QString& name, const std::optional<QString>& value) {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it->first.compare(name, Qt::CaseInsensitive) == 0) {
                if (value) *it = {name, *value};
                else headers.erase(it);
                return;
            }
        }
        if (value) headers.append({name, *value});
    };
    set(QStringLiteral("Content-type"), contentType_);
    KVRLogWithSender(sender(this), QStringLiteral("%1 : content type: %2")
                                       .arg(description(), contentType_.value_or(QStringLiteral("(null)"))));
    set(QStringLiteral("transferMode.dlna.org"), QStringLiteral("Streaming"));
    set(QStringLiteral("contentFeatures.dlna.org"), contentFeatures_);
    KVRLogWithSender(sender(this), QStringLiteral("%1 : dlna content features: %2")
                                       .arg(description(), contentFeatures_.value_or(QStringLiteral("(null)"))));
    // Content-Range is added only when the caller passes a range.
    if (contentRange) {
        KVRLogWithSender(sender(this), QStringLiteral("%1 : range %2").arg(description(), *contentRange));
        set(QStringLiteral("Content-Range"), contentRange);
    }
    set(QStringLiteral("Connection"), QStringLiteral("close"));
    set(QStringLiteral("Date"), dateAsString());
    // The response's own headers are applied last, so they override any same-named header set
    // above.
    for (const auto& [name, value] : response.httpHeaders()) set(name, value);
    QByteArray text;
    // The head is rendered to text here only for the log; the list is what the method returns.
    for (const auto& [name, value] : headers) text += (name + QStringLiteral(": ") + value + QStringLiteral("\r\n")).toUtf8();
    KVRCommon::logDataContentsWithPrefix(text, QStringLiteral("%1 : response head").arg(description()));
    return headers;
}

void KVRHTTPConnection::responseHasDataAvailable()
{
    {
        // Setting the flag under the mutex before notifying means a waiter between its check and
        // its wait cannot miss the signal.
        std::lock_guard l(waitMutex_);
        dataAvailable_ = true;
    }
    waitCondition_.notify_all();
}

void KVRHTTPConnection::resetDataAvailable()
{
    std::lock_guard l(waitMutex_);
    // Clears a signal left from earlier, so the next wait blocks until new data is reported.
    dataAvailable_ = false;
}

bool KVRHTTPConnection::waitForData(const std::function<bool()>& peerGone)
{
    std::unique_lock l(waitMutex_);
    // The wait ends on a signal; the time-out re-checks the server's stop
    // flag in case its wake-up was missed, and whether the peer is still
    // there: a source that never answers must not hold the connection.
    while (!dataAvailable_) {
        if (server_->isStopping()) return false;
        // peerGone runs only after a full second with no signal. The mutex is released around it,
        // so responseHasDataAvailable is not blocked while it runs.
        if (waitCondition_.wait_for(l, std::chrono::seconds(1)) == std::cv_status::timeout && peerGone) {
            l.unlock();
            const bool gone = peerGone();
            l.lock();
            if (gone) return false;
        }
    }
    // Consuming the signal makes the next wait block again; a stop that arrives together with data
    // still returns false.
    dataAvailable_ = false;
    return !server_->isStopping();
}

void KVRHTTPConnection::wakeForStop()
{
    // Notifies without setting the flag, so the waiter wakes, rechecks isStopping and returns
    // false rather than taking this as data.
    std::lock_guard l(waitMutex_);
    waitCondition_.notify_all();
}

void KVRHTTPConnection::requestDidEnd(const std::optional<QString>& error)
{
    std::lock_guard l(endMutex_);
    // Kept until socketDidDisconnect logs it; each request overwrites it, so only the last
    // request's reason is reported.
    lastRequestError_ = error;
}

void KVRHTTPConnection::socketDidDisconnect()
{
    std::optional<QString> error;
    {
        std::lock_guard l(endMutex_);
        error = lastRequestError_;
    }
    KVRLogWithSender(sender(this), QStringLiteral("%1 : socket disconnected: %2")
                                       .arg(description(), error.value_or(QStringLiteral("(null)"))));
}

void KVRHTTPConnection::connectionDidDie()
{
    // Logs the total counted by addBytesSent and the last file request's method and path.
    // Connections that only served HLS or mirror requests show '(null)' for both.
    KVRLogWithSender(sender(this), QStringLiteral("%1 : closing. %2 bytes sent. (%3 %4)")
                                       .arg(description())
                                       .arg(bytesSent_.load())
                                       .arg(method_.isEmpty() ? QStringLiteral("(null)") : method_,
                                            path_.isEmpty() ? QStringLiteral("(null)") : path_));
}
