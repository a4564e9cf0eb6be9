#pragma once

#include "platform/dispatch/SerialQueue.h"

#include <functional>
#include <memory>

class Scheduler;

// A linear animation of one value on a scheduler: after a delay it moves the
// value from where it is to the target over the duration, ticking about 30
// times a second, then reports whether it finished. Starting a new animation
// interrupts the running one (reported as not finished) and begins from the
// current value. Runs on the scheduler's thread (the main loop in the
// programs, virtual time in tests).
class KVRFadeAnimation {
public:
    using Apply = std::function<void(double value)>;
    using Completion = std::function<void(bool finished)>;
    static constexpr double kTickSeconds = 1.0 / 30;

    KVRFadeAnimation(Scheduler& scheduler, Apply apply, double initialValue);
    ~KVRFadeAnimation();
    KVRFadeAnimation(const KVRFadeAnimation&) = delete;
    KVRFadeAnimation& operator=(const KVRFadeAnimation&) = delete;

    void animateTo(double target, double duration, double delay, Completion completion);
    // Stops without reporting (the owner is going away).
    void cancel();
    double value() const { return value_; }
    bool isRunning() const { return running_; }

private:
    void tick(uint64_t generation);
    void set(double v);

    Scheduler& scheduler_;
    Apply apply_;
    double value_;
    double from_ = 0;
    double to_ = 0;
    uint64_t startNs_ = 0;
    uint64_t durationNs_ = 0;
    bool running_ = false;
    uint64_t generation_ = 0;
    Completion completion_;
    TimerHandle timer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
