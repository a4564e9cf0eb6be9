#include "platform/display/DirtyRegionHistory.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Rect = DirtyRegionHistory::Rect;

TEST(DirtyRegionHistory, RectanglesAreWidenedToWholeChromaPairsAndClipped)
{
    struct Case {
        Rect in;
        Rect expected;
    };
    const Case cases[] = {
        {{10, 20, 30, 20}, {10, 20, 30, 20}},     // already even
        {{10, 20, 30, 40}, {10, 20, 30, 29}},     // clipped at the odd bottom edge
        {{11, 21, 1, 1}, {10, 20, 2, 2}},         // one odd pixel: its whole pair
        {{11, 21, 2, 2}, {10, 20, 4, 4}},         // straddles two pairs
        {{-5, -5, 10, 10}, {0, 0, 6, 6}},         // clipped at the top left
        {{95, 45, 20, 20}, {94, 44, 5, 5}},       // ends on the odd right and bottom edges
        {{98, 48, 1, 1}, {98, 48, 1, 1}},         // the last pixel
        {{99, 49, 1, 1}, {}},                     // just outside
        {{120, 0, 5, 5}, {}},                     // outside
        {{0, 0, 0, 10}, {}},                      // empty
        {{0, 0, -4, 10}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.x << "," << c.in.y << " " << c.in.width << "x" << c.in.height);
        EXPECT_EQ(DirtyRegionHistory::alignToChroma(c.in, 99, 49), c.expected);
    }
}

// What a surface holding picture n has to convert to become the latest one.
TEST(DirtyRegionHistory, ASurfaceGetsTheChangesOfEveryPictureSinceItsOwn)
{
    DirtyRegionHistory h(1920, 1080);
    EXPECT_EQ(h.changedSince(0), std::nullopt);  // a fresh surface: everything
    const uint64_t first = h.addWholePicture();
    const uint64_t second = h.addPicture({{0, 0, 100, 100}, {1, 1, 2, 2}});
    const uint64_t third = h.addPicture({{0, 0, 100, 100}, {500, 500, 10, 10}, {}});
    EXPECT_EQ(h.latest(), third);

    EXPECT_EQ(h.changedSince(third), std::vector<Rect>{});           // up to date
    EXPECT_EQ(h.changedSince(second), (std::vector<Rect>{{0, 0, 100, 100}, {500, 500, 10, 10}}));
    EXPECT_EQ(h.changedSince(first),                                  // a union without repeats
              (std::vector<Rect>{{0, 0, 100, 100}, {0, 0, 4, 4}, {500, 500, 10, 10}}));
    EXPECT_EQ(h.changedSince(first - 1), std::nullopt);               // crosses a whole picture
    EXPECT_EQ(h.changedSince(third + 1), std::nullopt);               // a picture never taken
}

TEST(DirtyRegionHistory, TooOldTooLargeOrResetMeansConvertingItAll)
{
    DirtyRegionHistory h(1920, 1080);
    const uint64_t start = h.addWholePicture();
    for (size_t i = 0; i < DirtyRegionHistory::kDepth; ++i) h.addPicture({{0, 0, 2, 2}});
    EXPECT_TRUE(h.changedSince(start).has_value());      // every picture since is still known
    h.addPicture({{0, 0, 2, 2}});
    EXPECT_EQ(h.changedSince(start), std::nullopt);      // its successor has left the history
    EXPECT_TRUE(h.changedSince(start + 1).has_value());  // the oldest one kept can still catch up

    // Most of the picture changed: one whole conversion.
    const uint64_t before = h.latest();
    h.addPicture({{0, 0, 1920, 700}});
    EXPECT_EQ(h.changedSince(before), std::nullopt);
    const uint64_t small = h.latest();
    h.addPicture({{0, 0, 1920, 540}});
    EXPECT_EQ(h.changedSince(small), (std::vector<Rect>{{0, 0, 1920, 540}}));

    // Very many small changes: their bounding box.
    std::vector<Rect> many;
    for (int i = 0; i < int(DirtyRegionHistory::kMaxRects) + 1; ++i) many.push_back({i * 4, 100 + i * 2, 2, 2});
    const uint64_t beforeMany = h.latest();
    h.addPicture(many);
    EXPECT_EQ(h.changedSince(beforeMany), (std::vector<Rect>{{0, 100, 4 * 64 + 2, 2 * 64 + 2}}));

    // After a reset (a new display size) no surface can catch up.
    const uint64_t last = h.latest();
    h.reset(1280, 720);
    EXPECT_EQ(h.changedSince(last), std::nullopt);
    const uint64_t next = h.addPicture({{1270, 710, 20, 20}});
    h.addPicture({});
    EXPECT_EQ(h.changedSince(next), std::vector<Rect>{});
    EXPECT_EQ(h.changedSince(next - 1), std::nullopt);
}

}  // namespace
