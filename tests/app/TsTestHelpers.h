/*
 * Parses one 188-byte transport packet: its header, its optional adaptation field and program
 * clock reference, and, when the packet starts a PES on a PID other than 0, 0x11 and 0x1000, the
 * PES length, header size and PTS.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Reads the fields of one 188-byte transport packet for the tests.
struct ParsedPacket {
    const uint8_t* bytes = nullptr;
    uint16_t pid = 0;
    bool unitStart = false;
    int adaptationControl = 0;
    int continuity = 0;
    int adaptationLength = -1;  // -1: no adaptation field
    uint8_t adaptationFlags = 0;
    std::optional<uint64_t> pcr;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    // PES header fields when the payload starts a PES.
    int pesLength = -1;
    std::optional<uint64_t> pts;
    size_t pesHeaderSize = 0;
};

inline ParsedPacket parsePacket(const uint8_t* p)
{
    ParsedPacket r;
    r.bytes = p;
    r.unitStart = p[1] & 0x40;
    r.pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
    r.adaptationControl = (p[3] >> 4) & 3;
    r.continuity = p[3] & 0x0F;
    size_t offset = 4;
    if (r.adaptationControl & 2) {
        r.adaptationLength = p[4];
        if (r.adaptationLength > 0) {
            r.adaptationFlags = p[5];
            if (p[5] & 0x10) {
                uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                                (uint64_t(p[9]) << 1) | (p[10] >> 7);
                uint64_t ext = (uint64_t(p[10] & 1) << 8) | p[11];
                // Joins the 33-bit base and the 9-bit extension as base times 300 plus extension.
                r.pcr = base * 300 + ext;
            }
        }
        // The length byte itself sits at offset 4, so a field of length 7 puts the payload at
        // offset 12 and leaves 176 bytes.
        offset = 5 + size_t(r.adaptationLength);
    }
    r.payload = p + offset;
    r.payloadSize = 188 - offset;
    if (r.unitStart && r.pid != 0 && r.pid != 0x11 && r.pid != 0x1000 && r.payloadSize >= 9 && r.payload[0] == 0 &&
        r.payload[1] == 0 && r.payload[2] == 1) {
        const uint8_t* q = r.payload;
        r.pesLength = (q[4] << 8) | q[5];
        // The PES header is nine fixed bytes plus the length held in byte 8.
        r.pesHeaderSize = 9 + q[8];
        if (q[7] & 0x80) {
            r.pts = (uint64_t(q[9] & 0x0E) << 29) | (uint64_t(q[10]) << 22) | (uint64_t(q[11] & 0xFE) << 14) |
                    (uint64_t(q[12]) << 7) | (q[13] >> 1);
        }
    }
    return r;
}
