#pragma once

#include "platform/display/NV12FrameConverter.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// What changed on the screen over the last few captured pictures, so that a
// recycled surface is brought up to date by converting only those parts.
//
// Each captured picture gets a serial number and the rectangles that changed
// since the picture before it. A surface that holds picture n needs the
// union of the changes of pictures n+1 .. latest; when that reaches further
// back than the history, or covers most of the picture anyway, the answer is
// "convert it all" (nullopt). Rectangles are kept on whole Cb/Cr pairs (even
// offsets and sizes unless a side reaches the picture's edge), so converting
// one gives the same bytes as converting the whole picture.
class DirtyRegionHistory {
public:
    using Rect = NV12FrameConverter::Rect;

    // Pictures kept; more than a surface pool ever holds.
    static constexpr size_t kDepth = 8;
    // Beyond this many rectangles their bounding box stands for them.
    static constexpr size_t kMaxRects = 64;

    DirtyRegionHistory(int width, int height) : width_(width), height_(height) {}

    // The next picture changed in `rects` (picture coordinates, any
    // alignment, clipped here). Returns its serial number (from 1).
    uint64_t addPicture(const std::vector<Rect>& rects);
    // The next picture may differ anywhere (the changes are unknown).
    uint64_t addWholePicture();
    // Forgets everything: every surface is converted whole next time.
    void reset(int width, int height);

    // What to convert in a surface holding picture `serial` (0: nothing yet)
    // to bring it to the latest picture; nullopt means all of it.
    std::optional<std::vector<Rect>> changedSince(uint64_t serial) const;

    uint64_t latest() const { return latest_; }

    // `r` widened to whole Cb/Cr pairs and clipped to width x height; empty
    // (width 0) when nothing of it is inside.
    static Rect alignToChroma(Rect r, int width, int height);

private:
    struct Entry {
        uint64_t serial = 0;
        bool whole = false;
        std::vector<Rect> rects;
    };
    int width_;
    int height_;
    uint64_t latest_ = 0;
    uint64_t resetAt_ = 0;  // pictures up to this one are of another size
    std::deque<Entry> entries_;  // oldest first
};
