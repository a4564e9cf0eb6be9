/*
 * Builds ADTS frames for the AAC stream. `wrap` puts a 7-byte header in front of a copy of the AAC
 * payload in a new buffer. The silent frame is assembled once: the header is written for 379
 * bytes, then fixed payload bytes are set in an otherwise zeroed array. `silentFrame` shares that
 * one array, while `copySilentFrame` hands out a private copy.
 */
#include "app/ADTSFrame.h"

#include "platform/audio/AdtsHeader.h"

#include <array>
#include <cstring>

namespace {

// Byte 2: profile 01 (AAC LC, which is what the frames carry),
// sampling_frequency_index 4 (44,100 Hz), private bit 0, channel bit 2 = 0.

std::array<uint8_t, ADTSFrame::kSilentFrameSize> makeSilentFrame()
{
    // Value-initialised, so every byte that is not set below is zero.
    std::array<uint8_t, ADTSFrame::kSilentFrameSize> frame{};
    // The header records the full 379 bytes, header included.
    ADTSFrame::writeHeader(frame.data(), frame.size());
    frame[7] = 0x21;
    frame[9] = 0x03;
    frame[10] = 0x40;
    frame[11] = 0x68;
    frame[12] = 0x1B;
    frame[13] = 0xFF;
    frame[14] = 0xC0;
    frame[283] = 0x37;
    frame[284] = 0xA7;
    frame[285] = 0x80;
    frame[378] = 0x70;
    return frame;
}

}  // namespace

bool ADTSFrame::writeHeader(uint8_t* out, size_t frameLength)
{
    return AdtsHeader::write(out, frameLength);
}

std::unique_ptr<uint8_t[]> ADTSFrame::wrap(const uint8_t* aac, size_t aacLength, size_t* frameLength)
{
    const size_t length = aacLength + kHeaderSize;
    // Example: 8,185 AAC bytes plus the 7 header bytes is 8,192, one more than the 13-bit field
    // holds, so no buffer is made.
    if (length > AdtsHeader::kMaxFrameLength) return nullptr;  // the length field has 13 bits
    // The `nothrow` form of `new` lets an allocation failure come back as null instead of an
    // exception.
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[length]);
    if (!frame) return nullptr;
    writeHeader(frame.get(), length);
    // The copy is skipped for an empty payload, so `aac` may then be null.
    if (aacLength) std::memcpy(frame.get() + kHeaderSize, aac, aacLength);
    // `frameLength` is optional; pass null when the caller already knows the length.
    if (frameLength) *frameLength = length;
    return frame;
}

const uint8_t* ADTSFrame::silentFrame()
{
    // A function-local static, so it is built on the first call only; C++ makes that first
    // construction thread-safe. All later calls share the same array.
    static const auto frame = makeSilentFrame();
    return frame.data();
}

std::unique_ptr<uint8_t[]> ADTSFrame::copySilentFrame()
{
    // Uses plain `new`, so running out of memory throws `std::bad_alloc` here rather than
    // returning null as `wrap` does.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[kSilentFrameSize]);
    std::memcpy(copy.get(), silentFrame(), kSilentFrameSize);
    return copy;
}
