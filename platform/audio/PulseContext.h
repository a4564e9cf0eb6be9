#pragma once

#include "platform/audio/AudioStatus.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// One connection to the PulseAudio server (or pipewire-pulse) with its own
// threaded main loop. Every wait on the server is bounded by a time-out, so a
// missing or stuck server turns into an error instead of a hang. The server
// is never spawned on demand.
class PulseContext {
public:
    // The completion of one request, signalled from the main-loop thread.
    struct Request {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool success = false;
        // Only the first call counts.
        void finish(bool ok)
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            success = ok;
            done.notify_all();
        }
    };

    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    // Connects; on failure returns nullptr and fills status (NoServer or Timeout).
    static std::unique_ptr<PulseContext> connect(const char* clientName, std::chrono::milliseconds timeout,
                                                 AudioStatus& status);

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Starts one request under the main-loop lock and waits for it. start()
    // returns the operation (or nullptr when the request could not be sent)
    // and must arrange for request.finish() to be called by its callback.
    // On time-out the operation is cancelled under the lock, so its callback
    // never runs afterwards. Returns None, NoServer (request refused or the
    // connection is gone), Timeout, or `failure` when the callback reports
    // failure.
    AudioStatus perform(const char* what, AudioError failure,
                        const std::function<pa_operation*(pa_context*, Request&)>& start);

    // True while the connection is ready (not failed or closed).
    bool isReady() const;

    // Text of the context's last error.
    std::string lastError() const;

    // Called on the main-loop thread when the connection fails after it was
    // established (the server went away). Set before relying on it.
    void setOnFailure(std::function<void()> callback);

private:
    PulseContext() = default;
    static void stateCallback(pa_context* c, void* userdata);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::milliseconds timeout_{2000};
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::function<void()> onFailure_;
    bool everReady_ = false;
};

// Holds the main-loop lock for a scope.
class PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~PulseLock() { pa_threaded_mainloop_unlock(m_); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};
