/*
 * Checks the fake capture's stop contract using two queued frames: stop() is called while the
 * first handler is asleep, must wait for it to finish, and must drop the second frame; a later
 * start() then returns whatever setStartResult() set.
 */
#include "platform/audio/FakeAudioCapture.h"
#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The fake keeps the real capture's promise: once stop() returns, no handler
// runs, even one that was already queued or running.
TEST(FakeAudioCapture, NoHandlerRunsAfterStopReturns)
{
    SerialQueue queue("audio");
    FakeAudioCapture capture;
    std::atomic<int> delivered{0};
    std::atomic<bool> inHandler{false};
    std::atomic<bool> afterStop{false};
    AudioCapture::Handlers handlers;
    handlers.frame = [&](AudioFrame&&) {
        inHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (afterStop) ADD_FAILURE() << "handler ran after stop";
        ++delivered;
        inHandler = false;
    };
    ASSERT_TRUE(capture.start({}, queue, handlers));
    EXPECT_TRUE(capture.isRunning());
    capture.deliver({{1, 2, 3}, 10});
    capture.deliver({{1, 2, 3}, 20});
    while (!inHandler) std::this_thread::yield();
    // The EXPECT_FALSE on inHandler just below holds only if stop() blocks until the running
    // handler has returned.
    capture.stop();
    afterStop = true;
    EXPECT_FALSE(inHandler);
    // Drains the queue so a frame still pending there would have run; a count of one proves the
    // second frame was dropped.
    queue.sync([] {});
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(capture.isRunning());

    capture.setStartResult({AudioError::DeviceNotFound, "gone"});
    EXPECT_EQ(capture.start({}, queue, handlers).error(), AudioError::DeviceNotFound);
    EXPECT_FALSE(capture.isRunning());
}

}  // namespace
