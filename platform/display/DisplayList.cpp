/*
 * Reads the active RandR displays over a fresh connection for each call. It then picks the primary
 * display or an id from that list.
 */
#include "platform/display/DisplayList.h"

#include "platform/display/XcbRandr.h"

std::optional<std::vector<DisplayInfo>> DisplayList::activeDisplays(const std::string& xDisplay)
{
    int screen = 0;
    auto c = xcbdisplay::connect(xDisplay, &screen, nullptr);
    // An unreachable server, or one lacking RandR 1.3, returns nullopt rather than an empty list.
    if (!c || !xcbdisplay::hasRandr13(c.get())) return std::nullopt;
    return xcbdisplay::queryActiveDisplays(c.get(), xcbdisplay::screenOfNumber(c.get(), screen)->root);
}

std::optional<DisplayInfo> DisplayList::mainDisplay(const std::vector<DisplayInfo>& displays)
{
    for (const auto& d : displays) {
        // A primary display wins wherever it sits in the list.
        if (d.primary) return d;
    }
    // With no primary display, the first in RandR order is used.
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

std::optional<DisplayInfo> DisplayList::find(uint32_t displayID, const std::string& xDisplay)
{
    auto displays = activeDisplays(xDisplay);
    if (!displays) return std::nullopt;
    // Id 0 never matches an output id and stands for the main display.
    if (displayID == 0) return mainDisplay(*displays);
    for (const auto& d : *displays) {
        if (d.id == displayID) return d;
    }
    return std::nullopt;
}

std::optional<std::string> DisplayList::displayName(uint32_t displayID, const std::string& xDisplay)
{
    auto d = find(displayID, xDisplay);
    if (!d) return std::nullopt;
    return d->displayName();
}
