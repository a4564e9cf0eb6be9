#pragma once

#include <atomic>
#include <cstdint>

// Monotonic time in nanoseconds. The capture pipeline and every timing
// decision read time through a Clock so that tests can run on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowNanoseconds() const = 0;

    // The process-wide monotonic clock (CLOCK_MONOTONIC).
    static Clock& system();
    static uint64_t monotonicNanoseconds();
};

// A clock that moves only when told to.
class FakeClock final : public Clock {
public:
    explicit FakeClock(uint64_t start = 1'000'000'000ULL) : now_(start) {}
    uint64_t nowNanoseconds() const override { return now_.load(); }
    void set(uint64_t ns) { now_.store(ns); }
    void advance(uint64_t ns) { now_.fetch_add(ns); }

private:
    std::atomic<uint64_t> now_;
};
