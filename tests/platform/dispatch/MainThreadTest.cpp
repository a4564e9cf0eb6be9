/*
 * Checks the main-thread dispatch helpers across threads. MainThread::async posted from a
 * background thread runs its block on the main thread, and MainThread::sync runs inline when
 * called on the main thread. From a background thread, sync blocks the caller until the block has
 * run. The shared MainThreadScheduler fires a timer while a cancelled one stays silent. Flags
 * shared with the background threads are atomics, and the test polls them with
 * testsupport::spinUntil.
 */
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(MainThread, AsyncFromBackgroundRunsOnMainThread)
{
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> ran{false};
    std::thread t([&] {
        MainThread::async([&] {
            ranOnMain = MainThread::isMainThread();
            ran = true;
        });
    });
    // Joining only proves the block was posted; it runs later on the main thread, hence the spin
    // below.
    t.join();
    ASSERT_TRUE(testsupport::spinUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOnMain.load());
}

TEST(MainThread, SyncFromMainRunsInlineAndFromBackgroundWaits)
{
    bool inlineRan = false;
    EXPECT_TRUE(MainThread::sync([&] { inlineRan = true; }));
    EXPECT_TRUE(inlineRan);

    std::atomic<bool> done{false};
    std::atomic<bool> sawMain{false};
    std::atomic<bool> resultSeen{false};
    std::thread t([&] {
        bool ok = MainThread::sync([&] { sawMain = MainThread::isMainThread(); });
        // ok alone would not show ordering: sawMain must already be set when sync returns.
        resultSeen = ok && sawMain.load();  // the block ran before sync returned
        done = true;
    });
    // Spinning comes before join: the background sync waits for the main thread to run its block,
    // so joining first would leave the main thread blocked in join while that block waits.
    ASSERT_TRUE(testsupport::spinUntil([&] { return done.load(); }));
    t.join();
    EXPECT_TRUE(resultSeen.load());
}

TEST(MainThreadScheduler, AfterFiresOnMainAndCanBeCancelled)
{
    std::atomic<int> fired{0};
    auto& s = MainThreadScheduler::shared();
    s.after(5ms, [&] { fired += 1; });
    auto h = s.after(5ms, [&] { fired += 10; });
    // Cancelled long before its 5 ms deadline, so only the +1 timer may ever fire.
    h.cancel();
    ASSERT_TRUE(testsupport::spinUntil([&] { return fired.load() >= 1; }));
    // Gives the cancelled timer well past its deadline to show it stays silent; firing would make
    // the count 11.
    testsupport::spinFor(30ms);
    EXPECT_EQ(fired.load(), 1);
}
