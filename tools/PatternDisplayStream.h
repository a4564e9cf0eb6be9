#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/SerialQueue.h"
#include "platform/display/DisplayStream.h"
#include "tools/PatternSource.h"

// A display stream whose pictures are PatternSource frames at a fixed rate,
// so that the capture engine can run without an X server (developer tools).
// install() makes DisplayStream::create() build these streams.
class PatternDisplayStream final : public DisplayStream {
public:
    PatternDisplayStream(uint32_t displayID, int width, int height, const Properties& properties, SerialQueue* queue,
                         FrameHandler handler, uint64_t periodNs);
    ~PatternDisplayStream() override;

    bool start() override;
    void stop() override;

    // Until uninstall(): every display shows the pattern at that rate.
    static void install(uint32_t framesPerSecond);
    static void uninstall();

private:
    void tick(uint64_t index);

    PatternSource pattern_;
    const uint64_t periodNs_;
    std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    SerialQueue timer_{"PatternDisplayStream"};
};
