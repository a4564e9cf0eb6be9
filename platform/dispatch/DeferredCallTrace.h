#pragma once

#include <atomic>
#include <functional>
#include <typeinfo>

// The seam through which a debugging aid above this layer sees the deferred
// calls made through MainThread and the production schedulers
// (MainThreadScheduler, QueueScheduler), and the hops between threads that
// the layers above make themselves (onto and off the SDK network thread).
// Every such entry point hands its block to apply() on the scheduling
// thread, before queueing it; when a tracer is installed, the block is
// replaced by what the tracer returns (the same work, wrapped), otherwise it
// is left untouched.
//
// The SDK installs its perform-call debugger here at start when
// "DDPerformDebug" asks for it (KVRDDPerformDebugger::installDeferredCallTracing);
// nothing in this layer reads the environment. With no tracer installed a
// deferred call pays one relaxed atomic load and a branch not taken
// (bench/dispatch measures it). FakeScheduler is not traced: it is a test
// double, and its blocks run inside the test's own call.
class DeferredCallTrace {
public:
    using Block = std::function<void()>;

    // Where a block was deferred: the entry point ("MainThread::async",
    // "QueueScheduler::after", ...), the object that will run it (the
    // application object, the scheduler; may be null), and the type of the
    // caller's callable when the block only forwards to it (null: the
    // block's own target type says what runs).
    struct Site {
        const char* entry = nullptr;
        const void* receiver = nullptr;
        const std::type_info* callable = nullptr;
    };

    // Takes the block as scheduled and returns the block to queue in its
    // place; called on the scheduling thread. A plain function, so that
    // reading it is one load.
    using Tracer = Block (*)(Block block, const Site& site);

    // Installs the tracer (nullptr removes it). Meant for start-up, before
    // the program's threads defer anything; calls already queued keep the
    // form they were queued in.
    static void install(Tracer tracer) { tracer_.store(tracer, std::memory_order_relaxed); }
    static Tracer installed() { return tracer_.load(std::memory_order_relaxed); }

    // Replaces the block with its traced form when a tracer is installed.
    static void apply(Block& block, const char* entry, const void* receiver = nullptr,
                      const std::type_info* callable = nullptr)
    {
        if (Tracer tracer = tracer_.load(std::memory_order_relaxed)) [[unlikely]]
            block = tracer(std::move(block), Site{entry, receiver, callable});
    }

    DeferredCallTrace() = delete;

private:
    static inline std::atomic<Tracer> tracer_{nullptr};
};
