#pragma once

#include "platform/audio/AudioStatus.h"
#include "platform/audio/VirtualAudioDevice.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class SerialQueue;

// One encoded audio frame: a 7-byte ADTS header followed by one raw AAC LC
// frame of 1,024 samples (44,100 Hz, 2 channels).
struct AudioFrame {
    std::vector<uint8_t> data;
    // Monotonic time (Clock, nanoseconds) at which the frame's first sample
    // was captured. Strictly increasing from frame to frame.
    uint64_t timestampNs = 0;
};

// Captures a capture device's sound as ADTS AAC frames, like a capture
// session with an AAC audio data output: every frame is handed to the
// handlers on the queue given to start().
class AudioCapture {
public:
    struct Options {
        std::string captureDevice = VirtualAudioDevice::kCaptureDeviceId;
        // Ask the encoder for a constant bit rate; otherwise the rate control
        // is the encoder's own choice.
        bool constantBitRate = true;
    };

    struct Handlers {
        std::function<void(AudioFrame&&)> frame;
        // Sound was lost because the frames were not taken fast enough.
        std::function<void()> dropped;
        // Capture broke after it started (server gone, device removed); no
        // frames follow. Reported once.
        std::function<void(const AudioStatus&)> failed;
    };

    virtual ~AudioCapture() = default;

    // Opens the device and the encoder. On failure nothing runs and the
    // status says why (NoServer, Timeout, DeviceNotFound, StreamFailed,
    // EncoderFailed). The handlers run on `queue`, which must outlive the
    // capture's run.
    virtual AudioStatus start(const Options& options, SerialQueue& queue, Handlers handlers) = 0;

    // Ends the capture promptly. When stop() returns no handler runs any
    // more: called from another thread it waits for a handler that is
    // running on the queue right now, so the caller must not hold a lock that
    // the handlers take. Called from a handler it returns at once and no
    // further handler runs. Idempotent.
    virtual void stop() = 0;

    virtual bool isRunning() const = 0;
};
