#pragma once

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DeferredCallTrace.h"
#include "platform/dispatch/SerialQueue.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// Where timing logic runs its deferred work. Production code gets a scheduler
// over a serial queue or the main loop; tests use FakeScheduler and move
// virtual time by hand instead of sleeping.
class Scheduler {
public:
    using Block = std::function<void()>;
    virtual ~Scheduler() = default;

    virtual const Clock& clock() const = 0;
    uint64_t nowNanoseconds() const { return clock().nowNanoseconds(); }

    virtual void post(Block block) = 0;
    virtual TimerHandle after(std::chrono::nanoseconds delay, Block block) = 0;
};

// Runs on a serial queue; time is the system monotonic clock. Its blocks
// pass DeferredCallTrace ("QueueScheduler::post", "QueueScheduler::after").
class QueueScheduler final : public Scheduler {
public:
    explicit QueueScheduler(SerialQueue& queue) : queue_(queue) {}
    const Clock& clock() const override { return Clock::system(); }
    void post(Block block) override
    {
        DeferredCallTrace::apply(block, "QueueScheduler::post", &queue_);
        queue_.async(std::move(block));
    }
    TimerHandle after(std::chrono::nanoseconds delay, Block block) override
    {
        DeferredCallTrace::apply(block, "QueueScheduler::after", &queue_);
        return queue_.after(delay, std::move(block));
    }

private:
    SerialQueue& queue_;
};

// Runs on the main thread's loop. Its blocks pass DeferredCallTrace
// ("MainThreadScheduler::post", "MainThreadScheduler::after").
class MainThreadScheduler final : public Scheduler {
public:
    const Clock& clock() const override { return Clock::system(); }
    void post(Block block) override;
    TimerHandle after(std::chrono::nanoseconds delay, Block block) override;
    static MainThreadScheduler& shared();
};

// Virtual time. Nothing runs until the test calls runPending(), advance() or
// advanceTo(); timers fire in due order (ties in scheduling order) and work
// they schedule for a time already reached runs in the same call.
class FakeScheduler final : public Scheduler {
public:
    explicit FakeScheduler(uint64_t startNs = 1'000'000'000ULL) : clock_(startNs) {}
    const Clock& clock() const override { return clock_; }
    FakeClock& fakeClock() { return clock_; }

    void post(Block block) override;
    TimerHandle after(std::chrono::nanoseconds delay, Block block) override;

    // Runs everything due at the current time. Returns how many blocks ran.
    size_t runPending();
    size_t advance(std::chrono::nanoseconds by);
    size_t advanceTo(uint64_t ns);
    size_t pendingCount() const;

private:
    struct Entry {
        Block block;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    bool popDue(uint64_t limit, Entry& out);

    FakeClock clock_;
    mutable std::mutex mutex_;
    std::multimap<std::pair<uint64_t, uint64_t>, Entry> entries_;  // (due, seq)
    uint64_t seq_ = 0;
};
