/*
 * Tests pure helpers of the display layer. DisplayReconfigurationWatcher::changes diffs two
 * display lists into (id, flags) pairs, and DisplayList picks the main display and reports nothing
 * when no X server answers. xcbdisplay::productNameFromEdid reads the name descriptor out of a raw
 * block built by edidWithName. NV12SurfacePool hands a surface back out only once no reference
 * holds it.
 */
#include "platform/display/DisplayReconfigurationWatcher.h"
#include "platform/display/NV12SurfacePool.h"
#include "platform/display/XcbRandr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a display with outputName "out" plus the id; primary defaults to false and refreshHz to
// 60, so each case changes only what it passes.
DisplayInfo display(uint32_t id, int x, int y, int w, int h, bool primary = false, double hz = 60)
{
    DisplayInfo d;
    d.id = id;
    d.outputName = "out" + std::to_string(id);
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.primary = primary;
    d.refreshHz = hz;
    return d;
}

TEST(DisplayReconfigurationWatcher, ChangesNameWhatHappenedToEachDisplay)
{
    using Changes = std::vector<std::pair<uint32_t, uint32_t>>;
    const std::vector<DisplayInfo> before = {display(1, 0, 0, 1920, 1080, true), display(2, 1920, 0, 1280, 1024)};
    struct Case {
        const char* what;
        std::vector<DisplayInfo> after;
        Changes expected;
    };
    // Each case differs from before in one way; expected pairs come in id order. In "mode" display
    // 1 grows, which pushes display 2 to x 2560, so a size change is SetMode while the neighbour's
    // shift is Moved. In "rate" a refresh change alone counts as a mode change, and in "primary"
    // only the new primary is flagged.
    const Case cases[] = {
        {"nothing", before, {}},
        {"moved", {display(1, 0, 0, 1920, 1080, true), display(2, 0, 1080, 1280, 1024)}, {{2, DisplayMovedFlag}}},
        {"mode", {display(1, 0, 0, 2560, 1440, true), display(2, 2560, 0, 1280, 1024)},
         {{1, DisplaySetModeFlag}, {2, DisplayMovedFlag}}},
        {"rate", {display(1, 0, 0, 1920, 1080, true, 30), display(2, 1920, 0, 1280, 1024)}, {{1, DisplaySetModeFlag}}},
        {"primary", {display(1, 0, 0, 1920, 1080), display(2, 1920, 0, 1280, 1024, true)}, {{2, DisplaySetMainFlag}}},
        {"removed", {display(1, 0, 0, 1920, 1080, true)}, {{2, DisplayRemoveFlag}}},
        {"added", {display(1, 0, 0, 1920, 1080, true), display(2, 1920, 0, 1280, 1024), display(3, 0, 1080, 800, 600)},
         {{3, DisplayAddFlag}}},
        {"all gone", {}, {{1, DisplayRemoveFlag}, {2, DisplayRemoveFlag}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DisplayReconfigurationWatcher::changes(before, c.after), c.expected);
    }
    // A display that is both new and primary gets both flags OR'ed into one entry.
    EXPECT_EQ(DisplayReconfigurationWatcher::changes({}, {display(5, 0, 0, 10, 10, true)}),
              (Changes{{5, DisplayAddFlag | DisplaySetMainFlag}}));
}

TEST(DisplayList, MainDisplayIsThePrimaryElseTheFirst)
{
    // No displays gives an empty result; otherwise the primary wins, and with none marked, the
    // first in the list.
    EXPECT_FALSE(DisplayList::mainDisplay({}));
    EXPECT_EQ(DisplayList::mainDisplay({display(4, 0, 0, 1, 1), display(9, 0, 0, 1, 1, true)})->id, 9u);
    EXPECT_EQ(DisplayList::mainDisplay({display(4, 0, 0, 1, 1), display(9, 0, 0, 1, 1)})->id, 4u);
}

TEST(DisplayList, NoServerGivesNothingRatherThanAnError)
{
    // An absolute socket path that cannot exist.
    EXPECT_FALSE(DisplayList::activeDisplays("/nonexistent/skyvane-test-socket:0"));
    EXPECT_FALSE(DisplayList::displayName(0, "/nonexistent/skyvane-test-socket:0"));
    DisplayReconfigurationWatcher watcher([](uint32_t, uint32_t) {}, "/nonexistent/skyvane-test-socket:0");
    // start fails without a server, and stop must still be callable afterwards.
    EXPECT_FALSE(watcher.start());
    watcher.stop();
}

// Builds a 128-byte block with the 8-byte header and two 18-byte descriptors at offsets 54 and 72.
// Each descriptor carries its tag at offset 3 and 13 text bytes from offset 5. The name is space
// padded and truncated to 13 characters.
std::vector<uint8_t> edidWithName(const char* text)
{
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(e.data(), header, 8);
    // First descriptor: serial number (0xFF); second: monitor name (0xFC).
    e[54 + 3] = 0xFF;
    std::memcpy(&e[54 + 5], "SN12345\n     ", 13);
    e[72 + 3] = 0xFC;
    std::memset(&e[72 + 5], ' ', 13);
    std::memcpy(&e[72 + 5], text, std::min<size_t>(13, std::strlen(text)));
    return e;
}

TEST(DisplayList, ProductNameComesFromTheEdidNameDescriptor)
{
    // The newline ends the name and is not part of it.
    auto e = edidWithName("DELL U2415\n");
    EXPECT_EQ(xcbdisplay::productNameFromEdid(e.data(), e.size()), "DELL U2415");
    e = edidWithName("ABCDEFGHIJKLM");  // 13 characters, no terminator
    EXPECT_EQ(xcbdisplay::productNameFromEdid(e.data(), e.size()), "ABCDEFGHIJKLM");
    // A control byte comes back as '?', and the trailing spaces are trimmed.
    e = edidWithName("TV\x01  ");
    EXPECT_EQ(xcbdisplay::productNameFromEdid(e.data(), e.size()), "TV?");
    // A length under the full 128-byte block gives an empty name.
    EXPECT_EQ(xcbdisplay::productNameFromEdid(e.data(), 100), "");  // truncated block
    // Breaking the first header byte makes the block unrecognised.
    e[0] = 1;
    EXPECT_EQ(xcbdisplay::productNameFromEdid(e.data(), e.size()), "");  // not an EDID
    EXPECT_EQ(xcbdisplay::productNameFromEdid(nullptr, 0), "");
}

TEST(NV12SurfacePool, ReusesOnlySurfacesNobodyHolds)
{
    // 64x36 surfaces, at most two kept in the pool.
    NV12SurfacePool pool(64, 36, 2);
    auto a = pool.acquire();
    NV12Surface* first = a.get();
    // Dropping the only reference makes the surface free again, so the next acquire returns the
    // same one.
    a.reset();
    auto b = pool.acquire();
    EXPECT_EQ(b.get(), first);
    // This copy keeps the surface busy, so the next acquire must use another one, filling the pool
    // to two.
    NV12SurfaceRef held = b;  // a consumer keeps it
    b.reset();
    auto c = pool.acquire();
    EXPECT_NE(c.get(), first);
    // A third while both pooled ones are held: it still has the pool's size but is not counted in
    // pooled().
    auto d = pool.acquire();  // pool full: a transient surface
    EXPECT_EQ(pool.pooled(), 2u);
    EXPECT_EQ(d->width, 64);
    EXPECT_EQ(d->height, 36);
}

}  // namespace
