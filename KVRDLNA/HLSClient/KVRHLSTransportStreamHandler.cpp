/*
 * Converts incoming transport-stream bytes into output packets, each a zero-filled
 * kOutputPacketSize block with the input packet at offset 4, run through the decoder in place. It
 * stores them in a power-of-two ring addressed by absolute 64-bit positions from start_ to end_.
 * Readers keep their own cursors; readHead_, the furthest of them, decides how much is trimmed.
 * inputMutex_ guards the partial input packet and the decoder, and outputMutex_ guards the ring.
 * Every path that takes both (writeData through appendOutput, and clearData) takes inputMutex_
 * first.
 */
#include "KVRDLNA/HLSClient/KVRHLSTransportStreamHandler.h"

#include <algorithm>
#include <cstring>

KVRHLSTransportStreamHandler::KVRHLSTransportStreamHandler() : decoder_(std::make_unique<KVRTSStreamDecoder>()) {}

// Same conversion as writeData's, for one packet and with the given decoder.
QByteArray KVRHLSTransportStreamHandler::processTSFrame(KVRTSStreamDecoder& decoder, const uint8_t* packet)
{
    QByteArray out(int(kOutputPacketSize), '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(bytes + 4, packet, kInputPacketSize);
    decoder.decodePacket(bytes + 4);
    return out;
}

// Example, with P the input packet size: if 100 bytes are held and 2P arrive, P−100 of them
// complete the held packet, one more whole packet converts, and the last 100 bytes are held for
// the next call.
void KVRHLSTransportStreamHandler::writeData(const char* bytes, size_t length)
{
    std::lock_guard in(inputMutex_);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes);
    // Packets are converted into a local batch and stored with one lock.
    std::vector<uint8_t> batch;
    batch.reserve((inputBuffer_.size() + length) / kInputPacketSize * kOutputPacketSize);
    auto convert = [&](const uint8_t* packet) {
        const size_t at = batch.size();
        batch.resize(at + kOutputPacketSize, 0);
        std::memcpy(batch.data() + at + 4, packet, kInputPacketSize);
        decoder_->decodePacket(batch.data() + at + 4);
    };
    size_t used = 0;
    if (!inputBuffer_.empty()) {
        const size_t take = std::min(length, kInputPacketSize - inputBuffer_.size());
        inputBuffer_.insert(inputBuffer_.end(), data, data + take);
        used = take;
        // Still short of a packet: nothing is converted and the output stays untouched.
        if (inputBuffer_.size() < kInputPacketSize) return;
        convert(inputBuffer_.data());
        inputBuffer_.clear();
    }
    while (length - used >= kInputPacketSize) {
        convert(data + used);
        used += kInputPacketSize;
    }
    inputBuffer_.assign(data + used, data + length);
    if (!batch.empty()) appendOutput(batch.data(), batch.size());
}

void KVRHLSTransportStreamHandler::endSegment()
{
    std::lock_guard in(inputMutex_);
    inputBuffer_.clear();
}

// Called with outputMutex_ held. The size starts at 64 KiB and only doubles, so it stays a power
// of two and a position maps to a slot by masking. Each kept byte moves from p & oldMask to p &
// newMask.
void KVRHLSTransportStreamHandler::reserve(uint64_t needed)
{
    if (needed <= ring_.size()) return;
    size_t size = ring_.empty() ? size_t(1) << 16 : ring_.size();
    while (size < needed) size *= 2;
    std::vector<uint8_t> grown(size);
    const uint64_t mask = ring_.empty() ? 0 : ring_.size() - 1;
    for (uint64_t p = start_; p < end_;) {
        const uint64_t at = p & mask;
        const uint64_t run = std::min<uint64_t>(end_ - p, ring_.size() - at);
        const uint64_t to = p & (size - 1);
        const uint64_t firstPart = std::min<uint64_t>(run, size - to);
        std::memcpy(grown.data() + to, ring_.data() + at, firstPart);
        if (firstPart < run) std::memcpy(grown.data(), ring_.data() + at + firstPart, run - firstPart);
        p += run;
    }
    ring_.swap(grown);
}

void KVRHLSTransportStreamHandler::appendOutput(const uint8_t* bytes, size_t length)
{
    std::lock_guard out(outputMutex_);
    reserve(end_ - start_ + length);
    const uint64_t mask = ring_.size() - 1;
    size_t done = 0;
    while (done < length) {
        const uint64_t at = (end_ + done) & mask;
        const size_t run = std::min<size_t>(length - done, ring_.size() - at);
        std::memcpy(ring_.data() + at, bytes + done, run);
        done += run;
    }
    end_ += length;
}

// Called with outputMutex_ held. The new start is rounded up so that it stays a whole number of
// packets from the old start; cursors counted from it therefore stay packet-aligned.
void KVRHLSTransportStreamHandler::trim()
{
    // Keep kKeptWindow bytes (whole packets) behind the read head.
    if (readHead_ <= start_ + kKeptWindow) return;
    uint64_t newStart = readHead_ - kKeptWindow;
    newStart += (kOutputPacketSize - (newStart - start_) % kOutputPacketSize) % kOutputPacketSize;
    start_ = std::min(newStart, end_);
}

uint64_t KVRHLSTransportStreamHandler::dataAvailable() const
{
    std::lock_guard out(outputMutex_);
    return end_ - std::max(readHead_, start_);
}

uint64_t KVRHLSTransportStreamHandler::dataAvailable(uint64_t cursor) const
{
    std::lock_guard out(outputMutex_);
    // The cursor is clamped into the window, so a cursor behind it counts from start_.
    return end_ - std::clamp(cursor, start_, end_);
}

QByteArray KVRHLSTransportStreamHandler::readDataWithLength(uint64_t& cursor, uint64_t n)
{
    std::lock_guard out(outputMutex_);
    // A cursor that fell behind the window (its reader stalled) or stands
    // past the data (the data were cleared) continues from the window's start.
    if (cursor < start_ || cursor > end_) cursor = start_;
    const uint64_t unread = end_ - cursor;
    uint64_t m = std::min(n, unread);
    m -= m % kOutputPacketSize;
    if (m == 0) return QByteArray();
    QByteArray result(qsizetype(m), Qt::Uninitialized);
    const uint64_t mask = ring_.size() - 1;
    uint64_t done = 0;
    while (done < m) {
        const uint64_t at = (cursor + done) & mask;
        const uint64_t run = std::min<uint64_t>(m - done, ring_.size() - at);
        std::memcpy(result.data() + done, ring_.data() + at, run);
        done += run;
    }
    cursor += m;
    // Only the furthest cursor moves readHead_, so trimming can overtake a slower reader, whose
    // next read restarts at start_.
    readHead_ = std::max(readHead_, cursor);
    trim();
    return result;
}

uint64_t KVRHLSTransportStreamHandler::windowStart() const
{
    std::lock_guard out(outputMutex_);
    return start_;
}

uint64_t KVRHLSTransportStreamHandler::readHead() const
{
    std::lock_guard out(outputMutex_);
    return std::max(readHead_, start_);
}

// Lock order matches writeData's. A fresh decoder drops its state, the ring's memory is freed, and
// positions keep counting from end_, so every old cursor is at or behind the new window and
// restarts at its start.
void KVRHLSTransportStreamHandler::clearData()
{
    std::lock_guard in(inputMutex_);
    inputBuffer_.clear();
    decoder_ = std::make_unique<KVRTSStreamDecoder>();
    std::lock_guard out(outputMutex_);
    start_ = end_;
    readHead_ = end_;
    std::vector<uint8_t>().swap(ring_);
}
