#pragma once

#include <cstdint>

#include "platform/display/NV12Surface.h"

// A moving synthetic NV12 picture (BT.601, limited range): diagonal luma
// ramps that scroll with the frame number, colour bands and a bouncing
// bright square, so that every frame differs from the last. Stands in for
// the display capture in developer tools and benchmarks.
class PatternSource {
public:
    PatternSource(int width, int height);

    // The picture of the given frame number, as a new surface.
    NV12SurfaceRef frame(uint64_t index) const;

    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
};
