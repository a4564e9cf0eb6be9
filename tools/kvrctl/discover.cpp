// kvrctl discover: runs the discovery service as the SDK runs it (remembered
// renderers inspected, SSDP search on schedule, one port scan) and prints one
// JSON object per line as renderers come and go.
//
// It runs on the SDK: the SDK is started with kvrctl as its delegate, and
// the discovery service's reports reach the SDK's device registry through
// this listener, which prints them on the way. The SDK's statuses and the
// facade's property changes are printed as further lines
// ({"event":"status",…}, {"event":"property","name":…,"value":…}).

#include "KVRCommon/KVRLogger.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/facade/KVRServiceManager.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/renderer/controller/KVRRegistryHooks.h"
#include "KVRDLNA/renderer/controller/KVRRegistryListener.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"
#include "platform/settings/Edition.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/kvrctl/KvrctlFacade.h"
#include "tools/kvrctl/KvrctlUPnP.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>
#include <QMap>
#include <QTimer>

#include <cstdio>

namespace {

class DiscoverListener : public KVRMediaControllerListener {
public:
    DiscoverListener(KVRUPnPServiceWrapper& wrapper, KVRMediaControllerWrapper& registry)
        : wrapper_(wrapper), registry_(registry), forward_(&registry)
    {
    }

    void addMediaRenderer(const KVRRendererDevicePtr& device) override
    {
        forward_.addMediaRenderer(device);
        const auto record = wrapper_.mediaController().findRendererDevice(device->uuid());
        const QString via = record ? KVRUPnPDeviceRecord::viaText(record->via) : QStringLiteral("search");
        QString line = eventLine(QStringLiteral("added"), device, via, registry_.isDeviceSupported(*device));
        lines_.insert(device->uuid(), {device, via});
        KvrctlUPnP::printLine(line);
        // As the registry does: remember it for the next start.
        wrapper_.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName(device->uuid(), device->location(),
                                                                         device->modelName(), device->friendlyName());
    }

    void removeDeviceWithUUID(const QString& uuid) override
    {
        forward_.removeDeviceWithUUID(uuid);
        const auto it = lines_.find(uuid);
        if (it == lines_.end()) return;
        KvrctlUPnP::printLine(
            eventLine(QStringLiteral("removed"), it->first, it->second, registry_.isDeviceSupported(*it->first)));
        lines_.erase(it);
    }

    void sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>& description) override
    {
        forward_.sendDeviceDescription(description);
    }

private:
    static QString eventLine(const QString& event, const KVRRendererDevicePtr& d, const QString& via, bool supported)
    {
        return KvrctlUPnP::jsonLine({{QStringLiteral("event"), event},
                                     {QStringLiteral("udn"), QStringLiteral("uuid:") + d->uuid()},
                                     {QStringLiteral("name"), d->friendlyName()},
                                     {QStringLiteral("manufacturer"), d->manufacturer()},
                                     {QStringLiteral("model"), d->modelName()},
                                     {QStringLiteral("location"), d->location()},
                                     {QStringLiteral("host"), d->host()},
                                     {QStringLiteral("via"), via},
                                     {QStringLiteral("supported"), supported ? "true" : "false", true}});
    }

    KVRUPnPServiceWrapper& wrapper_;
    const KVRMediaControllerWrapper& registry_;
    KVRRegistryListener forward_;  // the SDK's own path into the registry
    QMap<QString, std::pair<KVRRendererDevicePtr, QString>> lines_;
};

int runDiscover(const QStringList& args)
{
    std::map<QString, QString> options;
    QStringList words;
    if (!KvrctlUPnP::parseOptions(args, {"interface", "seconds", "edition", "lease"}, &options, &words) || !words.isEmpty() ||
        !options.count("interface")) {
        std::fprintf(stderr,
                     "kvrctl discover: --interface IFACE [--seconds N] [--edition ostrel|vantrel] [--lease S]\n");
        return 2;
    }
    double seconds = 10;
    if (options.count("seconds")) {
        bool ok = false;
        seconds = options["seconds"].toDouble(&ok);
        if (!ok || seconds <= 0 || seconds > 86400) {
            std::fprintf(stderr, "kvrctl discover: --seconds wants a number of seconds\n");
            return 2;
        }
    }
    int lease = 0;
    if (options.count("lease")) {
        bool ok = false;
        lease = options["lease"].toInt(&ok);
        if (!ok || lease <= 0) {
            std::fprintf(stderr, "kvrctl discover: --lease wants a number of seconds\n");
            return 2;
        }
    }
    const QString edition = options.count("edition") ? options["edition"] : QStringLiteral("ostrel");
    if (edition != QLatin1String("ostrel") && edition != QLatin1String("vantrel")) {
        std::fprintf(stderr, "kvrctl discover: --edition is ostrel or vantrel\n");
        return 2;
    }
    Editions::setCurrent(edition == QLatin1String("vantrel") ? Edition::Vantrel : Edition::Ostrel);
    KVRLogger::installMessageRouting();
    const auto iface = KvrctlUPnP::interfaceNamed(options["interface"]);
    if (!iface) {
        std::fprintf(stderr, "kvrctl discover: %s has no IPv4 address\n", qPrintable(options["interface"]));
        return 1;
    }
    KVRRegistryHooks::install();
    KVRNetworking::instance().setInterfaceNameOverride(options["interface"]);
    // The listener is in place before discovery starts, so no report passes
    // it by.
    auto& services = KVRServiceManager::defaultManager();
    KVRUPnPServiceWrapper& wrapper = services.upnpManagerWrapper();
    if (lease) wrapper.upnpService().setDeviceLeaseSeconds(lease);
    wrapper.mediaController().setListener(std::make_shared<DiscoverListener>(wrapper, *services.mediaControllerWrapper()));
    KvrctlFacade::printPropertyChanges();
    // The registry's capabilities check (the SDK's start loads the list)
    // says which sets the SDK lists.
    KelvoroTV::startWithDelegate(KvrctlFacade::makeDelegate({}, nullptr));
    if (!services.discoveryRunning() && services.discoveryRetrying()) {
        // The service manager tries again by itself (its log says when).
        std::fprintf(stderr, "kvrctl discover: discovery did not start on %s yet; trying again\n",
                     qPrintable(options["interface"]));
    } else if (!services.discoveryRunning()) {
        std::fprintf(stderr, "kvrctl discover: discovery did not start on %s\n", qPrintable(options["interface"]));
        services.stop();
        return 1;
    }
    SignalQuit::install();
    QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    services.stop();
    wrapper.mediaController().setListener(nullptr);
    return 0;
}

const KvrctlCommand::Registrar registrar(
    "discover",
    "discover --interface IFACE [--seconds N] [--edition ostrel|vantrel] [--lease S]\n"
    "      renderers as they come and go, one JSON object per line; --lease shortens\n"
    "      the renderer lease (1800 s) for tests",
    runDiscover);

}  // namespace
