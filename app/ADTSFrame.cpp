#include "app/ADTSFrame.h"

#include <array>
#include <cstring>

namespace {

// Byte 2: profile 01 (AAC LC, which is what the frames carry),
// sampling_frequency_index 4 (44,100 Hz), private bit 0, channel bit 2 = 0.
constexpr uint8_t kProfileAndRate = 0x50;

std::array<uint8_t, ADTSFrame::kSilentFrameSize> makeSilentFrame()
{
    std::array<uint8_t, ADTSFrame::kSilentFrameSize> frame{};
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

void ADTSFrame::writeHeader(uint8_t* out, size_t frameLength)
{
    const size_t L = frameLength;
    out[0] = 0xFF;
    out[1] = 0xF9;  // MPEG-2, layer 0, no CRC
    out[2] = kProfileAndRate;
    out[3] = uint8_t(0x80 + ((L >> 11) & 0x03));  // 2 channels
    out[4] = uint8_t((L >> 3) & 0xFF);
    out[5] = uint8_t(((L & 7) << 5) + 0x1F);
    out[6] = 0xFC;  // buffer fullness 0x7FF, one raw data block
}

std::unique_ptr<uint8_t[]> ADTSFrame::wrap(const uint8_t* aac, size_t aacLength, size_t* frameLength)
{
    const size_t length = aacLength + kHeaderSize;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[length]);
    if (!frame) return nullptr;
    writeHeader(frame.get(), length);
    if (aacLength) std::memcpy(frame.get() + kHeaderSize, aac, aacLength);
    if (frameLength) *frameLength = length;
    return frame;
}

const uint8_t* ADTSFrame::silentFrame()
{
    static const auto frame = makeSilentFrame();
    return frame.data();
}

std::unique_ptr<uint8_t[]> ADTSFrame::copySilentFrame()
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[kSilentFrameSize]);
    std::memcpy(copy.get(), silentFrame(), kSilentFrameSize);
    return copy;
}
