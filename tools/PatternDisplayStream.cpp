/*
 * Feeds a DisplayStream's frame handler from a PatternSource on its own serial queue. start()
 * queues the first tick. Each tick delivers frame number index and schedules the next one
 * periodNs_ later. The mutex guards started_ and stopped_; once stopped_ is set, the next tick
 * returns without delivering or rescheduling, and that ends the chain. install() gives
 * DisplayStream a factory that builds these streams at a period derived from the requested rate.
 */
#include "tools/PatternDisplayStream.h"

PatternDisplayStream::PatternDisplayStream(uint32_t displayID, int width, int height, const Properties& properties,
                                           SerialQueue* queue, FrameHandler handler, uint64_t periodNs)
    : DisplayStream(displayID, width, height, properties, queue, std::move(handler)),
      pattern_(width, height),
      periodNs_(periodNs)
{
}

PatternDisplayStream::~PatternDisplayStream()
{
    // stop() runs first, so a stream that ran has stopped_ set and its stop delivered. Only then
    // is the timer queue stopped in its Drop mode, before the members go, because queued ticks
    // capture this.
    stop();
    timer_.stop(SerialQueue::StopMode::Drop);
}

bool PatternDisplayStream::start()
{
    std::lock_guard lock(mutex_);
    // A second start() returns true without queuing a second tick chain.
    if (started_) return true;
    started_ = true;
    timer_.async([this] { tick(0); });
    return true;
}

void PatternDisplayStream::stop()
{
    std::lock_guard lock(mutex_);
    // A stop() before start(), or a repeated stop(), delivers nothing.
    if (!started_ || stopped_) return;
    stopped_ = true;
    deliverStopped(DisplayStreamError::None);
}

void PatternDisplayStream::tick(uint64_t index)
{
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
    }
    deliverFrame(pattern_.frame(index));
    timer_.after(std::chrono::nanoseconds(periodNs_), [this, index] { tick(index + 1); });
}

void PatternDisplayStream::install(uint32_t framesPerSecond)
{
    // Zero frames per second falls back to 30, which gives 1'000'000'000 / 30 = 33'333'333 ns
    // after integer division.
    const uint64_t period = 1'000'000'000ULL / (framesPerSecond ? framesPerSecond : 30);
    DisplayStream::setFactory([period](uint32_t displayID, int width, int height, const Properties& properties,
                                       SerialQueue* queue, FrameHandler handler) -> std::unique_ptr<DisplayStream> {
        return std::make_unique<PatternDisplayStream>(displayID, width, height, properties, queue, std::move(handler),
                                                      period);
    });
}

void PatternDisplayStream::uninstall()
{
    // An empty factory clears the one that install() set.
    DisplayStream::setFactory({});
}
