#include "platform/audio/AdtsHeader.h"

bool AdtsHeader::write(uint8_t* out, size_t frameLength)
{
    if (!out || frameLength < kSize || frameLength > kMaxFrameLength) return false;
    const unsigned L = unsigned(frameLength);
    out[0] = 0xFF;                             // syncword
    out[1] = 0xF9;                             // syncword, ID 1 (MPEG-2), layer 00, protection_absent 1
    out[2] = 0x50;                             // profile 01 (LC), sampling_frequency_index 4, private 0, channel bit 2 = 0
    out[3] = uint8_t(0x80 | (L >> 11));        // channel bits 1-0 = 10, frame_length bits 12-11
    out[4] = uint8_t((L >> 3) & 0xFF);         // frame_length bits 10-3
    out[5] = uint8_t(((L & 7) << 5) | 0x1F);   // frame_length bits 2-0, fullness bits 10-6
    out[6] = 0xFC;                             // fullness bits 5-0, one raw data block
    return true;
}
