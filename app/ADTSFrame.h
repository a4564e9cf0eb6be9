#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// ADTS framing of the AAC audio (AAC LC, 2 channels, 44,100 Hz) and the
// stored silent frame that fills the audio stream when system audio is off.
class ADTSFrame {
public:
    static constexpr size_t kHeaderSize = 7;
    static constexpr size_t kSilentFrameSize = 379;
    // 1,024 samples at 44,100 Hz.
    static constexpr uint64_t kFrameDurationNs = 23'219'954;

    // Writes the 7-byte header (no CRC) of a frame of frameLength bytes,
    // header included; false (nothing written) when the length does not fit
    // the 13-bit field.
    static bool writeHeader(uint8_t* out, size_t frameLength);

    // Header and AAC payload in one new buffer; null when the frame would be
    // longer than 8191 bytes.
    static std::unique_ptr<uint8_t[]> wrap(const uint8_t* aac, size_t aacLength, size_t* frameLength);

    // The 379-byte silent frame, header included.
    static const uint8_t* silentFrame();
    static std::unique_ptr<uint8_t[]> copySilentFrame();
};
