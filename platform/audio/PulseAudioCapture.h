#pragma once

#include "platform/audio/AudioCapture.h"

#include <chrono>
#include <memory>
#include <mutex>

class Clock;
class PulseContext;
struct pa_stream;

// AudioCapture on PulseAudio: a record stream (32-bit float, 2 channels,
// 44,100 Hz) from the capture device, encoded by libavcodec's native AAC
// encoder (LC) and framed in ADTS. Sound is read in blocks of about one
// frame as it arrives; the timestamps follow the sample count from the
// arrival time of the first block, follow the measured arrival times
// smoothly, and jump ahead when arrivals run more than 30 ms ahead of the
// count (sound lost, the device stalled or went idle). They never go back.
class PulseAudioCapture final : public AudioCapture {
public:
    explicit PulseAudioCapture(Clock& clock, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    PulseAudioCapture();
    ~PulseAudioCapture() override;

    AudioStatus start(const Options& options, SerialQueue& queue, Handlers handlers) override;
    void stop() override;
    bool isRunning() const override;

    struct Shared;

private:
    void stopLocked();

    Clock& clock_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex mutex_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<PulseContext> pulse_;
    pa_stream* stream_ = nullptr;
    SerialQueue* queue_ = nullptr;
};
