/*
 * Drives FakeScheduler and the clocks in virtual time. Posts and timers run only when runPending
 * or advance moves the scheduler, and timers run in due-time order. While each timer runs,
 * nowNanoseconds reports that timer's own due time. A cancelled handle never fires. A timer added
 * from inside a running timer still fires within the same advance when its time falls inside it.
 */
#include "platform/dispatch/Scheduler.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

TEST(FakeScheduler, RunsTimersInVirtualTimeOrder)
{
    FakeScheduler s(0);
    std::vector<std::pair<int, uint64_t>> fired;
    s.after(2s, [&] { fired.push_back({2, s.nowNanoseconds()}); });
    s.after(1s, [&] {
        fired.push_back({1, s.nowNanoseconds()});
        // scheduled from inside a timer for a time already passed by the advance
        s.after(500ms, [&] { fired.push_back({15, s.nowNanoseconds()}); });
    });
    auto h = s.after(1500ms, [&] { fired.push_back({99, 0}); });
    h.cancel();
    s.post([&] { fired.push_back({0, s.nowNanoseconds()}); });

    // Only the post runs: no timer is due at virtual time zero.
    EXPECT_EQ(s.runPending(), 1u);
    // Three run: the 1 s timer, the 1.5 s timer it adds, and the 2 s timer; the cancelled 1.5 s
    // timer is not counted.
    EXPECT_EQ(s.advance(3s), 3u);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[0], (std::pair<int, uint64_t>{0, 0}));
    EXPECT_EQ(fired[1], (std::pair<int, uint64_t>{1, 1'000'000'000}));
    // The nested timer sees 1 s + 500 ms: the clock stands at each timer's due time, not at the
    // end of the advance.
    EXPECT_EQ(fired[2], (std::pair<int, uint64_t>{15, 1'500'000'000}));
    EXPECT_EQ(fired[3], (std::pair<int, uint64_t>{2, 2'000'000'000}));
    // After the advance the clock rests at its start plus the full 3 s, even though the last timer
    // was due at 2 s.
    EXPECT_EQ(s.nowNanoseconds(), 3'000'000'000u);
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(FakeScheduler, NothingRunsBeforeItsTime)
{
    FakeScheduler s(0);
    int n = 0;
    s.after(10ms, [&] { ++n; });
    // 9 ms of 10 leaves the timer pending and uncounted.
    EXPECT_EQ(s.advance(9ms), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.pendingCount(), 1u);
    // Reaching exactly its due time is enough to run it.
    EXPECT_EQ(s.advance(1ms), 1u);
    EXPECT_EQ(n, 1);
}

TEST(Clock, SystemClockIsMonotonic)
{
    uint64_t a = Clock::system().nowNanoseconds();
    uint64_t b = Clock::monotonicNanoseconds();
    // The system clock is read first, so it must not be ahead of the monotonic reading taken just
    // after.
    EXPECT_LE(a, b);
    // A FakeClock starts at its given value and advance adds to it: 5 + 10 = 15.
    FakeClock f(5);
    f.advance(10);
    EXPECT_EQ(f.nowNanoseconds(), 15u);
}
