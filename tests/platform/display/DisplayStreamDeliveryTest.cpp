// The delivery contract shared by every display stream (queue depth one,
// exactly one Stopped as the last call), exercised through the fake source.
#include "platform/dispatch/SerialQueue.h"
#include "platform/display/DisplayStream.h"
#include "platform/display/FakeDisplaySource.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records every handler call under m; cv wakes both waitFor and a handler blocked on its first
// frame.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> lumas;  // luma of each frame, -1 for Stopped
    std::vector<DisplayStreamError> stops;
    bool blockFirst = false;
    bool released = false;

    DisplayStream::FrameHandler handler()
    {
        // Stopped must carry no surface. For a frame, the first luma byte identifies which
        // delivered picture arrived.
        return [this](DisplayStreamFrameStatus status, NV12SurfaceRef s, DisplayStreamError e) {
            std::unique_lock l(m);
            if (status == DisplayStreamFrameStatus::Stopped) {
                EXPECT_EQ(s, nullptr);
                lumas.push_back(-1);
                stops.push_back(e);
            } else {
                lumas.push_back(s->planeY()[0]);
                cv.notify_all();
                // With blockFirst set, the first frame call holds the queue until released, so
                // later frames pile up meanwhile. The wait gives up m so the test can set
                // released.
                if (blockFirst && lumas.size() == 1) cv.wait(l, [&] { return released; });
            }
            cv.notify_all();
        };
    }
    // Waits up to 5 s for at least this many calls; false on timeout.
    bool waitFor(size_t calls)
    {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return lumas.size() >= calls; });
    }
};

TEST(DisplayStreamDelivery, SlowConsumerGetsOnlyTheLatestPicture)
{
    FakeDisplaySource source;
    SerialQueue queue("test.display");
    Recorder rec;
    rec.blockFirst = true;
    auto stream = DisplayStream::create(0, 64, 36, {}, &queue, rec.handler());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(source.deliverFrame(1), 1);
    // From here the handler blocks the queue on frame 1.
    ASSERT_TRUE(rec.waitFor(1));  // the handler now holds the queue
    // With a queue depth of one, each new frame replaces the pending one, so of these 199 only
    // luma 200 should reach the handler.
    for (int luma = 2; luma <= 200; ++luma) source.deliverFrame(uint8_t(luma));
    {
        std::lock_guard l(rec.m);
        rec.released = true;
    }
    rec.cv.notify_all();
    ASSERT_TRUE(rec.waitFor(2));
    // Flushes the delivery of frame 200 before stopping, and the sync after stop lets Stopped run.
    queue.sync([] {});
    stream->stop();
    queue.sync([] {});
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.lumas, (std::vector<int>{1, 200, -1}));
    EXPECT_EQ(rec.stops, std::vector<DisplayStreamError>{DisplayStreamError::None});
}

TEST(DisplayStreamDelivery, StoppedComesOnceAndLastWhateverEndsTheStream)
{
    FakeDisplaySource source;
    SerialQueue queue("test.display");
    {
        // A stop with a frame still queued: the frame is dropped, Stopped comes once.
        Recorder rec;
        auto stream = DisplayStream::create(7, 64, 36, {}, &queue, rec.handler());
        ASSERT_TRUE(stream->start());
        EXPECT_TRUE(stream->start());  // a second start is ignored
        // Keeps the queue busy for 50 ms so frame 9 is still pending when stop comes and gets
        // dropped.
        queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        source.deliverFrame(9);
        stream->stop();
        // Repeated stop and then destruction still give a single Stopped.
        stream->stop();
        stream.reset();
        queue.sync([] {});
        std::lock_guard l(rec.m);
        EXPECT_EQ(rec.lumas, std::vector<int>{-1});
    }
    {
        // The display goes away: Stopped with the error, and nothing after it.
        Recorder rec;
        auto stream = DisplayStream::create(7, 64, 36, {}, &queue, rec.handler());
        ASSERT_TRUE(stream->start());
        source.deliverFrame(5);
        queue.sync([] {});
        // One stream failed; after that, deliverFrame reaches no stream.
        EXPECT_EQ(source.failStreams(DisplayStreamError::DisplayNotFound), 1);
        EXPECT_EQ(source.deliverFrame(6), 0);
        // A stop after the failure adds no second Stopped.
        stream->stop();
        queue.sync([] {});
        std::lock_guard l(rec.m);
        EXPECT_EQ(rec.lumas, (std::vector<int>{5, -1}));
        EXPECT_EQ(rec.stops, std::vector<DisplayStreamError>{DisplayStreamError::DisplayNotFound});
        EXPECT_EQ(stream->error(), DisplayStreamError::DisplayNotFound);
    }
    {
        // A start that fails reports Stopped with the reason.
        Recorder rec;
        source.setStartError(DisplayStreamError::ConnectionFailed);
        auto stream = DisplayStream::create(7, 64, 36, {}, &queue, rec.handler());
        // The failed start still delivers Stopped with the reason on the queue; the sync waits for
        // it.
        EXPECT_FALSE(stream->start());
        queue.sync([] {});
        // The source is shared by the later blocks, so their starts must succeed again.
        source.setStartError(DisplayStreamError::None);
        std::lock_guard l(rec.m);
        EXPECT_EQ(rec.stops, std::vector<DisplayStreamError>{DisplayStreamError::ConnectionFailed});
    }
    {
        // Never started: no call at all.
        Recorder rec;
        auto stream = DisplayStream::create(7, 64, 36, {}, &queue, rec.handler());
        // Neither stop nor destruction of a never-started stream calls the handler.
        stream->stop();
        stream.reset();
        queue.sync([] {});
        std::lock_guard l(rec.m);
        EXPECT_TRUE(rec.lumas.empty());
    }
    EXPECT_EQ(source.lastDisplayID(), 7u);
    EXPECT_EQ(source.streamsCreated(), 4);
}

TEST(DisplayStreamDelivery, WithoutAQueueTheStreamUsesItsOwnAndDrainsStoppedOnDestruction)
{
    FakeDisplaySource source;
    Recorder rec;
    DisplayStream::Properties props;
    props.showCursor = false;
    props.minimumFrameTimeNs = 5;
    // No queue given: the stream delivers on one of its own, and the size and properties reach the
    // source unchanged.
    auto stream = DisplayStream::create(0, 1280, 720, props, nullptr, rec.handler());
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(source.lastWidth(), 1280);
    EXPECT_EQ(source.lastHeight(), 720);
    EXPECT_FALSE(source.lastProperties().showCursor);
    EXPECT_EQ(source.lastProperties().minimumFrameTimeNs, 5u);
    source.deliverFrame(42);
    ASSERT_TRUE(rec.waitFor(1));
    // Destroying the stream without stop delivers Stopped before returning, so the record is
    // checked with no sync.
    stream.reset();
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.lumas, (std::vector<int>{42, -1}));
}

TEST(DisplayStreamDelivery, OddOrEmptySizesAreRefused)
{
    FakeDisplaySource source;
    // Width and height must be even and positive; refused creates return nullptr before reaching
    // the source.
    for (auto [w, h] : {std::pair{641, 360}, {640, 361}, {0, 360}, {-2, 2}})
        EXPECT_EQ(DisplayStream::create(0, w, h, {}, nullptr, {}), nullptr) << w << "x" << h;
    EXPECT_EQ(source.streamsCreated(), 0);
}

}  // namespace
