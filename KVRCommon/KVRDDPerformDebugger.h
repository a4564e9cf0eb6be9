#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

// Tracing of deferred calls. The SDK's own deferred-call entry points
// (KVRPerform::onThread, KVRPerform::afterDelay) wrap each call in a
// debugger object when the environment variable "DDPerformDebug" is exactly
// "1" or "YES" at start: it remembers the scheduling call stack, and while
// the call runs KVRDDPerformDebugCurrentCall points at its description, so a
// debugger or crash report taken during the call shows who scheduled it.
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

    void perform();
    QString description() const;
    QString backtrace() const;
    int frames() const { return frames_; }

    // Whether tracing is on (decided once, from the environment).
    static bool isEnabled();
    // Tests: decide again from the environment.
    static void reloadForTesting();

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
