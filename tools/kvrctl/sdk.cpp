// kvrctl sdk: a host program of the SDK. It starts the SDK with kvrctl as
// its delegate and prints, one JSON object per line, every SDK status
// ({"event":"status","status":N}), every SDK alert ({"event":"alert",…}),
// the outcome of the start ({"event":"started","status":9,"servicesError":…,
// "startMs":…}, the time the start took in this process) and every
// change of the devices-and-media facade's properties
// ({"event":"property","name":…,"value":…}), then exits 0 after N seconds.

#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"
#include "platform/dispatch/Clock.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/kvrctl/KvrctlFacade.h"
#include "tools/kvrctl/KvrctlUPnP.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

const char kUsage[] =
    "sdk [--interface IFACE] [--seconds N] [--edition ostrel|vantrel]\n"
    "      starts the SDK with kvrctl as its delegate; prints statuses, alerts and the\n"
    "      facade's property changes as JSON lines for N s (default 10)";

int usage(const char* why)
{
    std::fprintf(stderr, "kvrctl sdk: %s\nusage: kvrctl %s\n", why, kUsage);
    return 2;
}

int runSdk(const QStringList& args)
{
    std::map<QString, QString> options;
    QStringList words;
    if (!KvrctlUPnP::parseOptions(args, {"interface", "seconds", "edition"}, &options, &words) || !words.isEmpty())
        return usage("unknown option or missing value");
    KvrctlFacade::RunOptions runOptions;
    if (const char* complaint = KvrctlFacade::readRunOptions(options, &runOptions)) return usage(complaint);

    KvrctlFacade::prepareHost(runOptions.edition);
    // Without --interface the SDK chooses its network itself.
    if (options.count("interface")) KVRNetworking::instance().setInterfaceNameOverride(options["interface"]);

    KvrctlFacade::printPropertyChanges();
    const uint64_t startNs = Clock::monotonicNanoseconds();
    KelvoroTV::startWithDelegate(KvrctlFacade::makeDelegate({}, nullptr));
    const double startMs = double(Clock::monotonicNanoseconds() - startNs) / 1e6;
    const auto error = KelvoroTV::servicesError();
    KvrctlUPnP::printLine(KvrctlUPnP::jsonLine(
        {{QStringLiteral("event"), QStringLiteral("started")},
         {QStringLiteral("status"), QString::number(KelvoroTV::status()), true},
         {QStringLiteral("servicesError"), error ? *error : QStringLiteral("null"), !error},
         {QStringLiteral("startMs"), QString::number(startMs, 'f', 3), true}}));

    SignalQuit::install();
    QTimer::singleShot(static_cast<int>(runOptions.seconds * 1000), QCoreApplication::instance(),
                       &QCoreApplication::quit);
    QCoreApplication::exec();
    return 0;
}

const KvrctlCommand::Registrar registrar("sdk", kUsage, runSdk);

}  // namespace
