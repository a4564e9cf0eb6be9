#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class SerialQueue;

// Captured system audio for the capture engine: AAC LC frames of 1,024
// samples, 44,100 Hz, 2 channels, without ADTS header, each with its
// presentation time in monotonic nanoseconds (the clock of Clock::system()).
// The audio layer implements it; the engine adds the ADTS framing, drops
// frames inside an acceleration window and queues the rest.
class AudioFrameSource {
public:
    using FrameHandler = std::function<void(const uint8_t* aac, size_t length, uint64_t presentationTimeNs)>;
    using DropHandler = std::function<void()>;

    virtual ~AudioFrameSource() = default;

    // Routes the system output to the capture device and starts capturing.
    // Handler calls arrive only on `queue`, one at a time. Returns false when
    // nothing can be captured (no device): the stream then carries no audio
    // input, as with a capture device that is missing.
    virtual bool start(SerialQueue& queue, FrameHandler frames, DropHandler dropped) = 0;

    // Stops capturing and restores the system output. No handler call
    // starts after it returns. Idempotent.
    virtual void stop() = 0;
};

using AudioFrameSourceFactory = std::function<std::unique_ptr<AudioFrameSource>()>;
