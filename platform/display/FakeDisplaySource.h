#pragma once

#include "platform/display/DisplayStream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A stand-in for the X display for tests of the code above the display
// layer. While it exists, DisplayStream::create() builds fake streams that
// capture nothing: a test makes them deliver generated NV12 surfaces on
// demand (through the same queue-depth-one delivery as the real stream) or
// end with an error, as if the display went away.
//
// Only one source may exist at a time; it restores the real factory when
// destroyed. Streams it made keep working after that, they just receive
// nothing more.
class FakeDisplaySource {
public:
    FakeDisplaySource();
    ~FakeDisplaySource();

    FakeDisplaySource(const FakeDisplaySource&) = delete;
    FakeDisplaySource& operator=(const FakeDisplaySource&) = delete;

    // Makes create() fail to start with this error (None: start normally).
    void setStartError(DisplayStreamError error);

    // Delivers to every started, not yet stopped stream a surface of its
    // size whose luma is `luma` everywhere with chroma neutral (128), time
    // stamped now. Returns the number of streams that got it.
    int deliverFrame(uint8_t luma = 128);
    // Delivers a given surface as it is (any size) to the running streams.
    int deliverSurface(NV12SurfaceRef surface);
    // Ends the running streams with this error (Stopped with the error).
    int failStreams(DisplayStreamError error);

    int streamsCreated() const;
    int runningStreams() const;
    // What the last create() asked for; zero before any.
    uint32_t lastDisplayID() const;
    int lastWidth() const;
    int lastHeight() const;
    DisplayStream::Properties lastProperties() const;

    // A surface of that size, one luma value, neutral chroma.
    static std::shared_ptr<NV12Surface> makeSurface(int width, int height, uint8_t luma, uint64_t timestampNs = 0);

    struct State;

private:
    std::shared_ptr<State> state_;
};
