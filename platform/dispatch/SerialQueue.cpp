#include "platform/dispatch/SerialQueue.h"

#include <algorithm>
#include <pthread.h>

namespace {
thread_local SerialQueue* tCurrentQueue = nullptr;

bool laterFirst(const auto& a, const auto& b)
{
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>())
{
    std::unique_lock lock(state_->mutex);
    thread_ = std::thread([state = state_, this] { run(state, this); });
    // Thread names are limited to 15 characters; keep the end of the label,
    // which is the distinctive part of a reverse-DNS name.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue()
{
    stop(StopMode::Drain);
    if (thread_.joinable()) {
        if (isCurrent()) {
            // Destroyed by one of its own blocks: the thread holds the state
            // and ends by itself after that block.
            tCurrentQueue = nullptr;
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool SerialQueue::async(Block block)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->blocks.push_back(std::move(block));
    }
    state_->wake.notify_one();
    return true;
}

bool SerialQueue::sync(const Block& block)
{
    if (isCurrent()) {
        block();
        return true;
    }
    struct SyncState {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool ran = false;
    };
    // The guard marks the call done when the wrapper is destroyed, whether it
    // ran or was dropped by a stop, so the waiter is always released.
    struct Guard {
        explicit Guard(std::shared_ptr<SyncState> s) : st(std::move(s)) {}
        Guard(const Guard&) = delete;
        std::shared_ptr<SyncState> st;
        ~Guard()
        {
            std::lock_guard l(st->m);
            st->done = true;
            st->cv.notify_one();
        }
    };
    auto st = std::make_shared<SyncState>();
    bool queued = async([&block, st, guard = std::make_shared<Guard>(st)] {
        block();
        std::lock_guard l(st->m);
        st->ran = true;
    });
    if (!queued) return false;
    std::unique_lock l(st->m);
    st->cv.wait(l, [&] { return st->done; });
    return st->ran;
}

TimerHandle SerialQueue::after(std::chrono::nanoseconds delay, Block block)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            cancelled->store(true);
            return TimerHandle(cancelled);
        }
        // Saturate instead of overflowing the time point.
        const auto now = std::chrono::steady_clock::now();
        const auto room = std::chrono::steady_clock::time_point::max() - now;
        const auto due = delay >= room ? std::chrono::steady_clock::time_point::max() : now + delay;
        state_->timers.push_back(Timed{due, state_->timerSeq++, std::move(block), cancelled});
        std::push_heap(state_->timers.begin(), state_->timers.end(),
                       [](const Timed& a, const Timed& b) { return laterFirst(a, b); });
    }
    state_->wake.notify_one();
    return TimerHandle(cancelled);
}

void SerialQueue::stop(StopMode mode)
{
    std::vector<Timed> timers;
    std::deque<Block> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping) {
            state_->stopping = true;
            state_->stopMode = mode;
        } else if (mode == StopMode::Drop) {
            state_->stopMode = StopMode::Drop;
        }
        if (state_->stopMode == StopMode::Drop) dropped.swap(state_->blocks);
        for (auto& t : state_->timers) t.cancelled->store(true);
        timers.swap(state_->timers);
    }
    state_->wake.notify_one();
    // Dropped blocks and timers are destroyed here, outside the lock: their
    // captures may release objects whose destructors use this queue.
    timers.clear();
    dropped.clear();
    if (!isCurrent() && thread_.joinable()) thread_.join();
}

bool SerialQueue::isStopped() const
{
    std::lock_guard lock(state_->mutex);
    return state_->stopping;
}

bool SerialQueue::isCurrent() const
{
    return tCurrentQueue == this;
}

SerialQueue* SerialQueue::current()
{
    return tCurrentQueue;
}

void SerialQueue::run(const std::shared_ptr<State>& state, SerialQueue* owner)
{
    // Keeps the state alive for as long as this thread runs, whatever
    // happens to the queue object meanwhile.
    std::shared_ptr<State> keep = state;
    State& s = *keep;
    tCurrentQueue = owner;
    auto heapCmp = [](const Timed& a, const Timed& b) { return laterFirst(a, b); };
    std::unique_lock lock(s.mutex);
    for (;;) {
        Block next;
        if (!s.timers.empty() && s.timers.front().due <= std::chrono::steady_clock::now()) {
            std::pop_heap(s.timers.begin(), s.timers.end(), heapCmp);
            Timed t = std::move(s.timers.back());
            s.timers.pop_back();
            if (t.cancelled->load()) continue;
            auto cancelled = t.cancelled;
            auto block = std::move(t.block);
            next = [cancelled, block = std::move(block)] {
                // A cancel that arrives before the block starts still wins.
                if (!cancelled->exchange(true)) block();
            };
        } else if (!s.blocks.empty()) {
            next = std::move(s.blocks.front());
            s.blocks.pop_front();
        } else if (s.stopping) {
            break;
        } else if (!s.timers.empty()) {
            // A copy: the wait reads its deadline again when it wakes, and
            // by then after() may have moved the heap (or stop() freed it).
            const auto due = s.timers.front().due;
            s.wake.wait_until(lock, due);
            continue;
        } else {
            s.wake.wait(lock);
            continue;
        }
        lock.unlock();
        next();
        next = nullptr;  // destroy captured state outside the lock
        lock.lock();
    }
    tCurrentQueue = nullptr;
}
