#pragma once

#include "platform/dispatch/Scheduler.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>

// A serial queue for the proxy's sockets: one thread running an Asio
// io_context, so socket completions and posted blocks run one at a time in
// order. It is also a Scheduler on the system clock (timers on the same
// thread).
class KVRProxyQueue final : public Scheduler {
public:
    explicit KVRProxyQueue(std::string label);
    ~KVRProxyQueue() override;
    KVRProxyQueue(const KVRProxyQueue&) = delete;
    KVRProxyQueue& operator=(const KVRProxyQueue&) = delete;

    const std::string& label() const { return label_; }
    asio::io_context& context() { return io_; }
    bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

    const Clock& clock() const override { return Clock::system(); }
    void post(Block block) override;
    TimerHandle after(std::chrono::nanoseconds delay, Block block) override;
    // Runs the block on the queue and waits (inline on the queue itself).
    void sync(const Block& block);

private:
    const std::string label_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<std::thread::id> threadId_;
    std::thread thread_;
};
