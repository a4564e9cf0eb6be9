/*
 * Serves the live screen stream of one HLS client context, one block per read. The context's live
 * reader slot arbitrates between readers: takeOver gives this response a ticket, and take then
 * answers with data, a wait, a replacement by a newer reader, or a request to start the next read.
 * startRead asks the stream reader and delivers its completion into the slot, whose callback wakes
 * the waiting HTTP connection. The destructor and connectionDidClose leave the slot and finish the
 * reader.
 */
#include "KVRDLNA/server/KVRScreenClientResponse.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/server/KVRHTTPConnection.h"
#include "platform/settings/Edition.h"

#include <QtGlobal>

namespace {

KVRLogSender sender(const KVRScreenClientResponse* r)
{
    return KVRSender("KVRScreenClientResponse", r);
}

}  // namespace

KVRScreenClientResponse::KVRScreenClientResponse(KVRHLSClientContextPtr context,
                                                 const std::shared_ptr<KVRHTTPConnection>& connection)
    : connection_(connection), reader_(KVRScreenStreamReader::initwithContext(context)), context_(std::move(context))
{
}

KVRScreenClientResponse::~KVRScreenClientResponse()
{
    // A ticket is only taken on the first read, so a response that never read has no slot to
    // leave.
    if (ticket_) context_->liveReaderSlot().leave(ticket_);
    reader_->readerFinished();
}

std::shared_ptr<KVRScreenClientResponse> KVRScreenClientResponse::initWithClientContextIDForConnection(
    const QString& contextID, const std::shared_ptr<KVRHTTPConnection>& connection)
{
    KVRHLSClientContextPtr context = KVRHLSClient::sharedClient().contextWithID(contextID);
    if (!context) {
        KVRLogWithSender(KVRSender("KVRScreenClientResponse"),
                         QStringLiteral("No client context with id %1: not found").arg(contextID));
        // An unknown context id yields no response, and the server answers 404.
        return nullptr;
    }
    return std::shared_ptr<KVRScreenClientResponse>(new KVRScreenClientResponse(context, connection));
}

KVRHTTPResponse::Headers KVRScreenClientResponse::liveHeaders()
{
    Headers headers{
        {QStringLiteral("Content-type"), QStringLiteral("video/vnd.dlna.mpeg-tts")},
        {QStringLiteral("contentFeatures.dlna.org"),
         QStringLiteral("DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000")},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-store, no-cache, must-revalidate")},
    };
    // The "Accept-Ranges: none" header is left out only in the Vantrel edition.
    if (!Editions::isVantrel()) headers.append({QStringLiteral("Accept-Ranges"), QStringLiteral("none")});
    return headers;
}

KVRHTTPResponse::Headers KVRScreenClientResponse::httpHeaders() const
{
    return liveHeaders();
}

std::optional<QByteArray> KVRScreenClientResponse::readDataOfLength(uint64_t length)
{
    // Kept for performFirstAction, which starts reads with the last length asked for.
    reqestedLenght_ = length;
    if (done_) return std::nullopt;
    KVRLiveReaderSlot& slot = context_->liveReaderSlot();
    if (!ticket_) {
        std::weak_ptr<KVRHTTPConnection> weak = connection_;
        // The callback holds the connection weakly, so the slot never keeps a finished connection
        // alive.
        ticket_ = slot.takeOver([weak] {
            if (auto c = weak.lock()) c->responseHasDataAvailable();
        });
        // A null ticket means the context was closed. The body then ends for good, since done_
        // makes every later read return none.
        if (!ticket_) {
            KVRLogWithSender(sender(this), QStringLiteral("The live context was closed; ending this reader."));
            done_ = true;
            return std::nullopt;
        }
    }
    // After StartRead, the completion may already have delivered a block, so the slot is asked
    // once more. A second StartRead or any other outcome ends in none.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<QByteArray> block;
        switch (slot.take(ticket_, block)) {
        case KVRLiveReaderSlot::Take::Data:
            if (block->isEmpty()) {
                // The source has stopped: end the body instead of asking again.
                KVRLogWithSender(sender(this), QStringLiteral("Live stream ended (empty block)."));
                done_ = true;
                return std::nullopt;
            }
            readData_ += uint64_t(block->size());
            // Only a warning: the block is still returned, and the server's carry buffer hands it
            // out in pieces.
            if (uint64_t(block->size()) > length) qWarning("We should never get here");
            return block;
        case KVRLiveReaderSlot::Take::Replaced:
            KVRLogWithSender(sender(this), QStringLiteral("Another reader took the live stream over; ending this one."));
            done_ = true;
            return std::nullopt;
        case KVRLiveReaderSlot::Take::Wait:
            // No block yet. The server waits for the data-available callback and then reads again.
            return std::nullopt;
        case KVRLiveReaderSlot::Take::StartRead:
            startRead(length);
            break;  // the completion may have run already: look again once
        }
    }
    return std::nullopt;
}

void KVRScreenClientResponse::startRead(uint64_t length)
{
    KVRHLSClientContextPtr context = context_;
    // The completion captures the context, not this response, so a delivery arriving after the
    // response is gone still reaches the slot.
    const bool asked = reader_->readDataOfLengthCompletionBlock(
        length, [context](const QByteArray& data) { context->liveReaderSlot().deliver(data); });
    // If the reader did not take the request, the slot is told that no read is running.
    if (!asked) context->liveReaderSlot().cancelRead();
}

void KVRScreenClientResponse::performFirstAction()
{
    // Only starts the read: a block already delivered stays in the slot for
    // the server's next read.
    if (done_) return;
    KVRLiveReaderSlot& slot = context_->liveReaderSlot();
    if (!ticket_) {
        std::weak_ptr<KVRHTTPConnection> weak = connection_;
        ticket_ = slot.takeOver([weak] {
            if (auto c = weak.lock()) c->responseHasDataAvailable();
        });
    }
    // A read is started only when the slot has none running, using the length from the last
    // readDataOfLength.
    if (slot.startReadIfIdle(ticket_)) startRead(reqestedLenght_.load());
}

void KVRScreenClientResponse::connectionDidClose()
{
    // Drops this response's reference to the connection before the slot is left and the reader is
    // finished.
    connection_.reset();
    if (ticket_) context_->liveReaderSlot().leave(ticket_);
    reader_->readerFinished();
}
