#pragma once

#include <cstddef>
#include <cstdint>

// The 7-byte ADTS header (no CRC) put in front of every raw AAC frame:
// MPEG-2 ID, AAC LC, 44,100 Hz, 2 channels, buffer fullness 0x7FF (variable
// rate), one raw data block. frame_length is a 13-bit field counting the
// header too, so a frame can be at most 8191 bytes long.
class AdtsHeader {
public:
    static constexpr size_t kSize = 7;
    static constexpr size_t kMaxFrameLength = 8191;
    static constexpr size_t kMaxPayloadLength = kMaxFrameLength - kSize;

    // Writes the header for a whole frame of frameLength bytes (header
    // included) into out[0..6]. Returns false, writing nothing, when the
    // length does not fit the field (below 7 or above 8191).
    static bool write(uint8_t* out, size_t frameLength);
};
