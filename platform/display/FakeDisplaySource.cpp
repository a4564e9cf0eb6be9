/*
 * Installs a process-wide factory so that DisplayStream::create() builds FakeDisplayStream objects
 * that all share one State. The State records what the last create() asked for and lists the
 * streams that started successfully and have not yet stopped. The source's test calls lock the
 * State mutex and act on that list, pushing surfaces through the base class's depth-one delivery
 * or ending streams with Stopped. Streams own the State through a shared_ptr, so they outlive the
 * source, while the factory holds it only weakly.
 */
#include "platform/display/FakeDisplaySource.h"

#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace fakedisplay {
class FakeDisplayStream;
}
using fakedisplay::FakeDisplayStream;

// running holds raw pointers. A stream removes itself under the mutex in stop() and failLocked(),
// and its destructor calls stop(), so a destroyed stream never stays listed.
struct FakeDisplaySource::State {
    mutable std::mutex mutex;
    DisplayStreamError startError = DisplayStreamError::None;
    std::vector<FakeDisplayStream*> running;
    int created = 0;
    uint32_t lastDisplayID = 0;
    int lastWidth = 0;
    int lastHeight = 0;
    DisplayStream::Properties lastProperties;
};

namespace {
// Backs the one-source-at-a-time assert: exchange() returns the previous value, so a second live
// source finds true.
std::atomic<bool> gSourceExists{false};
}

namespace fakedisplay {

class FakeDisplayStream final : public DisplayStream {
public:
    FakeDisplayStream(std::shared_ptr<FakeDisplaySource::State> state, uint32_t displayID, int width, int height,
                      const Properties& properties, SerialQueue* queue, FrameHandler handler)
        : DisplayStream(displayID, width, height, properties, queue, std::move(handler)), state_(std::move(state))
    {
    }
    ~FakeDisplayStream() override { stop(); }

    bool start() override
    {
        std::lock_guard lock(state_->mutex);
        // A repeated start returns the first result without touching running again.
        if (started_) return startOk_;
        started_ = true;
        // A configured start error ends the stream at once with Stopped carrying that error, and
        // the stream is never listed, so deliveries skip it.
        if (state_->startError != DisplayStreamError::None) {
            deliverStopped(state_->startError);
            return false;
        }
        startOk_ = true;
        state_->running.push_back(this);
        return true;
    }

    void stop() override
    {
        std::lock_guard lock(state_->mutex);
        // A stream that was never started gets no Stopped. A second stop is harmless: removal
        // finds nothing, and deliverStopped ignores repeats.
        if (!started_) return;
        removeLocked();
        deliverStopped(DisplayStreamError::None);
    }

    // Called with the state's mutex held.
    void push(NV12SurfaceRef s) { deliverFrame(std::move(s)); }
    void failLocked(DisplayStreamError e)
    {
        removeLocked();
        deliverStopped(e);
    }

private:
    void removeLocked()
    {
        auto& r = state_->running;
        r.erase(std::remove(r.begin(), r.end(), this), r.end());
    }

    std::shared_ptr<FakeDisplaySource::State> state_;
    bool started_ = false;
    bool startOk_ = false;
};

}  // namespace fakedisplay

FakeDisplaySource::FakeDisplaySource() : state_(std::make_shared<State>())
{
    const bool existed = gSourceExists.exchange(true);
    assert(!existed && "only one FakeDisplaySource at a time");
    (void)existed;
    // Held weakly so that the factory does not keep the State alive; lock() failing yields nullptr
    // from create().
    std::weak_ptr<State> weak = state_;
    DisplayStream::setFactory([weak](uint32_t displayID, int width, int height, const DisplayStream::Properties& props,
                                     SerialQueue* queue, DisplayStream::FrameHandler handler)
                                  -> std::unique_ptr<DisplayStream> {
        auto state = weak.lock();
        if (!state) return nullptr;
        {
            std::lock_guard lock(state->mutex);
            ++state->created;
            state->lastDisplayID = displayID;
            state->lastWidth = width;
            state->lastHeight = height;
            state->lastProperties = props;
        }
        return std::make_unique<FakeDisplayStream>(state, displayID, width, height, props, queue, std::move(handler));
    });
}

FakeDisplaySource::~FakeDisplaySource()
{
    // The real factory is restored first, so no new fakes appear. Clearing running leaves the
    // existing streams working, but they receive nothing more.
    DisplayStream::setFactory({});
    std::lock_guard lock(state_->mutex);
    state_->running.clear();
    gSourceExists = false;
}

void FakeDisplaySource::setStartError(DisplayStreamError error)
{
    std::lock_guard lock(state_->mutex);
    state_->startError = error;
}

std::shared_ptr<NV12Surface> FakeDisplaySource::makeSurface(int width, int height, uint8_t luma, uint64_t timestampNs)
{
    auto s = NV12Surface::create(width, height);
    // Fills the stride padding as well. Chroma 128 is neutral, giving a grey level set by luma
    // alone.
    std::memset(s->planeY(), luma, size_t(s->strideY) * s->height);
    std::memset(s->planeUV(), 128, size_t(s->strideUV) * s->heightUV());
    s->timestampNs = timestampNs;
    return s;
}

int FakeDisplaySource::deliverFrame(uint8_t luma)
{
    std::lock_guard lock(state_->mutex);
    // One timestamp for every stream in this call.
    const uint64_t now = Clock::monotonicNanoseconds();
    // Each stream gets its own fresh surface sized to its output.
    for (auto* s : state_->running) s->push(makeSurface(s->width(), s->height(), luma, now));
    return int(state_->running.size());
}

int FakeDisplaySource::deliverSurface(NV12SurfaceRef surface)
{
    std::lock_guard lock(state_->mutex);
    // The same surface goes to every running stream, with no size check.
    for (auto* s : state_->running) s->push(surface);
    return int(state_->running.size());
}

int FakeDisplaySource::failStreams(DisplayStreamError error)
{
    std::lock_guard lock(state_->mutex);
    // Iterates over a copy, because failLocked() erases the stream from running.
    auto running = state_->running;
    for (auto* s : running) s->failLocked(error);
    return int(running.size());
}

int FakeDisplaySource::streamsCreated() const
{
    std::lock_guard lock(state_->mutex);
    return state_->created;
}

int FakeDisplaySource::runningStreams() const
{
    std::lock_guard lock(state_->mutex);
    return int(state_->running.size());
}

uint32_t FakeDisplaySource::lastDisplayID() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastDisplayID;
}

int FakeDisplaySource::lastWidth() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastWidth;
}

int FakeDisplaySource::lastHeight() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastHeight;
}

DisplayStream::Properties FakeDisplaySource::lastProperties() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastProperties;
}
