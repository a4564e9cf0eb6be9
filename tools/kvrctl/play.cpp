// kvrctl play: finds a television through the device registry, selects it,
// and plays the live screen (the capture engine behind the HTTP media server
// on port 8080) or a URL through its renderer controller. It prints one JSON
// line per change of the television's state or whole-second position:
//
//   {"t":1.234,"state":"PLAYING","position":3,"duration":0}
//
// ("t": seconds since the start), stops the television once it has played
// for N seconds and exits 0; it exits 1 with the reason on stderr when the
// set is not found, not supported, or playback fails, and 2 on bad options.
//
// It runs on the SDK as the application does: the SDK is started with
// kvrctl as its delegate (which feeds the live screen from the capture
// engine), the set is played through the devices-and-media facade, and the
// SDK's statuses, alerts and the facade's property changes are printed as
// further lines ({"event":"status",…}, {"event":"alert",…},
// {"event":"property","name":…,"value":…}).
// SIGINT or SIGTERM stops a set that plays, then ends the run (exit 0).

#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/facade/KVRServiceManager.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"
#include "app/GrabbingEngine.h"
#include "platform/dispatch/Clock.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/kvrctl/KvrctlFacade.h"
#include "tools/kvrctl/KvrctlUPnP.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

constexpr double kFindSeconds = 10;    // discovery of the set
constexpr double kStartSeconds = 30;   // from the hand-over to PLAYING
constexpr double kStopSeconds = 5;     // for the television's STOPPED after our stop

const char kUsage[] =
    "play --interface IFACE --device UDN|NAME [--edition ostrel|vantrel] [--seconds N]\n"
    "      (mirror [--display :N] [--preset 0|1|2] [--audio none|silence|capture] | URL)\n"
    "      selects the set through the registry and plays the live screen or a URL;\n"
    "      one JSON line per state change, stops the set after N s of playing";

int usage(const char* why)
{
    std::fprintf(stderr, "kvrctl play: %s\nusage: kvrctl %s\n", why, kUsage);
    return 2;
}

bool matches(const KVRRendererDevicePtr& d, const QString& wanted)
{
    QString udn = wanted;
    if (udn.startsWith(QLatin1String("uuid:"))) udn = udn.mid(5);
    return d->uuid() == udn || d->friendlyName() == wanted;
}

class PlayRun {
public:
    enum class Phase { Finding, Starting, Playing, Stopping, Done };

    int exitCode = 0;

    void fail(const QString& reason)
    {
        if (phase_ == Phase::Done) return;
        std::fprintf(stderr, "kvrctl play: %s\n", qPrintable(reason));
        exitCode = 1;
        finish();
    }

    void start(KVRMediaControllerWrapper* registry, const QString& device, const QString& uri, double seconds)
    {
        registry_ = registry;
        wanted_ = device;
        uri_ = uri;
        seconds_ = seconds;
        startNs_ = Clock::monotonicNanoseconds();
        auto* poll = new QTimer(QCoreApplication::instance());
        QObject::connect(poll, &QTimer::timeout, [this] { tick(); });
        poll->start(50);
        token_ = std::make_shared<int>(0);
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(token_), KVR_DEVICE_STATE_CHANGED, [this](const KVRNotification&) { report(); });
    }

    void playbackFailed(int32_t code)
    {
        fail(QStringLiteral("playback failed (error %1)%2").arg(code).arg(lastAlert_.isEmpty() ? QString() : ": " + lastAlert_));
    }

    void alert(const QString& title, const QString& message)
    {
        lastAlert_ = message.isEmpty() ? title : title + " " + message;
        std::fprintf(stderr, "kvrctl play: alert: %s\n", qPrintable(lastAlert_));
    }

private:
    double elapsed() const { return double(Clock::monotonicNanoseconds() - startNs_) / 1e9; }

    void tick()
    {
        // SIGINT/SIGTERM: a set that plays is stopped before we leave.
        if (gInterrupted && !interruptHandled_) {
            interruptHandled_ = true;
            if (phase_ == Phase::Starting || phase_ == Phase::Playing) {
                stopTelevision();
            } else if (phase_ != Phase::Stopping) {
                finish();
            }
        }
        switch (phase_) {
        case Phase::Finding: find(); break;
        case Phase::Starting:
            if (gone()) break;
            if (elapsed() - phaseAt_ > kStartSeconds) fail(QStringLiteral("the set did not start playing"));
            break;
        case Phase::Playing:
            if (gone()) break;
            if (elapsed() - phaseAt_ >= seconds_) stopTelevision();
            break;
        case Phase::Stopping: {
            const auto r = registry_->currentMediaRenderer();
            // Polling rests once the queue is empty: ask for a fresh state.
            if (r) r->addUpdateTask();
            const qint32 state = r ? r->state()->transportState() : KVRTransportStateStopped;
            if (state == KVRTransportStateStopped || state == KVRTransportStateNoMediaPresent ||
                elapsed() - phaseAt_ > kStopSeconds)
                finish();
            break;
        }
        case Phase::Done: break;
        }
    }

    // The registry dropped the selected set (it said goodbye or was removed).
    bool gone()
    {
        if (registry_->currentDevice()) return false;
        fail(QStringLiteral("the set went away"));
        return true;
    }

    void find()
    {
        for (const auto& d : registry_->unsupportedDevices()) {
            if (matches(d, wanted_)) {
                fail(QStringLiteral("%1 (%2) is not supported").arg(d->friendlyName(), d->modelName()));
                return;
            }
        }
        for (const auto& d : registry_->rendererDevices()) {
            if (!matches(d, wanted_)) continue;
            const auto current = registry_->currentDevice();
            if (current && current->uuid() == d->uuid())
                std::fprintf(stderr, "kvrctl play: %s was selected by the registry\n", qPrintable(d->friendlyName()));
            if (!registry_->setCurrentDeviceWithUUIDSilentInit(d->uuid(), false)) {
                fail(QStringLiteral("%1 is no longer available").arg(d->friendlyName()));
                return;
            }
            handOver();
            return;
        }
        if (elapsed() > kFindSeconds) fail(QStringLiteral("no set %1 found").arg(wanted_));
    }

    // As the application does: the facade hands the URL to the selected
    // set through the movie-player observer.
    void handOver()
    {
        KelvoroTV_DevicesAndMedia::playMediaOnDevice(uri_, registry_->currentDevice());
        enter(Phase::Starting);
    }

    void report()
    {
        const auto r = registry_ ? registry_->currentMediaRenderer() : nullptr;
        if (!r || phase_ == Phase::Done || phase_ == Phase::Finding) return;
        const auto s = r->state();
        const QString state = s->transportStateString();
        const qint64 position = qint64(std::floor(s->trackPosition()));
        const qint64 duration = qint64(std::floor(s->trackDuration()));
        if (state == lastState_ && position == lastPosition_ && duration == lastDuration_) return;
        lastState_ = state;
        lastPosition_ = position;
        lastDuration_ = duration;
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{QStringLiteral("t"), QString::number(elapsed(), 'f', 3), true},
                                                    {QStringLiteral("state"), state},
                                                    {QStringLiteral("position"), QString::number(position), true},
                                                    {QStringLiteral("duration"), QString::number(duration), true}}));
        // Playing counts once the set plays what we asked for, not whatever
        // it played before.
        const auto current = r->currentMediaItem();
        if (phase_ == Phase::Starting && s->transportState() == KVRTransportStatePlaying && current &&
            current == r->lastRequestedMediaItem())
            enter(Phase::Playing);
    }

    void stopTelevision()
    {
        enter(Phase::Stopping);
        registry_->stop();
    }

    void enter(Phase phase)
    {
        phase_ = phase;
        phaseAt_ = elapsed();
    }

    void finish()
    {
        // The state that ends the run (a stop seen by this tick) is printed
        // before its notification arrives, which would come too late.
        report();
        phase_ = Phase::Done;
        KVRNotifications::UnregisterObserver(token_.get());
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    }

    KVRMediaControllerWrapper* registry_ = nullptr;
    QString wanted_;
    QString uri_;
    double seconds_ = 10;
    uint64_t startNs_ = 0;
    Phase phase_ = Phase::Finding;
    double phaseAt_ = 0;
    QString lastState_;
    qint64 lastPosition_ = -1;
    qint64 lastDuration_ = -1;
    QString lastAlert_;
    bool interruptHandled_ = false;
    std::shared_ptr<int> token_;
};

int runPlay(const QStringList& args)
{
    std::map<QString, QString> options;
    QStringList words;
    if (!KvrctlUPnP::parseOptions(args, {"interface", "device", "edition", "seconds", "display", "preset", "audio"},
                                  &options, &words))
        return usage("unknown option or missing value");
    if (!options.count("interface") || !options.count("device")) return usage("--interface and --device are required");
    if (words.size() != 1) return usage("give either mirror or one URL");
    const bool mirror = words.first() == QLatin1String("mirror");
    const QUrl url(words.first());
    if (!mirror && (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))))
        return usage("the URL must be http or https");
    if (!mirror && (options.count("display") || options.count("preset") || options.count("audio")))
        return usage("--display, --preset and --audio go with mirror");
    KvrctlFacade::RunOptions runOptions;
    if (const char* complaint = KvrctlFacade::readRunOptions(options, &runOptions)) return usage(complaint);
    int preset = 0;
    if (options.count("preset")) {
        const QString p = options["preset"];
        if (p != "0" && p != "1" && p != "2") return usage("--preset is 0, 1 or 2");
        preset = p.toInt();
    }
    const QString audio = options.count("audio") ? options["audio"] : QStringLiteral("silence");
    if (audio != "none" && audio != "silence" && audio != "capture") return usage("--audio is none, silence or capture");
    if (mirror && audio == QLatin1String("none"))
        std::fprintf(stderr, "kvrctl play: the capture engine always carries audio; serving silence\n");

    KvrctlFacade::prepareHost(runOptions.edition);

    const auto iface = KvrctlUPnP::interfaceNamed(options["interface"]);
    if (!iface) {
        std::fprintf(stderr, "kvrctl play: %s has no IPv4 address\n", qPrintable(options["interface"]));
        return 1;
    }

    PlayRun run;
    KvrctlFacade::Host host;
    host.playbackFailed = [&run](int32_t code) { run.playbackFailed(code); };
    host.alert = [&run](int32_t, const QString& title, const QString& message) { run.alert(title, message); };

    // The SDK serves on the named interface.
    auto& networking = KVRNetworking::instance();
    networking.setInterfaceNameOverride(options["interface"]);

    // The live screen: the capture engine answers the HTTP server's reads
    // through kvrctl's delegate.
    std::unique_ptr<GrabbingEngine> engine;
    if (mirror) {
        GrabbingEngine::Environment environment;
        if (options.count("display")) environment.xDisplay = options["display"].toStdString();
        engine = std::make_unique<GrabbingEngine>(environment);
        engine->prepareSession(0, preset, audio == QLatin1String("capture"));
    }

    KvrctlFacade::printPropertyChanges();
    KelvoroTV::startWithDelegate(KvrctlFacade::makeDelegate(host, engine.get()));
    auto& services = KVRServiceManager::defaultManager();
    if (mirror) {
        if (const auto error = KelvoroTV::servicesError()) {
            std::fprintf(stderr, "kvrctl play: %s\n", qPrintable(*error));
            engine->stopGrabbing();
            services.stop();
            return 1;
        }
        if (!networking.wifiIPAddress()) {
            std::fprintf(stderr, "kvrctl play: %s has no IPv4 address\n", qPrintable(options["interface"]));
            engine->stopGrabbing();
            services.stop();
            return 1;
        }
    }
    if (!services.discoveryRunning() && services.discoveryRetrying()) {
        // The service manager tries again by itself (its log says when).
        std::fprintf(stderr, "kvrctl play: discovery did not start on %s yet; trying again\n",
                     qPrintable(options["interface"]));
    } else if (!services.discoveryRunning()) {
        std::fprintf(stderr, "kvrctl play: discovery did not start on %s\n", qPrintable(options["interface"]));
        if (engine) engine->stopGrabbing();
        services.stop();
        return 1;
    }
    const auto registry = services.mediaControllerWrapper();

    std::signal(SIGINT, [](int) { gInterrupted = 1; });
    std::signal(SIGTERM, [](int) { gInterrupted = 1; });
    run.start(registry.get(), options["device"], mirror ? QStringLiteral("mirror://OurScreen") : url.toString(),
              runOptions.seconds);
    QCoreApplication::exec();

    if (auto r = registry->currentMediaRenderer()) r->finish();
    if (engine) engine->stopGrabbing();
    services.stop();
    return run.exitCode;
}

const KvrctlCommand::Registrar registrar("play", kUsage, runPlay);

}  // namespace
