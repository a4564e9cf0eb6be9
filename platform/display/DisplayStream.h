#pragma once

#include "platform/display/NV12Surface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class SerialQueue;

enum class DisplayStreamFrameStatus {
    FrameComplete,  // a new picture: the surface is set
    Stopped,        // the stream has ended; always the last call, surface null
};

// Why a stream ended (passed along with Stopped).
enum class DisplayStreamError {
    None,               // stop() was called
    DisplayNotFound,    // the display is not active (at start, or it went away)
    ConnectionFailed,   // the X server could not be reached at start
    ConnectionLost,     // the X connection broke while capturing
    UnsupportedFormat,  // the screen's pixel format is not 24/32-bit true colour
    CaptureFailed,      // the server kept refusing to hand out the picture
};

const char* displayStreamErrorText(DisplayStreamError error);

// A live stream of one display's pictures as NV12 surfaces of a fixed size.
//
// Frames go to the handler on the given serial queue (or, without one, on a
// private queue of the stream). The queue depth is one: while the handler
// is busy or the queue is backed up, a newer picture replaces the waiting
// one, so a slow consumer always gets the latest picture and never a
// backlog. Surfaces are shared read-only; keep a reference as long as you
// read them (a surface is reused only once nobody holds it). Pictures are
// BT.601 limited range, each stamped with its monotonic capture time. When
// the display changes mode or moves, the stream follows it: the output size
// stays, the bars change with the new shape.
//
// Once start() has been called the handler receives exactly one Stopped,
// as its last call: after stop(), after a failure (the error says which;
// this includes a failed start), or when the stream is destroyed. Set any
// "running" flag the handler clears before calling start(). The handler may
// run after the stream object is gone (a queued Stopped), so it must not
// reach into the stream. Should the queue stop taking work, frames are
// dropped and Stopped is called on the thread that ends the stream.
//
// start() and stop() may be called from any thread, including the handler's
// queue; stop() returns promptly even when the X server does not answer.
class DisplayStream {
public:
    using FrameHandler = std::function<void(DisplayStreamFrameStatus, NV12SurfaceRef, DisplayStreamError)>;

    struct Properties {
        // Scale to fit inside the output size, black bars on the sides
        // (pillarbox) or top and bottom (letterbox); false stretches.
        bool preserveAspectRatio = true;
        bool showCursor = true;
        // Shortest time between two pictures; 0 means once per refresh of
        // the display's current mode (60 Hz when unknown).
        uint64_t minimumFrameTimeNs = 0;
    };

    // Builds the stream for X (or what a test installed with setFactory()).
    // displayID is a DisplayInfo id, 0 for the main display; xDisplay names
    // the X server (empty: $DISPLAY). Width and height are the output size in
    // pixels and must be even and positive (else nullptr).
    static std::unique_ptr<DisplayStream> create(uint32_t displayID, int width, int height,
                                                 const Properties& properties, SerialQueue* queue,
                                                 FrameHandler handler, const std::string& xDisplay = {});

    using Factory = std::function<std::unique_ptr<DisplayStream>(
        uint32_t displayID, int width, int height, const Properties& properties, SerialQueue* queue,
        FrameHandler handler)>;
    // Replaces what create() builds, process-wide (a fake for tests);
    // an empty factory restores the X stream.
    static void setFactory(Factory factory);

    virtual ~DisplayStream();

    DisplayStream(const DisplayStream&) = delete;
    DisplayStream& operator=(const DisplayStream&) = delete;

    // Starts capturing. false when the stream cannot run (the reason is in
    // error() and comes with the Stopped status too). A second start is
    // ignored (returns whether the first one succeeded).
    virtual bool start() = 0;
    // Ends capturing and queues Stopped. Idempotent; nothing happens when
    // the stream was never started.
    virtual void stop() = 0;

    DisplayStreamError error() const { return error_.load(); }
    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t displayID() const { return displayID_; }

protected:
    DisplayStream(uint32_t displayID, int width, int height, const Properties& properties, SerialQueue* queue,
                  FrameHandler handler);

    // Hands a picture to the handler with queue depth one. Ignored after
    // deliverStopped().
    void deliverFrame(NV12SurfaceRef surface);
    // Queues the one Stopped call; later calls (and frames) are ignored.
    // The first error given is kept in error().
    void deliverStopped(DisplayStreamError error);
    // Whether deliverStopped() has happened.
    bool hasDeliveredStopped() const;

    const uint32_t displayID_;
    const int width_;
    const int height_;
    const Properties properties_;

private:
    struct Delivery;
    std::shared_ptr<Delivery> delivery_;
    std::unique_ptr<SerialQueue> ownQueue_;
    std::atomic<DisplayStreamError> error_{DisplayStreamError::None};
};
