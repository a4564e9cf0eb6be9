/*
 * Captures a PulseAudio source as float stereo at 44,100 Hz and encodes it into ADTS AAC frames
 * with FFmpeg, which is loaded at run time. On the PulseAudio thread, the read callback copies
 * samples into a shared buffer, feeds arrival times to AudioCaptureTiming and posts one drain
 * block to the caller's queue. On the queue, encodeAvailable() cuts the buffer into 1,024-sample
 * planar frames and notes each frame's capture time by its pts. It then hands each packet, with an
 * ADTS header and a strictly rising timestamp, to the frame handler. Shared holds this state, and
 * the blocks' strong references keep it alive. stopLocked() closes it, tears down the stream and
 * connection, and waits for a running handler.
 */
#include "platform/audio/PulseAudioCapture.h"

#include "platform/audio/AdtsHeader.h"
#include "platform/audio/AudioCaptureTiming.h"
#include "platform/audio/AudioLog.h"
#include "platform/audio/PulseContext.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SerialQueue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <dlfcn.h>

#include <atomic>
#include <type_traits>
#include <cstring>
#include <deque>

// FFmpeg's AAC encoder is opened only when a capture starts: linking it
// would map libavcodec and the libraries it pulls in (tens of them) into
// every session, including the many that mirror without system audio.
namespace lav {

// Two levels, so that the version macro is expanded before it is made into a string, giving the
// library name followed by the headers' major number.
#define SKYVANE_AV_STR2(x) #x
#define SKYVANE_AV_STR(x) SKYVANE_AV_STR2(x)

// Each pointer has exactly the type of the function it stands for, taken from the headers, so the
// wrappers below need no casts at their call sites.
struct Library {
    decltype(&::avcodec_find_encoder_by_name) find_encoder_by_name = nullptr;
    decltype(&::avcodec_alloc_context3) alloc_context3 = nullptr;
    decltype(&::avcodec_open2) open2 = nullptr;
    decltype(&::avcodec_free_context) free_context = nullptr;
    decltype(&::avcodec_send_frame) send_frame = nullptr;
    decltype(&::avcodec_receive_packet) receive_packet = nullptr;
    decltype(&::av_packet_alloc) packet_alloc = nullptr;
    decltype(&::av_packet_free) packet_free = nullptr;
    decltype(&::av_packet_unref) packet_unref = nullptr;
    decltype(&::av_frame_alloc) frame_alloc = nullptr;
    decltype(&::av_frame_free) frame_free = nullptr;
    decltype(&::av_frame_get_buffer) frame_get_buffer = nullptr;
    decltype(&::av_frame_make_writable) frame_make_writable = nullptr;
    decltype(&::av_channel_layout_copy) channel_layout_copy = nullptr;
    decltype(&::av_strerror) strerror = nullptr;
    bool loaded = false;
};

// The libraries of the ABI the headers describe; null when they (or one of
// the functions) are missing.
const Library* library()
{
    // The lambda runs once, on the first call, and its result, null included, is kept for every
    // later call. A failed load is not tried again, and static initialisation makes concurrent
    // first calls wait for that one load.
    static const Library* lib = [] () -> const Library* {
        // RTLD_NOW resolves every symbol at load time, so a broken library fails here. RTLD_LOCAL
        // keeps the library's symbols out of the process's global lookup.
        void* codec = ::dlopen("libavcodec.so." SKYVANE_AV_STR(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        void* util = ::dlopen("libavutil.so." SKYVANE_AV_STR(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!codec || !util) {
            qCWarning(lcAudio, "cannot load FFmpeg's libraries: %s", ::dlerror());
            return nullptr;
        }
        static Library l;
        bool ok = true;
        // ok stays true only if every lookup finds its symbol. All lookups are still made after
        // one fails.
        auto get = [&](void* handle, auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            ok = ok && fn;
        };
        get(codec, l.find_encoder_by_name, "avcodec_find_encoder_by_name");
        get(codec, l.alloc_context3, "avcodec_alloc_context3");
        get(codec, l.open2, "avcodec_open2");
        get(codec, l.free_context, "avcodec_free_context");
        get(codec, l.send_frame, "avcodec_send_frame");
        get(codec, l.receive_packet, "avcodec_receive_packet");
        get(codec, l.packet_alloc, "av_packet_alloc");
        get(codec, l.packet_free, "av_packet_free");
        get(codec, l.packet_unref, "av_packet_unref");
        get(util, l.frame_alloc, "av_frame_alloc");
        get(util, l.frame_free, "av_frame_free");
        get(util, l.frame_get_buffer, "av_frame_get_buffer");
        get(util, l.frame_make_writable, "av_frame_make_writable");
        get(util, l.channel_layout_copy, "av_channel_layout_copy");
        get(util, l.strerror, "av_strerror");
        if (!ok) {
            qCWarning(lcAudio, "FFmpeg's libraries lack a function the AAC encoder needs");
            return nullptr;
        }
        l.loaded = true;
        return &l;
    }();
    return lib;
}

const Library& lib()
{
    return *library();  // only reached once openEncoder found the library
}

// The first call openEncoder() makes. It returns null instead of dereferencing when the library is
// missing, and openEncoder() turns that into EncoderFailed.
const AVCodec* avcodec_find_encoder_by_name(const char* name)
{
    return library() ? lib().find_encoder_by_name(name) : nullptr;
}
AVCodecContext* avcodec_alloc_context3(const AVCodec* c) { return lib().alloc_context3(c); }
int avcodec_open2(AVCodecContext* c, const AVCodec* codec, AVDictionary** o) { return lib().open2(c, codec, o); }
// The free wrappers check the library because Shared's destructor calls them even when the encoder
// was never opened.
void avcodec_free_context(AVCodecContext** c)
{
    if (library()) lib().free_context(c);
}
int avcodec_send_frame(AVCodecContext* c, const AVFrame* f) { return lib().send_frame(c, f); }
int avcodec_receive_packet(AVCodecContext* c, AVPacket* p) { return lib().receive_packet(c, p); }
AVPacket* av_packet_alloc() { return lib().packet_alloc(); }
void av_packet_free(AVPacket** p)
{
    if (library()) lib().packet_free(p);
}
void av_packet_unref(AVPacket* p) { lib().packet_unref(p); }
AVFrame* av_frame_alloc() { return lib().frame_alloc(); }
void av_frame_free(AVFrame** f)
{
    if (library()) lib().frame_free(f);
}
int av_frame_get_buffer(AVFrame* f, int align) { return lib().frame_get_buffer(f, align); }
int av_frame_make_writable(AVFrame* f) { return lib().frame_make_writable(f); }
int av_channel_layout_copy(AVChannelLayout* d, const AVChannelLayout* s) { return lib().channel_layout_copy(d, s); }
int av_strerror(int code, char* text, size_t size)
{
    // With no library, text keeps its zero fill, so averror() returns an empty message.
    if (!library()) return -1;
    return lib().strerror(code, text, size);
}

}  // namespace lav

namespace {

constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
constexpr int kFrameSamples = 1024;
// Eight bytes per stereo sample frame. PulseAudio's byte counts are divided by this to get sample
// positions.
constexpr size_t kBytesPerSample = sizeof(float) * kChannels;

uint64_t samplesToNs(int64_t samples)
{
    return uint64_t(samples) * 1'000'000'000ULL / kSampleRate;
}

std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    lav::av_strerror(code, text, sizeof text);
    return text;
}

// Capture time of one sample position; later segments start where the
// timing was taken again.
struct Segment {
    int64_t sample;
    uint64_t ns;
};

}  // namespace

// State shared by the PulseAudio callbacks, the queue blocks and the owning capture. It is held
// through shared_ptr, so blocks posted before stop() keep it alive after the capture has let go of
// it.
struct PulseAudioCapture::Shared {
    explicit Shared(Clock& c) : clock(c) {}
    ~Shared()
    {
        lav::av_packet_free(&packet);
        lav::av_frame_free(&frame);
        lav::avcodec_free_context(&codec);
    }

    Clock& clock;
    SerialQueue* queue = nullptr;
    Handlers handlers;
    // Set by stopLocked(); every block checks it before it calls a handler.
    std::atomic<bool> closed{false};
    // exchange() lets only the first failure, from whichever thread, be logged and reported.
    std::atomic<bool> failureReported{false};

    // Filled on the PulseAudio thread, taken on the queue.
    std::mutex pcmMutex;
    std::vector<float> pcm;
    std::deque<Segment> newSegments;
    // True while a drain block is posted and has not yet taken pcm, so a burst of reads posts only
    // one block.
    bool drainPosted = false;

    // PulseAudio thread only.
    int64_t samplesRead = 0;
    AudioCaptureTiming timing{kSampleRate};

    // Queue only.
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> input;         // interleaved samples not yet encoded
    std::deque<Segment> segments;     // timing of the samples in `input` and later
    // Samples handed to the encoder so far, which is also the next frame's pts.
    int64_t samplesEncoded = 0;
    std::deque<Segment> frameTimes;   // pts of frames inside the encoder -> capture time
    uint64_t lastTimestamp = 0;

    // Drops each segment that a later one covers for this sample, then extrapolates from the
    // segment left in front. With no segment yet, it falls back to now. Example: with segment {0,
    // 5 s}, sample 44,100 gives 6 s. Positions only grow, so dropped segments are not needed
    // again.
    uint64_t captureTime(int64_t sample)
    {
        while (segments.size() > 1 && segments[1].sample <= sample) segments.pop_front();
        if (segments.empty()) return clock.nowNanoseconds();
        const Segment& s = segments.front();
        if (sample >= s.sample) return s.ns + samplesToNs(sample - s.sample);
        const uint64_t back = samplesToNs(s.sample - sample);
        return s.ns > back ? s.ns - back : 0;
    }

    // Drops frames whose pts is earlier than the packet's, then dates the packet from the first
    // frame left, counting back when the packet's pts is earlier. A packet 1,024 samples before a
    // frame dated t gets t - 23,219,954 ns.
    uint64_t packetTime(int64_t pts)
    {
        while (!frameTimes.empty() && frameTimes.front().sample < pts) frameTimes.pop_front();
        if (frameTimes.empty()) return captureTime(pts);
        const Segment& f = frameTimes.front();
        // The encoder's first packet starts before the first sample given to it.
        const uint64_t back = samplesToNs(f.sample - pts);
        return f.ns > back ? f.ns - back : 0;
    }

    void reportFailure(const AudioStatus& status)
    {
        if (failureReported.exchange(true)) return;
        qCWarning(lcAudio, "audio capture stopped: %s", status.message().c_str());
        auto self = this->shared();
        // If the last strong reference is already gone, the report is only logged and nothing is
        // posted.
        if (!self) return;
        queue->async([self, status] {
            if (!self->closed.load() && self->handlers.failed) self->handlers.failed(status);
        });
    }

    // Set by start(); lets PulseAudio callbacks (which get a raw pointer)
    // hand a reference to blocks on the queue.
    std::weak_ptr<Shared> weakSelf;
    std::shared_ptr<Shared> shared() { return weakSelf.lock(); }

    void encodeAvailable();
    void deliver(const AVPacket& pkt);
};

void PulseAudioCapture::Shared::encodeAvailable()
{
    {
        std::lock_guard lock(pcmMutex);
        // Cleared under the lock before pcm is taken, so samples added after this point post a new
        // drain.
        drainPosted = false;
        input.insert(input.end(), pcm.begin(), pcm.end());
        pcm.clear();
        for (const Segment& s : newSegments) segments.push_back(s);
        newSegments.clear();
    }
    size_t offset = 0;
    // Works only on whole frames of 2,048 floats; the remainder waits in input for the next drain.
    // closed is checked for each frame, so stop() takes effect part way through a drain.
    while (!closed.load() && input.size() - offset >= size_t(kFrameSamples) * kChannels) {
        // The encoder may still hold the frame's buffers from the last send; make_writable gives
        // this loop a buffer it may overwrite.
        if (lav::av_frame_make_writable(frame) < 0) {
            reportFailure({AudioError::EncoderFailed, "cannot prepare an audio frame for the encoder"});
            return;
        }
        // Planar format: data[0] is the left channel and data[1] the right, split out of
        // PulseAudio's interleaved L,R pairs.
        auto* left = reinterpret_cast<float*>(frame->data[0]);
        auto* right = reinterpret_cast<float*>(frame->data[1]);
        const float* src = input.data() + offset;
        for (int i = 0; i < kFrameSamples; ++i) {
            left[i] = src[2 * i];
            right[i] = src[2 * i + 1];
        }
        offset += size_t(kFrameSamples) * kChannels;
        frame->pts = samplesEncoded;
        // Recorded before sending, so packetTime() can find this frame's capture time when its
        // packet comes out, which may be several sends later.
        frameTimes.push_back({samplesEncoded, captureTime(samplesEncoded)});
        samplesEncoded += kFrameSamples;

        int rc = lav::avcodec_send_frame(codec, frame);
        if (rc < 0) {
            reportFailure({AudioError::EncoderFailed, "the AAC encoder refused a frame: " + averror(rc)});
            return;
        }
        // Takes every packet that is ready. EAGAIN means the encoder wants more input; any other
        // code is a failure.
        while ((rc = lav::avcodec_receive_packet(codec, packet)) == 0) {
            deliver(*packet);
            lav::av_packet_unref(packet);
        }
        if (rc != AVERROR(EAGAIN)) {
            reportFailure({AudioError::EncoderFailed, "the AAC encoder failed: " + averror(rc)});
            return;
        }
    }
    // Consumed floats are removed in one erase after the loop instead of once per frame.
    input.erase(input.begin(), input.begin() + ptrdiff_t(offset));
}

void PulseAudioCapture::Shared::deliver(const AVPacket& pkt)
{
    if (pkt.size <= 0) return;
    // A payload over 8,184 bytes cannot be described by the 13-bit frame_length.
    if (size_t(pkt.size) > AdtsHeader::kMaxPayloadLength) {
        qCWarning(lcAudio, "an AAC frame of %d bytes does not fit an ADTS frame; it is dropped", pkt.size);
        return;
    }
    uint64_t ts = packetTime(pkt.pts);
    // Keeps timestamps rising by at least 1 ns, even when slewing places a packet at or before the
    // previous one.
    if (ts <= lastTimestamp) ts = lastTimestamp + 1;
    lastTimestamp = ts;

    AudioFrame out;
    out.timestampNs = ts;
    out.data.resize(AdtsHeader::kSize + size_t(pkt.size));
    // The size here is between 8 and 8,191, so write() succeeds.
    AdtsHeader::write(out.data.data(), out.data.size());
    std::memcpy(out.data.data() + AdtsHeader::kSize, pkt.data, size_t(pkt.size));
    // Runs inside the drain block on the queue, so the handler is called directly.
    if (!closed.load() && handlers.frame) handlers.frame(std::move(out));
}

namespace {

// PulseAudio thread, main-loop lock held.
void readCallback(pa_stream* stream, size_t, void* userdata)
{
    auto* sh = static_cast<PulseAudioCapture::Shared*>(userdata);
    // Taken just before the readable size, so that size and now describe the same moment.
    const uint64_t now = sh->clock.nowNanoseconds();
    // The newest sample waiting here has just arrived; the oldest arrived
    // the duration of what is waiting before. The server's latency figure
    // is not used: for a null sink's monitor it lags behind by up to the
    // sink's render-ahead (hundreds of milliseconds) whenever a new stream
    // starts to play, which is exactly when the timing matters.
    const uint64_t waiting = samplesToNs(int64_t(pa_stream_readable_size(stream) / kBytesPerSample));
    // For example, 32,768 readable bytes are 4,096 samples, or 92,879,818 ns, so the oldest of
    // them arrived about 93 ms before now.
    const uint64_t oldestArrival = now > waiting ? now - waiting : 0;
    bool first = true;
    bool any = false;

    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        const size_t samples = bytes / kBytesPerSample;

        Segment reanchor{-1, 0};
        // Only the first fragment of a callback is observed, at the position of the oldest waiting
        // sample, because oldestArrival belongs to that sample.
        if (first) {
            if (const auto change = sh->timing.observe(sh->samplesRead, oldestArrival)) {
                if (change->jumpNs > 0)
                    qCInfo(lcAudio, "audio capture timing moved by %lld ms; taking it again",
                           (long long)(change->jumpNs / 1000000));
                reanchor = {change->anchor.sample, change->anchor.ns};
            }
            first = false;
        }

        {
            std::lock_guard lock(sh->pcmMutex);
            // Pushed under the same lock as the samples, so the queue never takes samples without
            // the segment that dates them.
            if (reanchor.sample >= 0) sh->newSegments.push_back(reanchor);
            const size_t at = sh->pcm.size();
            sh->pcm.resize(at + samples * kChannels);
            // A hole comes with null data and a nonzero size; filling it keeps the sample
            // positions counting through it.
            if (data)
                std::memcpy(sh->pcm.data() + at, data, samples * kBytesPerSample);
            else
                std::fill(sh->pcm.begin() + ptrdiff_t(at), sh->pcm.end(), 0.0f);  // a hole: silence
        }
        sh->samplesRead += int64_t(samples);
        // Each peeked fragment is dropped before the next peek.
        pa_stream_drop(stream);
        any = true;
    }

    if (!any) return;
    bool post = false;
    {
        std::lock_guard lock(sh->pcmMutex);
        // Posts only when no drain is pending; a pending drain will also take these samples.
        if (!sh->drainPosted) {
            sh->drainPosted = true;
            post = true;
        }
    }
    if (post) {
        // The block captures a strong reference, so Shared outlives stop() until the block has
        // run.
        if (auto self = sh->shared()) {
            sh->queue->async([self] {
                if (!self->closed.load()) self->encodeAvailable();
            });
        }
    }
}

// Runs on the PulseAudio thread when the record buffer overran. The report moves to the queue,
// like every other handler call.
void overflowCallback(pa_stream*, void* userdata)
{
    auto* sh = static_cast<PulseAudioCapture::Shared*>(userdata);
    auto self = sh->shared();
    if (!self) return;
    sh->queue->async([self] {
        if (!self->closed.load() && self->handlers.dropped) self->handlers.dropped();
    });
}

void streamStateCallback(pa_stream* stream, void* userdata)
{
    auto* sh = static_cast<PulseAudioCapture::Shared*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Only the end states are acted on. Once stop() has set closed, an end it causes is not
    // reported.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (!sh->closed.load())
            sh->reportFailure({AudioError::StreamFailed, std::string("the capture stream ended: ") +
                                                             pa_strerror(pa_context_errno(pa_stream_get_context(stream)))});
    }
}

// An idle sink with nothing playing renders in blocks of up to two seconds
// and would hand its monitor's new reader its first sound only at the end of
// the current block. Suspending and resuming it restarts its timing at the
// reader's short latency. Only done while nothing plays into it.
void wakeIdleSink(PulseContext& pulse, uint32_t sink)
{
    struct State {
        PulseContext::Request* request = nullptr;
        bool idle = false;
    } state;
    AudioStatus status = pulse.perform("read the device state", AudioError::NoServer, [&](pa_context* c, PulseContext::Request& r) {
        state.request = &r;
        return pa_context_get_sink_info_by_index(
            c, sink,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* st = static_cast<State*>(userdata);
                // Called once for each entry and again with eol set. eol > 0 is a normal end, and
                // eol < 0 finishes the request as failed.
                if (eol == 0 && info) {
                    st->idle = info->state == PA_SINK_IDLE;
                    return;
                }
                st->request->finish(eol > 0);
            },
            &state);
    });
    // Any failure here only skips the wake-up; the capture goes on.
    if (!status || !state.idle) return;
    // Suspends with 1, then resumes with 0. A failure is only logged, and the resume is still
    // tried.
    for (int suspend : {1, 0}) {
        status = pulse.perform("wake the device", AudioError::NoServer, [&](pa_context* c, PulseContext::Request& r) {
            return pa_context_suspend_sink_by_index(
                c, sink, suspend, [](pa_context*, int ok, void* userdata) { static_cast<PulseContext::Request*>(userdata)->finish(ok != 0); },
                &r);
        });
        if (!status) qCInfo(lcAudio, "%s", status.message().c_str());
    }
}

// Stores each allocation in Shared, so its destructor frees whatever was made when a later step
// returns an error.
AudioStatus openEncoder(PulseAudioCapture::Shared& sh, bool constantBitRate)
{
    const AVCodec* aac = lav::avcodec_find_encoder_by_name("aac");
    if (!aac) return {AudioError::EncoderFailed, "the AAC encoder is not available"};
    sh.codec = lav::avcodec_alloc_context3(aac);
    sh.frame = lav::av_frame_alloc();
    sh.packet = lav::av_packet_alloc();
    if (!sh.codec || !sh.frame || !sh.packet) return {AudioError::EncoderFailed, "out of memory for the AAC encoder"};
    sh.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    sh.codec->sample_rate = kSampleRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    lav::av_channel_layout_copy(&sh.codec->ch_layout, &stereo);
    sh.codec->profile = FF_PROFILE_AAC_LOW;
    sh.codec->time_base = AVRational{1, kSampleRate};
    // The encoder's bit-rate mode (its default) is its constant-rate
    // strategy; naming the default rate pins it. Without the request the
    // encoder keeps whatever it chooses.
    if (constantBitRate && sh.codec->bit_rate <= 0) sh.codec->bit_rate = 128000;
    int rc = lav::avcodec_open2(sh.codec, aac, nullptr);
    if (rc < 0) return {AudioError::EncoderFailed, "cannot open the AAC encoder: " + averror(rc)};
    // The drain loop and the timing both assume 1,024-sample frames, so any other frame size is
    // refused.
    if (sh.codec->frame_size != kFrameSamples)
        return {AudioError::EncoderFailed, "the AAC encoder uses frames of an unexpected size"};

    sh.frame->format = AV_SAMPLE_FMT_FLTP;
    sh.frame->sample_rate = kSampleRate;
    sh.frame->nb_samples = kFrameSamples;
    lav::av_channel_layout_copy(&sh.frame->ch_layout, &stereo);
    // Allocates both planes for 1,024 float samples, with the default alignment.
    rc = lav::av_frame_get_buffer(sh.frame, 0);
    if (rc < 0) return {AudioError::EncoderFailed, "cannot allocate an audio frame: " + averror(rc)};
    return AudioStatus::success();
}

}  // namespace

PulseAudioCapture::PulseAudioCapture(Clock& clock, std::chrono::milliseconds timeout) : clock_(clock), timeout_(timeout) {}

PulseAudioCapture::PulseAudioCapture() : PulseAudioCapture(Clock::system()) {}

PulseAudioCapture::~PulseAudioCapture()
{
    stop();
}

bool PulseAudioCapture::isRunning() const
{
    std::lock_guard lock(mutex_);
    return shared_ && !shared_->closed.load();
}

AudioStatus PulseAudioCapture::start(const Options& options, SerialQueue& queue, Handlers handlers)
{
    // All of start() runs under mutex_, so a stop() from another thread waits until start() has
    // finished or failed.
    std::lock_guard lock(mutex_);
    stopLocked();

    auto fail = [&](AudioStatus status) {
        qCWarning(lcAudio, "cannot capture audio from \"%s\": %s", options.captureDevice.c_str(), status.message().c_str());
        // Every failure path tears down what was set up so far, closing sh and waiting out the
        // queue.
        stopLocked();
        return status;
    };

    auto sh = std::make_shared<Shared>(clock_);
    sh->weakSelf = sh;
    sh->queue = &queue;
    sh->handlers = std::move(handlers);
    // Stored before anything is opened, so that fail() can find and close it.
    shared_ = sh;
    queue_ = &queue;

    // The encoder is opened first, so without FFmpeg nothing connects to the server.
    AudioStatus status = openEncoder(*sh, options.constantBitRate);
    if (!status) return fail(status);

    pulse_ = PulseContext::connect("SkyvaneTV audio capture", timeout_, status);
    if (!pulse_) return fail(status);
    // A raw pointer, so the connection does not keep Shared alive. stopLocked() resets pulse_
    // while it still holds a strong reference.
    pulse_->setOnFailure([raw = sh.get()] {
        if (!raw->closed.load()) raw->reportFailure({AudioError::NoServer, "the connection to the sound server was lost"});
    });

    struct Lookup {
        PulseContext::Request* request = nullptr;
        bool found = false;
        uint32_t monitoredSink = PA_INVALID_INDEX;
    } lookup;
    status = pulse_->perform("look up the capture device", AudioError::NoServer, [&](pa_context* c, PulseContext::Request& r) {
        lookup.request = &r;
        return pa_context_get_source_info_by_name(
            c, options.captureDevice.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* l = static_cast<Lookup*>(userdata);
                if (eol == 0 && info) {
                    l->found = true;
                    // PA_INVALID_INDEX for a source that is not a monitor, which later skips
                    // wakeIdleSink().
                    l->monitoredSink = info->monitor_of_sink;
                    return;
                }
                // Finishes as success even on an error end, so a missing source shows as found ==
                // false and becomes DeviceNotFound instead of a server error.
                l->request->finish(true);  // the end of the list, or "no such entity"
            },
            &lookup);
    });
    if (!status) return fail(status);
    if (!lookup.found) return fail({AudioError::DeviceNotFound, "capture device \"" + options.captureDevice + "\" is not found"});

    PulseContext::Request ready;
    status = [&]() -> AudioStatus {
        // Stream setup takes the main-loop lock, because the PulseAudio thread runs callbacks at
        // the same time.
        PulseLock pl(pulse_->mainloop());
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream_ = pa_stream_new(pulse_->context(), "SkyvaneTV capture", &spec, &map);
        if (!stream_) return {AudioError::StreamFailed, "cannot create the capture stream: " + pulse_->lastError()};

        // `ready` outlives the callback: it is replaced below before start() returns.
        pa_stream_set_state_callback(
            stream_,
            [](pa_stream* s, void* userdata) {
                auto* request = static_cast<PulseContext::Request*>(userdata);
                const pa_stream_state_t state = pa_stream_get_state(s);
                if (state == PA_STREAM_READY) request->finish(true);
                // READY finishes the request as success, and a failed or terminated stream
                // finishes it as failure; states in between are ignored.
                if (!PA_STREAM_IS_GOOD(state)) request->finish(false);
            },
            &ready);
        // Raw pointers: stopLocked() clears these callbacks under the main-loop lock before it
        // lets go of its reference.
        pa_stream_set_read_callback(stream_, readCallback, sh.get());
        pa_stream_set_overflow_callback(stream_, overflowCallback, sh.get());

        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);  // server defaults ...
        // 1,024 samples of 8 bytes each give 8,192 bytes per fragment.
        attr.fragsize = uint32_t(kFrameSamples * kBytesPerSample);  // ... but about one AAC frame per read
        // ADJUST_LATENCY asks the server to size its buffering to the requested fragment.
        // DONT_MOVE keeps the stream on this device instead of letting it be moved elsewhere.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, options.captureDevice.c_str(), &attr, flags) < 0)
            return {AudioError::StreamFailed, "cannot open the capture stream: " + pulse_->lastError()};
        return AudioStatus::success();
    }();
    if (!status) return fail(status);

    bool settled;
    {
        std::unique_lock wl(ready.mutex);
        // Waits outside the main-loop lock, so the PulseAudio thread can run the state callback.
        // The predicate guards against spurious wake-ups.
        settled = ready.done.wait_for(wl, timeout_, [&] { return ready.finished; });
    }
    {
        PulseLock pl(pulse_->mainloop());
        // Swapped before any return, so the callback never refers to ready once start() returns;
        // from here on, stream ends go to streamStateCallback.
        pa_stream_set_state_callback(stream_, streamStateCallback, sh.get());
    }
    if (!settled) return fail({AudioError::Timeout, "the capture stream did not open in time"});
    if (!ready.success) return fail({AudioError::StreamFailed, "cannot open the capture stream: " + pulse_->lastError()});

    if (lookup.monitoredSink != PA_INVALID_INDEX) wakeIdleSink(*pulse_, lookup.monitoredSink);

    qCInfo(lcAudio, "capturing audio from \"%s\" (AAC LC, %d Hz, %d channels, %lld bit/s)",
           options.captureDevice.c_str(), kSampleRate, kChannels, (long long)sh->codec->bit_rate);
    return AudioStatus::success();
}

void PulseAudioCapture::stop()
{
    std::lock_guard lock(mutex_);
    stopLocked();
}

void PulseAudioCapture::stopLocked()
{
    // shared_ is taken out first, so isRunning() reports false at once and a repeated stop finds
    // nothing to do.
    std::shared_ptr<Shared> sh = std::move(shared_);
    // Closed before the teardown, so an already queued block skips its handler and the stream's
    // end is not reported as a failure.
    if (sh) sh->closed.store(true);
    if (pulse_) {
        {
            PulseLock pl(pulse_->mainloop());
            if (stream_) {
                // Cleared under the lock before disconnecting, so no callback runs once the Shared
                // reference may be released.
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        pulse_.reset();  // stops the PulseAudio thread
    }
    // Let a handler that is running right now finish; later blocks see `closed`.
    if (sh && queue_ && !queue_->isCurrent()) queue_->sync([] {});
    queue_ = nullptr;
}
