#include "platform/display/NV12FrameConverter.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

NV12FrameConverter::Rect NV12FrameConverter::contentRect(int srcW, int srcH, int dstW, int dstH,
                                                         bool preserveAspectRatio)
{
    if (!preserveAspectRatio || srcW <= 0 || srcH <= 0) return {0, 0, dstW, dstH};
    // Compare srcW/srcH with dstW/dstH in integers.
    const int64_t lhs = int64_t(srcW) * dstH;
    const int64_t rhs = int64_t(dstW) * srcH;
    Rect r{0, 0, dstW, dstH};
    if (lhs > rhs) {
        // Wider than the output: full width, bars on top and bottom.
        int h = int((int64_t(dstW) * srcH + srcW / 2) / srcW);
        h = std::clamp(h & ~1, 2, dstH);
        r.height = h;
        r.y = ((dstH - h) / 2) & ~1;
    } else if (lhs < rhs) {
        // Narrower: full height, bars left and right.
        int w = int((int64_t(dstH) * srcW + srcH / 2) / srcH);
        w = std::clamp(w & ~1, 2, dstW);
        r.width = w;
        r.x = ((dstW - w) / 2) & ~1;
    }
    return r;
}

namespace {
void fillBlack(NV12Surface& s, int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0) return;
    libyuv::SetPlane(s.planeY() + size_t(y) * s.strideY + x, s.strideY, w, h, 16);
    // Chroma: rows y/2 .. (y+h+1)/2, columns of whole Cb/Cr pairs.
    const int cy0 = y / 2, cy1 = (y + h + 1) / 2;
    const int cx0 = x & ~1, cx1 = std::min(s.width + (s.width & 1), (x + w + 1) & ~1);
    for (int row = cy0; row < cy1; ++row) {
        std::memset(s.planeUV() + size_t(row) * s.strideUV + cx0, 128, size_t(cx1 - cx0));
    }
}
}  // namespace

bool NV12FrameConverter::convert(const uint8_t* argb, int stride, int srcW, int srcH, NV12Surface& dst,
                                 bool preserveAspectRatio, Order order)
{
    if (!argb || srcW <= 0 || srcH <= 0 || dst.width <= 0 || dst.height <= 0) return false;
    const Rect r = contentRect(srcW, srcH, dst.width, dst.height, preserveAspectRatio);

    // Bars first; they never overlap the content's chroma pairs since the
    // content's edges are even.
    fillBlack(dst, 0, 0, dst.width, r.y);
    fillBlack(dst, 0, r.y + r.height, dst.width, dst.height - r.y - r.height);
    fillBlack(dst, 0, r.y, r.x, r.height);
    fillBlack(dst, r.x + r.width, r.y, dst.width - r.x - r.width, r.height);

    uint8_t* dstY = dst.planeY() + size_t(r.y) * dst.strideY + r.x;
    uint8_t* dstUV = dst.planeUV() + size_t(r.y / 2) * dst.strideUV + r.x;
    if (r.width == srcW && r.height == srcH) {
        libyuv::ARGBToNV12(argb, stride, dstY, dst.strideY, dstUV, dst.strideUV, r.width, r.height);
        return true;
    }
    if (order == Order::Automatic) {
        // libyuv's plane scaler has dedicated rows for 3/4 and 3/8, its ARGB
        // scaler has not: converting first is then about twice as fast
        // (2560x1440 -> 1920x1080: 1.1 ms against 2.4 ms); at any other ratio
        // scaling the smaller ARGB picture first is faster
        // (bench_display_convert).
        auto special = [](int src, int dst) { return dst * 4 == src * 3 || dst * 8 == src * 3; };
        order = special(srcW, r.width) && special(srcH, r.height) ? Order::ConvertFirst : Order::ScaleFirst;
    }
    if (order == Order::ScaleFirst) {
        // The scaled picture goes through the scratch a band of rows at a
        // time: a whole 1920x1080 ARGB picture would keep 8 MB resident for
        // the session, a band of kScaleBandRows rows takes half a megabyte
        // and stays in the cache between the two steps. libyuv's clipped
        // scale gives each band exactly the rows of the whole scaled picture.
        const int band = std::min(r.height, kScaleBandRows);
        const size_t rowBytes = size_t(r.width) * 4;
        const size_t need = rowBytes * size_t(band);
        if (scratch_.size() < need) scratch_.resize(need);
        for (int top = 0; top < r.height; top += band) {
            const int rows = std::min(band, r.height - top);
            // The clipped scale writes at dst + top rows: hand it the address
            // that many rows before the scratch (computed as an integer, it is
            // never dereferenced there).
            auto* origin = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(scratch_.data()) -
                                                      uintptr_t(top) * rowBytes);
            libyuv::ARGBScaleClip(argb, stride, srcW, srcH, origin, int(rowBytes), r.width, r.height, 0, top, r.width,
                                  rows, libyuv::kFilterBilinear);
            libyuv::ARGBToNV12(scratch_.data(), int(rowBytes), dstY + size_t(top) * dst.strideY, dst.strideY,
                               dstUV + size_t(top / 2) * dst.strideUV, dst.strideUV, r.width, rows);
        }
        return true;
    }
    // Whole picture to I420, luma scaled straight into the surface, chroma
    // scaled into scratch and interleaved.
    const int srcCW = (srcW + 1) / 2, srcCH = (srcH + 1) / 2;
    const int dstCW = (r.width + 1) / 2, dstCH = (r.height + 1) / 2;
    const size_t ySize = size_t(srcW) * srcH, cSize = size_t(srcCW) * srcCH, dcSize = size_t(dstCW) * dstCH;
    const size_t need = ySize + 2 * cSize + 2 * dcSize;
    if (scratch_.size() < need) scratch_.resize(need);
    uint8_t* y = scratch_.data();
    uint8_t* u = y + ySize;
    uint8_t* v = u + cSize;
    uint8_t* su = v + cSize;
    uint8_t* sv = su + dcSize;
    libyuv::ARGBToI420(argb, stride, y, srcW, u, srcCW, v, srcCW, srcW, srcH);
    libyuv::ScalePlane(y, srcW, srcW, srcH, dstY, dst.strideY, r.width, r.height, libyuv::kFilterBilinear);
    libyuv::ScalePlane(u, srcCW, srcCW, srcCH, su, dstCW, dstCW, dstCH, libyuv::kFilterBilinear);
    libyuv::ScalePlane(v, srcCW, srcCW, srcCH, sv, dstCW, dstCW, dstCH, libyuv::kFilterBilinear);
    libyuv::MergeUVPlane(su, dstCW, sv, dstCW, dstUV, dst.strideUV, dstCW, dstCH);
    return true;
}

bool NV12FrameConverter::convertRects(const uint8_t* argb, int stride, int srcW, int srcH, NV12Surface& dst,
                                      const std::vector<Rect>& rects)
{
    if (!argb || srcW != dst.width || srcH != dst.height || srcW <= 0 || srcH <= 0) return false;
    for (const Rect& r : rects) {
        if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > srcW || r.y + r.height > srcH ||
            (r.x & 1) || (r.y & 1) || ((r.width & 1) && r.x + r.width != srcW) ||
            ((r.height & 1) && r.y + r.height != srcH))
            return false;
    }
    for (const Rect& r : rects) {
        libyuv::ARGBToNV12(argb + size_t(r.y) * stride + size_t(r.x) * 4, stride,
                           dst.planeY() + size_t(r.y) * dst.strideY + r.x, dst.strideY,
                           dst.planeUV() + size_t(r.y / 2) * dst.strideUV + r.x, dst.strideUV, r.width, r.height);
    }
    return true;
}

void NV12FrameConverter::compositeCursor(uint8_t* argb, int stride, int width, int height, const uint32_t* cursor,
                                         int cursorW, int cursorH, int x, int y)
{
    if (!argb || !cursor) return;
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(width, x + cursorW), y1 = std::min(height, y + cursorH);
    for (int py = y0; py < y1; ++py) {
        uint8_t* row = argb + size_t(py) * stride;
        const uint32_t* crow = cursor + size_t(py - y) * cursorW;
        for (int px = x0; px < x1; ++px) {
            const uint32_t c = crow[px - x];
            const uint32_t a = c >> 24;
            if (a == 0) continue;
            uint8_t* p = row + size_t(px) * 4;
            const uint32_t cb = c & 0xff, cg = (c >> 8) & 0xff, cr = (c >> 16) & 0xff;
            if (a == 255) {
                p[0] = uint8_t(cb);
                p[1] = uint8_t(cg);
                p[2] = uint8_t(cr);
            } else {
                const uint32_t inv = 255 - a;
                p[0] = uint8_t(std::min<uint32_t>(255, cb + (p[0] * inv + 127) / 255));
                p[1] = uint8_t(std::min<uint32_t>(255, cg + (p[1] * inv + 127) / 255));
                p[2] = uint8_t(std::min<uint32_t>(255, cr + (p[2] * inv + 127) / 255));
            }
        }
    }
}
