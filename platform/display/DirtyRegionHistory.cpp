/*
 * Keeps a short history of per-picture change rectangles, each aligned to chroma pairs and
 * deduplicated. addPicture and addWholePicture append entries and trim the history to kDepth.
 * changedSince merges the rectangles of every picture after a serial, and it answers "convert all"
 * (nullopt) when a picture is missing, is whole, or the merged area is too large.
 */
#include "platform/display/DirtyRegionHistory.h"

#include <algorithm>

namespace {
// Past this share of the picture one whole conversion is cheaper than many
// small ones.
constexpr int64_t kWholeNumerator = 3;
constexpr int64_t kWholeDenominator = 5;
}  // namespace

// Example: r = {3,5,4,3} in a 10x8 picture is clipped to x 3..7, y 5..8, then widened to x 2..8, y
// 4..8, giving {2,4,6,4}. At an odd width of 9, an end of 9 rounds to 10 and is clipped back to 9.
DirtyRegionHistory::Rect DirtyRegionHistory::alignToChroma(Rect r, int width, int height)
{
    int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int x1 = std::min(width, r.x + std::max(0, r.width)), y1 = std::min(height, r.y + std::max(0, r.height));
    if (x1 <= x0 || y1 <= y0) return {};
    x0 &= ~1;
    y0 &= ~1;
    x1 = std::min(width, (x1 + 1) & ~1);
    y1 = std::min(height, (y1 + 1) & ~1);
    return {x0, y0, x1 - x0, y1 - y0};
}

uint64_t DirtyRegionHistory::addPicture(const std::vector<Rect>& rects)
{
    Entry e;
    e.serial = ++latest_;
    for (const Rect& r : rects) {
        const Rect a = alignToChroma(r, width_, height_);
        // Rectangles wholly outside the picture, and duplicates, are dropped.
        if (a.width > 0 && std::find(e.rects.begin(), e.rects.end(), a) == e.rects.end()) e.rects.push_back(a);
    }
    entries_.push_back(std::move(e));
    while (entries_.size() > kDepth) entries_.pop_front();
    return latest_;
}

uint64_t DirtyRegionHistory::addWholePicture()
{
    Entry e;
    e.serial = ++latest_;
    e.whole = true;
    entries_.push_back(std::move(e));
    while (entries_.size() > kDepth) entries_.pop_front();
    return latest_;
}

void DirtyRegionHistory::reset(int width, int height)
{
    width_ = width;
    height_ = height;
    entries_.clear();
    // Any serial up to this mark now answers nullopt.
    resetAt_ = latest_;
    // Serial numbers keep counting, so no surface matches an old picture.
}

std::optional<std::vector<DirtyRegionHistory::Rect>> DirtyRegionHistory::changedSince(uint64_t serial) const
{
    // Serial 0 is always at or below resetAt_, so a surface that holds nothing is converted whole.
    if (serial <= resetAt_ || serial > latest_) return std::nullopt;
    if (serial == latest_) return std::vector<Rect>{};
    // Every picture after `serial` must still be in the history.
    if (entries_.empty() || entries_.front().serial > serial + 1) return std::nullopt;
    std::vector<Rect> out;
    for (const Entry& e : entries_) {
        if (e.serial <= serial) continue;
        if (e.whole) return std::nullopt;
        for (const Rect& r : e.rects) {
            if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
        }
    }
    // Example: 70 distinct rectangles collapse into one bounding box.
    if (out.size() > kMaxRects) {
        int x0 = width_, y0 = height_, x1 = 0, y1 = 0;
        for (const Rect& r : out) {
            x0 = std::min(x0, r.x);
            y0 = std::min(y0, r.y);
            x1 = std::max(x1, r.x + r.width);
            y1 = std::max(y1, r.y + r.height);
        }
        out.assign(1, Rect{x0, y0, x1 - x0, y1 - y0});
    }
    int64_t area = 0;
    for (const Rect& r : out) area += int64_t(r.width) * r.height;
    // The comparison uses integers. For a 100x100 picture, an area over 6000 (3/5) means convert
    // it all.
    if (area * kWholeDenominator > int64_t(width_) * height_ * kWholeNumerator) return std::nullopt;
    return out;
}
