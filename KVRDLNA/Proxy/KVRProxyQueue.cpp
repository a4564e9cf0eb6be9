/*
 * Runs one thread that drives an Asio io_context, so posted blocks, timers and socket completions
 * run one at a time. The work guard keeps run() from returning while the context is idle. The
 * constructor waits until the thread has stored its id, so isCurrent is correct as soon as the
 * queue exists.
 */
#include "KVRDLNA/Proxy/KVRProxyQueue.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <future>
#include <pthread.h>

KVRProxyQueue::KVRProxyQueue(std::string label)
    : label_(std::move(label)), work_(asio::make_work_guard(io_))
{
    std::promise<void> started;
    auto ready = started.get_future();
    // started is captured by reference; the constructor does not return until set_value has run.
    thread_ = std::thread([this, &started] {
        threadId_.store(std::this_thread::get_id());
        // Thread names are limited to 15 characters: keep the tail, which
        // tells the queues apart.
        std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
        pthread_setname_np(pthread_self(), name.c_str());
        started.set_value();
        io_.run();
    });
    ready.wait();
}

KVRProxyQueue::~KVRProxyQueue()
{
    // Dropping the guard and stopping makes run() return even while handlers are still pending.
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
        // Joining from the queue's own thread would wait on itself, so that thread is detached
        // instead.
        if (isCurrent())
            thread_.detach();
        else
            thread_.join();
    }
}

void KVRProxyQueue::post(Block block)
{
    asio::post(io_, std::move(block));
}

TimerHandle KVRProxyQueue::after(std::chrono::nanoseconds delay, Block block)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // The handler keeps the timer alive until it fires; cancelling only sets the flag, which is
    // checked when the delay ends.
    timer->async_wait([timer, cancelled, block = std::move(block)](const std::error_code& ec) {
        if (!ec && !cancelled->load()) block();
    });
    return TimerHandle(cancelled);
}

void KVRProxyQueue::sync(const Block& block)
{
    // Posting and waiting from the queue's own thread would never finish, so the block runs
    // inline.
    if (isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(io_, [&] {
        block();
        done.set_value();
    });
    finished.wait();
}
