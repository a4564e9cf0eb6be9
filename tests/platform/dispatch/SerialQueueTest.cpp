#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <chrono>
#include <future>
#include <vector>

using namespace std::chrono_literals;

TEST(SerialQueue, RunsBlocksInSubmissionOrderOnOneThread)
{
    SerialQueue q("com.test.order");
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i)
        q.async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    q.sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(q.label(), "com.test.order");
}

TEST(SerialQueue, SyncFromOwnThreadRunsInlineAndKnowsItsQueue)
{
    SerialQueue q("com.test.inline");
    bool inner = false;
    SerialQueue* seenQueue = nullptr;
    ASSERT_TRUE(q.sync([&] {
        seenQueue = SerialQueue::current();
        q.sync([&] { inner = true; });  // would deadlock without the inline rule
    }));
    EXPECT_TRUE(inner);
    EXPECT_EQ(seenQueue, &q);
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST(SerialQueue, DrainRunsQueuedBlocksDropDiscardsThem)
{
    for (auto mode : {SerialQueue::StopMode::Drain, SerialQueue::StopMode::Drop}) {
        SerialQueue q("com.test.stop");
        std::promise<void> gate;
        auto gateFuture = gate.get_future().share();
        std::atomic<int> ran{0};
        q.async([gateFuture] { gateFuture.wait(); });
        for (int i = 0; i < 10; ++i) q.async([&] { ran++; });
        std::thread stopper([&] { q.stop(mode); });
        std::this_thread::sleep_for(20ms);  // let stop() mark the queue before the gate opens
        gate.set_value();
        stopper.join();
        EXPECT_EQ(ran.load(), mode == SerialQueue::StopMode::Drain ? 10 : 0);
        EXPECT_TRUE(q.isStopped());
        EXPECT_FALSE(q.async([] {}));
        EXPECT_FALSE(q.sync([] {}));
    }
}

TEST(SerialQueue, SyncWaiterIsReleasedWhenItsBlockIsDropped)
{
    SerialQueue q("com.test.dropsync");
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    q.async([gateFuture] { gateFuture.wait(); });
    auto waiter = std::async(std::launch::async, [&] { return q.sync([] {}); });
    std::this_thread::sleep_for(20ms);
    std::thread stopper([&] { q.stop(SerialQueue::StopMode::Drop); });
    std::this_thread::sleep_for(20ms);
    gate.set_value();
    stopper.join();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

TEST(SerialQueue, AfterRunsInDueOrderAndCancelWins)
{
    SerialQueue q("com.test.after");
    std::vector<int> order;
    std::mutex m;
    auto push = [&](int v) {
        std::lock_guard l(m);
        order.push_back(v);
    };
    q.after(30ms, [&] { push(3); });
    q.after(10ms, [&] { push(1); });
    auto cancelled = q.after(20ms, [&] { push(2); });
    cancelled.cancel();
    q.async([&] { push(0); });
    std::this_thread::sleep_for(80ms);
    q.sync([] {});
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST(SerialQueue, StopFromOwnThreadDoesNotDeadlock)
{
    auto q = std::make_unique<SerialQueue>("com.test.selfstop");
    // The block holds the queue itself, not the owning pointer: the main
    // thread resets that pointer below while the worker may still read it.
    SerialQueue* queue = q.get();
    std::atomic<bool> after{false};
    std::atomic<bool> stopped{false};
    q->async([queue, &stopped] {
        queue->stop(SerialQueue::StopMode::Drop);
        stopped = true;
    });
    q->async([&] { after = true; });
    // Wait for the self-stop itself rather than for a fixed time: on a busy
    // machine the destructor's own drain could otherwise come first.
    while (!stopped.load()) std::this_thread::sleep_for(1ms);
    q.reset();
    EXPECT_FALSE(after.load());
}

// An owner holding its queue, released from one of the queue's own blocks:
// the block locks a weak reference, the owner's last other reference goes
// away meanwhile, and the block's own reference is the last one. The queue is
// then destroyed on its own thread while that block runs. The thread must
// finish the block and end without touching the freed queue (AddressSanitizer
// reports a use after free otherwise); work queued later does not run.
TEST(SerialQueue, SurvivesReleaseOfItsOwnerFromOneOfItsBlocks)
{
    struct Owner {
        std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("com.test.owner");
        std::atomic<bool>* destroyed;
        explicit Owner(std::atomic<bool>* d) : destroyed(d) {}
        ~Owner()
        {
            queue->stop(SerialQueue::StopMode::Drop);
            *destroyed = true;
        }
    };
    for (bool viaTimer : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            std::atomic<bool> destroyed{false};
            std::atomic<bool> laterRan{false};
            auto owner = std::make_shared<Owner>(&destroyed);
            std::weak_ptr<Owner> weak = owner;
            std::promise<void> locked, released;
            auto lockedFuture = locked.get_future();
            auto releasedFuture = released.get_future().share();
            auto block = [weak, &locked, releasedFuture, &laterRan] {
                auto self = weak.lock();
                locked.set_value();
                releasedFuture.wait();
                self->queue->async([&laterRan] { laterRan = true; });
                // `self` is the last reference: the owner and its queue die here.
            };
            if (viaTimer)
                owner->queue->after(std::chrono::microseconds(100), block);
            else
                owner->queue->async(block);
            owner->queue->after(1h, [] {});  // still pending at the release
            lockedFuture.wait();
            owner.reset();
            EXPECT_FALSE(destroyed.load());
            released.set_value();
            while (!destroyed.load()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(2ms);  // let the detached thread leave its loop
            EXPECT_FALSE(laterRan.load());
        }
    }
}

// A timer far in the future (or at the largest delay) neither overflows nor
// falls due at once.
TEST(SerialQueue, HugeDelaysStayInTheFuture)
{
    SerialQueue q("com.test.huge");
    std::atomic<int> ran{0};
    q.after(std::chrono::nanoseconds::max(), [&] { ran++; });
    q.after(std::chrono::hours(24 * 365 * 100), [&] { ran++; });
    q.after(std::chrono::milliseconds(1), [&] { ran += 100; });
    std::this_thread::sleep_for(30ms);
    q.sync([] {});
    EXPECT_EQ(ran.load(), 100);
}

// While the queue waits for its earliest timer the lock is released, and
// timers added meanwhile grow the timer heap into new memory. The wait must
// not read its deadline from the old place again when it wakes
// (AddressSanitizer reports a use after free otherwise). Each round arms one
// timer from a block, so the queue's next wait is on that timer alone, then
// adds more from this thread, each growth waking the wait.
TEST(SerialQueue, TimersAddedDuringATimedWaitLeaveTheWaitSound)
{
    for (int round = 0; round < 50; ++round) {
        SerialQueue q("com.test.timedwait");
        std::atomic<int> ran{0};
        std::promise<void> armed;
        q.async([&] {
            q.after(1h, [&] { ran += 100; });
            armed.set_value();
        });
        armed.get_future().wait();
        for (int i = 1; i <= 8; ++i) q.after(1h + std::chrono::minutes(i), [&] { ran += 100; });
        std::promise<void> fired;
        q.after(1ms, [&] {
            ran++;
            fired.set_value();
        });
        ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
        q.stop(SerialQueue::StopMode::Drop);
        EXPECT_EQ(ran.load(), 1);
    }
}
