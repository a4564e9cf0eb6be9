#pragma once

#include "platform/audio/AudioCapture.h"

#include <atomic>
#include <memory>
#include <mutex>

// An AudioCapture that delivers what the test hands it, on the queue given
// to start(), with the same stop guarantee as the real one.
class FakeAudioCapture final : public AudioCapture {
public:
    ~FakeAudioCapture() override;

    AudioStatus start(const Options& options, SerialQueue& queue, Handlers handlers) override;
    void stop() override;
    bool isRunning() const override;

    // The status the next start() returns (success by default).
    void setStartResult(AudioStatus status);
    Options lastOptions() const;

    // Deliver one frame / report a drop / report a failure (asynchronously).
    void deliver(AudioFrame frame);
    void reportDrop();
    void reportFailure(AudioStatus status);

private:
    struct Run {
        SerialQueue* queue = nullptr;
        Handlers handlers;
        std::atomic<bool> closed{false};
    };

    mutable std::mutex mutex_;
    std::shared_ptr<Run> run_;
    AudioStatus startResult_;
    Options lastOptions_;
};
