/*
 * Checks the 7-byte ADTS header writer, the wrapper that puts that header in front of a raw AAC
 * payload, and the stored silent frame. header() builds a reference header through writeHeader, so
 * the wrapped and stored frames are compared against it.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/ADTSFrame.h"

namespace {

std::vector<uint8_t> header(size_t frameLength)
{
    std::vector<uint8_t> h(7);
    ADTSFrame::writeHeader(h.data(), frameLength);
    return h;
}

TEST(ADTSFrame, HeaderCarriesLengthAndLowComplexityProfile)
{
    // Profile bits 01: AAC LC, which is what the frames hold.
    EXPECT_EQ(header(307), (std::vector<uint8_t>{0xFF, 0xF9, 0x50, 0x80, 0x26, 0x7F, 0xFC}));
    EXPECT_EQ(header(379), (std::vector<uint8_t>{0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x7F, 0xFC}));
    // The largest length: all 13 bits set.
    EXPECT_EQ(header(8191), (std::vector<uint8_t>{0xFF, 0xF9, 0x50, 0x83, 0xFF, 0xFF, 0xFC}));

    const uint8_t aac[300] = {1, 2, 3};
    size_t length = 0;
    // wrap returns an owning buffer and writes the total size through the last argument: 300
    // payload bytes plus the 7-byte header give 307, so the payload starts at index 7.
    auto frame = ADTSFrame::wrap(aac, sizeof(aac), &length);
    EXPECT_EQ(length, 307u);
    EXPECT_EQ(std::vector<uint8_t>(frame.get(), frame.get() + 7), header(307));
    EXPECT_EQ(frame[7], 1);
    EXPECT_EQ(frame[9], 3);

    // A frame too long for the 13-bit length field is refused, not mislabelled.
    std::vector<uint8_t> big(8185);
    // 8185 payload bytes plus 7 would make 8192, one past the 13-bit maximum of 8191, so null
    // comes back; 8184 bytes reach exactly 8191 and are wrapped.
    EXPECT_EQ(ADTSFrame::wrap(big.data(), big.size(), &length), nullptr);
    EXPECT_NE(ADTSFrame::wrap(big.data(), big.size() - 1, &length), nullptr);
    EXPECT_EQ(length, 8191u);
}

TEST(ADTSFrame, StoredSilentFrame)
{
    const uint8_t* f = ADTSFrame::silentFrame();
    EXPECT_EQ(std::vector<uint8_t>(f, f + 7), header(379));
    const std::map<int, uint8_t> set = {{7, 0x21},   {9, 0x03},   {10, 0x40},  {11, 0x68},
                                        {12, 0x1B},  {13, 0xFF},  {14, 0xC0},  {283, 0x37},
                                        {284, 0xA7}, {285, 0x80}, {378, 0x70}};
    // After the header, every one of the 372 payload bytes is zero except the positions listed in
    // the map.
    for (int i = 7; i < 379; ++i) {
        auto it = set.find(i);
        EXPECT_EQ(f[i], it == set.end() ? 0 : it->second) << "byte " << i;
    }
    auto copy = ADTSFrame::copySilentFrame();
    EXPECT_EQ(std::vector<uint8_t>(copy.get(), copy.get() + 379), std::vector<uint8_t>(f, f + 379));
    // 1024 samples per frame at 44,100 Hz in whole nanoseconds: 1,024,000,000,000 / 44,100
    // truncates to 23,219,954.
    EXPECT_EQ(ADTSFrame::kFrameDurationNs, 1024ull * 1'000'000'000 / 44'100);
}

}  // namespace
