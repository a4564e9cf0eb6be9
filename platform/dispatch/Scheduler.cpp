/*
 * Implements the main-loop scheduler and the virtual-time test scheduler. MainThreadScheduler
 * traces each block once and then hands it to MainThread::detail::enqueue, which does not trace
 * again. FakeScheduler keeps pending work in a map ordered by (due, seq) under a mutex. advanceTo
 * repeatedly pops the earliest due entry, moves the fake clock to that entry's time and runs it
 * outside the lock. Cancellation uses a shared atomic flag that both the handle and the entry
 * hold.
 */
#include "platform/dispatch/Scheduler.h"

#include "platform/dispatch/MainThread.h"

#include <QCoreApplication>
#include <QTimer>

void MainThreadScheduler::post(Block block)
{
    DeferredCallTrace::apply(block, "MainThreadScheduler::post", this);
    MainThread::detail::enqueue(std::move(block));
}

TimerHandle MainThreadScheduler::after(std::chrono::nanoseconds delay, Block block)
{
    DeferredCallTrace::apply(block, "MainThreadScheduler::after", this);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Rounds the delay up to whole milliseconds when the fraction is at least a microsecond: 1.5
    // ms becomes 2.499 ms and is truncated to 2 ms, while 2 ms stays 2 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay + std::chrono::microseconds(999));
    // The QTimer is created from the main loop, so it is parented to the application object on
    // that thread.
    MainThread::detail::enqueue([cancelled, ms, block = std::move(block)] {
        QTimer::singleShot(ms, QCoreApplication::instance(), [cancelled, block] {
            // exchange settles a race between firing and cancel() in one step, and after a run the
            // handle reports itself cancelled.
            if (!cancelled->exchange(true)) block();
        });
    });
    return TimerHandle(cancelled);
}

MainThreadScheduler& MainThreadScheduler::shared()
{
    static MainThreadScheduler scheduler;
    return scheduler;
}

void FakeScheduler::post(Block block)
{
    after(std::chrono::nanoseconds(0), std::move(block));
}

TimerHandle FakeScheduler::after(std::chrono::nanoseconds delay, Block block)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard l(mutex_);
    // A negative delay is clamped to zero, so it is due at once.
    uint64_t due = clock_.nowNanoseconds() + uint64_t(std::max<int64_t>(0, delay.count()));
    // seq_ breaks ties, so entries with the same due time run in the order they were scheduled.
    entries_.emplace(std::make_pair(due, seq_++), Entry{std::move(block), cancelled});
    return TimerHandle(cancelled);
}

bool FakeScheduler::popDue(uint64_t limit, Entry& out)
{
    std::lock_guard l(mutex_);
    while (!entries_.empty()) {
        auto it = entries_.begin();
        if (it->first.first > limit) return false;
        // The clock jumps forward to each entry's due time, so a block reads its own deadline as
        // the current time.
        if (it->first.first > clock_.nowNanoseconds()) clock_.set(it->first.first);
        out = std::move(it->second);
        entries_.erase(it);
        // Cancelled entries are erased and skipped, and the loop moves on to the next one.
        if (!out.cancelled->load()) return true;
    }
    return false;
}

size_t FakeScheduler::runPending()
{
    return advanceTo(clock_.nowNanoseconds());
}

size_t FakeScheduler::advance(std::chrono::nanoseconds by)
{
    return advanceTo(clock_.nowNanoseconds() + uint64_t(std::max<int64_t>(0, by.count())));
}

size_t FakeScheduler::advanceTo(uint64_t ns)
{
    size_t ran = 0;
    Entry e;
    // popDue releases the lock before the block runs, so a block can schedule more work; anything
    // due by `ns` is picked up on a later pass.
    while (popDue(ns, e)) {
        if (!e.cancelled->exchange(true)) {
            e.block();
            ++ran;
        }
        // Destroys the previous block's captures before the next pop.
        e = Entry{};
    }
    // The clock ends at `ns` even if nothing was due exactly then.
    if (clock_.nowNanoseconds() < ns) clock_.set(ns);
    return ran;
}

size_t FakeScheduler::pendingCount() const
{
    std::lock_guard l(mutex_);
    size_t n = 0;
    for (auto& [k, e] : entries_)
        if (!e.cancelled->load()) ++n;
    return n;
}
