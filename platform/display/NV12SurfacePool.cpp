#include "platform/display/NV12SurfacePool.h"

#include <atomic>

NV12SurfacePool::NV12SurfacePool(int width, int height, size_t capacity)
    : width_(width), height_(height), capacity_(capacity)
{
}

std::shared_ptr<NV12Surface> NV12SurfacePool::acquire()
{
    for (auto& s : surfaces_) {
        // Only the pool hands these out, so a count of one cannot grow
        // behind our back.
        if (s.use_count() == 1) {
            // Pairs with the release of the last consumer's reference: its
            // reads are over before the pool writes again.
            std::atomic_thread_fence(std::memory_order_acquire);
            return s;
        }
    }
    auto s = NV12Surface::create(width_, height_);
    if (surfaces_.size() < capacity_) surfaces_.push_back(s);
    return s;
}
