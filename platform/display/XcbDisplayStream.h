#pragma once

#include "platform/display/DisplayList.h"
#include "platform/display/DisplayStream.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The display stream over X: a capture thread with its own connection grabs
// the display's rectangle of the root window through MIT-SHM (plain GetImage
// when shared memory cannot be attached, e.g. a server in another IPC
// namespace), blends in the XFixes cursor image, scales and converts the
// picture and hands it on (see DisplayStream). At the screen's own size and
// with DAMAGE, a recycled surface is brought up to date by converting only
// what was drawn (and where the cursor was and is) since its picture, with
// a whole conversion every 60 pictures. RandR events on the same
// connection follow the display when it moves or changes mode; when it stops
// being active, or the connection breaks, the stream ends with the matching
// error. Build it through DisplayStream::create().
class XcbDisplayStream final : public DisplayStream {
public:
    XcbDisplayStream(uint32_t displayID, int width, int height, const Properties& properties, SerialQueue* queue,
                     FrameHandler handler, std::string xDisplay);
    ~XcbDisplayStream() override;

    bool start() override;
    void stop() override;

private:
    struct Capture;  // state owned by the capture thread

    void run();
    void fail(DisplayStreamError error);

    const std::string xDisplay_;
    std::mutex startStop_;  // serialises start() and stop()
    bool started_ = false;
    bool startSucceeded_ = false;
    bool stopped_ = false;

    std::mutex mutex_;  // guards the two flags below
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool threadDone_ = false;

    std::unique_ptr<Capture> capture_;
    std::thread thread_;
};
