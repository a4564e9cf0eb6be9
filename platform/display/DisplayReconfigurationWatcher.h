#pragma once

#include "platform/display/DisplayList.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What changed about one display in a reconfiguration (bits, combined).
enum DisplayReconfigurationFlags : uint32_t {
    DisplayBeginConfigurationFlag = 1u << 0,  // a change is about to be reported
    DisplayMovedFlag = 1u << 1,               // its origin on the X screen moved
    DisplaySetMainFlag = 1u << 2,             // it became the primary output
    DisplaySetModeFlag = 1u << 3,             // its size or refresh rate changed
    DisplayAddFlag = 1u << 4,                 // it became active
    DisplayRemoveFlag = 1u << 5,              // it is no longer active
};

// Watches an X server for display changes (RandR screen, CRTC and output
// change events) on a thread of its own.
//
// After every burst of RandR events the watcher reads the active displays
// again and compares them with the previous reading. When something
// changed it calls the handler once per changed display with exactly
// DisplayBeginConfigurationFlag, then once per changed display with the
// flags that tell what changed (never the begin flag). Events that change
// nothing a DisplayInfo holds produce no calls.
//
// The handlers run on the watcher's thread; hop to the main thread yourself
// when needed. They must not call stop() or destroy the watcher.
class DisplayReconfigurationWatcher {
public:
    using Handler = std::function<void(uint32_t displayID, uint32_t flags)>;
    // Called once, on the watcher's thread, when the X connection breaks;
    // the watcher has then ended and reports nothing more.
    using ConnectionLostHandler = std::function<void()>;

    explicit DisplayReconfigurationWatcher(Handler handler, std::string xDisplay = {},
                                           ConnectionLostHandler lost = {});
    ~DisplayReconfigurationWatcher();  // stops

    DisplayReconfigurationWatcher(const DisplayReconfigurationWatcher&) = delete;
    DisplayReconfigurationWatcher& operator=(const DisplayReconfigurationWatcher&) = delete;

    // Registers for the change events and starts the thread. false (nothing
    // started) when the server cannot be reached or lacks RandR 1.3; the
    // caller then simply does not notice display changes. A second start
    // while running returns true and does nothing.
    bool start();
    // Ends the thread and returns promptly, even when the server does not
    // answer; idempotent; safe from any thread but the watcher's own (from a
    // handler it would wait for itself).
    void stop();
    bool isRunning() const { return running_.load(); }

    // The flags that turn `before` into `after` for every display involved
    // (exposed for tests). Ordered like `after`, then the removed displays.
    static std::vector<std::pair<uint32_t, uint32_t>> changes(const std::vector<DisplayInfo>& before,
                                                              const std::vector<DisplayInfo>& after);

private:
    void run();
    void shutdownLocked();

    Handler handler_;
    ConnectionLostHandler lost_;
    std::string xDisplay_;
    std::mutex startStop_;
    std::atomic<bool> running_{false};
    int wakeFd_ = -1;  // eventfd that ends the thread's poll
    std::mutex doneMutex_;
    std::condition_variable doneCv_;
    bool stopping_ = false;  // guarded by doneMutex_
    bool threadDone_ = false;
    void* connection_ = nullptr;  // xcb_connection_t*, owned while running
    uint32_t root_ = 0;
    std::vector<DisplayInfo> current_;
    std::thread thread_;
};
