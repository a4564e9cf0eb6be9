/*
 * Keeps a cached answer to whether the virtual device's capture side exists, found by one
 * background thread that makes every server call. Callers and the server's callbacks only set
 * flags under mutex_ (dirty_ asks for a check, eventsLost_ reports a lost subscription, stop_ asks
 * for shutdown) and notify changed_. run() handles lost events first, then a pending check, then a
 * subscription attempt, and otherwise waits. The subscription lives on a PulseContext of its own
 * and is retried with a doubling delay after it fails.
 */
#include "platform/audio/VirtualAudioDeviceMonitor.h"

#include "platform/audio/AudioLog.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/VirtualAudioDevice.h"

#include <algorithm>

namespace {

// How long the monitor waits before it tries the server's events again
// after the connection failed or was lost: doubling from the first delay up
// to the last, so a computer without a sound server is not asked (and its
// log not filled) every few seconds.
constexpr std::chrono::seconds kFirstReconnectDelay{5};
constexpr std::chrono::seconds kLastReconnectDelay{300};

}  // namespace

VirtualAudioDeviceMonitor::VirtualAudioDeviceMonitor(AudioHardware& hardware, bool followServerEvents,
                                                     std::chrono::milliseconds firstAnswerLimit)
    : hardware_(hardware), followServerEvents_(followServerEvents), firstAnswerLimit_(firstAnswerLimit)
{
    // thread_ is the last member, so every other field is initialized before run() starts.
    thread_ = std::thread([this] { run(); });
}

VirtualAudioDeviceMonitor::~VirtualAudioDeviceMonitor()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so run()'s wait predicate cannot miss it between its check and its
        // sleep.
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool VirtualAudioDeviceMonitor::isInstalled()
{
    std::unique_lock lock(mutex_);
    // After the limit with no answer it returns the initial false; stop_ also ends the wait so it
    // does not sleep out the limit during shutdown.
    if (!haveAnswer_) changed_.wait_for(lock, firstAnswerLimit_, [this] { return haveAnswer_ || stop_; });
    return installed_;
}

void VirtualAudioDeviceMonitor::refresh()
{
    markDirty();
}

void VirtualAudioDeviceMonitor::setInstalled(bool installed)
{
    {
        std::lock_guard lock(mutex_);
        installed_ = installed;
        haveAnswer_ = true;
        // dirty_ has the thread ask the server; run() lets this value stand until a later check
        // confirms it.
        dirty_ = true;
    }
    changed_.notify_all();
}

uint64_t VirtualAudioDeviceMonitor::answerCount() const
{
    std::lock_guard lock(mutex_);
    return answers_;
}

bool VirtualAudioDeviceMonitor::isFollowingEvents() const
{
    std::lock_guard lock(mutex_);
    return following_;
}

void VirtualAudioDeviceMonitor::markDirty()
{
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
    }
    changed_.notify_all();
}

std::unique_ptr<PulseContext> VirtualAudioDeviceMonitor::subscribe()
{
    AudioStatus status;
    auto context = PulseContext::connect("SkyvaneTV device monitor", std::chrono::milliseconds(3000), status);
    if (!context) return nullptr;
    // Runs on the main-loop thread, so it only raises flags; the context itself is released by
    // run().
    context->setOnFailure([this] {
        {
            std::lock_guard lock(mutex_);
            eventsLost_ = true;
            dirty_ = true;
        }
        changed_.notify_all();
    });
    pa_context_set_subscribe_callback(
        context->context(),
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
            // Only devices being added or removed start a check; other source or sink events do
            // not.
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
                (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE))
                static_cast<VirtualAudioDeviceMonitor*>(userdata)->markDirty();
        },
        this);
    const AudioStatus subscribed =
        context->perform("subscribe to device events", AudioError::NoServer, [](pa_context* c, PulseContext::Request& r) {
            return pa_context_subscribe(
                c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK),
                [](pa_context*, int success, void* userdata) {
                    static_cast<PulseContext::Request*>(userdata)->finish(success != 0);
                },
                &r);
        });
    // A refused subscription drops the new context here, and run() schedules another attempt.
    if (!subscribed.ok()) return nullptr;
    return context;
}

void VirtualAudioDeviceMonitor::run()
{
    std::unique_ptr<PulseContext> events;
    // Starts at now so the first subscription is tried on the first pass.
    auto nextAttempt = std::chrono::steady_clock::now();
    std::chrono::seconds reconnectDelay = kFirstReconnectDelay;
    // Held throughout except around server calls and the release of a context, which can take up
    // to the server's time-out.
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (eventsLost_) {
            eventsLost_ = false;
            following_ = false;
            lock.unlock();
            events.reset();  // not from the server's own thread: this is the monitor's
            lock.lock();
            // After a loss the back-off starts over: the next attempt comes 5 seconds later.
            reconnectDelay = kFirstReconnectDelay;
            nextAttempt = std::chrono::steady_clock::now() + reconnectDelay;
            continue;
        }
        if (dirty_) {
            dirty_ = false;
            lock.unlock();
            bool exists = false;
            const AudioStatus status = hardware_.captureDeviceExists(VirtualAudioDevice::kCaptureDeviceId, exists);
            if (!status)
                qCWarning(lcAudio, "cannot tell whether the virtual audio device exists: %s", status.message().c_str());
            lock.lock();
            // A server that answers late says nothing about the device: the
            // last answer stands. A setInstalled() during the check marked it
            // dirty again; the next round confirms that one.
            if (!dirty_ && !(status.error() == AudioError::Timeout && haveAnswer_)) installed_ = status && exists;
            // Set even after a failed check, so isInstalled() stops waiting for a first answer.
            haveAnswer_ = true;
            ++answers_;
            changed_.notify_all();
            continue;
        }
        if (followServerEvents_ && !events && std::chrono::steady_clock::now() >= nextAttempt) {
            lock.unlock();
            auto context = subscribe();
            lock.lock();
            if (context) {
                events = std::move(context);
                following_ = true;
                // What changed while nobody listened.
                dirty_ = true;
            } else {
                nextAttempt = std::chrono::steady_clock::now() + reconnectDelay;
                // Attempts follow failures after 5, 10, 20, 40, 80 and 160 seconds, then every
                // 300, because min(160 * 2, 300) caps the delay.
                reconnectDelay = std::min(reconnectDelay * 2, kLastReconnectDelay);
            }
            continue;
        }
        // While a retry is due the wait wakes at nextAttempt; otherwise it sleeps until a flag
        // changes.
        if (followServerEvents_ && !events)
            changed_.wait_until(lock, nextAttempt, [this] { return stop_ || dirty_ || eventsLost_; });
        else
            changed_.wait(lock, [this] { return stop_ || dirty_ || eventsLost_; });
    }
    // Cleared under the lock; the context is released after unlocking, as in the lost-events
    // branch.
    following_ = false;
    lock.unlock();
    events.reset();
}
