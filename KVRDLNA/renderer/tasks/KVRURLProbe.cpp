/*
 * Keeps one installable probe factory behind a mutex. create copies the factory out under the lock
 * and calls it outside the lock. It falls back to an unprobed result when no factory is installed
 * or the factory returns null.
 */
#include "KVRDLNA/renderer/tasks/KVRURLProbe.h"

#include <mutex>

namespace {

std::mutex factoryMutex;
KVRURLProbe::Factory installedFactory;

// Used while no prober is installed: the URL as given, nothing known about it.
class KVRUnprobedURL final : public KVRURLProbe {
public:
    explicit KVRUnprobedURL(const QUrl& url) : url_(url) {}
    void resolve(Found found, Failed) override
    {
        KVRURLProbeResult result;
        result.destinationURL = url_;
        result.probed = false;
        // Answers before resolve returns; a null callback is skipped, and failure is never
        // reported.
        if (found) found(result);
    }

private:
    QUrl url_;
};

}  // namespace

void KVRURLProbe::setFactory(Factory factory)
{
    std::lock_guard l(factoryMutex);
    installedFactory = std::move(factory);
}

std::shared_ptr<KVRURLProbe> KVRURLProbe::create(const QUrl& url)
{
    Factory factory;
    {
        std::lock_guard l(factoryMutex);
        factory = installedFactory;
    }
    if (factory) {
        if (auto probe = factory(url)) return probe;
    }
    return std::make_shared<KVRUnprobedURL>(url);
}
