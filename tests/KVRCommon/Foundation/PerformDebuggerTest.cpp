#include "KVRCommon/KVRDDPerformDebugger.h"
#include "tests/support/TestSupport.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

struct Worker {
    Worker()
    {
        thread.start();
        // Wait for its event dispatcher.
        testsupport::spinUntil([&] { return QAbstractEventDispatcher::instance(&thread) != nullptr; });
    }
    ~Worker()
    {
        thread.quit();
        thread.wait();
    }
    QThread thread;
};

}  // namespace

TEST(KVRDDPerformDebugger, TracesDeferredCallsOnlyWhenSwitchedOn)
{
    Worker worker;
    int marker = 0;
    const std::pair<const char*, bool> settings[] = {{"true", false}, {"1 ", false}, {"YES", true}, {"1", true}};
    for (const auto& [value, traced] : settings) {
        setenv("DDPerformDebug", value, 1);
        KVRDDPerformDebugger::reloadForTesting();
        std::atomic<int> runs{0};
        std::string seen;
        QThread* ranOn = nullptr;
        KVRDDPerformDebugger::Call call;
        call.targetClass = "KVRTestTarget";
        call.target = &marker;
        call.selector = "refreshWithObject:";
        call.argumentClass = "NSNumber";
        call.argument = &runs;
        call.block = [&] {
            ++runs;
            ranOn = QThread::currentThread();
            const char* current = KVRDDPerformDebugCurrentCall.load();
            seen = current ? current : "";
        };
        KVRPerform::onThread(&worker.thread, call, true);
        EXPECT_EQ(runs.load(), 1) << value;
        EXPECT_EQ(ranOn, &worker.thread) << value;
        EXPECT_EQ(KVRDDPerformDebugCurrentCall.load(), nullptr) << value;
        if (traced) {
            EXPECT_NE(seen.find("<KVRDDPerformDebugger 0x"), std::string::npos) << seen;
            EXPECT_NE(seen.find("target: <KVRTestTarget 0x"), std::string::npos) << seen;
            EXPECT_NE(seen.find("selector: <refreshWithObject:>, argument: <NSNumber 0x"), std::string::npos) << seen;
        } else {
            EXPECT_TRUE(seen.empty()) << value;
        }
    }

    // The delayed form runs once on the calling thread's loop.
    std::atomic<int> delayed{0};
    std::string seen;
    KVRPerform::afterDelay({"T", nullptr, "later", nullptr, nullptr,
                            [&] {
                                ++delayed;
                                seen = KVRDDPerformDebugCurrentCall.load() ? "traced" : "";
                            }},
                           10);
    EXPECT_TRUE(testsupport::spinUntil([&] { return delayed.load() == 1; }));
    testsupport::spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(delayed.load(), 1);
    EXPECT_EQ(seen, "traced");
    unsetenv("DDPerformDebug");
    KVRDDPerformDebugger::reloadForTesting();
}

TEST(KVRDDPerformDebugger, DescriptionCarriesTheSchedulingStack)
{
    KVRDDPerformDebugger debugger({"Target", nullptr, "go", nullptr, nullptr, [] {}});
    EXPECT_GT(debugger.frames(), 1);
    EXPECT_LE(debugger.frames(), 128);
    EXPECT_EQ(debugger.backtrace().count('\n'), debugger.frames());
    EXPECT_TRUE(debugger.description().startsWith("<KVRDDPerformDebugger 0x"));
}
