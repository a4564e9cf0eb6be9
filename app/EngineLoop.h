#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/dispatch/Scheduler.h"

// One self-rescheduling loop of the capture engine (video steps, silence
// steps, muxing runs) on a Scheduler, with a stop that never waits for a
// step that has only been scheduled: a pending step is cancelled at once,
// a running one is waited for. The loop is "running" from begin() until it
// neither runs nor has a step pending.
class EngineLoop {
public:
    using Block = std::function<void()>;

    explicit EngineLoop(Scheduler& scheduler) : scheduler_(&scheduler) {}

    void setScheduler(Scheduler& scheduler) { scheduler_ = &scheduler; }

    // Makes the loop startable again after a stop.
    void reset();

    // Schedules the next step after delay (0: as soon as possible). Refused
    // (false) after stop(), and while another step is already pending when
    // onlyIfIdle is set.
    bool schedule(std::chrono::nanoseconds delay, Block block, bool onlyIfIdle = false);

    // Refuses further steps, cancels a pending one and waits until a running
    // step has returned. Afterwards the loop is not running.
    void stop();

    bool isRunning() const;
    bool isStopped() const;

private:
    bool enter(uint64_t seq);
    void leave();

    Scheduler* scheduler_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    uint64_t seq_ = 0;
    uint64_t pending_ = 0;  // sequence number of the pending step, 0 for none
    TimerHandle pendingHandle_;
    bool executing_ = false;
    bool stopped_ = false;
};
