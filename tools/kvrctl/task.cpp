// kvrctl task: a developer aid for the end-to-end tests. Inspects one
// renderer by its description URL, puts the task engine in front of it (the
// initialization task and polling, then a playback task for --uri) and
// prints one JSON line per action sent, per state change (and once a
// second while nothing changes), per finished task, alert and outcome,
// until --seconds have passed.

#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"
#include "platform/settings/Edition.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/kvrctl/KvrctlTaskRenderer.h"
#include "tools/kvrctl/KvrctlUPnP.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <cstdio>

namespace {

QString wallClock() { return QString::number(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 'f', 3); }

class Listener : public KVRMediaControllerListener {
public:
    std::function<void(const KVRRendererDevicePtr&)> added;
    void addMediaRenderer(const KVRRendererDevicePtr& device) override
    {
        if (added) added(device);
    }
    void removeDeviceWithUUID(const QString&) override {}
    void sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>&) override {}
};

int runTask(const QStringList& args)
{
    std::map<QString, QString> options;
    QStringList words;
    if (!KvrctlUPnP::parseOptions(args,
                                  {"interface", "location", "uri", "seconds", "timeout", "play-after", "stop-after",
                                   "leave-after", "edition"},
                                  &options, &words) ||
        !options.count("interface") || !options.count("location") || !options.count("uri") || !words.isEmpty()) {
        std::fprintf(stderr, "kvrctl task: --interface IFACE --location URL --uri URL [--seconds N] [--timeout S] "
                             "[--play-after S] [--stop-after S] [--leave-after S] [--edition ostrel|vantrel]\n");
        return 2;
    }
    KVRLogger::installMessageRouting();
    if (options["edition"] == QLatin1String("vantrel")) {
        // Vantrel plays from its own built-in capabilities document.
        Editions::setCurrent(Edition::Vantrel);
        KVRRendererCapabilitiesManager::defaultManager().setDefaultDevicesList();
    }
    const auto iface = KvrctlUPnP::interfaceNamed(options["interface"]);
    if (!iface) {
        std::fprintf(stderr, "kvrctl task: %s has no IPv4 address\n", qPrintable(options["interface"]));
        return 1;
    }
    const int timeout = options.count("timeout") ? options["timeout"].toInt() : 30;
    const double seconds = options.count("seconds") ? options["seconds"].toDouble() : 20;
    const double playAfter = options.count("play-after") ? options["play-after"].toDouble() : 0;
    // A stop request that many seconds after the play request (none when unset).
    const double stopAfter = options.count("stop-after") ? options["stop-after"].toDouble() : -1;
    // The set leaving that many seconds after the play request (none when
    // unset): its engine is taken down as the renderer controller does it.
    const double leaveAfter = options.count("leave-after") ? options["leave-after"].toDouble() : -1;

    auto delegate = std::make_shared<KelvoroTVDelegate>();
    delegate->showSDKAlertForType = [](int32_t) { return false; };
    delegate->alertFromSDKMessageErrorType = [](const QString& title, const QString& message, int32_t type) {
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"event", "alert"},
                                                    {"wall", wallClock(), true},
                                                    {"type", QString::number(type), true},
                                                    {"title", title},
                                                    {"message", message}}));
    };
    KVRDelegateAccess::setDelegate(delegate);

    KVRUPnPService service;
    service.setHttpTimeoutSeconds(timeout);
    std::shared_ptr<KvrctlTaskRenderer> renderer;
    KVRMediaRendererTaskPtr lastDead;
    QTimer watch;
    auto listener = std::make_shared<Listener>();
    listener->added = [&](const KVRRendererDevicePtr& device) {
        if (renderer || device->location() != options["location"]) return;
        renderer = KvrctlTaskRenderer::create(service.mediaController(), device,
                                              [](const QString& line) { KvrctlUPnP::printLine(line); });
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"event", "added"},
                                                    {"wall", wallClock(), true},
                                                    {"udn", QStringLiteral("uuid:") + device->uuid()},
                                                    {"name", device->friendlyName()},
                                                    {"alias", renderer->rendererAlias()}}));
        renderer->taskManager()->addInitTask();
        QTimer::singleShot(int(playAfter * 1000), QCoreApplication::instance(), [&] {
            auto item = KVRMediaItem::initWithUriTitle(options["uri"], QStringLiteral("Screen"));
            item->setMediaType(KVRMediaItem::MediaTypeVideo);
            KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"event", "play"}, {"wall", wallClock(), true}, {"uri", options["uri"]}}));
            renderer->taskManager()->addPlaybackTaskWithFlags(item, KVRPlaybackFlagOrdinary);
            if (leaveAfter >= 0) {
                QTimer::singleShot(int(leaveAfter * 1000), QCoreApplication::instance(), [&] {
                    KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"event", "leave"}, {"wall", wallClock(), true}}));
                    auto manager = renderer->taskManager();
                    manager->setFinishing(true);
                    manager->stopPollingTimer();
                    manager->invalidateCurrentTask();
                    manager->removeAllTasksButCurrent();
                    manager->checkFinished();
                });
            }
            if (stopAfter < 0) return;
            QTimer::singleShot(int(stopAfter * 1000), QCoreApplication::instance(), [&] {
                KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"event", "stop"}, {"wall", wallClock(), true}}));
                renderer->taskManager()->addStopTask();
            });
        });
        // Finished tasks, as the dead list shows them.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto dead = renderer->taskManager()->deadTasks();
            if (dead.isEmpty() || dead.last() == lastDead) return;
            lastDead = dead.last();
            KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(
                {{"event", "taskFinished"},
                 {"wall", wallClock(), true},
                 {"taskType", KVRMediaRendererTask::taskTypeString(lastDead->taskType())},
                 {"valid", lastDead->isValid() ? QStringLiteral("true") : QStringLiteral("false"), true}}));
        });
        watch.start(20);
        QTimer::singleShot(int(seconds * 1000), QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    };
    service.mediaController().setListener(listener);
    QString error;
    if (!service.start(*iface, &error)) {
        std::fprintf(stderr, "kvrctl task: %s\n", qPrintable(error));
        return 1;
    }
    service.inspectDevice(options["location"], QString(), KVRUPnPDiscoveryVia::Remembered);
    QTimer::singleShot(15000, QCoreApplication::instance(), [&] {
        if (renderer) return;
        std::fprintf(stderr, "kvrctl task: no renderer at %s\n", qPrintable(options["location"]));
        QCoreApplication::exit(1);
    });
    SignalQuit::install();
    const int rc = QCoreApplication::exec();
    watch.stop();
    if (renderer) {
        renderer->taskManager()->setFinishing(true);
        renderer->taskManager()->stopPollingTimer();
    }
    service.mediaController().setListener(nullptr);
    service.stop();
    return rc;
}

const KvrctlCommand::Registrar registrar(
    "task",
    "task --interface IFACE --location URL --uri URL [--seconds N] [--timeout S] [--play-after S]\n"
    "      [--stop-after S] [--leave-after S]\n"
    "      (developer aid) plays URL on one renderer through the task engine (initialization,\n"
    "      polling, playback); one JSON line per action, state change, finished task and alert;\n"
    "      --stop-after asks for a stop, --leave-after takes the engine down as when the set\n"
    "      leaves (\"finished\" once its last task ended), S seconds after the play request",
    runTask);

}  // namespace
