#pragma once

#include "platform/audio/AudioHardware.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class PulseContext;

// Whether the virtual audio device exists, as last seen, for callers that
// must not wait on the sound server (the menu, which asks at every
// validation). The answer is found on the monitor's own thread: once at
// start, again whenever the server reports an output or capture device added
// or removed (a PulseAudio subscription on a connection of its own), when
// that connection is lost or comes back, and on refresh().
//
// A check that runs into the server's time-out keeps the last answer (a
// stalled server says nothing about the device); any other failure, such as
// no server at all, answers "not installed".
//
// isInstalled() never talks to the server; only its first call waits for the
// first answer (at most `firstAnswerLimit`). The destructor stops the thread;
// it waits at most for one server call in progress (bounded by the
// hardware's time-out).
class VirtualAudioDeviceMonitor {
public:
    // followServerEvents false: answers change only through refresh() and
    // setInstalled() (tests over a fake hardware layer).
    explicit VirtualAudioDeviceMonitor(AudioHardware& hardware, bool followServerEvents = true,
                                       std::chrono::milliseconds firstAnswerLimit = std::chrono::seconds(4));
    ~VirtualAudioDeviceMonitor();
    VirtualAudioDeviceMonitor(const VirtualAudioDeviceMonitor&) = delete;
    VirtualAudioDeviceMonitor& operator=(const VirtualAudioDeviceMonitor&) = delete;

    bool isInstalled();
    // Asks the server again, on the monitor's thread.
    void refresh();
    // Records an answer the caller knows (the device was just created) and
    // has it confirmed by the server.
    void setInstalled(bool installed);

    // Answers found so far (for tests that wait for a refresh to land).
    uint64_t answerCount() const;
    // True while the server's events reach the monitor.
    bool isFollowingEvents() const;

private:
    void run();
    void markDirty();
    std::unique_ptr<PulseContext> subscribe();

    AudioHardware& hardware_;
    const bool followServerEvents_;
    const std::chrono::milliseconds firstAnswerLimit_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool dirty_ = true;
    bool eventsLost_ = false;
    bool following_ = false;
    bool haveAnswer_ = false;
    bool installed_ = false;
    uint64_t answers_ = 0;
    std::thread thread_;
};
