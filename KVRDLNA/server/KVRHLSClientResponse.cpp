/*
 * Serves one HTTP response's share of an HLS relay. The factory looks up the client context by id
 * and binds the response to that context's stream reader with a cursor of its own. The server's
 * reads and performFirstAction both pull from the reader under the mutex. A block read ahead by
 * performFirstAction is parked in data_ and handed out first by the next readDataOfLength. Any
 * read whose result is not Delivered marks the response done for good.
 */
#include "KVRDLNA/server/KVRHLSClientResponse.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/server/KVRHTTPConnection.h"

namespace {

KVRLogSender sender(const KVRHLSClientResponse* r)
{
    return KVRSender("KVRHLSClientResponse", r);
}

}  // namespace

std::shared_ptr<KVRHLSClientResponse> KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion(
    const QString& contextID, const std::shared_ptr<KVRHTTPConnection>& connection, bool resetPosition)
{
    KVRHLSClientContextPtr context = KVRHLSClient::sharedClient().contextWithID(contextID);
    if (!context) {
        KVRLogWithSender(KVRSender("KVRHLSClientResponse"),
                         QStringLiteral("No client context with id %1: not found").arg(contextID));
        return nullptr;
    }
    auto response = std::shared_ptr<KVRHLSClientResponse>(new KVRHLSClientResponse(context, connection, resetPosition));
    if (!response->reader_) return nullptr;  // the context closed meanwhile
    return response;
}

KVRHLSClientResponse::KVRHLSClientResponse(KVRHLSClientContextPtr context,
                                           const std::shared_ptr<KVRHTTPConnection>& connection, bool resetPosition)
    : connection_(connection), reader_(context->streamReader()), clientContext_(std::move(context))
{
    if (!reader_) return;
    // The cursor comes from the reader, so several responses over the same context each read
    // independently, and prebuffer is called before the server's first read.
    cursor_ = resetPosition ? reader_->resetConnection() : reader_->currentPosition();
    reader_->prebuffer();
}

KVRHTTPResponse::Headers KVRHLSClientResponse::httpHeaders() const
{
    return {
        {QStringLiteral("Content-type"), clientContext_->httpContentType()},
        {QStringLiteral("contentFeatures.dlna.org"), clientContext_->contentFeatures()},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-store, no-cache, must-revalidate")},
    };
}

std::optional<QByteArray> KVRHLSClientResponse::readDataOfLength(uint64_t length)
{
    // Stored before any check, so performFirstAction reads ahead with the length the server asked
    // for last.
    reqestedLenght_ = length;
    if (done_) return std::nullopt;
    std::lock_guard l(mutex_);
    // A block parked by performFirstAction goes out before any new read, so read-ahead data is not
    // skipped.
    if (data_) {
        std::optional<QByteArray> block = std::move(data_);
        data_.reset();
        if (uint64_t(block->size()) > length) KVRLogWithSender(sender(this), QStringLiteral("We should never get here"));
        readData_ += uint64_t(block->size());
        return block;
    }
    std::optional<QByteArray> block;
    // When the callback does not run, block stays empty, and the nullopt returned tells the server
    // there is no data yet and to wait.
    const auto result = reader_->readDataOfLength(cursor_, length, [&block](const QByteArray& d) { block = d; });
    if (result != KVRHLSStreamReader::Read::Delivered) {
        // The relayed playlist ended and was sent whole, or the context closed.
        done_ = true;
        return std::nullopt;
    }
    if (block) readData_ += uint64_t(block->size());
    return block;
}

void KVRHLSClientResponse::performFirstAction()
{
    // Loaded before locking; a length of zero stays possible if the server has not read yet.
    const uint64_t length = reqestedLenght_.load();
    std::lock_guard l(mutex_);
    // Never overwrites an unsent parked block, and reads nothing once the stream has ended.
    if (data_ || done_) return;
    std::optional<QByteArray> block;
    if (reader_->readDataOfLength(cursor_, length, [&block](const QByteArray& d) { block = d; }) !=
        KVRHLSStreamReader::Read::Delivered)
        done_ = true;
    data_ = std::move(block);
    // The weak link lets a connection that has closed drop out; otherwise its waiting thread is
    // woken to ask for the parked block.
    if (auto connection = connection_.lock()) connection->responseHasDataAvailable();
}

void KVRHLSClientResponse::connectionDidClose()
{
    // Once reset, later read-aheads no longer wake a connection that is gone.
    connection_.reset();
}
