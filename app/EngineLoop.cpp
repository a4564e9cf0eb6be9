/*
 * Runs one step at a time on a Scheduler and tracks the single pending step by a sequence number,
 * so a step that was replaced or cancelled but still fires does nothing. schedule replaces any
 * pending step, enter claims the step under the mutex and marks it executing, leave clears that
 * flag, and stop cancels what is pending and waits on idle_ for a running step.
 */
#include "app/EngineLoop.h"

void EngineLoop::reset()
{
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

bool EngineLoop::schedule(std::chrono::nanoseconds delay, Block block, bool onlyIfIdle)
{
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (onlyIfIdle && pending_ != 0) return false;
    // Only one step is pending at a time: the earlier one is cancelled, and should it fire anyway,
    // enter finds a newer sequence number and skips it.
    if (pending_ != 0) pendingHandle_.cancel();
    const uint64_t seq = ++seq_;
    pending_ = seq;
    auto step = [this, seq, block = std::move(block)] {
        if (!enter(seq)) return;
        block();
        leave();
    };
    if (delay.count() <= 0)
        pendingHandle_ = scheduler_->after(std::chrono::nanoseconds(0), std::move(step));
    else
        pendingHandle_ = scheduler_->after(delay, std::move(step));
    return true;
}

bool EngineLoop::enter(uint64_t seq)
{
    std::lock_guard lock(mutex_);
    if (stopped_ || pending_ != seq) return false;
    pending_ = 0;
    pendingHandle_ = TimerHandle();
    executing_ = true;
    return true;
}

void EngineLoop::leave()
{
    {
        std::lock_guard lock(mutex_);
        executing_ = false;
    }
    idle_.notify_all();
}

void EngineLoop::stop()
{
    std::unique_lock lock(mutex_);
    stopped_ = true;
    if (pending_ != 0) {
        pendingHandle_.cancel();
        pendingHandle_ = TimerHandle();
        pending_ = 0;
    }
    // Waits only for a step already inside block; leave wakes it.
    idle_.wait(lock, [this] { return !executing_; });
}

bool EngineLoop::isRunning() const
{
    std::lock_guard lock(mutex_);
    return executing_ || pending_ != 0;
}

bool EngineLoop::isStopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}
