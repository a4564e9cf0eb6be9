#include "app/H264Encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/prctl.h>

#include "platform/dispatch/Clock.h"

uint64_t machTimeToNanoseconds(uint64_t hostTime)
{
    return hostTime;
}

namespace {

// x264 asks for transparent huge pages for its picture buffers. At 1080p
// that rounds each buffer up to whole 2 MB pages and zeroes them on first
// touch: about 17 MB more resident memory for no measurable speed. Ordinary
// pages for the process, asked once, before the first encoder opens.
void preferOrdinaryPages()
{
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); });
}

}  // namespace

int H264KeyframeSettings::intervalFrames(uint32_t framesPerSecond) const
{
    if (libraryInterval) return 0;
    if (!(intervalSeconds > 0)) return X264_KEYINT_MAX_INFINITE;
    const double frames = intervalSeconds * double(framesPerSecond);
    if (frames >= double(X264_KEYINT_MAX_INFINITE)) return X264_KEYINT_MAX_INFINITE;
    return std::max(1, int(std::lround(frames)));
}

H264Encoder::H264Encoder(X264Loader& loader) : loader_(loader) {}

H264Encoder::~H264Encoder()
{
    closeEncoder();
}

bool H264Encoder::setupEncoder(uint32_t width, uint32_t height, uint32_t framesPerSecond, uint32_t vbvBufferSize,
                               const KeyframeSettings& keyframes)
{
    closeEncoder();
    std::memset(&param, 0, sizeof(param));

    loader_.lazyX264ParamDefaultPreset(&param, "ultrafast", "zerolatency");
    param.i_log_level = -1;
    param.i_width = int(width);
    param.i_height = int(height);
    param.i_fps_num = framesPerSecond;

    // Constant bit rate: the VBV buffer holds exactly one frame's worth of
    // bits and filler data keeps the rate up when the picture is still.
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_vbv_buffer_size = int(vbvBufferSize);
    param.rc.i_bitrate = int(framesPerSecond * vbvBufferSize);
    param.rc.i_vbv_max_bitrate = int(framesPerSecond * vbvBufferSize);
    param.rc.b_filler = 1;
    param.b_cabac = 0;

    // An access unit delimiter starts every access unit, as AVC in a
    // transport stream requires.
    param.b_aud = 1;
    // SPS and PPS ahead of every IDR picture, so that a reader can start at
    // any of them.
    param.b_repeat_headers = 1;
    // No keyframe of the encoder's own: every picture is asked for as a P
    // picture, and an IDR picture only where a reader needs one (the first
    // picture, a joining reader's and its follow-ups, FrameManager and
    // KeyframeSchedule). Over HTTP a reader loses nothing after the IDR it
    // started on, so a periodic one serves nobody in steady state, and within
    // the one-picture VBV an IDR picture gets the bytes of any other picture:
    // a detailed still screen collapses at each one and takes about a second
    // to sharpen again (bench/stream/keyframe_quality.py). With an IDR every
    // second a page of text pulsed from unreadable to sharp once a second;
    // with none it stays sharp for as long as it is still. Scene-cut
    // detection would add intra pictures of its own on a change of screen,
    // each as costly as a keyframe: off (the "ultrafast" preset has it off
    // already, and pictures asked for as P pictures keep their type).
    // A player that probes the stream before it decodes passes the join's
    // IDR by: the follow-ups are for it.
    param.i_scenecut_threshold = 0;
    if (const int interval = keyframes.intervalFrames(framesPerSecond)) {
        param.i_keyint_max = interval;
        param.i_keyint_min = X264_KEYINT_MIN_AUTO;
    }
    param.b_intra_refresh = keyframes.intraRefresh ? 1 : 0;
    // The pictures are BT.601 with limited range (NV12Surface); say so in
    // the VUI instead of leaving the decoder to guess.
    param.vui.b_fullrange = 0;
    param.vui.i_colmatrix = 6;  // smpte170m (BT.601)

    // One encoding thread. With "zerolatency" x264 otherwise cuts every
    // picture into one slice per thread (1.5 per core) and wakes a thread
    // for each: at 1080p30 on four cores that costs about 9 % more CPU than
    // one thread encoding the whole picture, which takes ~5 ms of the 33 ms
    // period. The stream keeps its profile, size, rate and pictures.
    param.i_threads = 1;

    loader_.lazyX264ParamApplyProfile(&param, "main");

    preferOrdinaryPages();
    encoder = loader_.lazyX264EncoderOpen(&param);
    if (!encoder) {
        std::fprintf(stderr, "ERROR: Failed to create H264 encoder!\n");
        return false;
    }
    return true;
}

void H264Encoder::closeEncoder()
{
    if (encoder) {
        loader_.lazyX264EncoderClose(encoder);
        encoder = nullptr;
    }
}

int H264Encoder::encodeFrame(x264_picture_t* pictureIn, x264_nal_t** nals, int* nalCount, bool* keyframe)
{
    *nals = nullptr;
    *nalCount = 0;
    if (keyframe) *keyframe = false;
    if (!encoder) return 0;
    x264_picture_t pictureOut;
    std::memset(&pictureOut, 0, sizeof(pictureOut));
    int size = loader_.lazyX264EncoderEncode(encoder, nals, nalCount, pictureIn, &pictureOut);
    if (keyframe && size > 0) *keyframe = pictureOut.b_keyframe != 0;
    return size;
}
