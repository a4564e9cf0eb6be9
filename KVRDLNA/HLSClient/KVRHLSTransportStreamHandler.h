#pragma once

#include "KVRDLNA/HLSClient/KVRTSStreamDecoder.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Cuts received segment bytes into 188-byte transport-stream packets, lets
// the fix-up decoder repair them and stores them as 192-byte packets (a
// 4-byte zero prefix, then the packet) for the relay's readers.
//
// The store is a ring addressed by absolute byte positions. Each reader (one
// per HTTP response) keeps its own cursor; the furthest cursor is the read
// head. Behind the read head a window of kKeptWindow bytes is kept so that a
// television that reconnects can be given the recent stream again. Reads hand
// out whole packets only, so a cursor always stands on a packet boundary.
class KVRHLSTransportStreamHandler {
public:
    static constexpr size_t kInputPacketSize = 188;
    static constexpr size_t kOutputPacketSize = 192;
    static constexpr uint64_t kKeptWindow = 2621440;

    KVRHLSTransportStreamHandler();

    // Appends, cuts and converts; bytes short of a whole packet wait for the
    // next write.
    void writeData(const char* bytes, size_t length);
    void writeData(const QByteArray& bytes) { writeData(bytes.constData(), size_t(bytes.size())); }
    // Drops the bytes short of a whole packet (a segment ended): the next
    // segment's packets are cut from its own start.
    void endSegment();

    // Unread bytes ahead of the read head (for the load threshold).
    uint64_t dataAvailable() const;
    // Unread bytes ahead of a cursor (a cursor behind the kept window counts
    // from the window's start).
    uint64_t dataAvailable(uint64_t cursor) const;
    // Up to n bytes (whole packets) from the cursor, which moves on; empty
    // when no whole packet is unread or n is below one packet.
    QByteArray readDataWithLength(uint64_t& cursor, uint64_t n);
    // The start of the kept window: where a rewound cursor begins.
    uint64_t windowStart() const;
    // The read head: where a cursor that does not rewind begins.
    uint64_t readHead() const;
    // Everything is dropped and a new decoder starts; cursors continue from
    // the (empty) window.
    void clearData();

    static QByteArray processTSFrame(KVRTSStreamDecoder& decoder, const uint8_t* packet);

private:
    void appendOutput(const uint8_t* bytes, size_t length);
    void reserve(uint64_t needed);
    void trim();

    mutable std::mutex inputMutex_;  // first: input side, then the output side inside it
    std::vector<uint8_t> inputBuffer_;
    std::unique_ptr<KVRTSStreamDecoder> decoder_;

    mutable std::mutex outputMutex_;
    std::vector<uint8_t> ring_;  // size a power of two (or empty)
    uint64_t start_ = 0;         // absolute position of the first kept byte
    uint64_t end_ = 0;           // absolute position after the last byte
    uint64_t readHead_ = 0;      // the furthest cursor
};
