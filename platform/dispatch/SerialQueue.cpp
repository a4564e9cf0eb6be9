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

SerialQueue::SerialQueue(std::string label) : label_(std::move(label))
{
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    // Thread names are limited to 15 characters; keep the end of the label,
    // which is the distinctive part of a reverse-DNS name.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue()
{
    stop(StopMode::Drain);
    if (thread_.joinable()) {
        if (isCurrent())
            thread_.detach();
        else
            thread_.join();
    }
}

bool SerialQueue::async(Block block)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
    return true;
}

bool SerialQueue::sync(const Block& block)
{
    if (isCurrent()) {
        block();
        return true;
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool ran = false;
    };
    // The guard marks the call done when the wrapper is destroyed, whether it
    // ran or was dropped by a stop, so the waiter is always released.
    struct Guard {
        explicit Guard(std::shared_ptr<State> s) : st(std::move(s)) {}
        Guard(const Guard&) = delete;
        std::shared_ptr<State> st;
        ~Guard()
        {
            std::lock_guard l(st->m);
            st->done = true;
            st->cv.notify_one();
        }
    };
    auto st = std::make_shared<State>();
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
        std::lock_guard lock(mutex_);
        if (stopping_) {
            cancelled->store(true);
            return TimerHandle(cancelled);
        }
        timers_.push_back(Timed{std::chrono::steady_clock::now() + delay, timerSeq_++, std::move(block), cancelled});
        std::push_heap(timers_.begin(), timers_.end(), [](const Timed& a, const Timed& b) { return laterFirst(a, b); });
    }
    wake_.notify_one();
    return TimerHandle(cancelled);
}

void SerialQueue::stop(StopMode mode)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            stopMode_ = mode;
        } else if (mode == StopMode::Drop) {
            stopMode_ = StopMode::Drop;
        }
        if (stopMode_ == StopMode::Drop) {
            blocks_.clear();
        }
        for (auto& t : timers_) t.cancelled->store(true);
        timers_.clear();
    }
    wake_.notify_one();
    if (!isCurrent() && thread_.joinable()) thread_.join();
}

bool SerialQueue::isStopped() const
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool SerialQueue::isCurrent() const
{
    return tCurrentQueue == this;
}

SerialQueue* SerialQueue::current()
{
    return tCurrentQueue;
}

void SerialQueue::run()
{
    tCurrentQueue = this;
    auto heapCmp = [](const Timed& a, const Timed& b) { return laterFirst(a, b); };
    std::unique_lock lock(mutex_);
    for (;;) {
        Block next;
        if (!timers_.empty() && timers_.front().due <= std::chrono::steady_clock::now()) {
            std::pop_heap(timers_.begin(), timers_.end(), heapCmp);
            Timed t = std::move(timers_.back());
            timers_.pop_back();
            if (t.cancelled->load()) continue;
            auto cancelled = t.cancelled;
            auto block = std::move(t.block);
            next = [cancelled, block = std::move(block)] {
                // A cancel that arrives before the block starts still wins.
                if (!cancelled->exchange(true)) block();
            };
        } else if (!blocks_.empty()) {
            next = std::move(blocks_.front());
            blocks_.pop_front();
        } else if (stopping_) {
            break;
        } else if (!timers_.empty()) {
            wake_.wait_until(lock, timers_.front().due);
            continue;
        } else {
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        next();
        next = nullptr;  // destroy captured state outside the lock
        lock.lock();
    }
    tCurrentQueue = nullptr;
}
