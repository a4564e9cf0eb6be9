#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "app/FrameManager.h"
#include "app/H264Encoder.h"
#include "app/X264Loader.h"
#include "platform/dispatch/Clock.h"
#include "tools/PatternSource.h"

namespace {

std::vector<int> nalTypes(const FrameManager::MediaDataChunk& chunk)
{
    std::vector<int> types;
    const uint8_t* d = chunk.data.get();
    for (uint64_t i = 0; i + 3 < chunk.size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            types.push_back(d[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

// slice_type modulo 5 of every coded slice (NAL types 1 and 5): 0 P, 2 I.
std::vector<int> sliceTypes(const FrameManager::MediaDataChunk& chunk)
{
    std::vector<int> out;
    const uint8_t* d = chunk.data.get();
    for (uint64_t i = 0; i + 3 < chunk.size; ++i) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) continue;
        const int type = d[i + 3] & 0x1F;
        if (type != 1 && type != 5) continue;
        // Exp-Golomb codes from the first byte after the NAL header:
        // first_mb_in_slice, then slice_type.
        uint64_t bit = (i + 4) * 8;
        auto readBit = [&] {
            const int b = (d[bit / 8] >> (7 - bit % 8)) & 1;
            ++bit;
            return b;
        };
        auto readUe = [&] {
            int zeros = 0;
            while (readBit() == 0 && zeros < 32) ++zeros;
            uint64_t v = 1;
            for (int k = 0; k < zeros; ++k) v = (v << 1) | uint64_t(readBit());
            return int(v - 1);
        };
        readUe();
        out.push_back(readUe() % 5);
        i += 3;
    }
    return out;
}

TEST(X264Loader, MissingLibraryIsReportedAndNothingIsEncoded)
{
    X264Loader missing("libx264-not-installed.so.164");
    FakeClock clock;
    testing::internal::CaptureStderr();
    FrameManager frames(64, 64, 24, 50, clock, missing);
    frames.updateLatestVideoFrame(PatternSource(64, 64).frame(0));
    uint64_t ts = frames.pushVideoFrame(clock.nowNanoseconds() - 1000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(frames.isOpen());
    EXPECT_EQ(ts, 0u);
    EXPECT_EQ(frames.videoChunkCount(), 0u);
    EXPECT_NE(err.find("ERROR: [H264Encoder] Unable to load library: "), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: Failed to create H264 encoder!\n"), std::string::npos) << err;
    EXPECT_FALSE(missing.isLoaded());
}

TEST(X264Loader, MissingSymbolIsReportedAndYieldsZero)
{
    // A library that loads but has none of x264's functions.
    X264Loader notX264("libc.so.6");
    testing::internal::CaptureStderr();
    int nalCount = 5;
    x264_nal_t* nals = nullptr;
    int size = notX264.lazyX264EncoderEncode(nullptr, &nals, &nalCount, nullptr, nullptr);
    x264_t* encoder = notX264.lazyX264EncoderOpen(nullptr);
    x264_param_t param{};
    int preset = notX264.lazyX264ParamDefaultPreset(&param, "ultrafast", "zerolatency");
    notX264.lazyX264EncoderClose(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(notX264.isLoaded());
    EXPECT_EQ(size, 0);
    EXPECT_EQ(encoder, nullptr);
    EXPECT_EQ(preset, 0);
    EXPECT_NE(err.find("ERROR: [H264Encoder] Unable to get the symbol \"x264_encoder_encode\": "), std::string::npos)
        << err;
    EXPECT_NE(err.find("\"x264_encoder_open_164\""), std::string::npos) << err;
    EXPECT_NE(err.find("\"x264_encoder_close\""), std::string::npos) << err;
}

struct PresetCase {
    uint32_t width, height, fps, vbv, bitrate;
};

TEST(H264Encoder, PresetParametersGiveAConstantRate)
{
    for (const PresetCase& c : {PresetCase{1920, 1080, 30, 300, 9000}, PresetCase{1280, 720, 24, 150, 3600},
                                PresetCase{640, 360, 24, 50, 1200}}) {
        SCOPED_TRACE(c.width);
        H264Encoder encoder;
        ASSERT_TRUE(encoder.setupEncoder(c.width, c.height, c.fps, c.vbv));
        const x264_param_t& p = encoder.parameters();
        EXPECT_EQ(p.i_width, int(c.width));
        EXPECT_EQ(p.i_height, int(c.height));
        EXPECT_EQ(p.i_fps_num, c.fps);
        EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
        EXPECT_EQ(p.rc.i_bitrate, int(c.bitrate));
        EXPECT_EQ(p.rc.i_vbv_max_bitrate, int(c.bitrate));
        EXPECT_EQ(p.rc.i_vbv_buffer_size, int(c.vbv));
        EXPECT_EQ(p.rc.b_filler, 1);
        EXPECT_EQ(p.b_cabac, 0);
        EXPECT_EQ(p.i_bframe, 0);
        EXPECT_EQ(p.b_aud, 1);
        // No keyframe of the encoder's own: no interval, no scene cuts;
        // IDR pictures carry their parameter sets.
        EXPECT_EQ(p.i_keyint_max, X264_KEYINT_MAX_INFINITE);
        EXPECT_EQ(p.i_scenecut_threshold, 0);
        EXPECT_EQ(p.b_repeat_headers, 1);
        EXPECT_EQ(p.b_intra_refresh, 0);
        // The pictures are BT.601 limited range.
        EXPECT_EQ(p.vui.b_fullrange, 0);
        EXPECT_EQ(p.vui.i_colmatrix, 6);
        // A second set-up replaces the first encoder.
        ASSERT_TRUE(encoder.setupEncoder(320, 180, 24, 50));
        EXPECT_EQ(encoder.parameters().i_width, 320);
        EXPECT_TRUE(encoder.isOpen());
        encoder.closeEncoder();
        EXPECT_FALSE(encoder.isOpen());
    }
}

class FrameManagerTest : public ::testing::Test {
protected:
    FakeClock clock{10'000'000'000};
    PatternSource pattern{320, 180};
    FrameManager frames{320, 180, 24, 50, clock};
};

TEST_F(FrameManagerTest, EncodesTheLatestSurfaceIntoAccessUnits)
{
    ASSERT_TRUE(frames.isOpen());
    frames.updateLatestVideoFrame(pattern.frame(0));
    const uint64_t start = clock.nowNanoseconds() - 250'000'000;
    EXPECT_EQ(frames.pushVideoFrame(start), 250'000'000u);
    frames.updateLatestVideoFrame(pattern.frame(1));
    clock.advance(41'666'666);
    EXPECT_EQ(frames.pushVideoFrame(start), 291'666'666u);

    auto idr = frames.popVideoChunk();
    auto p = frames.popVideoChunk();
    EXPECT_TRUE(idr.randomAccess);
    EXPECT_FALSE(p.randomAccess);
    // Every access unit starts with a delimiter; the first carries the
    // parameter sets and the IDR slice.
    auto idrTypes = nalTypes(idr);
    auto pTypes = nalTypes(p);
    ASSERT_FALSE(idrTypes.empty());
    ASSERT_FALSE(pTypes.empty());
    EXPECT_EQ(idrTypes.front(), 9);
    EXPECT_EQ(pTypes.front(), 9);
    EXPECT_NE(std::find(idrTypes.begin(), idrTypes.end(), 7), idrTypes.end());
    EXPECT_NE(std::find(idrTypes.begin(), idrTypes.end(), 5), idrTypes.end());
    EXPECT_NE(std::find(pTypes.begin(), pTypes.end(), 1), pTypes.end());
    EXPECT_EQ(frames.peekVideoTimestamp(), 0u);
}

// A surface of one flat colour: the hardest cut from the moving pattern.
NV12SurfaceRef flatSurface(int width, int height, uint8_t luma)
{
    auto surface = NV12Surface::create(width, height);
    std::fill(surface->storage.begin(), surface->storage.end(), uint8_t(128));
    std::fill(surface->planeY(), surface->planeY() + size_t(surface->strideY) * size_t(height), luma);
    return surface;
}

// Before: an IDR picture came every second ({0, 24, 48, 60, 84, 108, ...}
// here), and within the one-picture VBV each one blurred a still screen for
// a moment. Now the only IDR pictures are the first one and those asked for
// (a joining reader's and its follow-ups), each with SPS and PPS; the
// encoder adds none of its own over a long run, and none on a change of
// scene (x264's scene-cut detection would make one where the screen turns
// from the moving pattern to a flat picture and back).
TEST_F(FrameManagerTest, IDRPicturesOnlyFirstAndWhereAskedFor)
{
    const uint64_t start = clock.nowNanoseconds();
    const std::vector<int> asked = {60, 61, 300, 500};
    std::vector<int> idr;
    for (int i = 0; i < 24 * 30; ++i) {
        if (std::find(asked.begin(), asked.end(), i) != asked.end()) frames.requestKeyframe();
        const bool cut = (i / 48) % 2 == 1;  // two seconds of pattern, two flat
        frames.updateLatestVideoFrame(cut ? flatSurface(320, 180, uint8_t(16 + i % 200)) : pattern.frame(uint64_t(i)));
        clock.advance(41'666'666);
        ASSERT_NE(frames.pushVideoFrame(start), 0u) << i;
        FrameManager::MediaDataChunk chunk = frames.popVideoChunk();
        const auto types = nalTypes(chunk);
        const bool hasIdrSlice = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(chunk.randomAccess, hasIdrSlice) << i;
        // Nor an intra picture that is no IDR (which a scene cut makes when
        // no keyframe is allowed): it would cost as much as a keyframe.
        if (!hasIdrSlice) EXPECT_EQ(sliceTypes(chunk), std::vector<int>({0})) << i;
        if (!hasIdrSlice) continue;
        idr.push_back(i);
        // Delimiter, SPS, PPS, then the picture.
        ASSERT_GE(types.size(), 4u) << i;
        EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), std::vector<int>({9, 7, 8})) << i;
    }
    EXPECT_EQ(idr, std::vector<int>({0, 60, 61, 300, 500}));
}

TEST_F(FrameManagerTest, TimestampsNeverCollideWithNoChunk)
{
    frames.updateLatestVideoFrame(pattern.frame(0));
    // No start time: timestamp 0.
    EXPECT_EQ(frames.pushVideoFrame(0), 0u);
    // A frame at the very origin is 1, not "no chunk".
    EXPECT_EQ(frames.pushVideoFrame(clock.nowNanoseconds()), 1u);
    frames.popVideoChunk();
    EXPECT_EQ(frames.peekVideoTimestamp(), 1u);

    EXPECT_EQ(frames.peekAudioTimestamp(), 0u);
    frames.pushAudioFrame(std::unique_ptr<uint8_t[]>(new uint8_t[10]()), 10, 0);
    EXPECT_EQ(frames.peekAudioTimestamp(), 1u);
    EXPECT_EQ(frames.audioChunkCount(), 1u);
    auto chunk = frames.popAudioChunk();
    EXPECT_TRUE(chunk.randomAccess);
    EXPECT_EQ(frames.audioChunkCount(), 0u);
}

TEST_F(FrameManagerTest, DropsFramesWhileThreeAreQueued)
{
    frames.updateLatestVideoFrame(pattern.frame(0));
    const uint64_t start = clock.nowNanoseconds() - 1'000'000;
    for (int i = 0; i < 3; ++i) EXPECT_NE(frames.pushVideoFrame(start), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(frames.pushVideoFrame(start), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "WARNING: dropping a video frame because the video queue is too large!\n");
    EXPECT_EQ(frames.videoChunkCount(), 3u);
    frames.popVideoChunk();
    EXPECT_NE(frames.pushVideoFrame(start), 0u);
}

TEST_F(FrameManagerTest, SameSurfaceTwiceKeepsOneReference)
{
    auto surface = pattern.frame(0);
    frames.updateLatestVideoFrame(surface);
    long held = surface.use_count();
    frames.updateLatestVideoFrame(surface);
    EXPECT_EQ(surface.use_count(), held);
    frames.updateLatestVideoFrame(pattern.frame(1));
    EXPECT_EQ(surface.use_count(), held - 1);  // the previous one is let go
}

TEST_F(FrameManagerTest, WaitForTheFirstSurfaceEndsOnCancel)
{
    auto result = std::async(std::launch::async, [&] { return frames.pushVideoFrame(1); });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    frames.cancelWaiting();
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(frames.videoChunkCount(), 0u);
}

TEST_F(FrameManagerTest, SurfaceOfAnotherSizeIsDropped)
{
    frames.updateLatestVideoFrame(PatternSource(640, 360).frame(0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(frames.pushVideoFrame(1), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames.videoChunkCount(), 0u);
}

TEST(FrameManagerDeathTest, NullSurfaceStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeClock clock;
    FrameManager frames(64, 64, 24, 50, clock);
    EXPECT_DEATH(frames.updateLatestVideoFrame(nullptr), "frame");
}

}  // namespace
