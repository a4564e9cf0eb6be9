#pragma once

#include <cstdint>
#include <optional>

// When each sample of a captured sound stream was played into the device,
// judged from when the samples reach the reader.
//
// Samples come at the device's rate but reach the reader late and unevenly: a
// sink renders ahead and hands over several reads' worth at once, and a busy
// machine delays the reader. Single arrivals therefore scatter by tens of
// milliseconds either way, while the true times lie on a line of one
// sample period. The timing is that line:
//   - it follows the arrivals' average a sixteenth at a time, and by no more
//     than kMaxSlewDivisor-th of the samples since the last arrival (at most
//     a frame's worth), so a frame's time never moves against its neighbour
//     by more than kFrameSamples / kMaxSlewDivisor samples;
//   - arrivals that are all later than the line by more than
//     kJumpThresholdNs for kJumpWindowNs of sound mean that sound was lost or
//     the device stalled: the line jumps ahead to the earliest of them;
//   - it never jumps back.
//
// One thread; pure arithmetic, so tests feed it arrivals of their own.
class AudioCaptureTiming {
public:
    static constexpr int64_t kJumpThresholdNs = 30'000'000;
    static constexpr int64_t kJumpWindowNs = 200'000'000;
    static constexpr int64_t kSmoothing = 16;
    static constexpr int64_t kMaxSlewDivisor = 32;
    static constexpr int64_t kFrameSamples = 1024;

    // The capture time of `sample`, and of every later one until the next
    // anchor: ns + duration of (later sample - sample).
    struct Anchor {
        int64_t sample = 0;
        uint64_t ns = 0;
    };
    struct Change {
        Anchor anchor;
        int64_t jumpNs = 0;  // > 0 when the line jumped ahead (sound lost or a stall)
    };

    explicit AudioCaptureTiming(int sampleRate) : sampleRate_(sampleRate) {}

    // `sample` (the count of samples read before it) arrived at `arrivalNs`
    // or later. Samples must not go back. Returns the new anchor when the
    // line moved.
    std::optional<Change> observe(int64_t sample, uint64_t arrivalNs);

    bool anchored() const { return anchored_; }
    Anchor anchor() const { return anchor_; }
    uint64_t timeOf(int64_t sample) const;
    uint64_t samplesToNs(int64_t samples) const;

private:
    const int sampleRate_;
    bool anchored_ = false;
    Anchor anchor_;
    int64_t lastSample_ = 0;
    // Arrivals later than the line by more than the threshold, since this
    // sample; the earliest of them as arrival - duration of the samples
    // before it.
    bool late_ = false;
    int64_t lateSince_ = 0;
    int64_t lateOrigin_ = 0;
};
