#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One active display: an X RandR output that drives a CRTC.
struct DisplayInfo {
    uint32_t id = 0;          // the RandR output id; stable while the output exists
    std::string outputName;   // RandR output name ("HDMI-1", "screen" on Xvfb)
    std::string productName;  // monitor name from the EDID, empty when there is none
    int x = 0;                // the output's rectangle on the X screen (root window)
    int y = 0;
    int width = 0;
    int height = 0;
    double refreshHz = 0;     // rate of the current mode, 0 when unknown
    bool primary = false;     // the output RandR reports as primary

    // The name to show: the monitor's product name, else the output name.
    std::string displayName() const { return productName.empty() ? outputName : productName; }

    bool operator==(const DisplayInfo&) const = default;
};

// The active displays of an X server, read through RandR.
//
// Every call opens its own short connection, so the functions may be called
// from any thread. `xDisplay` names the X server (":0"); empty means the
// DISPLAY environment variable. No call ever throws or aborts: a server that
// cannot be reached or lacks RandR 1.3 gives std::nullopt.
class DisplayList {
public:
    // Active displays in RandR's output order. nullopt on any error, so the
    // caller can keep the list it had.
    static std::optional<std::vector<DisplayInfo>> activeDisplays(const std::string& xDisplay = {});

    // The active display with this id. Id 0 stands for the main display: the
    // primary output, or the first active one when none is primary.
    static std::optional<DisplayInfo> find(uint32_t displayID, const std::string& xDisplay = {});

    // The display's name (see DisplayInfo::displayName); nullopt when the
    // display is not active or the server cannot be reached.
    static std::optional<std::string> displayName(uint32_t displayID, const std::string& xDisplay = {});

    // The main display among `displays` (the rule of find(0)); nullopt when empty.
    static std::optional<DisplayInfo> mainDisplay(const std::vector<DisplayInfo>& displays);
};
