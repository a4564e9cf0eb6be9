/*
 * Starts a private Xvfb as a child with fork and exec, learns its display number from a pipe
 * handed over as fd 3, then opens an xcb connection and a graphics context on the root window. Any
 * failed step leaves display_ empty, so running() is false, and kill() reaps a child that was
 * already started. fill and warpPointer each end with sync(), so the server has applied the
 * request before the test looks at the result. pause and resume stop and continue the child, and
 * the destructor disconnects before it kills the server.
 */
#include "tests/platform/display/XvfbServer.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

bool XvfbServer::available()
{
    return access("/usr/bin/Xvfb", X_OK) == 0;
}

XvfbServer::XvfbServer(int width, int height)
{
    int fds[2];
    // Without the pipe there is no way to learn the display number, so the object stays not
    // running with pid_ at -1.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Built before the fork because allocating in the child would break the async-signal-safe
    // rule; for 1280 by 800 the spec is "1280x800x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "+extension", "RANDR",
                          "-nolisten", "tcp", "-noreset", nullptr};
    // fork and exec rather than posix_spawn: the server must end with the
    // test (testsupport::endWithParent), which only the child can ask for.
    // Between the two only async-signal-safe calls.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        testsupport::endWithParent(parent);
        // The write end is handed to Xvfb as fd 3 without close-on-exec.
        if (fds[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(fds[1], 3) != 3) _exit(127);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;

    // Xvfb writes its display number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Polls in 100 ms slices so the 10 s deadline is checked again; a timeout or an
        // interrupted poll just loops.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        // End of file or an error means Xvfb closed the pipe or exited before writing a full line.
        if (n <= 0) break;
        number.append(buf, size_t(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    // No number (timeout or early exit) is a failure, and kill() still reaps the child that was
    // started.
    if (number.empty()) {
        kill();
        return;
    }
    display_ = ":" + number;
    conn_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) {
        kill();
        display_.clear();
        return;
    }
    // Takes the root of the first screen, the only one Xvfb was given.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
}

XvfbServer::~XvfbServer()
{
    if (conn_) xcb_disconnect(conn_);
    kill();
}

void XvfbServer::kill()
{
    // SIGCONT comes first so a paused server can act on SIGTERM. It then polls 300 times at 10 ms
    // (about 3 s) before SIGKILL and a blocking wait. Setting pid_ to -1 makes later calls and the
    // destructor do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void XvfbServer::pause()
{
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void XvfbServer::resume()
{
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void XvfbServer::fill(int x, int y, int w, int h, uint32_t rgb)
{
    uint32_t value = rgb;
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &value);
    // The coordinates are cut down to the 16-bit fields of the X protocol.
    xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &r);
    sync();
}

void XvfbServer::warpPointer(int x, int y)
{
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, int16_t(x), int16_t(y));
    sync();
}

void XvfbServer::sync()
{
    // GetInputFocus has a reply, and waiting for it means every earlier request has been
    // processed; the reply itself is thrown away.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}
