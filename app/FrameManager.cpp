/*
 * Holds the newest display surface under surfaceMutex, encodes it with x264 on demand into one
 * access unit and queues that for the multiplexer next to audio frames and ready-made video
 * chunks. Each queue has its own mutex, so the producers and the multiplexer's pops, peeks and
 * drops do not wait on the encoder. A timestamp of 0 is raised to 1 before it is queued, because 0
 * tells the peek operations that a queue is empty.
 */
#include "app/FrameManager.h"

#include <cstdio>
#include <cstring>

#include "app/StreamAssert.h"
#include "platform/dispatch/Clock.h"

Clock& FrameManager::defaultClock()
{
    return Clock::system();
}

FrameManager::FrameManager(uint32_t width, uint32_t height, uint32_t framesPerSecond, uint32_t vbvBufferSize,
                           Clock& clock, X264Loader& loader, const KeyframeSettings& keyframes)
    : H264Encoder(loader), width_(width), height_(height), clock_(clock)
{
    setupEncoder(width, height, framesPerSecond, vbvBufferSize, keyframes);
}

FrameManager::~FrameManager()
{
    cancelWaiting();
    // scoped_lock takes all three mutexes together without a lock-order deadlock, so no push or
    // pop on another thread overlaps the release.
    std::scoped_lock lock(surfaceMutex, videoChunksMutex, audioChunksMutex);
    latestFrame.reset();
    clearQueue(videoChunks);
    clearQueue(audioChunks);
    // The H264Encoder part closes the encoder.
}

void FrameManager::updateLatestVideoFrame(NV12SurfaceRef surface)
{
    STREAM_ASSERT(surface, "frame");
    NV12SurfaceRef previous;
    {
        std::lock_guard lock(surfaceMutex);
        // The same surface again changes nothing and wakes no waiter.
        if (surface == latestFrame) return;
        previous = std::move(latestFrame);
        latestFrame = std::move(surface);
    }
    // Wakes a pushVideoFrame waiting for its first surface; the notify comes after the mutex is
    // let go.
    surfaceArrived.notify_all();
    // previous is released here, after the mutex was let go.
}

void FrameManager::cancelWaiting()
{
    {
        std::lock_guard lock(surfaceMutex);
        // The flag is never cleared, so every later pushVideoFrame that finds no surface returns 0
        // at once.
        waitingCancelled = true;
    }
    surfaceArrived.notify_all();
}

uint64_t FrameManager::pushVideoFrame(uint64_t startTime)
{
    {
        // Wait for the first surface; a stop of the session ends the wait.
        std::unique_lock lock(surfaceMutex);
        surfaceArrived.wait(lock, [&] { return latestFrame || waitingCancelled; });
        if (!latestFrame) return 0;
    }

    // Checked before encoding, so a backed-up multiplexer costs no encoder time: with 3 chunks
    // queued the frame is dropped and 0 returned.
    if (videoChunkCount() >= kMaxQueuedVideoChunks) {
        std::printf("WARNING: dropping a video frame because the video queue is too large!\n");
        std::fflush(stdout);
        return 0;
    }

    MediaDataChunk chunk;
    {
        std::lock_guard lock(surfaceMutex);
        // surfaceMutex stays held through the encode, so updateLatestVideoFrame blocks until this
        // picture is done.
        NV12SurfaceRef surface = latestFrame;

        uint64_t timestamp = 0;
        // Example: now 1,000,040,000 and startTime 1,000,000,000 give 40,000 ns; now equal to or
        // before startTime gives 0, which becomes 1.
        if (startTime != 0) {
            uint64_t now = machTimeToNanoseconds(clock_.nowNanoseconds());
            // 0 stands for "no chunk", so a frame at the very origin is 1.
            timestamp = now > startTime ? now - startTime : 0;
            if (timestamp == 0) timestamp = 1;
        }

        const uint8_t* plane1 = surface->planeY();
        const uint8_t* plane2 = surface->planeUV();
        STREAM_ASSERT(plane1 && plane2, "plane1 && plane2");
        // Sizes are computed in int64_t so that height times stride cannot overflow int; a
        // 1080-line Y plane with stride 1920 takes 2,073,600 bytes.
        int64_t plane1Size = int64_t(surface->height) * surface->strideY;
        int64_t plane2Size = int64_t(surface->heightUV()) * surface->strideUV;
        STREAM_ASSERT(plane1Size > 0 && plane2Size > 0, "plane1Size > 0 && plane2Size > 0");
        STREAM_ASSERT(surface->storage.size() >= size_t(plane1Size + plane2Size), "surface storage");

        if (!isOpen()) return 0;  // no encode without an open encoder
        // A surface of another size than the one the encoder was set up for cannot be encoded into
        // this stream.
        if (uint32_t(surface->width) != width_ || uint32_t(surface->height) != height_) {
            std::fprintf(stderr, "WARNING: dropping a %dx%d video frame, the encoder expects %ux%u\n",
                         surface->width, surface->height, width_, height_);
            return 0;
        }

        x264_picture_t picture;
        std::memset(&picture, 0, sizeof(picture));
        initPicture(&picture);
        // A reader that just joined (or its player, after a probe) needs a
        // picture it can start on. Every other picture is asked for as a P
        // picture; the encoder adds no keyframe of its own.
        const bool forceKeyframe = keyframeRequested.exchange(false);
        picture.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_P;
        picture.img.i_csp = X264_CSP_NV12;
        picture.img.i_plane = 2;
        picture.img.i_stride[0] = surface->strideY;
        picture.img.i_stride[1] = surface->strideUV;
        // x264 only reads the input planes.
        picture.img.plane[0] = const_cast<uint8_t*>(plane1);
        picture.img.plane[1] = const_cast<uint8_t*>(plane2);

        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        bool keyframe = false;
        int totalBytes = encodeFrame(&picture, &nals, &nalCount, &keyframe);
        if (totalBytes <= 0 || !nals || nalCount <= 0) {
            // Restores the request, so the next picture is still an IDR picture.
            if (forceKeyframe) keyframeRequested = true;
            // Only a missing x264 function gets here (reported by the loader).
            std::fprintf(stderr, "ERROR: the H.264 encoder returned no access unit; frame dropped\n");
            return 0;
        }

        // The nothrow allocation yields null on failure, which the assertion below catches.
        chunk.data.reset(new (std::nothrow) uint8_t[size_t(totalBytes)]);
        STREAM_ASSERT(chunk.data, "chunk->data");
        // The NAL units of one frame lie one after another from the first
        // one's payload on, each with its start code.
        std::memcpy(chunk.data.get(), nals[0].p_payload, size_t(totalBytes));
        chunk.size = uint64_t(totalBytes);
        chunk.timestamp = timestamp;
        // Taken from the encoder's keyframe flag rather than from forceKeyframe, so the first
        // picture, which is also an IDR picture, counts as a random-access chunk.
        chunk.randomAccess = keyframe;
    }

    uint64_t timestamp = chunk.timestamp;
    std::lock_guard lock(videoChunksMutex);
    // Queued under the video mutex only, after the surface lock was let go.
    videoChunks.push_back(std::move(chunk));
    return timestamp;
}

void FrameManager::pushAudioFrame(std::unique_ptr<uint8_t[]> data, uint64_t size, uint64_t timestamp)
{
    if (!data || size == 0) return;
    MediaDataChunk chunk;
    chunk.data = std::move(data);
    chunk.size = size;
    chunk.timestamp = timestamp ? timestamp : 1;  // 0 stands for "no chunk"
    // Every audio frame is a point a decoder can start from.
    chunk.randomAccess = true;
    std::lock_guard lock(audioChunksMutex);
    audioChunks.push_back(std::move(chunk));
}

void FrameManager::pushVideoChunk(std::unique_ptr<uint8_t[]> data, uint64_t size, uint64_t timestamp, bool keyframe)
{
    if (!data || size == 0) return;
    MediaDataChunk chunk;
    chunk.data = std::move(data);
    chunk.size = size;
    chunk.timestamp = timestamp ? timestamp : 1;
    chunk.randomAccess = keyframe;
    std::lock_guard lock(videoChunksMutex);
    videoChunks.push_back(std::move(chunk));
}

FrameManager::MediaDataChunk FrameManager::popVideoChunk()
{
    std::lock_guard lock(videoChunksMutex);
    // An empty queue returns a default chunk, whose isEmpty() is true.
    if (videoChunks.empty()) return {};
    MediaDataChunk chunk = std::move(videoChunks.front());
    videoChunks.pop_front();
    return chunk;
}

FrameManager::MediaDataChunk FrameManager::popAudioChunk()
{
    std::lock_guard lock(audioChunksMutex);
    if (audioChunks.empty()) return {};
    MediaDataChunk chunk = std::move(audioChunks.front());
    audioChunks.pop_front();
    return chunk;
}

uint64_t FrameManager::peekVideoTimestamp()
{
    std::lock_guard lock(videoChunksMutex);
    return videoChunks.empty() ? 0 : videoChunks.front().timestamp;
}

uint64_t FrameManager::peekAudioTimestamp()
{
    std::lock_guard lock(audioChunksMutex);
    return audioChunks.empty() ? 0 : audioChunks.front().timestamp;
}

size_t FrameManager::videoChunkCount()
{
    std::lock_guard lock(videoChunksMutex);
    return videoChunks.size();
}

size_t FrameManager::audioChunkCount()
{
    std::lock_guard lock(audioChunksMutex);
    return audioChunks.size();
}

void FrameManager::clearQueue(ChunkQueue& queue)
{
    // Swapping with an empty deque frees every chunk's buffer at once.
    ChunkQueue empty;
    queue.swap(empty);
}

void FrameManager::dropVideoChunks()
{
    std::lock_guard lock(videoChunksMutex);
    clearQueue(videoChunks);
}

uint64_t FrameManager::dropVideoUntilRandomAccess()
{
    std::lock_guard lock(videoChunksMutex);
    while (!videoChunks.empty() && !videoChunks.front().randomAccess) videoChunks.pop_front();
    return videoChunks.empty() ? 0 : videoChunks.front().timestamp;
}

void FrameManager::dropAudioOlderThan(uint64_t timestamp)
{
    std::lock_guard lock(audioChunksMutex);
    while (!audioChunks.empty() && audioChunks.front().timestamp < timestamp) audioChunks.pop_front();
}

void FrameManager::dropAudioOutside(uint64_t first, uint64_t last)
{
    std::lock_guard lock(audioChunksMutex);
    // Scans the whole queue whatever its order; both bounds are kept, so first 100 and last 200
    // leave chunks at 100 and 200.
    std::erase_if(audioChunks, [&](const MediaDataChunk& c) { return c.timestamp < first || c.timestamp > last; });
}

bool FrameManager::videoTimestampRange(uint64_t& oldest, uint64_t& newest)
{
    std::lock_guard lock(videoChunksMutex);
    if (videoChunks.empty()) return false;
    oldest = videoChunks.front().timestamp;
    // Oldest and newest follow the order in which chunks were pushed, not a comparison of their
    // timestamps.
    newest = videoChunks.back().timestamp;
    return true;
}
