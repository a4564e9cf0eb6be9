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
    int keyint;  // pictures between IDR pictures: one second
};

TEST(H264Encoder, PresetParametersGiveAConstantRate)
{
    for (const PresetCase& c : {PresetCase{1920, 1080, 30, 300, 9000, 30}, PresetCase{1280, 720, 24, 150, 3600, 24},
                                PresetCase{640, 360, 24, 50, 1200, 24}}) {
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
        // A decoder that starts late finds an IDR picture with its
        // parameter sets within a second.
        EXPECT_EQ(p.i_keyint_max, c.keyint);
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

// Before: x264's own interval was left as it was, so after the first
// picture the next IDR came 250 pictures later (10.4 s at 24 fps): a
// television that probed the stream first passed the first IDR by and
// played sound without a picture for ten seconds. Now one comes every
// second, each with SPS and PPS; a picture forced for a joining reader is
// one too, and the interval counts on from it.
TEST_F(FrameManagerTest, AnIDRPictureWithParameterSetsEverySecond)
{
    const uint64_t start = clock.nowNanoseconds();
    std::vector<int> idr;
    for (int i = 0; i < 24 * 4; ++i) {
        if (i == 60) frames.requestKeyframe();
        frames.updateLatestVideoFrame(pattern.frame(uint64_t(i)));
        clock.advance(41'666'666);
        ASSERT_NE(frames.pushVideoFrame(start), 0u) << i;
        FrameManager::MediaDataChunk chunk = frames.popVideoChunk();
        const auto types = nalTypes(chunk);
        const bool hasIdrSlice = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(chunk.randomAccess, hasIdrSlice) << i;
        if (!hasIdrSlice) continue;
        idr.push_back(i);
        // Delimiter, SPS, PPS, then the picture.
        ASSERT_GE(types.size(), 4u) << i;
        EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), std::vector<int>({9, 7, 8})) << i;
    }
    EXPECT_EQ(idr, std::vector<int>({0, 24, 48, 60, 84}));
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
