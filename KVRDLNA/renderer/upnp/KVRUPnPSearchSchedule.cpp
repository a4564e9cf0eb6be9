/*
 * Runs the tick on a Scheduler with two timers, one for the repeating ticks and one for the switch
 * from the 10 s to the 30 s period. A generation counter, bumped by stop(), makes callbacks
 * already queued from an earlier round return without ticking or re-arming. Call start() to begin
 * and stop() to end; start() again begins a fresh early phase.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPSearchSchedule.h"

KVRUPnPSearchSchedule::KVRUPnPSearchSchedule(Scheduler& scheduler, std::function<void()> tick)
    : scheduler_(scheduler), tick_(std::move(tick))
{
}

KVRUPnPSearchSchedule::~KVRUPnPSearchSchedule() { stop(); }

void KVRUPnPSearchSchedule::start()
{
    // reschedule takes the lock itself, so it runs before the lock below is taken.
    reschedule(kFirstDelay, kEarlyPeriod);
    std::lock_guard lock(mutex_);
    switch_.cancel();
    const uint64_t generation = generation_;
    switch_ = scheduler_.after(kSwitchAfter, [this, generation] {
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
        }
        // reschedule cancels the early timer before arming the late one, so the two periods never
        // run together.
        reschedule(kFirstDelay, kLatePeriod);
    });
}

void KVRUPnPSearchSchedule::stop()
{
    std::lock_guard lock(mutex_);
    ++generation_;
    timer_.cancel();
    switch_.cancel();
}

void KVRUPnPSearchSchedule::reschedule(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds period)
{
    std::lock_guard lock(mutex_);
    timer_.cancel();
    arm(scheduler_.nowNanoseconds() + static_cast<uint64_t>(firstDelay.count()), period, generation_);
}

// Due times are fixed from the first one, so ticks keep their period
// however long a tick takes. Called with the lock held.
void KVRUPnPSearchSchedule::arm(uint64_t dueNs, std::chrono::nanoseconds period, uint64_t generation)
{
    const uint64_t now = scheduler_.nowNanoseconds();
    // A due time already passed fires at once: with a 10 s period, a tick that takes 25 s makes
    // the next one run straight away, one at a time, until the ticks catch up.
    const auto delay = std::chrono::nanoseconds(dueNs > now ? dueNs - now : 0);
    timer_ = scheduler_.after(delay, [this, dueNs, period, generation] {
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
        }
        // The tick runs without the lock, so it may call stop(); the generation is checked again
        // before re-arming.
        if (tick_) tick_();
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        arm(dueNs + static_cast<uint64_t>(period.count()), period, generation);
    });
}
