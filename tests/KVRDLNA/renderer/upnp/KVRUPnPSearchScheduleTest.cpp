/*
 * Drives KVRUPnPSearchSchedule on a FakeScheduler, whose advance() moves simulated time, and
 * records each callback as whole seconds since startNs. The expected lists show the first search
 * one second after start, then one every ten seconds through the 61st, then one every thirty.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPSearchSchedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

class SearchScheduleTest : public ::testing::Test {
protected:
    FakeScheduler scheduler;
    std::vector<uint64_t> ticks;  // seconds after the start
    uint64_t startNs = scheduler.nowNanoseconds();
    KVRUPnPSearchSchedule schedule{scheduler, [this] {
                                       // Integer division floors the elapsed nanoseconds to whole
                                       // seconds, so the lists compare exact second marks.
                                       ticks.push_back((scheduler.nowNanoseconds() - startNs) / 1'000'000'000ULL);
                                   }};
};

TEST_F(SearchScheduleTest, EveryTenSecondsThenEveryThirtyFromTheSixtiethSecond)
{
    schedule.start();
    scheduler.advance(200s);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{1, 11, 21, 31, 41, 51, 61, 91, 121, 151, 181}));
}

TEST_F(SearchScheduleTest, StopWithinTheFirstMinuteCancelsThePendingSwitch)
{
    schedule.start();
    scheduler.advance(30s);
    schedule.stop();
    scheduler.advance(300s);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{1, 11, 21}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(SearchScheduleTest, ARestartBeginsAFreshScheduleWithoutTheOldSwitch)
{
    schedule.start();
    scheduler.advance(50s);
    schedule.stop();
    // Resetting startNs makes the recorded seconds count from the second start, so both runs
    // expect the same list.
    startNs = scheduler.nowNanoseconds();
    ticks.clear();
    schedule.start();
    // The first start's switch would have fired 10 s from here.
    scheduler.advance(65s);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{1, 11, 21, 31, 41, 51, 61}));
}

}  // namespace
