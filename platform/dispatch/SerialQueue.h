#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A handle on a delayed call; cancel() makes sure it never runs (when it has
// not started yet). Cancelling twice or after the run is harmless.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() const
    {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
    bool isValid() const { return bool(cancelled_); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial queue: one thread running the submitted blocks in order.
// async() returns at once, sync() waits for the block (and runs it inline when
// called from the queue's own thread), after() runs a block once a delay has
// passed. stop() ends the queue either after the queued blocks have run
// (Drain) or throwing them away (Drop); a queue that stopped refuses new work.
// A block may drop the last reference to the queue's owner, and so destroy
// the queue, from the queue's own thread: the thread then finishes that block
// and ends on its own, as its state outlives the queue object.
class SerialQueue {
public:
    enum class StopMode { Drain, Drop };
    using Block = std::function<void()>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // false when the queue has stopped and the block was not taken.
    bool async(Block block);
    // Runs the block on the queue and waits for it. false when the queue has
    // stopped (the block did not run).
    bool sync(const Block& block);
    TimerHandle after(std::chrono::nanoseconds delay, Block block);

    // Idempotent. From the queue's own thread it only marks the stop: the
    // thread ends after the current block and is joined by the destructor.
    void stop(StopMode mode = StopMode::Drain);
    bool isStopped() const;

    // True when the caller runs on this queue's thread.
    bool isCurrent() const;
    // The queue whose thread the caller runs on, or nullptr.
    static SerialQueue* current();

private:
    struct Timed {
        std::chrono::steady_clock::time_point due;
        uint64_t seq;
        Block block;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    // What the thread works on; shared with the thread, so that it stays
    // valid when the queue object is destroyed by one of its own blocks.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Block> blocks;
        std::vector<Timed> timers;  // kept as a heap ordered by due time
        uint64_t timerSeq = 0;
        bool stopping = false;
        StopMode stopMode = StopMode::Drain;
    };

    static void run(const std::shared_ptr<State>& state, SerialQueue* owner);

    const std::string label_;
    const std::shared_ptr<State> state_;
    std::thread thread_;
};
