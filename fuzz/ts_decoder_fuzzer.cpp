// Feeds arbitrary bytes to the fix-up decoder the way the relay does: as a
// run of 188-byte packets through one decoder (tables and the ADTS walk carry
// over between packets), and through the relay's handler, which cuts
// arbitrary chunks into packets. The first byte picks the chunk size.
#include "KVRDLNA/HLSClient/KVRHLSTransportStreamHandler.h"
#include "KVRDLNA/HLSClient/TSStreamDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t chunk = size_t(data[0]) * 7 + 1;
    ++data;
    --size;

    // Whole packets straight through the decoder, each in a buffer of its
    // exact size so that any read or write past it is caught.
    TSStreamDecoder decoder;
    for (size_t at = 0; at + 188 <= size; at += 188) {
        std::vector<uint8_t> packet(data + at, data + at + 188);
        decoder.decodePacket(packet.data(), packet.size());
    }
    // The tail as a short packet: reads must stop at its end.
    if (size % 188) {
        std::vector<uint8_t> tail(data + size - size % 188, data + size);
        decoder.decodePacket(tail.data(), tail.size());
    }

    // The relay's path: arbitrary chunks, cut, converted and read back.
    KVRHLSTransportStreamHandler handler;
    for (size_t at = 0; at < size; at += chunk)
        handler.writeData(reinterpret_cast<const char*>(data + at), std::min(chunk, size - at));
    uint64_t cursor = handler.windowStart();
    const QByteArray out = handler.readDataWithLength(cursor, uint64_t(size) * 2);
    if (size_t(out.size()) != size / 188 * 192) __builtin_trap();
    return 0;
}
