/*
 * Builds each NV12 frame from scratch on a new surface in three passes. The first copies a luma
 * ramp row into every row, at an offset that grows with the frame number. The second draws a
 * bright square whose position bounces between the edges. The third fills chroma bands shifted by
 * the frame number, then sets the square's chroma to 128. The picture depends only on the index
 * and the size, so frame(i) gives the same picture each time.
 */
#include "tools/PatternSource.h"

#include <algorithm>
#include <cstring>
#include <vector>

PatternSource::PatternSource(int width, int height) : width_(width), height_(height) {}

NV12SurfaceRef PatternSource::frame(uint64_t index) const
{
    auto surface = NV12Surface::create(width_, height_);
    // The shift moves 4 samples per frame and wraps at 128, so index 33 gives 132 % 128 = 4.
    const int shift = int(index * 4 % 128);

    // One ramp row, long enough to be read from any start within 128.
    std::vector<uint8_t> ramp(size_t(width_) + 128);
    // Values repeat every 128 samples. They run from 16 at i & 127 = 0 up to 125 at 127, because
    // 127 * 219 / 127 / 2 = 109.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(16 + (i & 127) * 219 / 127 / 2);

    uint8_t* y = surface->planeY();
    // Row r starts (r + shift) % 128 samples into the ramp, so each row is one sample on from the
    // last and the ramp runs diagonally. The extra 128 samples keep every width_-byte copy inside
    // the vector.
    for (int row = 0; row < height_; ++row)
        std::memcpy(y + size_t(row) * surface->strideY, ramp.data() + (row + shift) % 128, size_t(width_));

    // The bouncing square.
    const int side = std::max(8, height_ / 6) & ~1;
    const int spanX = std::max(1, width_ - side);
    const int spanY = std::max(1, height_ - side);
    // The position runs over 0..2*span and folds back at span. With spanX 100, index 20 gives 140,
    // which folds to 200 - 140 = 60.
    int px = int(index * 7 % uint64_t(2 * spanX));
    int py = int(index * 5 % uint64_t(2 * spanY));
    if (px >= spanX) px = 2 * spanX - px;
    if (py >= spanY) py = 2 * spanY - py;
    // Even coordinates line the square up with the 2x2 chroma sampling, so px is also the byte
    // offset of a U/V pair.
    px &= ~1;
    py &= ~1;
    for (int row = py; row < std::min(height_, py + side); ++row)
        std::memset(y + size_t(row) * surface->strideY + px, 235, size_t(std::min(side, width_ - px)));

    // Chroma: vertical colour bands that drift sideways.
    uint8_t* uv = surface->planeUV();
    const int chromaWidth = (width_ + 1) / 2;
    std::vector<uint8_t> band(size_t(surface->strideUV));
    for (int cx = 0; cx < chromaWidth; ++cx) {
        // Each band is chromaWidth / 8 samples wide (at least 1), and the bands slide one sample
        // per frame. For example, chromaWidth 960 gives bands of 120 samples.
        int bandIndex = ((cx + int(index)) / std::max(1, chromaWidth / 8)) % 8;
        band[size_t(2 * cx)] = uint8_t(64 + bandIndex * 16);
        band[size_t(2 * cx + 1)] = uint8_t(192 - bandIndex * 16);
    }
    for (int row = 0; row < surface->heightUV(); ++row)
        std::memcpy(uv + size_t(row) * surface->strideUV, band.data(), size_t(2 * chromaWidth));
    // The square covers chroma rows py/2 up to (py + side)/2. Writing 128 to both U and V there
    // leaves only its luma.
    for (int row = py / 2; row < std::min(surface->heightUV(), (py + side) / 2); ++row)
        std::memset(uv + size_t(row) * surface->strideUV + px, 128, size_t(std::min(side, width_ - px)));
    return surface;
}
