// clockpaint: paints the wall clock into an X screen so that the time a
// picture was on the glass can be read back from any decoded copy of it.
//
//   clockpaint [--display :N] [--interval-ms 4]
//
// The screen is covered by an override-redirect window. Its top quarter
// carries the time as two rows of kBits blocks across the whole width:
// row 1 holds the bits of (milliseconds of CLOCK_REALTIME) modulo 2^kBits,
// most significant first, white for 1; row 2 holds the same bits inverted,
// so that a reader can reject a picture taken while the blocks were being
// repainted. Below them a bar moves across the screen, so the picture keeps
// changing like a desktop in use. Runs until SIGTERM or SIGINT.
#include <xcb/xcb.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

constexpr int kBits = 24;
volatile std::sig_atomic_t gStop = 0;

uint64_t wallMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

xcb_gcontext_t makeGC(xcb_connection_t* c, xcb_window_t w, uint32_t pixel)
{
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t values[] = {pixel, 0};
    xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return gc;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string display;
    int intervalMs = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--display" && i + 1 < argc) display = argv[++i];
        else if (arg == "--interval-ms" && i + 1 < argc) intervalMs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: clockpaint [--display :N] [--interval-ms N]\n");
            return 2;
        }
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "clockpaint: cannot connect to the X server %s\n", display.c_str());
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;

    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, uint16_t(width), uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t white = makeGC(c, window, screen->white_pixel);
    const xcb_gcontext_t black = makeGC(c, window, screen->black_pixel);
    const xcb_gcontext_t bar = makeGC(c, window, 0x3070C0);
    xcb_flush(c);
    std::printf("clockpaint: %dx%d, %d bits of wall-clock milliseconds\n", width, height, kBits);
    std::fflush(stdout);

    const int rowHeight = height / 8;
    int barX = 0;
    uint64_t painted = ~uint64_t(0);
    while (!gStop) {
        const uint64_t ms = wallMilliseconds();
        const uint32_t value = uint32_t(ms & ((1u << kBits) - 1));
        if (ms != painted) {
            for (int bit = 0; bit < kBits; ++bit) {
                const bool one = (value >> (kBits - 1 - bit)) & 1;
                const int x0 = bit * width / kBits;
                const int x1 = (bit + 1) * width / kBits;
                xcb_rectangle_t top{int16_t(x0), 0, uint16_t(x1 - x0), uint16_t(rowHeight)};
                xcb_rectangle_t low{int16_t(x0), int16_t(rowHeight), uint16_t(x1 - x0), uint16_t(rowHeight)};
                xcb_poly_fill_rectangle(c, window, one ? white : black, 1, &top);
                xcb_poly_fill_rectangle(c, window, one ? black : white, 1, &low);
            }
            // The moving bar, in the lower part of the screen.
            xcb_rectangle_t clear{0, int16_t(height / 2), uint16_t(width), uint16_t(height / 8)};
            xcb_poly_fill_rectangle(c, window, black, 1, &clear);
            barX = (barX + 8) % std::max(1, width - width / 10);
            xcb_rectangle_t moving{int16_t(barX), int16_t(height / 2), uint16_t(width / 10), uint16_t(height / 8)};
            xcb_poly_fill_rectangle(c, window, bar, 1, &moving);
            xcb_flush(c);
            painted = ms;
        }
        if (xcb_connection_has_error(c)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    xcb_disconnect(c);
    return 0;
}
