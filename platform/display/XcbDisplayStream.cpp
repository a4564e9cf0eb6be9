#include "platform/display/XcbDisplayStream.h"

#include "platform/dispatch/Clock.h"
#include "platform/display/DirtyRegionHistory.h"
#include "platform/display/NV12FrameConverter.h"
#include "platform/display/NV12SurfacePool.h"
#include "platform/display/XcbRandr.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

using xcbdisplay::ReplyPtr;

namespace {
// How long stop() lets a capture step finish before it cuts the X
// connection to end a wait for a server that does not answer.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// Grabs refused in a row (with the display still there) before giving up.
constexpr int kMaxGrabFailures = 5;
// Every this many pictures one is converted whole, whatever the damage
// reports said, so that a change the server did not report heals itself.
constexpr uint64_t kWholePictureEvery = 60;
}  // namespace

struct XcbDisplayStream::Capture {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    uint8_t randrEventBase = 0;
    bool cursor = false;        // XFixes present and the cursor wanted
    bool shmUsable = false;     // MIT-SHM present and attachable
    DisplayInfo display;        // the display as last read (id resolved)
    // Shared-memory segment sized for display.width x display.height.
    xcb_shm_seg_t seg = 0;
    uint8_t* shmAddr = nullptr;
    size_t shmSize = 0;
    // DAMAGE on the root window: what was drawn since the last picture, so
    // that only those parts are converted again (shared memory only).
    bool damageUsable = false;
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t region = 0;

    ~Capture()
    {
        detachShm();
        if (c) xcb_disconnect(c);
    }

    void detachShm()
    {
        if (!shmAddr) return;
        if (c && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg);
        shmdt(shmAddr);
        shmAddr = nullptr;
        shmSize = 0;
    }

    // (Re)creates the segment for the current display size; false leaves
    // shared memory off for good (plain GetImage is used).
    bool attachShm()
    {
        detachShm();
        const size_t size = size_t(display.width) * display.height * 4;
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        seg = xcb_generate_id(c);
        ReplyPtr<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
        // Marked for removal at once: it goes away with the last detach,
        // even if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (err) {
            shmdt(addr);
            return false;
        }
        shmAddr = static_cast<uint8_t*>(addr);
        shmSize = size;
        return true;
    }
};

XcbDisplayStream::XcbDisplayStream(uint32_t displayID, int width, int height, const Properties& properties,
                                   SerialQueue* queue, FrameHandler handler, std::string xDisplay)
    : DisplayStream(displayID, width, height, properties, queue, std::move(handler)), xDisplay_(std::move(xDisplay))
{
}

XcbDisplayStream::~XcbDisplayStream()
{
    stop();
}

namespace {
bool pixelFormatSupported(xcb_connection_t* c, const xcb_screen_t* screen)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    if (screen->root_depth != 24 && screen->root_depth != 32) return false;
    bool bpp32 = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
    }
    if (!bpp32) return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual) {
                return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
            }
        }
    }
    return false;
}

std::optional<DisplayInfo> findDisplay(const std::vector<DisplayInfo>& displays, uint32_t id)
{
    if (id == 0) return DisplayList::mainDisplay(displays);
    for (const auto& d : displays) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}
}  // namespace

bool XcbDisplayStream::start()
{
    std::lock_guard lock(startStop_);
    if (started_) return startSucceeded_;
    started_ = true;

    auto cap = std::make_unique<Capture>();
    int screenNumber = 0;
    auto conn = xcbdisplay::connect(xDisplay_, &screenNumber, nullptr);
    if (!conn) {
        fail(DisplayStreamError::ConnectionFailed);
        return false;
    }
    cap->c = conn.release();
    const xcb_screen_t* screen = xcbdisplay::screenOfNumber(cap->c, screenNumber);
    cap->root = screen->root;

    if (!xcbdisplay::hasRandr13(cap->c)) {
        fail(DisplayStreamError::DisplayNotFound);
        return false;
    }
    auto displays = xcbdisplay::queryActiveDisplays(cap->c, cap->root);
    std::optional<DisplayInfo> display = displays ? findDisplay(*displays, displayID_) : std::nullopt;
    if (!display) {
        fail(displays ? DisplayStreamError::DisplayNotFound : DisplayStreamError::ConnectionFailed);
        return false;
    }
    cap->display = *display;
    if (!pixelFormatSupported(cap->c, screen)) {
        fail(DisplayStreamError::UnsupportedFormat);
        return false;
    }

    cap->randrEventBase = xcb_get_extension_data(cap->c, &xcb_randr_id)->first_event;
    xcb_randr_select_input(cap->c, cap->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);

    uint32_t xfixesMajor = 0;
    const xcb_query_extension_reply_t* xfixesExt = xcb_get_extension_data(cap->c, &xcb_xfixes_id);
    if (xfixesExt && xfixesExt->present) {
        // XFixes requires the version handshake before any other request.
        ReplyPtr<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(cap->c, xcb_xfixes_query_version(cap->c, 4, 0), nullptr));
        if (v) xfixesMajor = v->major_version;
    }
    cap->cursor = properties_.showCursor && xfixesMajor >= 1;
    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(cap->c, &xcb_shm_id);
    if (shmExt && shmExt->present) {
        ReplyPtr<xcb_shm_query_version_reply_t> v(
            xcb_shm_query_version_reply(cap->c, xcb_shm_query_version(cap->c), nullptr));
        cap->shmUsable = v && cap->attachShm();
    }
    const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(cap->c, &xcb_damage_id);
    if (cap->shmUsable && xfixesMajor >= 2 && damageExt && damageExt->present) {
        // DAMAGE, too, wants its version handshake first.
        ReplyPtr<xcb_damage_query_version_reply_t> v(
            xcb_damage_query_version_reply(cap->c, xcb_damage_query_version(cap->c, 1, 1), nullptr));
        if (v && v->major_version >= 1) {
            cap->region = xcb_generate_id(cap->c);
            xcb_xfixes_create_region(cap->c, cap->region, 0, nullptr);
            cap->damage = xcb_generate_id(cap->c);
            // One event when the damage turns non-empty: the events are only
            // drained, the region is fetched with every picture.
            ReplyPtr<xcb_generic_error_t> err(xcb_request_check(
                cap->c, xcb_damage_create_checked(cap->c, cap->damage, cap->root,
                                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
            cap->damageUsable = !err;
        }
    }
    if (xcb_connection_has_error(cap->c)) {
        fail(DisplayStreamError::ConnectionLost);
        return false;
    }

    capture_ = std::move(cap);
    startSucceeded_ = true;
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "display-capture");
    return true;
}

void XcbDisplayStream::stop()
{
    std::lock_guard lock(startStop_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
        std::unique_lock l(mutex_);
        stopRequested_ = true;
        wake_.notify_all();
        if (!wake_.wait_for(l, kStopGrace, [this] { return threadDone_; })) {
            // The thread sits in a reply the server does not send: cutting
            // the socket makes xcb give up at once.
            shutdown(xcb_get_file_descriptor(capture_->c), SHUT_RDWR);
        }
        l.unlock();
        thread_.join();
    }
    capture_.reset();
    deliverStopped(DisplayStreamError::None);
}

void XcbDisplayStream::fail(DisplayStreamError error)
{
    deliverStopped(error);
}

void XcbDisplayStream::run()
{
    Capture& cap = *capture_;
    NV12SurfacePool pool(width_, height_);
    NV12FrameConverter converter;
    // Damage is only of use when the picture is converted at its own size.
    DirtyRegionHistory history(cap.display.width, cap.display.height);
    // The picture each pooled surface holds (weak: the pool owns them).
    std::vector<std::pair<std::weak_ptr<NV12Surface>, uint64_t>> held;
    // The damage since the last picture is unknown (a failed grab took it).
    bool damageLost = true;
    NV12FrameConverter::Rect lastCursor{};

    uint64_t interval = properties_.minimumFrameTimeNs;
    if (interval == 0) {
        const double hz = cap.display.refreshHz >= 1 && cap.display.refreshHz <= 500 ? cap.display.refreshHz : 60.0;
        interval = uint64_t(1e9 / hz);
    }
    int grabFailures = 0;
    uint64_t nextDue = Clock::monotonicNanoseconds();
    DisplayStreamError error = DisplayStreamError::None;

    for (;;) {
        {
            std::unique_lock l(mutex_);
            const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nextDue));
            wake_.wait_until(l, due, [this] { return stopRequested_; });
            if (stopRequested_) break;
        }

        // Follow the display through RandR changes.
        bool reconfigured = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(cap.c)) {
            const uint8_t type = ev->response_type & 0x7f;
            if (type == cap.randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == cap.randrEventBase + XCB_RANDR_NOTIFY)
                reconfigured = true;
            free(ev);
        }
        if (xcb_connection_has_error(cap.c)) {
            error = DisplayStreamError::ConnectionLost;
            break;
        }
        auto refresh = [&]() -> bool {
            auto displays = xcbdisplay::queryActiveDisplays(cap.c, cap.root);
            if (!displays) {
                error = xcb_connection_has_error(cap.c) ? DisplayStreamError::ConnectionLost
                                                        : DisplayStreamError::CaptureFailed;
                return false;
            }
            auto d = findDisplay(*displays, cap.display.id);
            if (!d) {
                error = DisplayStreamError::DisplayNotFound;
                return false;
            }
            const bool resized = d->width != cap.display.width || d->height != cap.display.height;
            cap.display = *d;
            if (resized && cap.shmUsable) cap.shmUsable = cap.attachShm();
            return true;
        };
        if (reconfigured) {
            if (!refresh()) break;
            history.reset(cap.display.width, cap.display.height);
            damageLost = true;
        }

        const uint64_t captureTime = Clock::monotonicNanoseconds();
        const DisplayInfo& d = cap.display;
        // All requests go out before any answer is read. The damage is
        // taken before the image, so what is drawn in between is in this
        // picture and again in the next one's damage, never in neither.
        xcb_xfixes_fetch_region_cookie_t regionCookie{};
        if (cap.damageUsable) {
            xcb_damage_subtract(cap.c, cap.damage, XCB_NONE, cap.region);
            regionCookie = xcb_xfixes_fetch_region(cap.c, cap.region);
        }
        xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
        if (cap.cursor) cursorCookie = xcb_xfixes_get_cursor_image(cap.c);
        uint8_t* pixels = nullptr;
        ReplyPtr<xcb_get_image_reply_t> plain;
        xcb_generic_error_t* rawErr = nullptr;
        if (cap.shmUsable) {
            auto cookie = xcb_shm_get_image(cap.c, cap.root, int16_t(d.x), int16_t(d.y), uint16_t(d.width),
                                            uint16_t(d.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, cap.seg, 0);
            ReplyPtr<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(cap.c, cookie, &rawErr));
            if (r) pixels = cap.shmAddr;
        } else {
            auto cookie = xcb_get_image(cap.c, XCB_IMAGE_FORMAT_Z_PIXMAP, cap.root, int16_t(d.x), int16_t(d.y),
                                        uint16_t(d.width), uint16_t(d.height), ~0u);
            plain.reset(xcb_get_image_reply(cap.c, cookie, &rawErr));
            if (plain && size_t(xcb_get_image_data_length(plain.get())) >= size_t(d.width) * d.height * 4)
                pixels = xcb_get_image_data(plain.get());
        }
        ReplyPtr<xcb_generic_error_t> grabErr(rawErr);
        ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> cursor;
        if (cap.cursor) cursor.reset(xcb_xfixes_get_cursor_image_reply(cap.c, cursorCookie, nullptr));
        ReplyPtr<xcb_xfixes_fetch_region_reply_t> damaged;
        if (cap.damageUsable) damaged.reset(xcb_xfixes_fetch_region_reply(cap.c, regionCookie, nullptr));

        if (!pixels) {
            if (xcb_connection_has_error(cap.c)) {
                error = DisplayStreamError::ConnectionLost;
                break;
            }
            // Most often the display changed under us (the rectangle left
            // the screen); read it again before the next try.
            if (!refresh()) break;
            history.reset(cap.display.width, cap.display.height);
            damageLost = true;
            if (++grabFailures >= kMaxGrabFailures) {
                error = DisplayStreamError::CaptureFailed;
                break;
            }
            nextDue = Clock::monotonicNanoseconds() + interval;
            continue;
        }
        grabFailures = 0;

        const int stride = d.width * 4;
        NV12FrameConverter::Rect cursorRect{};
        if (cursor) {
            const int w = cursor->width, h = cursor->height;
            if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get())) >= size_t(w) * h) {
                cursorRect = {cursor->x - cursor->xhot - d.x, cursor->y - cursor->yhot - d.y, w, h};
                NV12FrameConverter::compositeCursor(pixels, stride, d.width, d.height,
                                                    xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), w, h,
                                                    cursorRect.x, cursorRect.y);
            }
        }

        // What changed since the last picture: the damage, and the cursor
        // where it was (the new image no longer has it there) and where it is.
        if (!cap.damageUsable || !damaged || damageLost || history.latest() % kWholePictureEvery == 0) {
            history.addWholePicture();
        } else {
            const int n = xcb_xfixes_fetch_region_rectangles_length(damaged.get());
            const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(damaged.get());
            std::vector<NV12FrameConverter::Rect> changed;
            changed.reserve(size_t(n) + 2);
            for (int i = 0; i < n; ++i) changed.push_back({r[i].x - d.x, r[i].y - d.y, r[i].width, r[i].height});
            changed.push_back(lastCursor);
            changed.push_back(cursorRect);
            history.addPicture(changed);
        }
        damageLost = false;
        lastCursor = cursorRect;

        auto surface = pool.acquire();
        const bool oneToOne = width_ == int(d.width) && height_ == int(d.height);
        std::optional<std::vector<NV12FrameConverter::Rect>> rects;
        if (oneToOne) {
            for (auto& [weak, serial] : held) {
                if (weak.lock() == surface) rects = history.changedSince(serial);
            }
        }
        if (!rects || !NV12FrameConverter::convertRects(pixels, stride, d.width, d.height, *surface, *rects))
            converter.convert(pixels, stride, d.width, d.height, *surface, properties_.preserveAspectRatio);
        std::erase_if(held, [&](const auto& h) { return h.first.expired() || h.first.lock() == surface; });
        held.emplace_back(surface, history.latest());
        surface->timestampNs = captureTime;
        deliverFrame(std::move(surface));

        // The next picture is due one interval after this one was taken; a
        // late step starts the next one at once but never a burst.
        nextDue = std::max(captureTime + interval, Clock::monotonicNanoseconds());
    }

    std::unique_lock l(mutex_);
    // A failure caused by stop() cutting the connection is no failure.
    const bool stopping = stopRequested_;
    l.unlock();
    // Outside the lock: with a queue that no longer runs blocks the handler
    // is called right here, and it may call stop().
    if (error != DisplayStreamError::None && !stopping) fail(error);
    l.lock();
    threadDone_ = true;
    wake_.notify_all();
}
