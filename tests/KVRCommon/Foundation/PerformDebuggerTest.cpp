#include "KVRCommon/KVRDDPerformDebugger.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/KVRNotifications.h"
#include "platform/dispatch/DeferredCallTrace.h"
#include "platform/dispatch/MainThread.h"
#include "tests/support/TestSupport.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

namespace {

// An observer of the notification hub: it records what the perform-call
// debugger says is running while the hub delivers to it.
struct TraceObserver {
    std::atomic<int> deliveries{0};
    std::string currentCall;
};

}  // namespace

TEST(KVRDDPerformDebugger, TracesTheSDKsOwnDeferredCallsWhenInstalled)
{
    auto observer = std::make_shared<TraceObserver>();
    const QString name = QStringLiteral("KVRPerformDebugTraceProbe");
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(observer), name, [o = observer.get()](const KVRNotification&) {
            const char* current = KVRDDPerformDebugCurrentCall.load();
            o->currentCall = current ? current : "";
            ++o->deliveries;
        });

    // A value other than exactly "1" or "YES" installs nothing: the hub's
    // deliveries run untraced.
    setenv("DDPerformDebug", "true", 1);
    KVRDDPerformDebugger::reloadForTesting();
    EXPECT_FALSE(KVRDDPerformDebugger::installDeferredCallTracing());
    EXPECT_EQ(DeferredCallTrace::installed(), nullptr);
    std::thread([&] { KVRNotifications::PostWithObjectPostNow(name, std::any(), true); }).join();
    ASSERT_TRUE(testsupport::spinUntil([&] { return observer->deliveries.load() == 1; }));
    EXPECT_EQ(observer->currentCall, "");

    // Switched on: the hub's hop to the main thread (a real deferred call of
    // the SDK, made through the dispatch layer) runs inside a debugger object
    // that names the entry point and what was scheduled, with the stack of
    // the thread that posted.
    setenv("DDPerformDebug", "1", 1);
    KVRDDPerformDebugger::reloadForTesting();
    EXPECT_TRUE(KVRDDPerformDebugger::installDeferredCallTracing());
    EXPECT_NE(DeferredCallTrace::installed(), nullptr);
    std::thread([&] { KVRNotifications::PostWithObjectPostNow(name, std::any(), true); }).join();
    ASSERT_TRUE(testsupport::spinUntil([&] { return observer->deliveries.load() == 2; }));
    const std::string& trace = observer->currentCall;
    EXPECT_EQ(trace.rfind("<KVRDDPerformDebugger 0x", 0), 0u) << trace;
    const std::string target = "target: <MainThread::async 0x" +
                               QString::number(quintptr(QCoreApplication::instance()), 16).toStdString() + ">, ";
    EXPECT_NE(trace.find(target), std::string::npos) << trace;
    // The selector is the scheduled lambda's type, which names the function
    // of the hub that made it (each compiler names the lambda itself its own
    // way: "{lambda()#1}", "$_0"); there is no argument.
    const size_t selector = trace.find("selector: <");
    ASSERT_NE(selector, std::string::npos) << trace;
    const size_t argument = trace.find(">, argument: <(null) 0x0>\n", selector);
    ASSERT_NE(argument, std::string::npos) << trace;
    EXPECT_NE(trace.substr(selector, argument - selector).find("::postOnMain("), std::string::npos) << trace;
    // Then one line per captured frame of the posting thread.
    const std::string frames = trace.substr(trace.find(">\n") + 2);
    EXPECT_GT(std::count(frames.begin(), frames.end(), '\n'), 2) << trace;
    EXPECT_EQ(KVRDDPerformDebugCurrentCall.load(), nullptr);  // cleared after the call
    // The debugger object went with the call.
    EXPECT_TRUE(testsupport::spinUntil([] { return KVRDDPerformDebugger::liveInstancesForTesting() == 0; }));

    // A waiting call from another thread runs once, traced, and leaves no
    // debugger behind once the wait is over.
    std::atomic<int> syncRuns{0};
    std::string syncTrace;
    std::atomic<bool> syncDone{false};
    std::thread waiter([&] {
        MainThread::sync([&] {
            ++syncRuns;
            const char* current = KVRDDPerformDebugCurrentCall.load();
            syncTrace = current ? current : "";
        });
        syncDone = KVRDDPerformDebugger::liveInstancesForTesting() == 0;
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return syncRuns.load() == 1; }));
    waiter.join();
    EXPECT_EQ(syncRuns.load(), 1);
    EXPECT_TRUE(syncDone.load());
    EXPECT_NE(syncTrace.find("target: <MainThread::sync 0x"), std::string::npos) << syncTrace;

    // Back off: the next delivery is untraced again.
    unsetenv("DDPerformDebug");
    KVRDDPerformDebugger::reloadForTesting();
    EXPECT_FALSE(KVRDDPerformDebugger::installDeferredCallTracing());
    std::thread([&] { KVRNotifications::PostWithObjectPostNow(name, std::any(), true); }).join();
    ASSERT_TRUE(testsupport::spinUntil([&] { return observer->deliveries.load() == 3; }));
    EXPECT_EQ(observer->currentCall, "");
    KVRNotifications::UnregisterObserver(observer.get());
}

TEST(KVRDDPerformDebugger, TracesTheHopsOntoTheNetworkThread)
{
    setenv("DDPerformDebug", "YES", 1);
    KVRDDPerformDebugger::reloadForTesting();
    ASSERT_TRUE(KVRDDPerformDebugger::installDeferredCallTracing());
    QThread* network = KVRNetworkThreadHook::networkThread();
    ASSERT_TRUE(network);

    // Each hop runs once, on the network thread, inside a debugger object
    // that names the hop and carries the stack of the thread that made it.
    struct Hop {
        const char* entry;
        std::function<void(std::function<void()>)> make;
    };
    const Hop hops[] = {
        {"KVRNetworkThreadHook::async", [](std::function<void()> block) { KVRNetworkThreadHook::async(std::move(block)); }},
        {"KVRNetworkThreadHook::sync", [](std::function<void()> block) { KVRNetworkThreadHook::sync(block); }},
    };
    for (const Hop& hop : hops) {
        std::atomic<int> runs{0};
        std::atomic<QThread*> ranOn{nullptr};
        std::string trace;
        std::mutex traceMutex;
        hop.make([&] {
            ranOn = QThread::currentThread();
            const char* current = KVRDDPerformDebugCurrentCall.load();
            std::lock_guard l(traceMutex);
            trace = current ? current : "";
            ++runs;
        });
        ASSERT_TRUE(testsupport::spinUntil([&] { return runs.load() == 1; })) << hop.entry;
        std::lock_guard l(traceMutex);
        EXPECT_EQ(ranOn.load(), network) << hop.entry;
        EXPECT_EQ(trace.rfind("<KVRDDPerformDebugger 0x", 0), 0u) << hop.entry << ": " << trace;
        EXPECT_NE(trace.find(std::string("target: <") + hop.entry + " 0x"), std::string::npos) << trace;
        const size_t stack = trace.find(">\n");
        ASSERT_NE(stack, std::string::npos) << hop.entry << ": " << trace;
        const std::string frames = trace.substr(stack + 2);
        EXPECT_GT(std::count(frames.begin(), frames.end(), '\n'), 2) << trace;
    }
    EXPECT_TRUE(testsupport::spinUntil([] { return KVRDDPerformDebugger::liveInstancesForTesting() == 0; }));

    unsetenv("DDPerformDebug");
    KVRDDPerformDebugger::reloadForTesting();
    EXPECT_FALSE(KVRDDPerformDebugger::installDeferredCallTracing());
}
