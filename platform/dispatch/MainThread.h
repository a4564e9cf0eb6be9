#pragma once

#include <functional>

// Calls onto the main thread, the one running the Qt application loop.
// async and sync hand their block to DeferredCallTrace first, so a tracer
// installed at start sees them ("MainThread::async", "MainThread::sync").
namespace MainThread {

bool isMainThread();

// Queues the block on the main loop and returns at once. Without an
// application object (command-line tools) the block runs inline.
void async(std::function<void()> block);

// Runs the block on the main thread and waits for it. Called on the main
// thread it runs inline instead of deadlocking. Returns false when the block
// could not run because the application is shutting down.
bool sync(const std::function<void()>& block);

namespace detail {
// async without the trace hook, for this layer's own plumbing (a scheduler
// that already traced the block it is about to queue).
void enqueue(std::function<void()> block);
}  // namespace detail

}  // namespace MainThread
