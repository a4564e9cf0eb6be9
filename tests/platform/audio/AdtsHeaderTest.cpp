#include "platform/audio/AdtsHeader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

struct Fields {
    unsigned syncword, id, layer, protectionAbsent, profile, frequencyIndex, channels, frameLength, fullness, blocks;
};

// Reads the header back field by field, the way a decoder does.
Fields parse(const uint8_t* h)
{
    Fields f{};
    f.syncword = (unsigned(h[0]) << 4) | (h[1] >> 4);
    f.id = (h[1] >> 3) & 1;
    f.layer = (h[1] >> 1) & 3;
    f.protectionAbsent = h[1] & 1;
    f.profile = h[2] >> 6;
    f.frequencyIndex = (h[2] >> 2) & 0xF;
    f.channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    f.frameLength = ((unsigned(h[3]) & 3) << 11) | (unsigned(h[4]) << 3) | (h[5] >> 5);
    f.fullness = ((unsigned(h[5]) & 0x1F) << 6) | (h[6] >> 2);
    f.blocks = (h[6] & 3) + 1;
    return f;
}

TEST(AdtsHeader, FramesAreLabelledLcAt44100StereoForEveryLength)
{
    // Lengths around each byte boundary of the 13-bit field, up to its limit.
    for (size_t length : {size_t(7), size_t(8), size_t(255), size_t(256), size_t(307), size_t(379), size_t(2047),
                          size_t(2048), size_t(4095), size_t(4096), size_t(6151), size_t(8190), size_t(8191)}) {
        SCOPED_TRACE(length);
        std::array<uint8_t, 7> h{};
        ASSERT_TRUE(AdtsHeader::write(h.data(), length));
        const Fields f = parse(h.data());
        EXPECT_EQ(f.syncword, 0xFFFu);
        EXPECT_EQ(f.id, 1u);
        EXPECT_EQ(f.layer, 0u);
        EXPECT_EQ(f.protectionAbsent, 1u);
        EXPECT_EQ(f.profile, 1u) << "profile field 1 is AAC LC";
        EXPECT_EQ(f.frequencyIndex, 4u);
        EXPECT_EQ(f.channels, 2u);
        EXPECT_EQ(f.frameLength, length);
        EXPECT_EQ(f.fullness, 0x7FFu);
        EXPECT_EQ(f.blocks, 1u);
    }
}

TEST(AdtsHeader, KnownBytes)
{
    struct Case {
        size_t length;
        std::array<uint8_t, 7> bytes;
    };
    const Case cases[] = {
        {307, {0xFF, 0xF9, 0x50, 0x80, 0x26, 0x7F, 0xFC}},   // a 300-byte AAC frame
        {379, {0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x7F, 0xFC}},   // the length of the stored silent frame
        {2048, {0xFF, 0xF9, 0x50, 0x81, 0x00, 0x1F, 0xFC}},  // first length with bit 11 set
        {8191, {0xFF, 0xF9, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},  // the largest length the field holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::array<uint8_t, 7> h{};
        ASSERT_TRUE(AdtsHeader::write(h.data(), c.length));
        EXPECT_EQ(h, c.bytes);
    }
}

TEST(AdtsHeader, RefusesLengthsTheFieldCannotHold)
{
    // Above 8191 the length would spill into the channel bits.
    for (size_t length : {size_t(0), size_t(6), size_t(8192), size_t(8199), size_t(65535)}) {
        SCOPED_TRACE(length);
        std::array<uint8_t, 7> h{0, 0, 0, 0, 0, 0, 0};
        EXPECT_FALSE(AdtsHeader::write(h.data(), length));
        EXPECT_EQ(h, (std::array<uint8_t, 7>{}));
    }
    EXPECT_EQ(AdtsHeader::kMaxPayloadLength, 8184u);
}

}  // namespace
