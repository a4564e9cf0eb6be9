/*
 * Test double for AudioCapture. start() records the options and, unless a preset failure is set,
 * creates a Run that holds the queue and the handlers. deliver(), reportDrop() and reportFailure()
 * post blocks that call a handler only while that Run is not closed. stop() detaches the Run,
 * closes it, and waits out a running handler unless it is called on the queue itself.
 */
#include "platform/audio/FakeAudioCapture.h"

#include "platform/dispatch/SerialQueue.h"

FakeAudioCapture::~FakeAudioCapture()
{
    stop();
}

AudioStatus FakeAudioCapture::start(const Options& options, SerialQueue& queue, Handlers handlers)
{
    // Called before the lock is taken, because stop() locks the same mutex.
    stop();
    std::lock_guard lock(mutex_);
    lastOptions_ = options;
    // The options are recorded even when the preset status makes the start fail.
    if (!startResult_) return startResult_;
    run_ = std::make_shared<Run>();
    run_->queue = &queue;
    run_->handlers = std::move(handlers);
    return AudioStatus::success();
}

void FakeAudioCapture::stop()
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = std::move(run_);
    }
    if (!run) return;
    run->closed.store(true);
    // The empty sync block waits for a block that is already running. On the queue itself it would
    // wait on itself, so it is skipped there.
    if (!run->queue->isCurrent()) run->queue->sync([] {});
}

bool FakeAudioCapture::isRunning() const
{
    std::lock_guard lock(mutex_);
    return run_ != nullptr;
}

void FakeAudioCapture::setStartResult(AudioStatus status)
{
    std::lock_guard lock(mutex_);
    startResult_ = std::move(status);
}

AudioCapture::Options FakeAudioCapture::lastOptions() const
{
    std::lock_guard lock(mutex_);
    return lastOptions_;
}

void FakeAudioCapture::deliver(AudioFrame frame)
{
    std::lock_guard lock(mutex_);
    if (!run_) return;
    // The block holds its own reference to the Run, so after a later stop() clears run_, closed is
    // still readable and the handler is skipped.
    run_->queue->async([run = run_, frame = std::move(frame)]() mutable {
        if (!run->closed.load() && run->handlers.frame) run->handlers.frame(std::move(frame));
    });
}

void FakeAudioCapture::reportDrop()
{
    std::lock_guard lock(mutex_);
    if (!run_) return;
    run_->queue->async([run = run_] {
        if (!run->closed.load() && run->handlers.dropped) run->handlers.dropped();
    });
}

void FakeAudioCapture::reportFailure(AudioStatus status)
{
    std::lock_guard lock(mutex_);
    if (!run_) return;
    run_->queue->async([run = run_, status = std::move(status)] {
        if (!run->closed.load() && run->handlers.failed) run->handlers.failed(status);
    });
}
