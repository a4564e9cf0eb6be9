#include "platform/display/DisplayStream.h"

#include "platform/dispatch/SerialQueue.h"
#include "platform/display/XcbDisplayStream.h"

namespace {
std::mutex& factoryMutex()
{
    static std::mutex m;
    return m;
}
DisplayStream::Factory& factory()
{
    static DisplayStream::Factory f;
    return f;
}
}  // namespace

const char* displayStreamErrorText(DisplayStreamError error)
{
    switch (error) {
    case DisplayStreamError::None: return "no error";
    case DisplayStreamError::DisplayNotFound: return "display not found";
    case DisplayStreamError::ConnectionFailed: return "cannot connect to the X server";
    case DisplayStreamError::ConnectionLost: return "connection to the X server lost";
    case DisplayStreamError::UnsupportedFormat: return "unsupported screen pixel format";
    case DisplayStreamError::CaptureFailed: return "screen capture failed";
    }
    return "unknown error";
}

// What the capture side and the delivery queue share. Blocks queued on the
// consumer's queue hold it, so they stay valid after the stream is gone.
struct DisplayStream::Delivery {
    std::mutex mutex;
    FrameHandler handler;
    SerialQueue* queue = nullptr;
    NV12SurfaceRef pending;       // the one waiting picture (queue depth 1)
    bool blockQueued = false;     // a delivery block is queued and has not taken `pending` yet
    bool stopped = false;         // Stopped queued; nothing else goes out
    DisplayStreamError stopError = DisplayStreamError::None;
};

DisplayStream::DisplayStream(uint32_t displayID, int width, int height, const Properties& properties,
                             SerialQueue* queue, FrameHandler handler)
    : displayID_(displayID), width_(width), height_(height), properties_(properties),
      delivery_(std::make_shared<Delivery>())
{
    if (!queue) {
        ownQueue_ = std::make_unique<SerialQueue>("display-stream");
        queue = ownQueue_.get();
    }
    delivery_->queue = queue;
    delivery_->handler = std::move(handler);
}

DisplayStream::~DisplayStream()
{
    // Subclasses stop in their destructors; the private queue (if any)
    // drains the Stopped call before it goes.
    ownQueue_.reset();
}

std::unique_ptr<DisplayStream> DisplayStream::create(uint32_t displayID, int width, int height,
                                                     const Properties& properties, SerialQueue* queue,
                                                     FrameHandler handler, const std::string& xDisplay)
{
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return nullptr;
    {
        std::lock_guard lock(factoryMutex());
        if (factory()) return factory()(displayID, width, height, properties, queue, std::move(handler));
    }
    return std::make_unique<XcbDisplayStream>(displayID, width, height, properties, queue, std::move(handler),
                                              xDisplay);
}

void DisplayStream::setFactory(Factory f)
{
    std::lock_guard lock(factoryMutex());
    factory() = std::move(f);
}

void DisplayStream::deliverFrame(NV12SurfaceRef surface)
{
    auto d = delivery_;
    std::unique_lock lock(d->mutex);
    if (d->stopped || !surface) return;
    d->pending = std::move(surface);
    if (d->blockQueued) return;  // the queued block will take the newer picture
    d->blockQueued = true;
    lock.unlock();
    bool queued = d->queue->async([d] {
        NV12SurfaceRef s;
        {
            std::lock_guard l(d->mutex);
            d->blockQueued = false;
            if (d->stopped) return;
            s = std::move(d->pending);
        }
        if (s && d->handler) d->handler(DisplayStreamFrameStatus::FrameComplete, std::move(s), DisplayStreamError::None);
    });
    if (!queued) {
        std::lock_guard l(d->mutex);
        d->blockQueued = false;
        d->pending.reset();
    }
}

void DisplayStream::deliverStopped(DisplayStreamError error)
{
    auto d = delivery_;
    {
        std::lock_guard lock(d->mutex);
        if (d->stopped) return;
        d->stopped = true;
        d->pending.reset();
        d->stopError = error;
    }
    if (error != DisplayStreamError::None) {
        DisplayStreamError none = DisplayStreamError::None;
        error_.compare_exchange_strong(none, error);
    }
    auto run = [d] {
        if (d->handler) d->handler(DisplayStreamFrameStatus::Stopped, nullptr, d->stopError);
    };
    // A queue that no longer takes work will run nothing else either, so
    // the call is made here rather than lost.
    if (!d->queue->async(run)) run();
}

bool DisplayStream::hasDeliveredStopped() const
{
    std::lock_guard lock(delivery_->mutex);
    return delivery_->stopped;
}
