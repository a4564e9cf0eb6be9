/*
 * Builds one UPnP engine and routes every control-point call through its library thread. Calls
 * that need an answer (start, stop, isStarted) use sync, and searches, inspections, fetches and
 * settings use post. Device added and removed events from the control point go to the media
 * controller, and a search schedule ticks searchForMediaRenderers on the given scheduler or on the
 * service's own queue. Teardown stops the schedule and the own queue first, then stops the control
 * point on its thread, and ends the thread before the objects its queued work uses.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPSearchSchedule.h"

#include <utility>

KVRUPnPService::KVRUPnPService(Scheduler* scheduler) : thread_(std::make_unique<KVRUPnPLibraryThread>())
{
    KVRUPnPControlPoint::Listener listener;
    listener.deviceAdded = [this](std::shared_ptr<const KVRUPnPDeviceRecord> record) {
        mediaController_->OnMRAdded(record);
    };
    listener.deviceRemoved = [this](std::shared_ptr<const KVRUPnPDeviceRecord> record) {
        mediaController_->OnMRRemoved(record);
    };
    controlPoint_ = std::make_unique<KVRUPnPControlPoint>(*thread_, std::move(listener));
    mediaController_ = std::make_unique<KVRMediaController>(*thread_, *controlPoint_);
    // Without a caller's scheduler, the schedule runs on queue_ through ownScheduler_, which the
    // destructor drops before it ends.
    if (!scheduler) {
        ownScheduler_ = std::make_unique<QueueScheduler>(queue_);
        scheduler = ownScheduler_.get();
    }
    schedule_ = std::make_unique<KVRUPnPSearchSchedule>(*scheduler, [this] { searchForMediaRenderers(); });
}

KVRUPnPService::~KVRUPnPService()
{
    schedule_->stop();
    // Pending ticks on the own queue are dropped unrun, so no search is posted once teardown has
    // begun.
    queue_.stop(SerialQueue::StopMode::Drop);
    // The control point is stopped on its own thread while that thread still exists.
    thread_->sync([this] { controlPoint_->stop(); });
    schedule_.reset();
    // The controller's callbacks may still be queued on the library thread:
    // end the thread first, then what it used.
    thread_.reset();
    mediaController_.reset();
    controlPoint_.reset();
}

bool KVRUPnPService::start(const KVRNetworkInterface& interface, QString* error)
{
    // An interface without an IPv4 address is refused before the library thread is touched, and
    // the schedule stays stopped.
    if (!interface.address) {
        if (error) *error = QStringLiteral("%1 has no IPv4 address").arg(interface.name);
        return false;
    }
    bool ok = false;
    QString why;
    // sync blocks until the control point has tried to start, so ok and why are set when read
    // below.
    thread_->sync([&] { ok = controlPoint_->start(interface.name, *interface.address, interface.netmask, &why); });
    if (!ok) {
        if (error) *error = why;
        return false;
    }
    // Searching begins only after the control point has started.
    schedule_->start();
    return true;
}

void KVRUPnPService::stop()
{
    // The schedule is stopped first so that no tick posts a search to a stopping control point.
    schedule_->stop();
    thread_->sync([this] { controlPoint_->stop(); });
    mediaController_->forgetRenderers();
}

bool KVRUPnPService::isStarted() const
{
    bool started = false;
    thread_->sync([&] { started = controlPoint_->isStarted(); });
    return started;
}

void KVRUPnPService::searchForMediaRenderers()
{
    // Returns at once; the search runs later on the library thread and waits up to kSearchMX (5)
    // seconds for answers.
    thread_->post([this] { controlPoint_->search({kMediaRendererTarget, kRootDeviceTarget}, kSearchMX); });
}

void KVRUPnPService::searchForMediaServers()
{
    thread_->post([this] { controlPoint_->search({kMediaServerTarget}, kSearchMX); });
}

void KVRUPnPService::inspectDevice(const QString& location, const QString& uuid, KVRUPnPDiscoveryVia via)
{
    // The strings are captured by value because the posted block runs after this call has
    // returned.
    thread_->post([this, location, uuid, via] { controlPoint_->inspect(location, uuid, via); });
}

namespace {

// Calls the completion exactly once: with the result, or with none when the
// fetch is dropped unanswered (a stop cancels what is in flight, a stopped
// library thread drops what was posted to it). A caller counting its
// fetches (the port scanner) thus always sees each one end.
class FetchCompletion {
public:
    explicit FetchCompletion(std::function<void(std::optional<QByteArray>)> done) : done_(std::move(done)) {}
    FetchCompletion(const FetchCompletion&) = delete;
    FetchCompletion& operator=(const FetchCompletion&) = delete;
    ~FetchCompletion()
    {
        if (done_) done_(std::nullopt);
    }
    void operator()(std::optional<QByteArray> body)
    {
        // std::exchange empties done_, so the destructor does not call it again and any later call
        // does nothing.
        if (auto done = std::exchange(done_, nullptr)) done(std::move(body));
    }

private:
    std::function<void(std::optional<QByteArray>)> done_;
};

} // namespace

void KVRUPnPService::fetchDescription(const QString& url, std::function<void(std::optional<QByteArray>)> done)
{
    // Shared because both the posted block and the control point's callback hold it; when the last
    // holder goes without a result, the destructor reports nullopt.
    auto completion = std::make_shared<FetchCompletion>(std::move(done));
    thread_->post([this, url, completion]() mutable {
        controlPoint_->fetchDescription(url, [url, completion](std::optional<QByteArray> body, QString error) {
            if (!body)
                KVRLogWithSender(KVRSender("KVRUPnPService"), QStringLiteral("ERROR: %1 (%2)").arg(error, url));
            (*completion)(std::move(body));
        });
    });
}

void KVRUPnPService::setHttpTimeoutSeconds(int seconds)
{
    thread_->post([this, seconds] { controlPoint_->setHttpTimeoutSeconds(seconds); });
}

void KVRUPnPService::setDeviceLeaseSeconds(int seconds)
{
    thread_->post([this, seconds] { controlPoint_->setDeviceLeaseSeconds(seconds); });
}

KVRMediaController& KVRUPnPService::mediaController() { return *mediaController_; }
