#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// One captured picture in NV12: a full-size luma plane followed by a
// half-size plane of interleaved Cb/Cr pairs. Pictures are BT.601 with
// limited ("video") range, which is what the RGB-to-NV12 conversion writes.
// A surface is immutable once delivered and shared by reference, so the
// encoder reads the planes without copying them.
struct NV12Surface {
    int width = 0;
    int height = 0;
    int strideY = 0;   // bytes per luma row
    int strideUV = 0;  // bytes per chroma row
    uint64_t timestampNs = 0;  // monotonic capture time
    std::vector<uint8_t> storage;

    static std::shared_ptr<NV12Surface> create(int w, int h)
    {
        auto s = std::make_shared<NV12Surface>();
        s->width = w;
        s->height = h;
        s->strideY = (w + 31) & ~31;
        s->strideUV = s->strideY;
        s->storage.resize(size_t(s->strideY) * h + size_t(s->strideUV) * ((h + 1) / 2));
        return s;
    }

    uint8_t* planeY() { return storage.data(); }
    uint8_t* planeUV() { return storage.data() + size_t(strideY) * height; }
    const uint8_t* planeY() const { return storage.data(); }
    const uint8_t* planeUV() const { return storage.data() + size_t(strideY) * height; }
    int heightUV() const { return (height + 1) / 2; }
};

using NV12SurfaceRef = std::shared_ptr<const NV12Surface>;
