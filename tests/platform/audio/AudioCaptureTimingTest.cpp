#include "platform/audio/AudioCaptureTiming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int64_t kRead = 1023;  // samples per read, as the sound server hands them over
constexpr double kFrameNs = 1024 * 1e9 / kRate;
// A frame's time may move against its neighbour by this much at most.
constexpr double kMaxSqueezeNs = 2 * kFrameNs / AudioCaptureTiming::kMaxSlewDivisor;

double ns(int64_t samples, double rate = kRate)
{
    return double(samples) * 1e9 / rate;
}

// Feeds arrivals and keeps every anchor, so frame times can be read back the
// way the capture does: each frame from the latest anchor at or before it.
struct Arrivals {
    AudioCaptureTiming timing{kRate};
    std::vector<AudioCaptureTiming::Anchor> anchors;
    std::vector<int64_t> jumps;

    void observe(int64_t sample, double arrivalNs)
    {
        if (auto change = timing.observe(sample, uint64_t(std::llround(arrivalNs)))) {
            anchors.push_back(change->anchor);
            if (change->jumpNs > 0) jumps.push_back(change->jumpNs);
        }
    }

    double frameTime(int64_t sample) const
    {
        const AudioCaptureTiming::Anchor* a = &anchors.front();
        for (const auto& anchor : anchors)
            if (anchor.sample <= sample) a = &anchor;
        return double(a->ns) + ns(sample - a->sample);
    }

    // The steps between the start times of consecutive 1,024-sample frames.
    std::vector<double> frameSteps(int64_t upTo) const
    {
        std::vector<double> steps;
        for (int64_t f = 1024; f + 1024 <= upTo; f += 1024) steps.push_back(frameTime(f) - frameTime(f - 1024));
        return steps;
    }
};

void expectStepsNeverSqueezed(const Arrivals& run, int64_t upTo, double maxStretchNs)
{
    const auto steps = run.frameSteps(upTo);
    ASSERT_FALSE(steps.empty());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(steps[i], kFrameNs - kMaxSqueezeNs);
        ASSERT_LE(steps[i], kFrameNs + maxStretchNs);
    }
}

// A deterministic jitter of 0 to 3 ms.
double jitter(int64_t i)
{
    return double((i * 7919) % 3001) * 1000;
}

TEST(AudioCaptureTiming, SinkBurstsAreAveragedNotTakenForLostSound)
{
    // The sink renders ahead: four reads' worth reach the reader at once,
    // when the last of them has played, a little late. Each read measures
    // its oldest sample as one read before it arrived.
    Arrivals run;
    const double t0 = 5e9;
    int64_t sample = 0;
    for (int64_t block = 0; block < 215; ++block) {  // 20 s
        const double delivered = t0 + ns(sample + 4 * kRead) + 1e6 + jitter(block);
        for (int r = 0; r < 4; ++r) {
            run.observe(sample, delivered + r * 200e3 - ns(kRead));
            sample += kRead;
        }
    }
    EXPECT_TRUE(run.jumps.empty()) << "the first jump: " << (run.jumps.empty() ? 0 : run.jumps.front()) << " ns";
    expectStepsNeverSqueezed(run, sample, kMaxSqueezeNs);
    // The line stays inside the spread of the arrivals: between a sample's
    // play time and the end of its burst.
    for (int64_t s = sample / 2; s < sample; s += 4096) {
        const double offset = run.timing.timeOf(s) - (t0 + ns(s));
        EXPECT_GT(offset, -5e6) << s;
        EXPECT_LT(offset, ns(4 * kRead) + 5e6) << s;
    }
}

TEST(AudioCaptureTiming, LostSoundJumpsAheadOnceAndNeverSqueezes)
{
    // Steady reads, then 300 ms of sound never reaches us: every later read
    // arrives 300 ms later than the count says.
    Arrivals run;
    const double t0 = 1e9;
    int64_t sample = 0;
    double lost = 0;
    int64_t lossAt = 0;
    for (int i = 0; i < 900; ++i) {  // ~21 s
        if (i == 200) {
            lost = 300e6;
            lossAt = sample;
        }
        run.observe(sample, t0 + lost + ns(sample) + 1e6 + jitter(i) / 3);
        sample += kRead;
    }
    ASSERT_EQ(run.jumps.size(), 1u);
    // The rest was followed while the window ran.
    EXPECT_NEAR(double(run.jumps[0]), 300e6, 10e6);
    // Taken within the window, not slowly followed.
    const auto& jumped = run.anchors[size_t(std::find_if(run.anchors.begin(), run.anchors.end(),
                                                           [&](const auto& a) { return a.ns > t0 + ns(a.sample) + 100e6; }) -
                                              run.anchors.begin())];
    EXPECT_LE(ns(jumped.sample - lossAt), double(AudioCaptureTiming::kJumpWindowNs) + ns(2 * kRead));
    // Apart from that one step, frames keep their length.
    const auto steps = run.frameSteps(sample);
    int jumpsSeen = 0;
    for (double step : steps) {
        EXPECT_GE(step, kFrameNs - kMaxSqueezeNs);
        if (step > kFrameNs + 100e6) ++jumpsSeen;
        else EXPECT_LE(step, kFrameNs + kMaxSqueezeNs);
    }
    EXPECT_EQ(jumpsSeen, 1);
    EXPECT_NEAR(run.timing.timeOf(sample), t0 + lost + ns(sample) + 1.5e6, 3e6);
}

TEST(AudioCaptureTiming, EarlyArrivalsAndDeviceClocksAreFollowedWithoutJumps)
{
    struct Case {
        const char* name;
        double firstLateNs;  // the first read measured this much late (a busy reader)
        double deviceRate;   // the device's true rate against the monotonic clock
    };
    const Case cases[] = {
        {"late first read", 80e6, kRate},
        {"device 0.2 % fast", 0, kRate * 1.002},
        {"device 0.2 % slow", 0, kRate * 0.998},
        {"late first read, slow device", 25e6, kRate * 0.998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arrivals run;
        const double t0 = 2e9;
        int64_t sample = 0;
        for (int i = 0; i < 900; ++i) {  // ~21 s
            const double arrival = t0 + ns(sample, c.deviceRate) + 1e6 + (i == 0 ? c.firstLateNs : 0);
            run.observe(sample, arrival);
            sample += kRead;
        }
        EXPECT_TRUE(run.jumps.empty());
        expectStepsNeverSqueezed(run, sample, kMaxSqueezeNs);
        // Caught up with the arrivals, never ahead of them by much.
        EXPECT_NEAR(run.timing.timeOf(sample), t0 + ns(sample, c.deviceRate) + 1e6, 3e6);
    }
}

}  // namespace
