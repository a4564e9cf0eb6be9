/*
 * Checks the network-activity counter of the object that KVRCore::kvrCore() returns: each start or
 * stop returns the new count, a stop never takes it below zero, and observers get one start
 * notification when it leaves zero and one stop notification when it returns to zero. Every test
 * expects the counter at zero on entry and brings it back to zero. The short spins let queued
 * notifications reach the observers before the counts are checked.
 */
#include "KVRCommon/KVRCore.h"
#include "KVRCommon/KVRNotifications.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
// Counters that the observer lambdas increment when notifications are delivered.
struct Counts {
    int starts = 0;
    int stops = 0;
};

// Both registrations hang off one token through a weak_ptr, so the caller must hold the returned
// pointer for as long as it wants deliveries.
std::shared_ptr<int> observe(Counts& c)
{
    auto token = std::make_shared<int>(0);
    KVRNotifications::RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(token),
                                                                  KVRDidStartNetworkActivityNotification,
                                                                  [&c](const KVRNotification&) { c.starts++; });
    KVRNotifications::RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(token),
                                                                  KVRDidStopNetworkActivityNotification,
                                                                  [&c](const KVRNotification&) { c.stops++; });
    return token;
}
}  // namespace

TEST(KVRCore, StartsAndStopsAreCountedNotPaired)
{
    auto& core = KVRCore::kvrCore();
    ASSERT_EQ(core.networkActivityCounter(), 0);
    Counts c;
    auto token = observe(c);

    EXPECT_EQ(core.didStartNetworkActivity(), 1);
    EXPECT_EQ(core.didStartNetworkActivity(), 2);
    EXPECT_EQ(core.didStopNetworkActivity(), 1);
    testsupport::spinFor(std::chrono::milliseconds(20));  // deliver between the two stops
    EXPECT_EQ(core.didStopNetworkActivity(), 0);
    testsupport::spinFor(std::chrono::milliseconds(20));
    // 0→1 posts a start, 1→2 and 2→1 post nothing, and 1→0 posts a stop, so there is one of each.
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.stops, 1);

    // An unpaired stop leaves zero and posts nothing; the next start posts.
    EXPECT_EQ(core.didStopNetworkActivity(), 0);
    EXPECT_EQ(core.networkActivityCounter(), 0);
    EXPECT_EQ(core.didStartNetworkActivity(), 1);
    testsupport::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(c.stops, 1);
    EXPECT_EQ(c.starts, 2);
    // Returns the counter to zero for later tests; the spin delivers that stop while the token is
    // still held.
    core.didStopNetworkActivity();
    testsupport::spinFor(std::chrono::milliseconds(20));
}

TEST(KVRCore, ConcurrentPairsAndStrayStopsNeverGoBelowZero)
{
    auto& core = KVRCore::kvrCore();
    ASSERT_EQ(core.networkActivityCounter(), 0);
    std::atomic<bool> sawNegative{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 125; ++i) {  // 1000 pairs in all
                core.didStartNetworkActivity();
                if (core.networkActivityCounter() < 0) sawNegative = true;
                if (core.didStopNetworkActivity() < 0) sawNegative = true;
                // The four even-numbered threads add one unpaired stop on each pass, 500 in all.
                if (t % 2 == 0 && core.didStopNetworkActivity() < 0) sawNegative = true;  // unpaired stops
                if (core.networkActivityCounter() < 0) sawNegative = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Stray stops may eat a start of another thread, but never push below zero;
    // balance the books with stops until zero.
    while (core.networkActivityCounter() > 0) core.didStopNetworkActivity();
    EXPECT_FALSE(sawNegative.load());
    EXPECT_EQ(core.networkActivityCounter(), 0);
    testsupport::spinFor(std::chrono::milliseconds(30));
}

TEST(KVRCore, ThousandConcurrentPairsEndAtZero)
{
    auto& core = KVRCore::kvrCore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 125; ++i) {
                core.didStartNetworkActivity();
                core.didStopNetworkActivity();
            }
        });
    for (auto& th : threads) th.join();
    // With no stray stops, every start is matched, so the count must be exactly zero.
    EXPECT_EQ(core.networkActivityCounter(), 0);
    testsupport::spinFor(std::chrono::milliseconds(30));
}
