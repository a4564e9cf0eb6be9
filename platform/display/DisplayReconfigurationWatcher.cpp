/*
 * Watches an X server for RandR screen, CRTC and output changes on its own thread. start() opens
 * the connection, selects the events and takes a first reading of the displays before it launches
 * run(). run() drains the events, reads the displays again and reports each difference to the
 * handler, once with a begin flag and once with its change flags. stop() and the destructor wake
 * the thread through an eventfd and join it. startStop_ serialises start and stop, and doneMutex_
 * with doneCv_ carries the thread's exit back to shutdownLocked.
 */
#include "platform/display/DisplayReconfigurationWatcher.h"

#include "platform/display/XcbRandr.h"

#include <xcb/randr.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

DisplayReconfigurationWatcher::DisplayReconfigurationWatcher(Handler handler, std::string xDisplay,
                                                             ConnectionLostHandler lost)
    : handler_(std::move(handler)), lost_(std::move(lost)), xDisplay_(std::move(xDisplay))
{
}

DisplayReconfigurationWatcher::~DisplayReconfigurationWatcher()
{
    stop();
}

bool DisplayReconfigurationWatcher::start()
{
    std::lock_guard lock(startStop_);
    // A thread that is still joinable but no longer running ended on a lost connection. It is
    // joined and its resources freed before reconnecting.
    if (thread_.joinable()) {
        if (running_) return true;
        shutdownLocked();  // the thread ended on a broken connection; start afresh
    }

    int screen = 0;
    auto c = xcbdisplay::connect(xDisplay_, &screen, nullptr);
    if (!c || !xcbdisplay::hasRandr13(c.get())) return false;
    xcb_window_t root = xcbdisplay::screenOfNumber(c.get(), screen)->root;

    xcb_void_cookie_t sel = xcb_randr_select_input_checked(
        c.get(), root,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // The checked request surfaces a refused selection here, synchronously, instead of as a later
    // event.
    if (xcbdisplay::ReplyPtr<xcb_generic_error_t> err(xcb_request_check(c.get(), sel)); err) return false;
    // The reading taken after the selection: a change between the two is
    // reported against it rather than lost.
    auto displays = xcbdisplay::queryActiveDisplays(c.get(), root);
    if (!displays) return false;

    // The eventfd lets stop() wake the thread's poll without touching the X socket.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    wakeFd_ = fd;
    stopping_ = false;
    threadDone_ = false;
    current_ = std::move(*displays);
    root_ = root;
    // The watcher now owns the raw connection; shutdownLocked disconnects it after the join.
    connection_ = c.release();
    running_ = true;
    // Every field the thread reads is set before it starts.
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "display-watch");
    return true;
}

void DisplayReconfigurationWatcher::stop()
{
    std::lock_guard lock(startStop_);
    shutdownLocked();
}

void DisplayReconfigurationWatcher::shutdownLocked()
{
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    // Wakes the poll in run(); the result is ignored because the bounded wait below covers a
    // missed wake.
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
    {
        std::unique_lock l(doneMutex_);
        stopping_ = true;
        // The wait gives the thread 300 ms to notice the stop before the socket is cut.
        if (!doneCv_.wait_for(l, std::chrono::milliseconds(300), [this] { return threadDone_; })) {
            // Stuck in a reply the server does not send: cut the socket.
            shutdown(xcb_get_file_descriptor(static_cast<xcb_connection_t*>(connection_)), SHUT_RDWR);
        }
    }
    thread_.join();
    // The connection is closed only after the join, so the thread never uses a freed connection.
    xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
    connection_ = nullptr;
    close(wakeFd_);
    wakeFd_ = -1;
    running_ = false;
}

// Example: before {A at 0,0} and after {A at 1920,0, B primary} gives (A, Moved) and (B,
// Add|SetMain). A display missing from `after` gets Remove, listed after the others.
std::vector<std::pair<uint32_t, uint32_t>> DisplayReconfigurationWatcher::changes(
    const std::vector<DisplayInfo>& before, const std::vector<DisplayInfo>& after)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto findIn = [](const std::vector<DisplayInfo>& list, uint32_t id) -> const DisplayInfo* {
        for (const auto& d : list) {
            if (d.id == id) return &d;
        }
        return nullptr;
    };
    for (const auto& a : after) {
        const DisplayInfo* b = findIn(before, a.id);
        uint32_t flags = 0;
        if (!b) {
            flags = DisplayAddFlag;
            if (a.primary) flags |= DisplaySetMainFlag;
        } else {
            if (a.x != b->x || a.y != b->y) flags |= DisplayMovedFlag;
            // Any change of size or refresh rate counts as a new mode.
            if (a.width != b->width || a.height != b->height || a.refreshHz != b->refreshHz) flags |= DisplaySetModeFlag;
            if (a.primary && !b->primary) flags |= DisplaySetMainFlag;
        }
        if (flags) out.emplace_back(a.id, flags);
    }
    for (const auto& b : before) {
        if (!findIn(after, b.id)) out.emplace_back(b.id, DisplayRemoveFlag);
    }
    return out;
}

void DisplayReconfigurationWatcher::run()
{
    auto* c = static_cast<xcb_connection_t*>(connection_);
    const uint8_t randrBase = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};

    for (;;) {
        bool randrEvent = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            // The mask clears the bit X sets on events sent by clients, so those events still
            // match.
            const uint8_t type = ev->response_type & 0x7f;
            if (type == randrBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrBase + XCB_RANDR_NOTIFY)
                randrEvent = true;
            free(ev);
        }
        if (xcb_connection_has_error(c)) break;
        if (randrEvent) {
            auto displays = xcbdisplay::queryActiveDisplays(c, root_);
            if (!displays) {
                // A failed query on a healthy connection keeps current_ and waits for the next
                // event.
                if (xcb_connection_has_error(c)) break;
            } else {
                auto diff = changes(current_, *displays);
                current_ = std::move(*displays);
                if (handler_) {
                    // Every changed id first gets the begin flag, then each one gets its own flags
                    // in a second pass.
                    for (const auto& [id, flags] : diff) handler_(id, DisplayBeginConfigurationFlag);
                    for (const auto& [id, flags] : diff) handler_(id, flags);
                }
            }
            // Loops back without polling, because the socket may already hold events read during
            // the query.
            continue;  // the query may have queued more events
        }
        fds[0].revents = fds[1].revents = 0;
        // Blocks with no timeout until X data arrives or the eventfd is written.
        int n = poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents) break;  // stop() asked
    }
    std::unique_lock l(doneMutex_);
    // fds[1].revents also counts as a stop when the wake was seen before stopping_ was set.
    const bool stopping = stopping_ || fds[1].revents;
    l.unlock();
    if (!stopping) {
        // The connection broke (or polling failed): report once and end.
        running_ = false;
        // The lost-connection handler runs on the watcher thread, with running_ already cleared so
        // a later start() reconnects.
        if (lost_) lost_();
    }
    l.lock();
    // This releases the bounded wait in shutdownLocked.
    threadDone_ = true;
    doneCv_.notify_all();
}
