#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "app/H264Encoder.h"
#include "platform/display/NV12Surface.h"

class Clock;

// Stands between capture and multiplexing: keeps the newest display surface,
// encodes it on demand into one H.264 access unit, and queues encoded video
// and ADTS audio frames for the multiplexer. Pictures are encoded as P
// pictures except the first and those asked for with requestKeyframe(); a
// still screen therefore keeps refining instead of being redrawn from a
// keyframe's budget.
class FrameManager : public H264Encoder {
public:
    // One encoded access unit or one ADTS frame. A timestamp of 0 means
    // "no chunk" to the peek operations, so real timestamps are at least 1.
    struct MediaDataChunk {
        std::unique_ptr<uint8_t[]> data;
        uint64_t size = 0;
        uint64_t timestamp = 0;
        // A decoder can start here: an IDR access unit, or any audio frame.
        bool randomAccess = false;

        bool isEmpty() const { return !data && size == 0 && timestamp == 0; }
        void reset() { *this = MediaDataChunk(); }
    };
    using ChunkQueue = std::deque<MediaDataChunk>;

    // A frame is dropped instead of encoded while this many are queued.
    static constexpr size_t kMaxQueuedVideoChunks = 3;

    FrameManager(uint32_t width, uint32_t height, uint32_t framesPerSecond, uint32_t vbvBufferSize,
                 Clock& clock = defaultClock(), X264Loader& loader = X264Loader::shared(),
                 const KeyframeSettings& keyframes = KeyframeSettings());
    ~FrameManager();

    // Called by the display stream for every complete frame.
    void updateLatestVideoFrame(NV12SurfaceRef surface);

    // Encodes the latest surface and queues it. Returns the chunk's media
    // timestamp (nanoseconds after startTime), or 0 when the frame was
    // dropped or the wait for a first surface was cancelled.
    uint64_t pushVideoFrame(uint64_t startTime);

    // Queues one ADTS frame; the queue takes ownership of data.
    void pushAudioFrame(std::unique_ptr<uint8_t[]> data, uint64_t size, uint64_t timestamp);

    // Queues an already encoded access unit (tools and benchmarks that feed
    // a recorded elementary stream through the multiplexer).
    void pushVideoChunk(std::unique_ptr<uint8_t[]> data, uint64_t size, uint64_t timestamp, bool keyframe);

    MediaDataChunk popVideoChunk();
    MediaDataChunk popAudioChunk();
    uint64_t peekVideoTimestamp();
    uint64_t peekAudioTimestamp();
    size_t videoChunkCount();
    size_t audioChunkCount();

    static void clearQueue(ChunkQueue& queue);

    // The next encoded picture is an IDR picture with SPS and PPS ahead of
    // it. Every other picture is asked for as a P picture and the encoder
    // places no keyframe of its own (H264Encoder), so besides the first
    // picture these are the stream's only IDR pictures: the capture engine
    // asks for one when a reader joins and for the joining reader's
    // follow-ups (KeyframeSchedule). A request made while a picture is being
    // encoded applies to the next one.
    void requestKeyframe() { keyframeRequested = true; }
    bool isKeyframeRequested() const { return keyframeRequested.load(); }
    // Drops every queued video chunk.
    void dropVideoChunks();
    // Drops queued video chunks up to the first random-access one and
    // returns that one's timestamp (0 when none is queued; then every
    // queued video chunk was dropped).
    uint64_t dropVideoUntilRandomAccess();
    void dropAudioOlderThan(uint64_t timestamp);
    // Drops audio chunks outside [first, last].
    void dropAudioOutside(uint64_t first, uint64_t last);
    // Timestamps of the oldest and newest queued video chunks; false when
    // none is queued.
    bool videoTimestampRange(uint64_t& oldest, uint64_t& newest);

    // Ends a pushVideoFrame that waits for the first surface, now and for
    // every later call; used when the session stops.
    void cancelWaiting();

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    static Clock& defaultClock();

    const uint32_t width_;
    const uint32_t height_;
    Clock& clock_;
    NV12SurfaceRef latestFrame;
    ChunkQueue videoChunks;
    ChunkQueue audioChunks;
    std::mutex surfaceMutex;
    std::condition_variable surfaceArrived;
    std::mutex videoChunksMutex;
    std::mutex audioChunksMutex;
    std::atomic<bool> waitingCancelled{false};
    std::atomic<bool> keyframeRequested{false};
};
