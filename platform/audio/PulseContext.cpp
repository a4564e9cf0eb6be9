/*
 * Owns one libpulse threaded main loop and one context on it. `connect` creates both, starts the
 * loop thread, then blocks on `stateChanged_` (signalled by `stateCallback`) until the context is
 * ready, has failed, or the timeout runs out. `perform` starts one operation under the main-loop
 * lock, then blocks the calling thread on a Request until a callback finishes it, the operation is
 * cancelled, or the timeout passes. `stateMutex_` guards `everReady_` and `onFailure_`; PulseLock
 * guards every context call.
 */
#include "platform/audio/PulseContext.h"

#include "platform/audio/AudioLog.h"

#include <string>

void PulseContext::stateCallback(pa_context* c, void* userdata)
{
    // This runs on the main-loop thread.
    auto* self = static_cast<PulseContext*>(userdata);
    const pa_context_state_t state = pa_context_get_state(c);
    // `onFailure_` is copied under the lock and called after the lock is released, so the callback
    // may call `setOnFailure` without deadlocking.
    std::function<void()> failure;
    {
        std::lock_guard lock(self->stateMutex_);
        if (state == PA_CONTEXT_READY) self->everReady_ = true;
        // A failure is reported only once the context has been ready at least once; a terminated
        // context is picked up here too, but only FAILED calls the handler.
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->everReady_)
            failure = self->onFailure_;
        self->stateChanged_.notify_all();
    }
    if (failure && state == PA_CONTEXT_FAILED) failure();
}

std::unique_ptr<PulseContext> PulseContext::connect(const char* clientName, std::chrono::milliseconds timeout,
                                                    AudioStatus& status)
{
    // On every early return `self` is destroyed, and the destructor frees whatever was created so
    // far.
    std::unique_ptr<PulseContext> self(new PulseContext());
    self->timeout_ = timeout;
    self->mainloop_ = pa_threaded_mainloop_new();
    if (!self->mainloop_) {
        status = {AudioError::NoServer, "cannot create the PulseAudio main loop"};
        return nullptr;
    }
    {
        PulseLock lock(self->mainloop_);
        self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->mainloop_), clientName);
        if (!self->context_) {
            status = {AudioError::NoServer, "cannot create a PulseAudio context"};
            return nullptr;
        }
        // Registered before connecting, so no state change is missed.
        pa_context_set_state_callback(self->context_, &PulseContext::stateCallback, self.get());
        // NOAUTOSPAWN means no sound server is started if none is running.
        if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            status = {AudioError::NoServer, std::string("cannot connect to the sound server: ") +
                                                pa_strerror(pa_context_errno(self->context_))};
            qCWarning(lcAudio, "%s", status.message().c_str());
            return nullptr;
        }
    }
    if (pa_threaded_mainloop_start(self->mainloop_) < 0) {
        status = {AudioError::NoServer, "cannot start the PulseAudio main loop"};
        return nullptr;
    }

    std::unique_lock lock(self->stateMutex_);
    // The wait ends on READY or on any failed or terminated state; it returns false only if the
    // context is still connecting at the timeout.
    const bool settled = self->stateChanged_.wait_for(lock, timeout, [&] {
        const pa_context_state_t s = pa_context_get_state(self->context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    const pa_context_state_t s = pa_context_get_state(self->context_);
    lock.unlock();
    if (!settled) {
        status = {AudioError::Timeout, "the sound server did not answer the connection in time"};
        qCWarning(lcAudio, "%s", status.message().c_str());
        return nullptr;
    }
    if (s != PA_CONTEXT_READY) {
        status = {AudioError::NoServer, std::string("cannot connect to the sound server: ") + self->lastError()};
        qCWarning(lcAudio, "%s", status.message().c_str());
        return nullptr;
    }
    status = AudioStatus::success();
    return self;
}

PulseContext::~PulseContext()
{
    if (mainloop_) {
        {
            PulseLock lock(mainloop_);
            if (context_) {
                // The callback is removed before disconnecting, so the move to TERMINATED does not
                // reach an object being destroyed.
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        // Stopping the loop joins its thread, so this runs after the main-loop lock has been
        // released.
        pa_threaded_mainloop_stop(mainloop_);
        if (context_) pa_context_unref(context_);
        pa_threaded_mainloop_free(mainloop_);
    }
}

bool PulseContext::isReady() const
{
    PulseLock lock(mainloop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseContext::lastError() const
{
    return pa_strerror(pa_context_errno(context_));
}

// The new callback replaces the old one and applies only to later state changes.
void PulseContext::setOnFailure(std::function<void()> callback)
{
    std::lock_guard lock(stateMutex_);
    onFailure_ = std::move(callback);
}

AudioStatus PulseContext::perform(const char* what, AudioError failure,
                                  const std::function<pa_operation*(pa_context*, Request&)>& start)
{
    // `request` lives on this stack frame while libpulse callbacks hold pointers to it. Every path
    // below therefore finishes, cancels or clears them before the function returns.
    Request request;
    pa_operation* op = nullptr;
    {
        PulseLock lock(mainloop_);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return {AudioError::NoServer, std::string(what) + ": the sound server connection is gone"};
        // `start` must return the new operation, or null on failure; it runs under the main-loop
        // lock.
        op = start(context_, request);
        if (!op)
            return {AudioError::NoServer, std::string(what) + ": " + lastError()};
        // A connection that breaks cancels its operations without calling
        // their callbacks; end the wait then instead of running into the time-out.
        pa_operation_set_state_callback(
            op,
            [](pa_operation* o, void* userdata) {
                if (pa_operation_get_state(o) == PA_OPERATION_CANCELLED) static_cast<Request*>(userdata)->finish(false);
            },
            &request);
    }

    bool finished;
    {
        std::unique_lock lock(request.mutex);
        // The wait runs without the main-loop lock, so the loop thread can run the callbacks.
        finished = request.done.wait_for(lock, timeout_, [&] { return request.finished; });
    }
    {
        PulseLock lock(mainloop_);
        if (!finished) {
            // The callback may have finished just now; cancelling under the
            // lock guarantees it will not run after we leave.
            {
                std::lock_guard rlock(request.mutex);
                finished = request.finished;
            }
            if (!finished) {
                pa_operation_set_state_callback(op, nullptr, nullptr);
                pa_operation_cancel(op);
            }
        }
        // Cleared on the finished path too, so the operation's state callback no longer points at
        // `request`.
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        // Checked even after a finished request, so a connection that dropped during the wait
        // reports NoServer.
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return {AudioError::NoServer, std::string(what) + ": the sound server connection was lost"};
    }
    if (!finished) return {AudioError::Timeout, std::string(what) + ": the sound server did not answer in time"};
    // The caller chooses the error code; the text comes from libpulse's last error on the context.
    if (!request.success) return {failure, std::string(what) + ": " + lastError()};
    return AudioStatus::success();
}
