#pragma once

#include "platform/display/NV12Surface.h"

#include <cstdint>
#include <vector>

// Turns a 32-bit screen picture into an NV12 surface of another size.
//
// The source is libyuv "ARGB" order: bytes B, G, R, A (or X) per pixel, which
// is how a little-endian 24/32-bit X screen lays its pixels out. The picture
// is scaled (bilinear) into the content rectangle and converted to BT.601
// limited range; the bars around it are black (Y 16, Cb/Cr 128). One
// converter is used by one thread at a time; it keeps its scratch buffer
// between calls.
class NV12FrameConverter {
public:
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Rect&) const = default;
    };

    // Where a srcW x srcH picture lands inside dstW x dstH: the whole output
    // without preserveAspectRatio, else the largest centred rectangle of the
    // source's shape. Offsets and sizes are even (chroma pairs stay whole)
    // unless a side fills the output completely.
    static Rect contentRect(int srcW, int srcH, int dstW, int dstH, bool preserveAspectRatio);

    // The order of the two steps. Scaling the 32-bit picture first is
    // cheaper when the output is much smaller than the source; converting
    // the whole picture first and scaling the 12-bit planes wins when the
    // output is close to the source's size. Automatic picks by area.
    enum class Order { Automatic, ScaleFirst, ConvertFirst };

    // Fills `dst` (already sized) from the source picture. false when a size
    // is not positive.
    bool convert(const uint8_t* argb, int stride, int srcW, int srcH, NV12Surface& dst, bool preserveAspectRatio,
                 Order order = Order::Automatic);

    // Converts only `rects` of a source that has the size of `dst` (no
    // scaling, no bars) into it, leaving the rest of `dst` as it was. The
    // rectangles must lie on whole Cb/Cr pairs (even offsets and sizes
    // except at the picture's right and bottom edges); the result is then
    // byte for byte what converting the whole picture gives there. false
    // when the sizes differ or a rectangle is outside the picture.
    static bool convertRects(const uint8_t* argb, int stride, int srcW, int srcH, NV12Surface& dst,
                             const std::vector<Rect>& rects);

    // Blends a cursor image (premultiplied ARGB words, as XFixes gives them)
    // into the picture with its top-left corner at (x, y); the parts outside
    // the picture are clipped.
    static void compositeCursor(uint8_t* argb, int stride, int width, int height, const uint32_t* cursor,
                                int cursorW, int cursorH, int x, int y);

    // Rows of scaled ARGB converted at a time when scaling first (even, so
    // that a band ends on a whole chroma row).
    static constexpr int kScaleBandRows = 64;

    // Bytes the converter keeps between calls.
    size_t scratchBytes() const { return scratch_.capacity(); }

private:
    std::vector<uint8_t> scratch_;  // a band of scaled ARGB, or full-size I420 + scaled chroma
};
