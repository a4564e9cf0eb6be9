/*
 * Supplies the real monotonic clock behind Clock::system().
 */
#include "platform/dispatch/Clock.h"

#include <ctime>

namespace {
class SystemClock final : public Clock {
public:
    uint64_t nowNanoseconds() const override { return Clock::monotonicNanoseconds(); }
};
}  // namespace

uint64_t Clock::monotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 3 s and 500 ns give 3,000,000,500.
    return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}
