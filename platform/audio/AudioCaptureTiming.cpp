/*
 * Turns sample positions and their arrival times into a capture-time line. observe() anchors on
 * the first arrival. After that, each arrival either nudges the anchor toward it by a slew-limited
 * sixteenth of the error, or, after a long enough run of late arrivals, moves it forward in one
 * jump. timeOf() and samplesToNs() read times off the current anchor.
 */
#include "platform/audio/AudioCaptureTiming.h"

#include <algorithm>

uint64_t AudioCaptureTiming::samplesToNs(int64_t samples) const
{
    // Multiplies before dividing, so the result is exact to the nanosecond: at 44,100 Hz, 1,024
    // samples give 1,024,000,000,000 / 44,100 = 23,219,954 ns.
    return uint64_t(samples) * 1'000'000'000ULL / uint64_t(sampleRate_);
}

uint64_t AudioCaptureTiming::timeOf(int64_t sample) const
{
    if (sample >= anchor_.sample) return anchor_.ns + samplesToNs(sample - anchor_.sample);
    const uint64_t back = samplesToNs(anchor_.sample - sample);
    // Clamps at zero instead of wrapping when the anchor lies closer to the clock's start than the
    // samples before it.
    return anchor_.ns > back ? anchor_.ns - back : 0;
}

std::optional<AudioCaptureTiming::Change> AudioCaptureTiming::observe(int64_t sample, uint64_t arrivalNs)
{
    if (!anchored_) {
        anchored_ = true;
        anchor_ = {sample, arrivalNs};
        lastSample_ = sample;
        // The first arrival becomes the anchor as it is, and is reported as a change with no jump.
        return Change{anchor_, 0};
    }
    // An arrival for an earlier sample is ignored and leaves lastSample_ unchanged.
    if (sample < lastSample_) return std::nullopt;
    const int64_t sinceLast = sample - lastSample_;
    lastSample_ = sample;

    const uint64_t predicted = timeOf(sample);
    const int64_t error = int64_t(arrivalNs) - int64_t(predicted);
    // Where the line would start (sample 0) if this arrival were on it.
    const int64_t origin = int64_t(arrivalNs) - int64_t(samplesToNs(sample));

    if (error > kJumpThresholdNs) {
        if (!late_) {
            late_ = true;
            lateSince_ = sample;
            lateOrigin_ = origin;
        } else {
            lateOrigin_ = std::min(lateOrigin_, origin);
        }
        // The late run is measured in sound, not wall time: at 44,100 Hz, 200 ms means 8,820
        // samples since the run began.
        if (int64_t(samplesToNs(sample - lateSince_)) >= kJumpWindowNs) {
            late_ = false;
            const int64_t lineOrigin = int64_t(predicted) - int64_t(samplesToNs(sample));
            // Say the line's origin is 1,000 ms and the earliest late origin is 1,050 ms: the jump
            // is 50 ms, and the anchor moves to predicted + 50 ms. A jump that is not positive
            // falls through to the ordinary step below.
            const int64_t jump = lateOrigin_ - lineOrigin;
            if (jump > 0) {
                anchor_ = {sample, predicted + uint64_t(jump)};
                return Change{anchor_, jump};
            }
        }
    } else {
        late_ = false;
    }

    // Follow the average, within the slew limit.
    const int64_t limit = int64_t(samplesToNs(std::min(sinceLast, kFrameSamples))) / kMaxSlewDivisor;
    // An error of 16 ms gives a step of 1 ms, which is clamped to 725,623 ns. A negative error
    // moves the line earlier by the same rule.
    const int64_t step = std::clamp(error / kSmoothing, -limit, limit);
    // Errors smaller than 16 ns in size divide to zero and leave the anchor as it is.
    if (step == 0) return std::nullopt;
    anchor_ = {sample, uint64_t(int64_t(predicted) + step)};
    return Change{anchor_, 0};
}
