// kvrctl upnp-action: a developer aid for the end-to-end tests. Inspects one
// renderer by its description URL and sends it the given actions one after
// the other through the media controller, printing each answer as one JSON
// line, exactly as a task would receive it.

#include "KVRCommon/KVRLogger.h"
#include "KVRDLNA/renderer/KVRActionResultReceiver.h"
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPService.h"
#include "platform/dispatch/MainThread.h"
#include "platform/settings/Edition.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/kvrctl/KvrctlUPnP.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

using KvrctlUPnP::Field;

// Formats with 'g' and up to 10 significant digits, so 0.333333333333 prints as "0.3333333333" and
// 12.5 stays "12.5".
QString number(double v) { return QString::number(v, 'g', 10); }

// Prints what reaches it, then lets the next step go (once).
class PrintingTask : public KVRActionResultReceiver {
public:
    // next_ is the continuation that moves the run on; say() fires it at most once per task.
    PrintingTask(QString action, std::function<void()> next) : action_(std::move(action)), next_(std::move(next)) {}

    qint32 taskType() const override { return 1; }
    bool isValid() const override { return true; }
    QString description() const override { return QStringLiteral("<kvrctl %1>").arg(action_); }

    void handleTimeout() override
    {
        // A timeout carries no code of its own, so the line reports the library's timeout constant
        // as its code.
        say({{"event", "timeout"}, {"code", QString::number(KVRUPnPActionSender::kLibraryTimeout), true}});
    }
    void handleErrorDescription(qint32 code, const QString& description) override
    {
        say({{"event", "error"}, {"code", QString::number(code), true}, {"description", description}});
    }
    void handleActionResponseErrorDescription(qint32 code, const QString& description) override
    {
        say({{"event", "responseError"}, {"code", QString::number(code), true}, {"description", description}});
    }
    void handleTaskInvalid() override { say({{"event", "invalid"}}); }

    void onSetAVTransportURIResult() override { result("onSetAVTransportURIResult"); }
    void onPlayResult() override { result("onPlayResult"); }
    void onStopResult() override { result("onStopResult"); }
    void onPauseResult() override { result("onPauseResult"); }
    void onSeekResult() override { result("onSeekResult"); }
    void onGetCurrentTransportActionsResult() override { result("onGetCurrentTransportActionsResult"); }
    void onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString& status, qint32 speed) override
    {
        result("onGetTransportInfoResult",
               {{"state", state}, {"status", status}, {"speed", QString::number(speed), true}});
    }
    void onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(qint32 track, const QString& uri,
                                                                                const QString& metadata,
                                                                                double duration,
                                                                                double position) override
    {
        result("onGetPositionInfoResult", {{"track", QString::number(track), true},
                                           {"trackURI", uri},
                                           {"trackMetadata", metadata},
                                           {"duration", number(duration), true},
                                           {"position", number(position), true}});
    }
    void onGetMediaInfoResultCurrentURICurrentMetadata(const QString& uri, const QString& metadata) override
    {
        result("onGetMediaInfoResult", {{"currentURI", uri}, {"currentMetadata", metadata}});
    }
    void onSetVolumeResult() override { result("onSetVolumeResult"); }
    void onSetMuteResult() override { result("onSetMuteResult"); }
    void onGetVolumeResult(float volume) override { result("onGetVolumeResult", {{"volume", number(volume), true}}); }
    void onGetMuteResult(bool mute) override
    {
        result("onGetMuteResult", {{"mute", mute ? QStringLiteral("true") : QStringLiteral("false"), true}});
    }

private:
    // Puts event and callback first, and say() then puts action before them: onPlayResult prints
    // action, event "result", callback "onPlayResult", in that order, followed by any extra
    // fields.
    void result(const char* callback, std::vector<Field> fields = {})
    {
        fields.insert(fields.begin(), {{"event", "result"}, {"callback", QString::fromLatin1(callback)}});
        say(std::move(fields));
    }
    // Moving next_ into a local empties the member, so a second answer to the same task is still
    // printed but never starts another step. MainThread::async defers the next step instead of
    // running it inside the controller's callback.
    void say(std::vector<Field> fields)
    {
        fields.insert(fields.begin(), {"action", action_});
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(fields));
        if (auto next = std::move(next_)) MainThread::async(next);
    }

    QString action_;
    std::function<void()> next_;
};

// Walks steps in order, one at a time; current indexes the next step to run and generation marks
// which step's continuations are still live.
struct Runner {
    KVRUPnPService* service = nullptr;
    QString uuid;
    QStringList steps;
    int stepTimeoutMs = 0;
    int current = 0;
    // Each continuation captures the generation it was made in and acts only while it still
    // matches: step 0 runs at generation 1, its answer calls runNext (generation 2), and the
    // step's timer, firing later with 1, returns without doing anything.
    int generation = 0;

    void runNext()
    {
        // Bumped before the end check too, so the timers still pending when the last step ends
        // become inert.
        ++generation;
        if (current >= steps.size()) {
            QCoreApplication::quit();
            return;
        }
        const QString step = steps[current++];
        const QString action = step.section(QLatin1Char('='), 0, 0);
        const QString arg = step.section(QLatin1Char('='), 1);
        const int gen = generation;
        // The lambda captures this, which relies on the Runner in runAction outliving the event
        // loop.
        auto task = std::make_shared<PrintingTask>(action, [this, gen] {
            if (gen == generation) runNext();
        });
        // A step that never hears back ends the run with a line that says so.
        QTimer::singleShot(stepTimeoutMs, QCoreApplication::instance(), [this, gen, action] {
            if (gen != generation) return;
            KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"action", action}, {"event", "noAnswer"}}));
            runNext();
        });
        auto& mc = service->mediaController();
        bool accepted = true;
        if (action == QLatin1String("SetAVTransportURI")) {
            QString metadata;
            // "URI|FILE" reads the metadata from FILE; without a bar, or when the file cannot be
            // opened, the metadata stays empty and the URI is still sent.
            const qsizetype bar = arg.indexOf(QLatin1String("|"));
            QString uri = bar >= 0 ? arg.left(bar) : arg;
            if (bar >= 0) {
                QFile f(arg.mid(bar + 1));
                if (f.open(QIODevice::ReadOnly)) metadata = QString::fromUtf8(f.readAll());
            }
            mc.sendSetAVTransportURI(uuid, uri, metadata, task);
        } else if (action == QLatin1String("Play")) mc.sendPlay(uuid, task);
        else if (action == QLatin1String("Pause")) mc.sendPause(uuid, task);
        else if (action == QLatin1String("Stop")) mc.sendStop(uuid, task);
        else if (action == QLatin1String("Seek")) mc.sendSeek(uuid, arg.toDouble(), task);
        else if (action == QLatin1String("GetTransportInfo")) mc.sendGetTransportInfo(uuid, task);
        else if (action == QLatin1String("GetPositionInfo")) mc.sendGetPositionInfo(uuid, task);
        else if (action == QLatin1String("GetMediaInfo")) mc.sendGetMediaInfo(uuid, task);
        else if (action == QLatin1String("GetCurrentTransportActions")) mc.sendGetCurrentTransportActions(uuid, task);
        else if (action == QLatin1String("GetProtocolInfo")) mc.sendGetProtocolInfo(uuid, task);
        else if (action == QLatin1String("GetMute")) accepted = mc.sendGetMute(uuid, task);
        else if (action == QLatin1String("GetVolume")) accepted = mc.sendGetVolume(uuid, task);
        else if (action == QLatin1String("SetMute")) accepted = mc.sendSetMute(uuid, arg == QLatin1String("1"), task);
        else if (action == QLatin1String("SetVolume")) accepted = mc.sendSetVolume(uuid, arg.toFloat(), task);
        else if (action == QLatin1String("RemoveAll") || action == QLatin1String("RemoveByUUID")) {
            // These answer at once with a code, so the step prints "done" and moves on directly,
            // without a task or waiting for the timer.
            const int code = action == QLatin1String("RemoveAll") ? mc.removeAllMediaRenderers()
                                                                  : mc.removeDeviceByUUID(arg);
            KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(
                {{"action", action}, {"event", "done"}, {"code", QString::number(code), true}}));
            runNext();
            return;
        } else if (action == QLatin1String("Search")) {
            // Only starts a search; the next step runs immediately, and renderers found later
            // appear only as "added" lines from the listener.
            service->searchForMediaRenderers();
            runNext();
            return;
        } else if (action == QLatin1String("Wait")) {
            // Seconds become milliseconds: "Wait=1.5" waits 1500 ms. A non-numeric argument gives
            // 0 ms.
            QTimer::singleShot(static_cast<int>(arg.toDouble() * 1000), QCoreApplication::instance(), [this, gen] {
                if (gen == generation) runNext();
            });
            return;
        } else {
            // Unknown actions fall through to the refused line below.
            accepted = false;
        }
        // Only the four bool-returning sends and unknown actions can refuse; runNext invalidates
        // that step's timer.
        if (!accepted) {
            KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"action", action}, {"event", "refused"}}));
            runNext();
        }
    }
};

// Routes controller callbacks: the device that was asked for starts the run, removals and
// descriptions become JSON lines.
class AddedListener : public KVRMediaControllerListener {
public:
    std::function<void(const KVRRendererDevicePtr&)> added;
    // GetProtocolInfo answers the registry, never the task.
    std::function<void()> described;
    void addMediaRenderer(const KVRRendererDevicePtr& device) override
    {
        if (added) added(device);
    }
    void removeDeviceWithUUID(const QString& uuid) override
    {
        // The controller passes a bare uuid; the printed udn adds the "uuid:" prefix, as the other
        // events do.
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{"event", "removed"}, {"udn", QStringLiteral("uuid:") + uuid}}));
    }
    void sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>& d) override
    {
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(
            {{"event", "description"}, {"udn", QStringLiteral("uuid:") + d->uuid()},
             {"formats", QString::number(d->supportedFormats().size()), true}}));
        if (described) described();
    }
};

// Returns 2 on a usage error, 1 when the interface, the service start or the renderer lookup
// fails, else the event loop's exit code.
int runAction(const QStringList& args)
{
    std::map<QString, QString> options;
    QStringList steps;
    if (!KvrctlUPnP::parseOptions(args, {"interface", "location", "timeout", "edition"}, &options, &steps) ||
        !options.count("interface") || !options.count("location") || steps.isEmpty()) {
        std::fprintf(stderr, "kvrctl upnp-action: --interface IFACE --location URL [--timeout S] ACTION[=ARG] ...\n");
        return 2;
    }
    KVRLogger::installMessageRouting();
    if (options["edition"] == QLatin1String("vantrel")) Editions::setCurrent(Edition::Vantrel);
    const auto iface = KvrctlUPnP::interfaceNamed(options["interface"]);
    if (!iface) {
        std::fprintf(stderr, "kvrctl upnp-action: %s has no IPv4 address\n", qPrintable(options["interface"]));
        return 1;
    }
    // The timeout is in seconds with a default of 30; a non-numeric value gives 0.
    const int timeout = options.count("timeout") ? options["timeout"].toInt() : 30;
    KVRUPnPService service;
    service.setHttpTimeoutSeconds(timeout);
    Runner runner;
    runner.service = &service;
    runner.steps = steps;
    // The step deadline is 10 s beyond the HTTP timeout: the default 30 gives 40000 ms.
    runner.stepTimeoutMs = (timeout + 10) * 1000;
    auto listener = std::make_shared<AddedListener>();
    bool started = false;
    // Captures this function's locals by reference; they stay alive until exec returns below.
    listener->added = [&](const KVRRendererDevicePtr& d) {
        // Only the first device whose location equals --location starts the run; others, and any
        // later match, are only printed.
        if (started || d->location() != options["location"]) {
            KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(
                {{"event", "added"}, {"udn", QStringLiteral("uuid:") + d->uuid()}, {"name", d->friendlyName()}}));
            return;
        }
        started = true;
        runner.uuid = d->uuid();
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(
            {{"event", "added"},
             {"udn", QStringLiteral("uuid:") + d->uuid()},
             {"name", d->friendlyName()},
             {"canMute", d->canMute() ? QStringLiteral("true") : QStringLiteral("false"), true},
             {"canControlVolume", d->canControlVolume() ? QStringLiteral("true") : QStringLiteral("false"), true}}));
        runner.runNext();
    };
    listener->described = [&runner] {
        // Advances only when the step just taken was exactly "GetProtocolInfo"; a step written
        // with an argument does not match, so it waits for its task or its timer.
        if (runner.current > 0 && runner.steps[runner.current - 1] == QLatin1String("GetProtocolInfo")) runner.runNext();
    };
    service.mediaController().setListener(listener);
    QString error;
    if (!service.start(*iface, &error)) {
        std::fprintf(stderr, "kvrctl upnp-action: %s\n", qPrintable(error));
        return 1;
    }
    // Looks up the renderer at the given location directly, without relying on a search first.
    service.inspectDevice(options["location"], QString(), KVRUPnPDiscoveryVia::Remembered);
    // The renderer has 15 s to be added; after that the run exits with status 1.
    QTimer::singleShot(15000, QCoreApplication::instance(), [&] {
        if (started) return;
        std::fprintf(stderr, "kvrctl upnp-action: no renderer at %s\n", qPrintable(options["location"]));
        QCoreApplication::exit(1);
    });
    SignalQuit::install();
    const int rc = QCoreApplication::exec();
    // The listener is cleared first, so its lambdas, which use this function's locals, get no
    // calls while the service stops.
    service.mediaController().setListener(nullptr);
    service.stop();
    return rc;
}

// A static object, so the command is registered under "upnp-action" during static initialisation.
const KvrctlCommand::Registrar registrar(
    "upnp-action",
    "upnp-action --interface IFACE --location URL [--timeout S] ACTION[=ARG] ...\n"
    "      (developer aid) sends actions to one renderer, one JSON line per answer;\n"
    "      SetAVTransportURI=URI|METADATA_FILE, Seek=SECONDS, SetVolume=0..1, SetMute=0|1, Wait=SECONDS,\n"
    "      RemoveAll, RemoveByUUID=UUID, Search (one search tick)",
    runAction);

}  // namespace
