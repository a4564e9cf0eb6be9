// The trace seam of the dispatch layer: every production entry point hands
// its block to the installed tracer on the scheduling thread, the traced
// block is what runs (once, where it ran before), and with no tracer the
// blocks go through untouched.
#include "platform/dispatch/DeferredCallTrace.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Seen {
    std::string entry;
    const void* receiver = nullptr;
    std::string callable;        // the type the tracer was told about
    std::thread::id scheduledOn;  // the thread that called the tracer
};

std::mutex gMutex;
std::vector<Seen> gSeen;
// Entry point of the traced block that is running on each thread.
std::map<std::thread::id, std::string> gRunning;

DeferredCallTrace::Block recordingTracer(DeferredCallTrace::Block block, const DeferredCallTrace::Site& site)
{
    {
        std::lock_guard l(gMutex);
        gSeen.push_back({site.entry, site.receiver,
                         site.callable ? site.callable->name() : block.target_type().name(),
                         std::this_thread::get_id()});
    }
    std::string entry = site.entry;
    return [entry, block = std::move(block)] {
        {
            std::lock_guard l(gMutex);
            gRunning[std::this_thread::get_id()] = entry;
        }
        block();
        std::lock_guard l(gMutex);
        gRunning.erase(std::this_thread::get_id());
    };
}

std::string runningHere()
{
    std::lock_guard l(gMutex);
    auto it = gRunning.find(std::this_thread::get_id());
    return it == gRunning.end() ? std::string() : it->second;
}

std::vector<Seen> seen()
{
    std::lock_guard l(gMutex);
    return gSeen;
}

class DeferredCallTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard l(gMutex);
        gSeen.clear();
        gRunning.clear();
    }
    void TearDown() override { DeferredCallTrace::install(nullptr); }
};

}  // namespace

TEST_F(DeferredCallTraceTest, MainThreadCallsPassTheTracerAndRunOnceOnTheMainThread)
{
    DeferredCallTrace::install(&recordingTracer);
    auto* app = QCoreApplication::instance();

    // async from a background thread: traced there, run on the main loop.
    std::atomic<int> asyncRuns{0};
    std::string asyncRanUnder;
    std::atomic<bool> asyncOnMain{false};
    std::thread::id poster;
    auto asyncBlock = [&] {
        ++asyncRuns;
        asyncOnMain = MainThread::isMainThread();
        asyncRanUnder = runningHere();
    };
    std::thread t([&] {
        poster = std::this_thread::get_id();
        MainThread::async(asyncBlock);
    });
    t.join();
    ASSERT_TRUE(testsupport::spinUntil([&] { return asyncRuns.load() == 1; }));
    testsupport::spinFor(20ms);
    EXPECT_EQ(asyncRuns.load(), 1);
    EXPECT_TRUE(asyncOnMain.load());
    EXPECT_EQ(asyncRanUnder, "MainThread::async");

    // sync from a background thread waits for the traced block; the tracer
    // is told about the caller's own callable, not a forwarding wrapper.
    std::atomic<int> syncRuns{0};
    std::string syncRanUnder;
    auto syncBlock = [&] {
        ++syncRuns;
        syncRanUnder = runningHere();
    };
    std::atomic<bool> syncReturned{false};
    std::thread s([&] {
        EXPECT_TRUE(MainThread::sync(syncBlock));
        EXPECT_EQ(syncRuns.load(), 1);  // ran before sync returned
        syncReturned = true;
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return syncReturned.load(); }));
    s.join();
    EXPECT_EQ(syncRanUnder, "MainThread::sync");

    // sync on the main thread still runs inline, traced.
    int inlineRuns = 0;
    EXPECT_TRUE(MainThread::sync([&] { inlineRuns += int(runningHere() == "MainThread::sync"); }));
    EXPECT_EQ(inlineRuns, 1);

    const auto calls = seen();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].entry, "MainThread::async");
    EXPECT_EQ(calls[0].receiver, app);
    EXPECT_EQ(calls[0].callable, typeid(asyncBlock).name());
    EXPECT_EQ(calls[0].scheduledOn, poster);
    EXPECT_EQ(calls[1].entry, "MainThread::sync");
    EXPECT_EQ(calls[1].callable, typeid(syncBlock).name());
    EXPECT_EQ(calls[2].entry, "MainThread::sync");
}

TEST_F(DeferredCallTraceTest, SchedulersTraceTheirPostsAndTimersOnce)
{
    DeferredCallTrace::install(&recordingTracer);

    auto& main = MainThreadScheduler::shared();
    std::vector<std::string> mainRuns;
    main.post([&] { mainRuns.push_back("post:" + runningHere()); });
    main.after(5ms, [&] { mainRuns.push_back("after:" + runningHere()); });
    auto cancelled = main.after(5ms, [&] { mainRuns.push_back("cancelled"); });
    cancelled.cancel();
    ASSERT_TRUE(testsupport::spinUntil([&] { return mainRuns.size() >= 2; }));
    testsupport::spinFor(30ms);
    EXPECT_EQ(mainRuns, (std::vector<std::string>{"post:MainThreadScheduler::post", "after:MainThreadScheduler::after"}));

    SerialQueue queue("com.skyvane.test.trace");
    QueueScheduler onQueue(queue);
    std::mutex m;
    std::vector<std::string> queueRuns;
    std::atomic<int> done{0};
    onQueue.post([&] {
        std::lock_guard l(m);
        queueRuns.push_back("post:" + runningHere() + (queue.isCurrent() ? "@queue" : ""));
        ++done;
    });
    onQueue.after(5ms, [&] {
        std::lock_guard l(m);
        queueRuns.push_back("after:" + runningHere() + (queue.isCurrent() ? "@queue" : ""));
        ++done;
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return done.load() == 2; }));
    queue.stop();
    EXPECT_EQ(queueRuns,
              (std::vector<std::string>{"post:QueueScheduler::post@queue", "after:QueueScheduler::after@queue"}));

    // One trace per deferred call: the scheduler's own plumbing (arming the
    // main-loop timer) is not traced a second time.
    std::vector<std::string> entries;
    for (const auto& c : seen()) entries.push_back(c.entry);
    EXPECT_EQ(entries, (std::vector<std::string>{"MainThreadScheduler::post", "MainThreadScheduler::after",
                                                 "MainThreadScheduler::after", "QueueScheduler::post",
                                                 "QueueScheduler::after"}));
    EXPECT_EQ(seen()[3].receiver, &queue);
}

TEST_F(DeferredCallTraceTest, WithoutATracerBlocksPassUntouched)
{
    ASSERT_EQ(DeferredCallTrace::installed(), nullptr);
    std::atomic<int> runs{0};
    std::string under = "unset";
    MainThread::async([&] {
        under = runningHere();
        ++runs;
    });
    MainThreadScheduler::shared().after(1ms, [&] { ++runs; });
    EXPECT_TRUE(MainThread::sync([&] { ++runs; }));
    ASSERT_TRUE(testsupport::spinUntil([&] { return runs.load() == 3; }));
    EXPECT_EQ(under, "");
    EXPECT_TRUE(seen().empty());

    // The virtual-time scheduler of the tests is never traced.
    DeferredCallTrace::install(&recordingTracer);
    FakeScheduler fake;
    int fakeRuns = 0;
    fake.post([&] { ++fakeRuns; });
    fake.after(1s, [&] { ++fakeRuns; });
    fake.advance(1s);
    EXPECT_EQ(fakeRuns, 2);
    EXPECT_TRUE(seen().empty());

    // Removing the tracer takes effect for the next call.
    DeferredCallTrace::install(nullptr);
    MainThread::async([&] { ++runs; });
    ASSERT_TRUE(testsupport::spinUntil([&] { return runs.load() == 4; }));
    EXPECT_TRUE(seen().empty());
}
