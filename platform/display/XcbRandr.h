#pragma once

// Internal helpers shared by the XCB display classes; not part of the
// display layer's interface.

#include "platform/display/DisplayList.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xcbdisplay {

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const
    {
        if (c) xcb_disconnect(c);
    }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using ReplyPtr = std::unique_ptr<T, FreeDeleter>;

// Opens a connection; on failure returns null and leaves the reason in `error`.
ConnectionPtr connect(const std::string& xDisplay, int* screenNumber, std::string* error);

xcb_screen_t* screenOfNumber(xcb_connection_t* c, int screenNumber);

// Checks that RandR 1.3 or later is there (needed for primary outputs and
// the cheap screen-resources query).
bool hasRandr13(xcb_connection_t* c);

// The active outputs (those with a CRTC and a mode) of the screen's root.
std::optional<std::vector<DisplayInfo>> queryActiveDisplays(xcb_connection_t* c, xcb_window_t root);

// The monitor name inside an EDID block (descriptor 0xFC), or empty.
std::string productNameFromEdid(const uint8_t* edid, size_t length);

}  // namespace xcbdisplay
