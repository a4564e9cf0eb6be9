// The X display layer against a private Xvfb: display list, reconfiguration
// events, and the display stream's pictures, cursor, stop and depth one.
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/display/DisplayList.h"
#include "platform/display/DisplayReconfigurationWatcher.h"
#include "platform/display/DisplayStream.h"
#include "platform/display/NV12FrameConverter.h"
#include "tests/platform/display/XvfbServer.h"

#include <xcb/randr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Pictures here come out in limited range, so side bars and black read exactly 16 and white reads
// about 235. Grey is compared with a tolerance of 2 to allow for rounding in the conversion.
constexpr int kGreyLuma = 126;  // 0x808080 in BT.601 limited range

// Each test gets its own Xvfb, so fills, pointer moves and RandR changes made by one test never
// reach the next; server_ is created per test and released with the fixture.
class XvfbDisplayTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so no test ever touches a null server_.
        if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        server_ = std::make_unique<XvfbServer>();
        // A failed assertion here ends the test before its body runs.
        ASSERT_TRUE(server_->running()) << "Xvfb did not start";
    }
    std::unique_ptr<XvfbServer> server_;
};

// Keeps what a display stream hands over.
struct Frames {
    // m guards latest, count and stops: the handler writes them on the stream's queue while the
    // test thread waits on cv.
    std::mutex m;
    std::condition_variable cv;
    // The newest delivery of any status other than Stopped; each one replaces it and bumps count.
    NV12SurfaceRef latest;
    int count = 0;
    // One entry per Stopped delivery, holding its error; tests expect exactly one.
    std::vector<DisplayStreamError> stops;
    // Runs only for FrameComplete and before m is taken, so it may block the delivery queue
    // without blocking readers of the fields.
    std::function<void(const NV12SurfaceRef&)> onFrame;

    // The handler captures this, so a Frames must outlive every call the stream makes; that is why
    // tests sync the queue after stop before a Frames goes out of scope.
    DisplayStream::FrameHandler handler()
    {
        return [this](DisplayStreamFrameStatus status, NV12SurfaceRef s, DisplayStreamError e) {
            if (status == DisplayStreamFrameStatus::FrameComplete && onFrame) onFrame(s);
            std::lock_guard l(m);
            // A Stopped call leaves latest untouched, so a waiter in frameAfter keeps seeing the
            // last picture.
            if (status == DisplayStreamFrameStatus::Stopped) {
                stops.push_back(e);
            } else {
                latest = std::move(s);
                ++count;
            }
            // Wakes both frameAfter and waitStopped, since they share one condition variable.
            cv.notify_all();
        };
    }
    // The first frame captured after `since` (monotonic ns).
    NV12SurfaceRef frameAfter(uint64_t since, std::chrono::milliseconds timeout = 5s)
    {
        // Passing a since of 0 accepts any picture; passing the current clock accepts only a
        // picture captured after that moment, for example after a fill the test just made.
        std::unique_lock l(m);
        cv.wait_for(l, timeout, [&] { return latest && latest->timestampNs > since; });
        // wait_for also returns on timeout, so the condition is checked again and the result is
        // nullptr if no such picture came. The returned reference keeps that surface alive even
        // after latest moves on.
        return latest && latest->timestampNs > since ? latest : nullptr;
    }
    bool waitStopped(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock l(m);
        // Returns true once any Stopped delivery has arrived, false after the timeout.
        return cv.wait_for(l, timeout, [&] { return !stops.empty(); });
    }
};

int lumaAt(const NV12Surface& s, int x, int y)
{
    // Rows are strideY bytes apart, which may be more than the width; x and y must lie inside the
    // picture.
    return s.planeY()[size_t(y) * s.strideY + x];
}

// Pixels in the square whose luma is far from `expected`.
int pixelsAwayFrom(const NV12Surface& s, int x0, int y0, int size, int expected)
{
    // The threshold of 40 ignores small conversion noise but catches a cursor. For the pointer at
    // 200,200 the square starting at 184,184 with size 32 covers 184..215 in both directions.
    int n = 0;
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x)
            if (std::abs(lumaAt(s, x, y) - expected) > 40) ++n;
    return n;
}

size_t residentBytes()
{
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    // The second number in statm is the count of resident pages, so bytes are that count times the
    // page size.
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

TEST_F(XvfbDisplayTest, DisplayListNamesTheXvfbOutput)
{
    // A fresh Xvfb has one output showing 1280x800 at the origin.
    auto displays = DisplayList::activeDisplays(server_->display());
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 1u);
    const DisplayInfo& d = displays->front();
    EXPECT_NE(d.id, 0u);
    EXPECT_FALSE(d.outputName.empty());
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 800);
    EXPECT_EQ(DisplayList::displayName(d.id, server_->display()), d.outputName);
    // An id of 0 resolves to the same display as the list's only entry.
    EXPECT_EQ(DisplayList::find(0, server_->display())->id, d.id);
    // An id that no display has gives an empty result.
    EXPECT_FALSE(DisplayList::find(d.id + 1000, server_->display()));
}

TEST_F(XvfbDisplayTest, FramesHaveTheRequestedSizeBarsAndFollowTheScreen)
{
    // An all-grey screen, so every picture column is either grey or bar.
    server_->fill(0, 0, 1280, 800, 0x808080);
    SerialQueue queue("test.display.stream");
    Frames frames;
    DisplayStream::Properties props;
    props.showCursor = false;
    // At least 20 ms between pictures.
    props.minimumFrameTimeNs = 20'000'000;
    // 1280x800 is 16:10; in a 16:9 picture it is pillarboxed: 576 wide at x 32.
    auto stream = DisplayStream::create(0, 640, 360, props, &queue, frames.handler(), server_->display());
    // The scale is 360/800 = 0.45, so the width is 1280 × 0.45 = 576 and each bar is (640 − 576)/2
    // = 32 wide.
    ASSERT_TRUE(stream->start());

    // The clock is read after the fill, so the first picture accepted shows the grey.
    auto grey = frames.frameAfter(Clock::monotonicNanoseconds());
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->width, 640);
    EXPECT_EQ(grey->height, 360);
    // Columns 31 and 608 are the innermost bar pixels and 32 and 607 the picture's edges. Rows 0
    // and 359 show there are no bars at top or bottom.
    for (int y : {0, 100, 359}) {
        EXPECT_EQ(lumaAt(*grey, 0, y), 16);
        EXPECT_EQ(lumaAt(*grey, 31, y), 16);
        EXPECT_NEAR(lumaAt(*grey, 32, y), kGreyLuma, 2);
        EXPECT_NEAR(lumaAt(*grey, 320, y), kGreyLuma, 2);
        EXPECT_NEAR(lumaAt(*grey, 607, y), kGreyLuma, 2);
        EXPECT_EQ(lumaAt(*grey, 608, y), 16);
        EXPECT_EQ(lumaAt(*grey, 639, y), 16);
    }

    // New content on screen: a white left half, a black right half.
    const uint64_t painted = Clock::monotonicNanoseconds();
    server_->fill(0, 0, 640, 800, 0xffffff);
    server_->fill(640, 0, 640, 800, 0x000000);
    auto split = frames.frameAfter(Clock::monotonicNanoseconds());
    ASSERT_TRUE(split);
    EXPECT_GT(split->timestampNs, painted);
    // Picture x 100 maps to screen x (100 − 32)/0.45 ≈ 151, in the white half. x 500 maps to about
    // 1040, in the black half.
    EXPECT_NEAR(lumaAt(*split, 100, 180), 235, 3);
    EXPECT_NEAR(lumaAt(*split, 500, 180), 16, 2);
    // A change yields a new surface rather than rewriting the one already handed out.
    EXPECT_NE(split.get(), grey.get());
    EXPECT_NEAR(lumaAt(*grey, 100, 180), kGreyLuma, 2);  // a delivered surface never changes

    stream->stop();
    // Running an empty task on the queue waits until the Stopped delivery queued before it has
    // run.
    queue.sync([] {});
    std::lock_guard l(frames.m);
    // A stop asked for by the caller reports None, and only once.
    EXPECT_EQ(frames.stops, std::vector<DisplayStreamError>{DisplayStreamError::None});
}

TEST_F(XvfbDisplayTest, CursorIsDrawnWhereThePointerIs)
{
    server_->fill(0, 0, 1280, 800, 0x808080);
    SerialQueue queue("test.display.stream");
    Frames frames;
    DisplayStream::Properties props;
    props.minimumFrameTimeNs = 10'000'000;
    // showCursor is left unset here; the test expects a drawn cursor.
    auto stream = DisplayStream::create(0, 1280, 800, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());

    server_->warpPointer(200, 200);
    auto first = frames.frameAfter(Clock::monotonicNanoseconds());
    ASSERT_TRUE(first);
    // At screen size, picture coordinates equal screen coordinates: the 32-pixel square around the
    // pointer must differ, and the one around 1000,600 must stay grey.
    EXPECT_GT(pixelsAwayFrom(*first, 184, 184, 32, kGreyLuma), 10);
    EXPECT_EQ(pixelsAwayFrom(*first, 984, 584, 32, kGreyLuma), 0);

    server_->warpPointer(1000, 600);
    auto second = frames.frameAfter(Clock::monotonicNanoseconds());
    ASSERT_TRUE(second);
    // The old spot is grey again, so the cursor is drawn per picture and never left behind in the
    // surface.
    EXPECT_EQ(pixelsAwayFrom(*second, 184, 184, 32, kGreyLuma), 0);
    EXPECT_GT(pixelsAwayFrom(*second, 984, 584, 32, kGreyLuma), 10);
    stream->stop();

    // Without the cursor property the pointer leaves no trace.
    Frames plain;
    props.showCursor = false;
    // Reuses the same queue while the first stream's Stopped delivery may still be pending; frames
    // stays alive until the final sync.
    auto noCursor = DisplayStream::create(0, 1280, 800, props, &queue, plain.handler(), server_->display());
    ASSERT_TRUE(noCursor->start());
    // The pointer is still at 1000,600 from the first part, so only a missing cursor keeps that
    // square grey.
    auto clean = plain.frameAfter(Clock::monotonicNanoseconds());
    ASSERT_TRUE(clean);
    EXPECT_EQ(pixelsAwayFrom(*clean, 984, 584, 32, kGreyLuma), 0);
    noCursor->stop();
    queue.sync([] {});  // the handlers' recorders must outlive the Stopped calls
}

// At its own size the stream converts only what was drawn since a surface's
// picture: every picture must still equal a whole conversion of the screen.
TEST_F(XvfbDisplayTest, PicturesAtTheScreensSizeMatchTheScreenAfterEveryChange)
{
    server_->fill(0, 0, 1280, 800, 0x808080);
    SerialQueue queue("test.display.stream");
    Frames frames;
    DisplayStream::Properties props;
    props.minimumFrameTimeNs = 5'000'000;
    // The reference is read straight from the root window, which has no cursor.
    props.showCursor = false;  // the reference below is the bare screen
    auto stream = DisplayStream::create(0, 1280, 800, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());

    struct Draw {
        int x, y, w, h;
        uint32_t rgb;
    };
    // Each draw is applied on top of the last, so each picture must reflect every change so far,
    // not just the newest.
    const Draw draws[] = {
        {100, 100, 200, 50, 0xff0000},
        {101, 151, 3, 3, 0x00ff00},      // odd offsets and size
        {1279, 799, 1, 1, 0xffffff},     // the last pixel
        {0, 0, 1, 800, 0x0000ff},        // one column
        {640, 0, 2, 800, 0xffff00},
        {200, 120, 40, 40, 0x808080},    // paints part of the first change back
        {0, 0, 1280, 800, 0x202020},     // everything
        {37, 411, 901, 77, 0xc0ffee},
    };
    // Reads the whole root window as ZPixmap at 4 bytes per pixel and converts it with the same
    // converter the stream uses, giving the exact bytes a full conversion produces.
    auto screenNow = [&] {
        xcb_get_image_reply_t* img = xcb_get_image_reply(
            server_->connection(),
            xcb_get_image(server_->connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, server_->root(), 0, 0, 1280, 800, ~0u),
            nullptr);
        auto ref = NV12Surface::create(1280, 800);
        // A missing or short reply leaves the reference unconverted, and the row comparison then
        // fails.
        if (img && xcb_get_image_data_length(img) >= 1280 * 800 * 4)
            NV12FrameConverter().convert(xcb_get_image_data(img), 1280 * 4, 1280, 800, *ref, false);
        // xcb replies are allocated with malloc and freed with free; freeing a null reply does
        // nothing.
        free(img);
        return ref;
    };
    for (int round = 0; round < 2; ++round) {  // the second round meets surfaces several pictures behind
        for (const Draw& d : draws) {
            SCOPED_TRACE(testing::Message() << "round " << round << " draw " << d.x << "," << d.y << " " << d.w << "x"
                                            << d.h);
            server_->fill(d.x, d.y, d.w, d.h, d.rgb);
            // The reference is taken after the fill and before waiting, so it matches the screen
            // any later picture must show.
            auto expected = screenNow();
            auto got = frames.frameAfter(Clock::monotonicNanoseconds());
            ASSERT_TRUE(got);
            size_t differing = 0;
            // Compares 1280 bytes per row and ignores any stride padding; the count is of
            // differing rows, not pixels.
            for (int y = 0; y < 800; ++y)
                differing += std::memcmp(got->planeY() + size_t(y) * got->strideY,
                                         expected->planeY() + size_t(y) * expected->strideY, 1280) != 0;
            // The UV plane has half the rows, 400, and each row holds 640 interleaved U,V pairs,
            // which is 1280 bytes.
            for (int y = 0; y < 400; ++y)
                differing += std::memcmp(got->planeUV() + size_t(y) * got->strideUV,
                                         expected->planeUV() + size_t(y) * expected->strideUV, 1280) != 0;
            EXPECT_EQ(differing, 0u) << "rows that differ from the screen";
            // In round 1 the pause is 12 × (w mod 5) ms, for example w 3 gives 36 ms and w 200
            // gives 0. This varies how many 5 ms frame times pass between draws.
            if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(12 * (d.w % 5)));
        }
    }
    stream->stop();
    queue.sync([] {});
}

TEST_F(XvfbDisplayTest, StopWhileTheStreamWaitsReturnsPromptly)
{
    SerialQueue queue("test.display.stream");
    Frames frames;
    DisplayStream::Properties props;
    // With 30 s between pictures, stop can only return quickly if it cuts short the wait.
    props.minimumFrameTimeNs = 30'000'000'000ULL;  // the next picture is 30 s away
    auto stream = DisplayStream::create(0, 640, 360, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());
    // After this first picture, the stream sits in its 30 s wait.
    ASSERT_TRUE(frames.frameAfter(0));

    const auto t0 = std::chrono::steady_clock::now();
    std::thread other([&] { stream->stop(); });  // from another thread than the creator
    other.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    // 2 s is far below the 30 s wait, so passing shows stop did not let the wait run out.
    EXPECT_LT(took, 2s) << "stop waited for the next frame";
    // A stop from a thread that did not create the stream still produces a Stopped delivery.
    ASSERT_TRUE(frames.waitStopped());

    // Stopping from the delivery queue itself works too.
    Frames again;
    auto second = DisplayStream::create(0, 640, 360, props, &queue, again.handler(), server_->display());
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(again.frameAfter(0));
    // sync runs stop as a task on the delivery queue itself; a stop that waited for that queue to
    // become idle would never return here.
    queue.sync([&] { second->stop(); });
    ASSERT_TRUE(again.waitStopped());
}

TEST_F(XvfbDisplayTest, StopReturnsPromptlyWhenTheServerNoLongerAnswers)
{
    Frames frames;
    SerialQueue queue("test.display.stream");
    // A running watcher holds its own connection to the paused server, so its stop is timed along
    // with the stream's.
    DisplayReconfigurationWatcher watcher([](uint32_t, uint32_t) {}, server_->display());
    ASSERT_TRUE(watcher.start());
    DisplayStream::Properties props;
    // With 1 ms between pictures, the capture thread is almost always in a request when the pause
    // begins.
    props.minimumFrameTimeNs = 1'000'000;
    auto stream = DisplayStream::create(0, 640, 360, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(frames.frameAfter(0));

    server_->pause();
    std::this_thread::sleep_for(100ms);  // the capture thread now waits for a reply
    const auto t0 = std::chrono::steady_clock::now();
    stream->stop();
    watcher.stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    // The server resumes before the assertions below can leave the test.
    server_->resume();
    EXPECT_LT(took, 3s);
    ASSERT_TRUE(frames.waitStopped());
    std::lock_guard l(frames.m);
    // Cutting the connection to end the wait is part of stopping, not a failure.
    EXPECT_EQ(frames.stops, std::vector<DisplayStreamError>{DisplayStreamError::None});
}

TEST_F(XvfbDisplayTest, StalledConsumerGetsTheLatestPictureWithoutABacklog)
{
    SerialQueue queue("test.display.stream");
    Frames frames;
    std::atomic<bool> stall{true};
    std::atomic<int> seen{0};
    // Only the first complete picture blocks, holding the delivery queue until stall is cleared;
    // later ones pass straight through.
    frames.onFrame = [&](const NV12SurfaceRef&) {
        if (seen++ == 0) {
            while (stall) std::this_thread::sleep_for(1ms);
        }
    };
    DisplayStream::Properties props;
    props.minimumFrameTimeNs = 1'000'000;  // as fast as the server goes
    auto stream = DisplayStream::create(0, 1280, 800, props, &queue, frames.handler(), server_->display());
    // Returns once the first picture is stuck inside onFrame.
    ASSERT_TRUE(stream->start());
    while (seen == 0) std::this_thread::sleep_for(1ms);

    // Meanwhile the screen keeps changing and the stream keeps capturing.
    const size_t before = residentBytes();
    for (int i = 0; i < 40; ++i) {
        // 40 alternating fills 20 ms apart keep the screen changing for about 800 ms.
        server_->fill(0, 0, 1280, 800, (i & 1) ? 0xffffff : 0x202020);
        std::this_thread::sleep_for(20ms);
    }
    // One 1280x800 NV12 picture is 1280 × 800 × 1.5 = 1,536,000 bytes, so the 24 MB limit leaves
    // room for about 16 pictures, not hundreds.
    const size_t during = residentBytes();
    const uint64_t released = Clock::monotonicNanoseconds();
    stall = false;
    auto next = frames.frameAfter(0);
    {
        std::unique_lock l(frames.m);
        // count reaches 2 with the stalled picture plus at least one delivered after release.
        frames.cv.wait_for(l, 5s, [&] { return frames.count >= 2; });
        // The check allows latest to be up to 200 ms older than release. A picture taken 150 ms
        // before release passes; one from the stall's start, about 800 ms earlier, fails.
        ASSERT_GE(frames.count, 2);
        // The first picture after the stall is one of the newest, not one
        // from the start of the stall.
        EXPECT_GT(frames.latest->timestampNs + 200'000'000ULL, released);
    }
    stream->stop();
    // The sync lets the Stopped delivery run while frames still exists.
    queue.sync([] {});
    // 800 ms of capture at up to 1000 pictures a second, 1.5 MB each, would
    // be hundreds of MB as a backlog.
    EXPECT_LT(during, before + 24 * 1024 * 1024) << "memory grew while the consumer stalled";
}

// Finds the Xvfb output's CRTC through the test's own connection.
xcb_randr_crtc_t crtcOf(xcb_connection_t* c, xcb_randr_output_t output)
{
    // Returns XCB_NONE when there is no reply; otherwise the reply's own crtc field, which is
    // freed with the reply.
    auto* info = xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr);
    if (!info) return XCB_NONE;
    xcb_randr_crtc_t crtc = info->crtc;
    free(info);
    return crtc;
}

TEST_F(XvfbDisplayTest, ReconfigurationIsReportedAndAVanishedDisplayEndsTheStream)
{
    auto displays = DisplayList::activeDisplays(server_->display());
    ASSERT_TRUE(displays && displays->size() == 1);
    const uint32_t id = displays->front().id;
    ASSERT_FALSE(displays->front().primary);  // Xvfb starts without a primary output

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    DisplayReconfigurationWatcher watcher(
        [&](uint32_t display, uint32_t flags) {
            std::lock_guard l(m);
            calls.emplace_back(display, flags);
            cv.notify_all();
        },
        server_->display());
    ASSERT_TRUE(watcher.start());
    // A second start on a running watcher still reports success.
    EXPECT_TRUE(watcher.start());
    auto waitCalls = [&](size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, [&] { return calls.size() >= n; });
    };

    xcb_connection_t* c = server_->connection();
    xcb_randr_set_output_primary(c, server_->root(), id);
    // The sync makes the server apply the primary change before the test waits for its report.
    server_->sync();
    // Making the output primary yields exactly a begin call, then a set-main call for the same id.
    ASSERT_TRUE(waitCalls(2));
    {
        std::lock_guard l(m);
        EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{id, DisplayBeginConfigurationFlag},
                                                                     {id, DisplaySetMainFlag}}));
        // Cleared so the checks after the output switch see only new calls.
        calls.clear();
    }

    SerialQueue queue("test.display.stream");
    Frames frames;
    DisplayStream::Properties props;
    props.minimumFrameTimeNs = 10'000'000;
    auto stream = DisplayStream::create(id, 640, 360, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(frames.frameAfter(0));

    // Switch the output off.
    const xcb_randr_crtc_t crtc = crtcOf(c, id);
    ASSERT_NE(crtc, XCB_NONE);
    auto* res = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, server_->root()), nullptr);
    ASSERT_TRUE(res);
    // No mode and no outputs turns the CRTC off. The config timestamp from the current resources
    // is passed so the server accepts the request.
    auto* set = xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, XCB_NONE,
                                  XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr);
    free(res);
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        free(set);
        GTEST_SKIP() << "this Xvfb does not switch its output off";
    }
    free(set);

    // A vanished display ends the stream on its own, without a stop call.
    ASSERT_TRUE(frames.waitStopped());
    {
        std::lock_guard l(frames.m);
        EXPECT_EQ(frames.stops, std::vector<DisplayStreamError>{DisplayStreamError::DisplayNotFound});
    }
    EXPECT_EQ(stream->error(), DisplayStreamError::DisplayNotFound);
    // The watcher reports the same change as a begin followed by a removal.
    ASSERT_TRUE(waitCalls(2));
    {
        std::lock_guard l(m);
        EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{id, DisplayBeginConfigurationFlag},
                                                                     {id, DisplayRemoveFlag}}));
    }
    EXPECT_EQ(DisplayList::activeDisplays(server_->display())->size(), 0u);
    stream->stop();  // after the failure: nothing more
    queue.sync([] {});
    std::lock_guard l(frames.m);
    // The earlier failure already delivered the only Stopped call.
    EXPECT_EQ(frames.stops.size(), 1u);
}

TEST_F(XvfbDisplayTest, AModeChangeKeepsTheStreamGoingInTheNewShape)
{
    auto displays = DisplayList::activeDisplays(server_->display());
    ASSERT_TRUE(displays && displays->size() == 1);
    const uint32_t id = displays->front().id;
    // A white screen, so the picture is white between black bars.
    server_->fill(0, 0, 1280, 800, 0xffffff);

    std::mutex m;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    DisplayReconfigurationWatcher watcher(
        [&](uint32_t display, uint32_t flags) {
            std::lock_guard l(m);
            calls.emplace_back(display, flags);
        },
        server_->display());
    ASSERT_TRUE(watcher.start());

    Frames frames;
    SerialQueue queue("test.display.stream");
    DisplayStream::Properties props;
    props.showCursor = false;
    props.minimumFrameTimeNs = 10'000'000;
    auto stream = DisplayStream::create(id, 640, 360, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());
    auto wide = frames.frameAfter(0);
    ASSERT_TRUE(wide);
    // Before the change, column 20 lies in the 32-wide bar and column 40 in the picture.
    EXPECT_EQ(lumaAt(*wide, 20, 180), 16);  // 16:10 pillarbox: bars 32 wide
    EXPECT_NEAR(lumaAt(*wide, 40, 180), 235, 3);

    // A 4:3 mode of 1024x768 on the same output.
    xcb_connection_t* c = server_->connection();
    xcb_randr_mode_info_t mode{};
    mode.width = 1024;
    mode.height = 768;
    mode.dot_clock = 65'000'000;
    mode.hsync_start = 1048;
    mode.hsync_end = 1184;
    mode.htotal = 1344;
    mode.vsync_start = 771;
    mode.vsync_end = 777;
    mode.vtotal = 806;
    const char name[] = "1024x768test";
    // name_len excludes the string's terminating NUL.
    mode.name_len = sizeof name - 1;
    auto* created = xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, server_->root(), mode, mode.name_len, name),
                                                nullptr);
    if (!created) GTEST_SKIP() << "this Xvfb does not take new modes";
    const xcb_randr_mode_t newMode = created->mode;
    free(created);
    // The mode must be added to the output before a CRTC can use it with that output.
    xcb_randr_add_output_mode(c, id, newMode);
    const xcb_randr_crtc_t crtc = crtcOf(c, id);
    auto* res = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, server_->root()), nullptr);
    ASSERT_TRUE(res);
    xcb_randr_output_t output = id;
    auto* set = xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, newMode,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr);
    free(res);
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        free(set);
        GTEST_SKIP() << "this Xvfb does not switch modes";
    }
    free(set);
    // The display list reflects the new width right after the change.
    ASSERT_EQ(DisplayList::find(id, server_->display())->width, 1024);

    // 1024x768 in 640x360: 480 wide at x 80.
    std::shared_ptr<const NV12Surface> narrow;
    // Waits for up to 50 new pictures, each up to 5 s, until column 79 turns black. It was white
    // in the 16:10 picture, since 79 > 32.
    for (int i = 0; i < 50 && !narrow; ++i) {
        auto f = frames.frameAfter(Clock::monotonicNanoseconds());
        if (f && lumaAt(*f, 79, 180) == 16) narrow = f;
    }
    ASSERT_TRUE(narrow) << "the stream did not follow the new mode";
    // Scale 360/768 = 0.46875 gives a width of 1024 × 0.46875 = 480 and bars of 80. Columns
    // 80..559 are picture and 560 starts the right bar.
    EXPECT_EQ(lumaAt(*narrow, 40, 180), 16);
    EXPECT_NEAR(lumaAt(*narrow, 80, 180), 235, 3);
    EXPECT_NEAR(lumaAt(*narrow, 559, 180), 235, 3);
    EXPECT_EQ(lumaAt(*narrow, 560, 180), 16);
    stream->stop();
    queue.sync([] {});
    {
        std::lock_guard l(frames.m);
        // A mode change does not stop the stream: only the final stop is reported, with None.
        EXPECT_EQ(frames.stops, std::vector<DisplayStreamError>{DisplayStreamError::None});
    }
    // The watcher is stopped before calls is read, so no report arrives during the check.
    watcher.stop();
    std::lock_guard l(m);
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{id, DisplayBeginConfigurationFlag},
                                                                 {id, DisplaySetModeFlag}}));
}

TEST_F(XvfbDisplayTest, ABrokenConnectionIsReportedNotACrash)
{
    SerialQueue queue("test.display.stream");
    Frames frames;
    std::atomic<bool> lost{false};
    // The third argument is called when the watcher loses its connection.
    DisplayReconfigurationWatcher watcher([](uint32_t, uint32_t) {}, server_->display(), [&] { lost = true; });
    ASSERT_TRUE(watcher.start());
    DisplayStream::Properties props;
    props.minimumFrameTimeNs = 5'000'000;
    auto stream = DisplayStream::create(0, 640, 360, props, &queue, frames.handler(), server_->display());
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(frames.frameAfter(0));

    // Killing the server breaks both the stream's and the watcher's connections.
    server_->kill();
    ASSERT_TRUE(frames.waitStopped());
    {
        std::lock_guard l(frames.m);
        EXPECT_EQ(frames.stops, std::vector<DisplayStreamError>{DisplayStreamError::ConnectionLost});
    }
    // Polls for up to 5 s, 500 × 10 ms.
    for (int i = 0; i < 500 && !lost; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(lost);
    // After the connection is lost, the watcher is no longer running.
    EXPECT_FALSE(watcher.isRunning());
    stream->stop();
    watcher.stop();
}

TEST_F(XvfbDisplayTest, StartFailsCleanlyOnAnUnknownDisplayOrServer)
{
    SerialQueue queue("test.display.stream");
    Frames unknown;
    // An id no display has, with default properties.
    auto stream = DisplayStream::create(0x7fff0000, 640, 360, {}, &queue, unknown.handler(), server_->display());
    EXPECT_FALSE(stream->start());
    EXPECT_EQ(stream->error(), DisplayStreamError::DisplayNotFound);
    // Even a failed start produces a Stopped delivery.
    ASSERT_TRUE(unknown.waitStopped());

    Frames noServer;
    // A display name no server listens on, so the connection itself fails.
    auto other = DisplayStream::create(0, 640, 360, {}, &queue, noServer.handler(), "/nonexistent/skyvane-test:0");
    EXPECT_FALSE(other->start());
    ASSERT_TRUE(noServer.waitStopped());
    std::lock_guard l(noServer.m);
    EXPECT_EQ(noServer.stops, std::vector<DisplayStreamError>{DisplayStreamError::ConnectionFailed});
}

}  // namespace
