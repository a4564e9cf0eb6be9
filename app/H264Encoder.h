#pragma once

#include <cstdint>

#include "app/X264Loader.h"

// Monotonic nanoseconds of a host tick count. The host ticks here are
// already nanoseconds of CLOCK_MONOTONIC, so the conversion is the identity;
// every monotonic time of the capture pipeline goes through it.
uint64_t machTimeToNanoseconds(uint64_t hostTime);

// Where the encoder places keyframes of its own. The programs let it place
// none: x264's interval is endless and its scene-cut detection off, so the
// only IDR pictures are the first one and those asked for picture by picture
// (a joining reader's and its follow-ups, KeyframeSchedule). Periodic
// keyframes are for comparisons in the developer tools only.
struct H264KeyframeSettings {
    // Seconds between periodic IDR pictures, each with SPS and PPS ahead of
    // it; 0: none.
    double intervalSeconds = 0;
    // x264's own interval (250 pictures) instead of intervalSeconds.
    bool libraryInterval = false;
    // Periodic intra refresh instead of IDR pictures: a column of intra
    // blocks sweeps the picture once per interval (which must be given) and
    // every sweep starts with SPS, PPS and a recovery point.
    bool intraRefresh = false;

    // x264's keyframe interval in pictures at a frame rate:
    // X264_KEYINT_MAX_INFINITE for none, 0 to leave x264's own.
    int intervalFrames(uint32_t framesPerSecond) const;
};

// One x264 encoder configured for live, low-latency screen video at a
// constant bit rate. x264 is reached through X264Loader, never linked.
class H264Encoder {
public:
    using KeyframeSettings = H264KeyframeSettings;

    explicit H264Encoder(X264Loader& loader = X264Loader::shared());
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // (Re)configures and opens the encoder. false when it could not be
    // opened; the encoder then stays closed and nothing may be encoded.
    bool setupEncoder(uint32_t width, uint32_t height, uint32_t framesPerSecond, uint32_t vbvBufferSize,
                      const KeyframeSettings& keyframes = KeyframeSettings());
    void closeEncoder();
    bool isOpen() const { return encoder != nullptr; }

    // Encodes one picture. Returns the size of the access unit now in
    // *nals (0 or less: nothing came out, or no encoder is open). When
    // keyframe is given it tells whether the access unit is an IDR picture.
    int encodeFrame(x264_picture_t* pictureIn, x264_nal_t** nals, int* nalCount, bool* keyframe = nullptr);

    void initPicture(x264_picture_t* picture) { loader_.lazyX264PictureInit(picture); }

    // The parameter set of the last set-up.
    const x264_param_t& parameters() const { return param; }

protected:
    x264_param_t param{};
    x264_t* encoder = nullptr;

private:
    X264Loader& loader_;
};
