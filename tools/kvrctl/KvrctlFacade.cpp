/*
 * Connects the SDK to kvrctl as its host. makeDelegate builds a delegate whose callbacks print
 * JSON event lines and pass alerts and playback failures to the Host callbacks. When given an
 * engine, the delegate also answers the SDK's data requests from the capture engine.
 * printPropertyChanges prints one property line per change signal of the shared facade.
 * readRunOptions validates --seconds and --edition; prepareHost applies the edition, log routing,
 * SIGPIPE handling and the registry hooks.
 */
#include "tools/kvrctl/KvrctlFacade.h"

#include "KVRCommon/KVRLogger.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"
#include "KVRDLNA/renderer/controller/KVRRegistryHooks.h"
#include "app/GrabbingEngine.h"
#include "tools/kvrctl/KvrctlUPnP.h"

#include <QCoreApplication>

#include <csignal>

namespace {

void printProperty(const char* name, const QString& value)
{
    KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{QStringLiteral("event"), QStringLiteral("property")},
                                                {QStringLiteral("name"), QString::fromLatin1(name)},
                                                {QStringLiteral("value"), value, true}}));
}

QString number(double v)
{
    // Twelve significant digits in 'g' form. A float volume of 0.1 widened to double prints as
    // 0.10000000149, and 12.5 prints as 12.5.
    return QString::number(v, 'g', 12);
}

}  // namespace

std::shared_ptr<KelvoroTVDelegate> KvrctlFacade::makeDelegate(const Host& host, GrabbingEngine* engine)
{
    auto d = std::make_shared<KelvoroTVDelegate>();
    d->kelvorotvStatusChanged = [](int32_t status) {
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{QStringLiteral("event"), QStringLiteral("status")},
                                                    {QStringLiteral("status"), QString::number(status), true}}));
    };
    // Returns false for every alert type.
    d->showSDKAlertForType = [](int32_t) { return false; };
    // host is captured by value, so its std::function members live as long as the delegate. An
    // empty member is skipped.
    d->alertFromSDKMessageErrorType = [host](const QString& title, const QString& message, int32_t type) {
        KvrctlUPnP::printLine(KvrctlUPnP::jsonLine({{QStringLiteral("event"), QStringLiteral("alert")},
                                                    {QStringLiteral("type"), QString::number(type), true},
                                                    {QStringLiteral("title"), title},
                                                    {QStringLiteral("message"), message}}));
        if (host.alert) host.alert(type, title, message);
    };
    d->playbackFailedWithError = [host](int32_t code) {
        if (host.playbackFailed) host.playbackFailed(code);
    };
    if (engine) {
        // Answers within the call, from the engine's shared transport stream data.
        d->readDataOfLengthCompletionBlock = [engine](uint64_t length, KelvoroTVDelegate::DataCompletion done) {
            done(engine->tsDataOfMaxLength(length).toByteArray());
        };
        // Each live response is one reader: a new one starts on the table
        // round and a fresh picture, as in the application.
        d->readDataOfLengthForReaderCompletionBlock = [engine](uint64_t length, uint64_t reader,
                                                               KelvoroTVDelegate::DataCompletion done) {
            // The reader number is passed through, so the engine can keep each live response
            // apart.
            done(engine->tsDataOfMaxLength(length, reader).toByteArray());
        };
        // Tells the engine a reader is done, so it can drop that reader.
        d->liveReaderFinished = [engine](uint64_t reader) { engine->readerFinished(reader); };
    }
    return d;
}

void KvrctlFacade::printPropertyChanges()
{
    auto* facade = &KelvoroTV_DevicesAndMedia::sharedInstance();
    auto* app = QCoreApplication::instance();
    using F = KelvoroTV_DevicesAndMedia;
    // The application object is the context of every connection, so each lambda runs on its thread
    // and the connection ends when it is destroyed.
    QObject::connect(facade, &F::deviceCountChanged, app, [](int v) { printProperty("deviceCount", QString::number(v)); });
    QObject::connect(facade, &F::transportStateChanged, app,
                     [](int v) { printProperty("transportState", QString::number(v)); });
    QObject::connect(facade, &F::trackPositionChanged, app, [](double v) { printProperty("trackPosition", number(v)); });
    QObject::connect(facade, &F::durationChanged, app, [](double v) { printProperty("duration", number(v)); });
    QObject::connect(facade, &F::relativePlaybackPositionChanged, app,
                     [](int v) { printProperty("relativePlaybackPosition", QString::number(v)); });
    QObject::connect(facade, &F::volumeChanged, app, [](float v) { printProperty("volume", number(v)); });
    QObject::connect(facade, &F::muteChanged, app,
                     [](bool v) { printProperty("mute", v ? QStringLiteral("true") : QStringLiteral("false")); });
    QObject::connect(facade, &F::playbackCompletedChanged, app, [](bool v) {
        printProperty("playbackCompleted", v ? QStringLiteral("true") : QStringLiteral("false"));
    });
}

const char* KvrctlFacade::readRunOptions(std::map<QString, QString>& options, RunOptions* out)
{
    // --seconds must parse and lie in (0, 86400], that is, at most one day. A value of "0" or
    // "abc" returns the complaint after out->seconds has already been written.
    if (options.count("seconds")) {
        bool ok = false;
        out->seconds = options["seconds"].toDouble(&ok);
        if (!ok || out->seconds <= 0 || out->seconds > 86400) return "--seconds wants a number of seconds";
    }
    // A missing --edition means ostrel. Any other value is refused before out->edition is touched.
    const QString edition = options.count("edition") ? options["edition"] : QStringLiteral("ostrel");
    if (edition != QLatin1String("ostrel") && edition != QLatin1String("vantrel"))
        return "--edition is ostrel or vantrel";
    out->edition = edition == QLatin1String("vantrel") ? Edition::Vantrel : Edition::Ostrel;
    // nullptr means every option was valid.
    return nullptr;
}

void KvrctlFacade::prepareHost(Edition edition)
{
    Editions::setCurrent(edition);
    KVRLogger::installMessageRouting();
    // With SIGPIPE ignored, a write to a closed socket fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    KVRRegistryHooks::install();
}
