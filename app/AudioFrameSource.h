#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <QString>

class SerialQueue;

// Captured system audio for the capture engine: AAC LC frames of 1,024
// samples, 44,100 Hz, 2 channels, without ADTS header, each with its
// presentation time in monotonic nanoseconds (the clock of Clock::system()).
// The audio layer implements it; the engine adds the ADTS framing (once),
// drops frames inside an acceleration window and queues the rest.
class AudioFrameSource {
public:
    using FrameHandler = std::function<void(const uint8_t* aac, size_t length, uint64_t presentationTimeNs)>;
    using DropHandler = std::function<void()>;
    // Capture broke after it started (sound server gone, device removed);
    // no frame follows. Called at most once, with the reason.
    using FailHandler = std::function<void(const QString& reason)>;

    struct Handlers {
        FrameHandler frames;
        DropHandler dropped;
        FailHandler failed;
    };

    virtual ~AudioFrameSource() = default;

    // Routes the system output to the capture device and starts capturing.
    // Handler calls arrive only on `queue`, one at a time. Returns false when
    // nothing can be captured (no sound server, no device, the output could
    // not be switched, the capture did not open); the reason has been
    // logged, and the engine carries silent audio instead.
    virtual bool start(SerialQueue& queue, Handlers handlers) = 0;

    // Stops capturing and restores the system output. No handler call
    // starts after it returns. Idempotent; also right after a failed start.
    virtual void stop() = 0;
};

using AudioFrameSourceFactory = std::function<std::unique_ptr<AudioFrameSource>()>;
