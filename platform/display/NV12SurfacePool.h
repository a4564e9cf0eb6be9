#pragma once

#include "platform/display/NV12Surface.h"

#include <memory>
#include <vector>

// Recycles NV12 surfaces of one size. A surface is handed out again only
// once nobody but the pool holds it, so delivered surfaces stay unchanged
// for as long as anyone reads them. When all pooled surfaces are in use a
// new one is made and kept only if the pool is not full yet, so the memory
// stays bounded by what consumers hold. Used by one thread.
class NV12SurfacePool {
public:
    NV12SurfacePool(int width, int height, size_t capacity = 4);

    std::shared_ptr<NV12Surface> acquire();

    size_t pooled() const { return surfaces_.size(); }

private:
    int width_;
    int height_;
    size_t capacity_;
    std::vector<std::shared_ptr<NV12Surface>> surfaces_;
};
