/*
 * Drives a linear fade by scheduling one one-shot timer per tick on the scheduler, with times kept
 * in scheduler nanoseconds. Each animateTo bumps a generation counter, and each timer callback
 * checks that counter and a weak pointer to alive_, so callbacks left over from a replaced
 * animation or a destroyed object do nothing.
 */
#include "KVRViews/Cast/KVRFadeAnimation.h"

#include "platform/dispatch/Scheduler.h"

#include <algorithm>
#include <chrono>

namespace {

uint64_t toNs(double seconds)
{
    // Zero or negative seconds map to 0; 0.5 gives 500000000.
    return seconds <= 0 ? 0 : uint64_t(seconds * 1e9);
}

}  // namespace

KVRFadeAnimation::KVRFadeAnimation(Scheduler& scheduler, Apply apply, double initialValue)
    : scheduler_(scheduler), apply_(std::move(apply)), value_(initialValue)
{
}

KVRFadeAnimation::~KVRFadeAnimation()
{
    cancel();
}

void KVRFadeAnimation::cancel()
{
    timer_.cancel();
    running_ = false;
    completion_ = nullptr;
    ++generation_;
}

void KVRFadeAnimation::set(double v)
{
    value_ = v;
    if (apply_) apply_(v);
}

void KVRFadeAnimation::animateTo(double target, double duration, double delay, Completion completion)
{
    if (running_) {
        // Interrupted: the old animation ends where it is.
        Completion old = std::move(completion_);
        cancel();
        if (old) old(false);
    }
    from_ = value_;
    to_ = target;
    startNs_ = scheduler_.nowNanoseconds() + toNs(delay);
    durationNs_ = toNs(duration);
    running_ = true;
    completion_ = std::move(completion);
    const uint64_t generation = ++generation_;
    // At least 1 ns, so even an animation without delay begins from a timer callback rather than
    // at once.
    const uint64_t first = std::max<uint64_t>(toNs(delay), 1);
    std::weak_ptr<int> alive = alive_;
    timer_ = scheduler_.after(std::chrono::nanoseconds(first), [this, alive, generation] {
        if (alive.lock() && generation == generation_) tick(generation);
    });
}

void KVRFadeAnimation::tick(uint64_t generation)
{
    const uint64_t now = scheduler_.nowNanoseconds();
    const uint64_t elapsed = now > startNs_ ? now - startNs_ : 0;
    if (durationNs_ == 0 || elapsed >= durationNs_) {
        set(to_);
        running_ = false;
        Completion done = std::move(completion_);
        completion_ = nullptr;
        if (done) done(true);
        return;
    }
    set(from_ + (to_ - from_) * double(elapsed) / double(durationNs_));
    const uint64_t left = durationNs_ - elapsed;
    // The next tick comes after about 33 ms, or after the remaining time if that is less, so the
    // last tick lands on the end.
    const uint64_t next = std::min<uint64_t>(toNs(kTickSeconds), left);
    std::weak_ptr<int> alive = alive_;
    timer_ = scheduler_.after(std::chrono::nanoseconds(next), [this, alive, generation] {
        if (alive.lock() && generation == generation_) tick(generation);
    });
}
