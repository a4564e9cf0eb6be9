#pragma once

#include "platform/dispatch/Scheduler.h"

#include <chrono>
#include <functional>
#include <mutex>

// When the UPnP service searches: first after 1 s, then every 10 s; from
// 60 s after the start, 1 s later and then every 30 s. stop() cancels the
// ticks and the pending switch to the 30 s period alike.
class KVRUPnPSearchSchedule {
public:
    static constexpr std::chrono::seconds kFirstDelay{1};
    static constexpr std::chrono::seconds kEarlyPeriod{10};
    static constexpr std::chrono::seconds kSwitchAfter{60};
    static constexpr std::chrono::seconds kLatePeriod{30};

    KVRUPnPSearchSchedule(Scheduler& scheduler, std::function<void()> tick);
    ~KVRUPnPSearchSchedule();

    void start();
    void stop();

private:
    void reschedule(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds period);
    void arm(uint64_t dueNs, std::chrono::nanoseconds period, uint64_t generation);

    Scheduler& scheduler_;
    std::function<void()> tick_;
    std::mutex mutex_;
    uint64_t generation_ = 0;
    TimerHandle timer_;
    TimerHandle switch_;
};
