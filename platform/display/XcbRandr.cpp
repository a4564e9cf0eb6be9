/*
 * Wraps the X connection setup and RandR queries that the display classes need. connect() opens a
 * connection and checks that its screen exists, and hasRandr13() gates the RandR calls.
 * queryActiveDisplays() lists each output that has a CRTC and a mode, with its geometry, a refresh
 * rate derived from mode timings, the primary flag and an EDID product name. Requests are sent
 * before their replies are awaited. A broken connection turns the whole result into nullopt, while
 * an output that vanishes or is disabled is just skipped.
 */
#include "platform/display/XcbRandr.h"

#include <xcb/randr.h>

#include <cstring>

namespace xcbdisplay {

ConnectionPtr connect(const std::string& xDisplay, int* screenNumber, std::string* error)
{
    int screen = 0;
    // With an empty string xcb_connect falls back to $DISPLAY, and `screen` receives the screen
    // number taken from the display name.
    ConnectionPtr c(xcb_connect(xDisplay.empty() ? nullptr : xDisplay.c_str(), &screen));
    if (!c || xcb_connection_has_error(c.get())) {
        if (error) *error = "cannot connect to X display " + (xDisplay.empty() ? std::string("$DISPLAY") : xDisplay);
        return nullptr;
    }
    // The display name can name a screen the server does not list; returning null lets
    // ConnectionPtr disconnect.
    if (!screenOfNumber(c.get(), screen)) {
        if (error) *error = "X display has no screen " + std::to_string(screen);
        return nullptr;
    }
    if (screenNumber) *screenNumber = screen;
    return c;
}

xcb_screen_t* screenOfNumber(xcb_connection_t* c, int screenNumber)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks the roots by position; a negative or too large number ends with null.
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber) return it.data;
    }
    return nullptr;
}

bool hasRandr13(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    // The server answers with the version it supports, so the request for 1.5 still passes a 1.3
    // or 1.4 server.
    ReplyPtr<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 3));
}

std::string productNameFromEdid(const uint8_t* edid, size_t length)
{
    static const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    // Needs a whole 128-byte base block that starts with the fixed header.
    if (!edid || length < 128 || std::memcmp(edid, header, sizeof header) != 0) return {};
    // Four 18-byte descriptors from offset 54; a display descriptor starts
    // with three zero bytes, its tag follows and the text starts at byte 5.
    for (size_t off = 54; off + 18 <= 126; off += 18) {
        const uint8_t* d = edid + off;
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
        std::string name;
        for (int i = 5; i < 18; ++i) {
            uint8_t ch = d[i];
            if (ch == 0x0A || ch == 0) break;
            // The text ends at 0x0A or a zero byte; other unprintable bytes become '?'.
            name.push_back(ch >= 0x20 && ch < 0x7F ? char(ch) : '?');
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }
    return {};
}

namespace {

double modeRefresh(const xcb_randr_mode_info_t& m)
{
    // Zero totals would divide by zero; 0 means unknown, which run() replaces with 60 Hz.
    if (!m.htotal || !m.vtotal) return 0;
    double vtotal = m.vtotal;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) vtotal *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) vtotal /= 2;
    // Example: a 148500000 dot clock over 2200 by 1125 gives 60.0.
    return double(m.dot_clock) / (double(m.htotal) * vtotal);
}

xcb_atom_t edidAtom(xcb_connection_t* c)
{
    static const char name[] = "EDID";
    ReplyPtr<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

std::optional<std::vector<DisplayInfo>> queryActiveDisplays(xcb_connection_t* c, xcb_window_t root)
{
    // Both requests go out before either reply is awaited.
    auto resCookie = xcb_randr_get_screen_resources_current(c, root);
    auto primCookie = xcb_randr_get_output_primary(c, root);
    ReplyPtr<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(c, resCookie, nullptr));
    ReplyPtr<xcb_randr_get_output_primary_reply_t> prim(xcb_randr_get_output_primary_reply(c, primCookie, nullptr));
    if (!res) return std::nullopt;

    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(res.get());
    // The config timestamp ties the output and CRTC queries to this configuration.
    const xcb_timestamp_t ts = res->config_timestamp;
    const xcb_atom_t edid = edidAtom(c);

    std::vector<xcb_randr_get_output_info_cookie_t> infoCookies;
    infoCookies.reserve(outputCount);
    // Sends every output request first, so the replies arrive without a round trip each.
    for (int i = 0; i < outputCount; ++i) infoCookies.push_back(xcb_randr_get_output_info(c, outputs[i], ts));

    std::vector<DisplayInfo> result;
    for (int i = 0; i < outputCount; ++i) {
        ReplyPtr<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(c, infoCookies[i], nullptr));
        if (!info) {
            if (xcb_connection_has_error(c)) return std::nullopt;
            continue;  // the output went away between the two requests
        }
        // An output without a CRTC is not active.
        if (info->crtc == XCB_NONE) continue;
        ReplyPtr<xcb_randr_get_crtc_info_reply_t> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, ts), nullptr));
        if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0) {
            if (xcb_connection_has_error(c)) return std::nullopt;
            continue;
        }
        DisplayInfo d;
        d.id = outputs[i];
        d.outputName.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                            xcb_randr_get_output_info_name_length(info.get()));
        d.x = crtc->x;
        d.y = crtc->y;
        d.width = crtc->width;
        d.height = crtc->height;
        for (int m = 0; m < modeCount; ++m) {
            // An unmatched mode leaves refreshHz at its default.
            if (modes[m].id == crtc->mode) d.refreshHz = modeRefresh(modes[m]);
        }
        d.primary = prim && prim->output == outputs[i];
        if (edid != XCB_ATOM_NONE) {
            // 64 units of 32 bits is 256 bytes, which covers the base block; the property is
            // neither deleted nor pending.
            ReplyPtr<xcb_randr_get_output_property_reply_t> prop(xcb_randr_get_output_property_reply(
                c, xcb_randr_get_output_property(c, outputs[i], edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 64, 0, 0), nullptr));
            if (prop && prop->format == 8) {
                d.productName = productNameFromEdid(xcb_randr_get_output_property_data(prop.get()),
                                                    size_t(xcb_randr_get_output_property_data_length(prop.get())));
            }
        }
        result.push_back(std::move(d));
    }
    // Catches a connection lost during the EDID reads, whose failures are otherwise ignored.
    if (xcb_connection_has_error(c)) return std::nullopt;
    return result;
}

}  // namespace xcbdisplay
