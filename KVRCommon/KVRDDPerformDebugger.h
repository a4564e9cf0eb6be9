#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

// Tracing of deferred calls. When the environment variable "DDPerformDebug"
// is exactly "1" or "YES" at start, every deferred call is wrapped in a
// debugger object: it remembers the scheduling call stack, and while the
// call runs KVRDDPerformDebugCurrentCall points at its description, so a
// debugger or crash report taken during the call shows who scheduled it.
//
// The deferred calls are those of KVRPerform::onThread and
// KVRPerform::afterDelay below, and, once installDeferredCallTracing() has
// run (the programs call it at start), those the SDK makes through the
// dispatch layer (MainThread::async and ::sync, MainThreadScheduler and
// QueueScheduler, post and after) and its hops onto and off the SDK network
// thread (KVRNetworkThreadHook::async and ::sync, KVRNetworking::performBlock,
// the completions of web-service calls and redirect probes, task phases,
// image loads). Such a call is described with the entry
// point as its target ("target: <MainThread::async 0x…>", the address of
// the application object or scheduler that runs it) and the type of the
// scheduled callable as its selector (for a lambda, the function that made
// it: "selector: <KVRNotifications::…::{lambda()#1}>"); it has no argument.
//
// With the variable off nothing is installed and the dispatch layer pays
// one relaxed atomic load per deferred call.
extern std::atomic<const char*> KVRDDPerformDebugCurrentCall;

class KVRDDPerformDebugger {
public:
    struct Call {
        const char* targetClass = nullptr;
        const void* target = nullptr;
        const char* selector = nullptr;
        const char* argumentClass = nullptr;
        const void* argument = nullptr;
        std::function<void()> block;  // sends the selector to the target with the argument
    };

    explicit KVRDDPerformDebugger(Call call);  // captures up to 128 frames
    ~KVRDDPerformDebugger();
    KVRDDPerformDebugger(const KVRDDPerformDebugger&) = delete;
    KVRDDPerformDebugger& operator=(const KVRDDPerformDebugger&) = delete;

    void perform();
    QString description() const;
    QString backtrace() const;
    int frames() const { return frames_; }

    // Whether tracing is on (decided once, from the environment).
    static bool isEnabled();
    // Tests: decide again from the environment.
    static void reloadForTesting();
    // Tests: how many debugger objects exist now.
    static int liveInstancesForTesting();

    // Routes the dispatch layer's deferred calls through the debugger when
    // tracing is on; with tracing off it removes any earlier installation.
    // Returns whether tracing is installed. Called once at process start.
    static bool installDeferredCallTracing();

private:
    Call call_;
    void* callstack_[128] = {};
    int frames_ = 0;
};

namespace KVRPerform {
// Runs the call on the thread's event loop (waiting when asked; inline when
// already on that thread and waiting). Traced when tracing is on.
void onThread(QThread* thread, KVRDDPerformDebugger::Call call, bool waitUntilDone);
// Runs the call on the current thread's event loop after the delay.
void afterDelay(KVRDDPerformDebugger::Call call, int delayMs);
}  // namespace KVRPerform
