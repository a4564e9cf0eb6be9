/*
 * Tests NV12FrameConverter, which turns BGRA pictures into NV12 surfaces. contentRect fits the
 * source shape into the target on even pixels, and convert scales into that rectangle, painting
 * limited-range black bars around it. compositeCursor blends a premultiplied cursor into the BGRA
 * picture. convertRects reconverts only changed rectangles into a surface that already holds the
 * previous picture. Banded and partial paths are compared byte for byte against whole-picture
 * references, the banded one built directly with libyuv.
 */
#include "platform/display/NV12FrameConverter.h"

#include <gtest/gtest.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Rect = NV12FrameConverter::Rect;

struct FitCase {
    int srcW, srcH, dstW, dstH;
    bool preserve;
    Rect expected;
};

TEST(NV12FrameConverter, ContentRectKeepsTheShapeCentredOnEvenPixels)
{
    // For 1280x800 into 640x360 the height binds: 1280 * 360 / 800 = 576 wide, x = (640 - 576) / 2
    // = 32. For 1280x1024 into 1920x1080, 1350 wide leaves 570 / 2 = 285, rounded down to 284. For
    // the sliver, 2 rows give y = 358 / 2 = 179, rounded to 178.
    const FitCase cases[] = {
        {2560, 1440, 1920, 1080, true, {0, 0, 1920, 1080}},   // same shape: no bars
        {1280, 800, 640, 360, true, {32, 0, 576, 360}},       // 16:10 into 16:9: pillarbox
        {1280, 1024, 1920, 1080, true, {284, 0, 1350, 1080}}, // 5:4 upscaled
        {800, 1280, 640, 360, true, {208, 0, 224, 360}},      // portrait: 225 rounds down to even
        {3840, 1080, 1280, 720, true, {0, 180, 1280, 360}},   // very wide: letterbox
        {1920, 1200, 1280, 720, true, {64, 0, 1152, 720}},
        {1280, 800, 640, 360, false, {0, 0, 640, 360}},       // stretched
        {1000, 2, 640, 360, true, {0, 178, 640, 2}},          // a sliver keeps at least 2 rows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
        EXPECT_EQ(NV12FrameConverter::contentRect(c.srcW, c.srcH, c.dstW, c.dstH, c.preserve), c.expected);
    }
}

// Fills an opaque picture with bytes in B, G, R, A order.
std::vector<uint8_t> solid(int w, int h, uint8_t b, uint8_t g, uint8_t r)
{
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0xff;
    }
    return px;
}

TEST(NV12FrameConverter, PillarboxBarsAreBlackAndContentIsLimitedRange)
{
    auto white = solid(1280, 800, 255, 255, 255);
    auto dst = NV12Surface::create(640, 360);
    NV12FrameConverter conv;
    // By the fit above, content covers columns 32..607; everything else is a bar.
    ASSERT_TRUE(conv.convert(white.data(), 1280 * 4, 1280, 800, *dst, true));
    for (int y = 0; y < 360; y += 7) {
        // Bars are limited-range black, 16, and white content is about 235.
        EXPECT_EQ(dst->planeY()[y * dst->strideY + 0], 16) << y;
        EXPECT_EQ(dst->planeY()[y * dst->strideY + 31], 16) << y;
        EXPECT_NEAR(dst->planeY()[y * dst->strideY + 32], 235, 3) << y;
        EXPECT_NEAR(dst->planeY()[y * dst->strideY + 607], 235, 3) << y;
        EXPECT_EQ(dst->planeY()[y * dst->strideY + 608], 16) << y;
        EXPECT_EQ(dst->planeY()[y * dst->strideY + 639], 16) << y;
    }
    // The UV plane has half the rows, 180, with interleaved Cb/Cr bytes. White and black are both
    // neutral, so every byte sits near 128 whether in the bars or the content.
    for (int y = 0; y < 180; y += 5) {
        for (int x : {0, 1, 30, 31, 32, 33, 320, 321, 606, 607, 608, 609, 638, 639})
            EXPECT_NEAR(dst->planeUV()[y * dst->strideUV + x], 128, 1) << x << "," << y;
    }
}

TEST(NV12FrameConverter, LetterboxAndColourOfTheContent)
{
    // Pure red 3840x1080 into 1280x720: bars of 180 rows; red has Cr well above 128.
    auto red = solid(3840, 1080, 0, 0, 255);
    auto dst = NV12Surface::create(1280, 720);
    NV12FrameConverter conv;
    ASSERT_TRUE(conv.convert(red.data(), 3840 * 4, 3840, 1080, *dst, true));
    // The 1080 source rows scale to 360, leaving bars of 180 rows: row 179 is the last bar row,
    // 180 the first content row, 539 the last content row, 540 a bar again.
    EXPECT_EQ(dst->planeY()[179 * dst->strideY + 100], 16);
    EXPECT_NEAR(dst->planeY()[180 * dst->strideY + 100], 82, 2);  // BT.601 limited: red -> Y 82
    EXPECT_NEAR(dst->planeY()[539 * dst->strideY + 100], 82, 2);
    EXPECT_EQ(dst->planeY()[540 * dst->strideY + 100], 16);
    // UV row 89 covers luma rows 178..179, still bar; row 90 is the first content row. Within a
    // pair the even byte is Cb and the odd byte is Cr.
    EXPECT_EQ(dst->planeUV()[89 * dst->strideUV + 101], 128);
    EXPECT_GT(dst->planeUV()[90 * dst->strideUV + 101], 230);  // Cr
    EXPECT_LT(dst->planeUV()[90 * dst->strideUV + 100], 110);  // Cb
    EXPECT_EQ(dst->planeUV()[270 * dst->strideUV + 101], 128);
}

TEST(NV12FrameConverter, BothOrdersOfScalingAndConversionGiveThePicture)
{
    using Order = NV12FrameConverter::Order;
    struct Case {
        int srcW, srcH, dstW, dstH;
    };
    // The three orders must agree within a small tolerance; out[1], the ScaleFirst result, is the
    // reference.
    for (const Case c : {Case{2560, 1440, 1920, 1080}, Case{1280, 800, 640, 360}, Case{1000, 1000, 480, 270}}) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
        std::vector<uint8_t> src(size_t(c.srcW) * c.srcH * 4);
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.srcW; ++x) {
                uint8_t* p = &src[(size_t(y) * c.srcW + x) * 4];
                // A gradient rather than a solid colour, so any misplaced scaling shows up as a
                // difference.
                p[0] = uint8_t(x * 255 / c.srcW);
                p[1] = uint8_t(y * 255 / c.srcH);
                p[2] = uint8_t(255 - x * 255 / c.srcW);
                p[3] = 0xff;
            }
        NV12FrameConverter conv;
        std::vector<std::shared_ptr<NV12Surface>> out;
        for (Order o : {Order::Automatic, Order::ScaleFirst, Order::ConvertFirst}) {
            out.push_back(NV12Surface::create(c.dstW, c.dstH));
            ASSERT_TRUE(conv.convert(src.data(), c.srcW * 4, c.srcW, c.srcH, *out.back(), true, o));
        }
        const auto r = NV12FrameConverter::contentRect(c.srcW, c.srcH, c.dstW, c.dstH, true);
        int worstY = 0, worstUV = 0;
        for (int y = 0; y < c.dstH; ++y)
            for (int x = 0; x < c.dstW; ++x) {
                const bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                for (const auto& s : out) {
                    if (!inside) {
                        ASSERT_EQ(s->planeY()[y * s->strideY + x], 16) << x << "," << y;
                    }
                    // All three surfaces share the same size, so one stride indexes them all.
                    const int d = std::abs(s->planeY()[y * s->strideY + x] - out[1]->planeY()[y * s->strideY + x]);
                    worstY = std::max(worstY, d);
                    // Chroma covers two rows, so it is compared only on even rows, at row y / 2.
                    if ((y & 1) == 0) {
                        const int du = std::abs(s->planeUV()[y / 2 * s->strideUV + x] -
                                                out[1]->planeUV()[y / 2 * s->strideUV + x]);
                        worstUV = std::max(worstUV, du);
                    }
                }
            }
        EXPECT_LE(worstY, 4);
        EXPECT_LE(worstUV, 6);
    }
}

// Scaling first goes through the scratch in bands of rows: the result is
// byte for byte that of scaling the whole picture at once, and the scratch
// holds one band, not a whole scaled picture (8 MB at 1920x1080), for the
// session's lifetime.
TEST(NV12FrameConverter, ScalingFirstInBandsEqualsScalingThePictureAtOnce)
{
    using Order = NV12FrameConverter::Order;
    struct Case {
        int srcW, srcH, dstW, dstH;
    };
    for (const Case c : {Case{1280, 720, 1920, 1080}, Case{2560, 1440, 1920, 1080}, Case{2560, 1600, 1920, 1080},
                         Case{1920, 1080, 1280, 720}, Case{1366, 768, 640, 360}, Case{320, 200, 160, 40},
                         Case{640, 480, 1280, 722}}) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
        std::vector<uint8_t> src(size_t(c.srcW) * c.srcH * 4);
        // A fixed linear congruential sequence fills every byte, so each run sees the same
        // picture; the top byte is used.
        uint32_t seed = 12345;
        for (auto& b : src) {
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 24);
        }
        NV12FrameConverter conv;
        auto banded = NV12Surface::create(c.dstW, c.dstH);
        ASSERT_TRUE(conv.convert(src.data(), c.srcW * 4, c.srcW, c.srcH, *banded, true, Order::ScaleFirst));

        // The reference: the whole content rectangle scaled, then converted.
        const auto r = NV12FrameConverter::contentRect(c.srcW, c.srcH, c.dstW, c.dstH, true);
        std::vector<uint8_t> scaled(size_t(r.width) * 4 * r.height);
        libyuv::ARGBScale(src.data(), c.srcW * 4, c.srcW, c.srcH, scaled.data(), r.width * 4, r.width, r.height,
                          libyuv::kFilterBilinear);
        auto whole = NV12Surface::create(c.dstW, c.dstH);
        // Copying the whole banded surface makes the bars identical, so any mismatch below lies in
        // the content rectangle.
        std::memcpy(whole->storage.data(), banded->storage.data(), whole->storage.size());  // the bars
        // The UV start row is r.y / 2 because one chroma row serves two luma rows. The column
        // stays r.x since each Cb/Cr pair takes two bytes for two pixels.
        libyuv::ARGBToNV12(scaled.data(), r.width * 4, whole->planeY() + size_t(r.y) * whole->strideY + r.x,
                           whole->strideY, whole->planeUV() + size_t(r.y / 2) * whole->strideUV + r.x,
                           whole->strideUV, r.width, r.height);
        EXPECT_TRUE(banded->storage == whole->storage);

        // The scratch may hold at most kScaleBandRows rows of scaled BGRA at the content width.
        EXPECT_LE(conv.scratchBytes(), size_t(r.width) * 4 * NV12FrameConverter::kScaleBandRows);
    }
}

TEST(NV12FrameConverter, RejectsEmptyInput)
{
    auto dst = NV12Surface::create(64, 36);
    NV12FrameConverter conv;
    uint8_t px[4] = {};
    // Null pixels and a zero width are both refused.
    EXPECT_FALSE(conv.convert(nullptr, 4, 1, 1, *dst, true));
    EXPECT_FALSE(conv.convert(px, 4, 0, 1, *dst, true));
}

TEST(NV12FrameConverter, CursorBlendingIsPremultipliedAndClipped)
{
    auto pic = solid(8, 8, 100, 100, 100);
    // 4x4 cursor: opaque white top row, half-transparent black second row
    // (premultiplied: colour 0, alpha 128), fully transparent rest.
    std::vector<uint32_t> cursor(16, 0);
    for (int x = 0; x < 4; ++x) {
        cursor[x] = 0xffffffff;
        cursor[4 + x] = 0x80000000;
    }
    // Placed at (-2, 6), the cursor's columns 2..3 land on picture columns 0..1 and its rows 0..1
    // on picture rows 6..7; the rest is clipped.
    NV12FrameConverter::compositeCursor(pic.data(), 32, 8, 8, cursor.data(), 4, 4, -2, 6);
    auto at = [&](int x, int y, int c) { return pic[size_t(y) * 32 + x * 4 + c]; };
    // Only columns 0..1 of the cursor's columns 2..3 land, on rows 6 and 7.
    EXPECT_EQ(at(0, 6, 0), 255);
    EXPECT_EQ(at(1, 6, 2), 255);
    // Column 2 stays grey because the cursor's last column lands on column 1.
    EXPECT_EQ(at(2, 6, 0), 100);
    EXPECT_EQ(at(0, 7, 1), 50);  // 100 * 127 / 255
    EXPECT_EQ(at(0, 5, 0), 100);
    EXPECT_EQ(at(0, 7, 3), 0xff);  // alpha byte untouched
    // Entirely outside: nothing changes.
    auto before = pic;
    // At x 8 the cursor starts past the right edge; at y -4 its four rows end just above row 0.
    NV12FrameConverter::compositeCursor(pic.data(), 32, 8, 8, cursor.data(), 4, 4, 8, 0);
    NV12FrameConverter::compositeCursor(pic.data(), 32, 8, 8, cursor.data(), 4, 4, 0, -4);
    EXPECT_EQ(pic, before);
}

}  // namespace

namespace {

// Same generator as in the banding test but taking bits 16..23, with the seed choosing the
// picture.
std::vector<uint8_t> noise(int w, int h, unsigned seed)
{
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (auto& b : px) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return px;
}

// Compares only the visible bytes of each row, ignoring stride padding. UV rows span the width
// rounded up to even, because an odd last column still has a whole Cb/Cr pair.
bool samePlanes(const NV12Surface& a, const NV12Surface& b)
{
    for (int y = 0; y < a.height; ++y)
        if (std::memcmp(a.planeY() + size_t(y) * a.strideY, b.planeY() + size_t(y) * b.strideY, size_t(a.width)))
            return false;
    for (int y = 0; y < a.heightUV(); ++y)
        if (std::memcmp(a.planeUV() + size_t(y) * a.strideUV, b.planeUV() + size_t(y) * b.strideUV,
                        size_t(a.width + (a.width & 1))))
            return false;
    return true;
}

}  // namespace

// Converting the changed parts of a picture into the surface of the one
// before it gives exactly the whole conversion of the new picture.
TEST(NV12FrameConverter, ConvertingTheChangedRectanglesEqualsConvertingItAll)
{
    struct Case {
        int w, h;
        std::vector<Rect> changed;  // already on whole Cb/Cr pairs
    };
    // With odd sizes a rectangle may end with an odd width or height only at the right or bottom
    // edge, as 1916 + 5 = 1921 does.
    const Case cases[] = {
        {1920, 1080, {{0, 0, 1920, 270}, {640, 800, 64, 200}}},
        {1920, 1080, {{2, 2, 2, 2}, {1918, 1078, 2, 2}}},       // the smallest, and the far corner
        {1921, 1081, {{1916, 1076, 5, 5}, {0, 1080, 1921, 1}}}, // odd sizes end on the edge
        {64, 64, {{0, 0, 64, 64}}},
        {64, 64, {}},                                           // nothing changed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " with " << c.changed.size() << " rectangles");
        auto before = noise(c.w, c.h, 1);
        auto after = before;
        unsigned seed = 7;
        // Overwrites only the changed rectangles with a running value, so the new picture differs
        // from the old just there.
        for (const Rect& r : c.changed)
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x * 4; x < (r.x + r.width) * 4; ++x) after[size_t(y) * c.w * 4 + x] = uint8_t(seed += 77);

        NV12FrameConverter conv;
        auto partial = NV12Surface::create(c.w, c.h);
        auto whole = NV12Surface::create(c.w, c.h);
        // Without keeping the shape there is no fit, so the content fills the surface and partial
        // starts out holding the old picture.
        ASSERT_TRUE(conv.convert(before.data(), c.w * 4, c.w, c.h, *partial, false));
        ASSERT_TRUE(NV12FrameConverter::convertRects(after.data(), c.w * 4, c.w, c.h, *partial, c.changed));
        ASSERT_TRUE(conv.convert(after.data(), c.w * 4, c.w, c.h, *whole, false));
        EXPECT_TRUE(samePlanes(*partial, *whole));
    }
}

TEST(NV12FrameConverter, ChangedRectanglesMustLieOnWholeChromaPairsInsideThePicture)
{
    auto px = noise(64, 64, 3);
    auto dst = NV12Surface::create(64, 64);
    const std::vector<Rect> refused[] = {
        {{1, 0, 2, 2}},    // odd left edge
        {{0, 3, 2, 2}},    // odd top edge
        {{0, 0, 3, 2}},    // odd width inside the picture
        {{0, 0, 2, 5}},    // odd height inside the picture
        {{62, 0, 4, 2}},   // past the right edge
        {{-2, 0, 2, 2}},   // before the left edge
        {{0, 0, 0, 2}},    // empty
    };
    for (const auto& rects : refused) {
        SCOPED_TRACE(testing::Message() << rects[0].x << "," << rects[0].y << " " << rects[0].width << "x"
                                        << rects[0].height);
        EXPECT_FALSE(NV12FrameConverter::convertRects(px.data(), 64 * 4, 64, 64, *dst, rects));
    }
    // Not for a picture of another size (that one is scaled).
    EXPECT_FALSE(NV12FrameConverter::convertRects(px.data(), 64 * 4, 64, 64, *NV12Surface::create(32, 32), {}));
}
