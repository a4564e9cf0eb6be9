#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

// A private Xvfb for one test: picks a free display number itself
// (-displayfd), listens only on its local socket, and is killed and reaped
// when the object goes. Also a small xcb client to paint the root window and
// move the pointer.
class XvfbServer {
public:
    static bool available();

    XvfbServer(int width = 1280, int height = 800);
    ~XvfbServer();

    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    int pid() const { return pid_; }
    void kill();  // ends the server now (for connection-loss tests)
    // Freezes and thaws the server (SIGSTOP/SIGCONT): a server that stops answering.
    void pause();
    void resume();

    // Paints a rectangle of the root window with a 0xRRGGBB colour.
    void fill(int x, int y, int w, int h, uint32_t rgb);
    void warpPointer(int x, int y);
    void sync();
    xcb_connection_t* connection() const { return conn_; }
    xcb_window_t root() const { return root_; }

private:
    int pid_ = -1;
    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    uint32_t gc_ = 0;
};
