// kvrctl probe: probes a media URL the way the playback task does before it
// hands the URL to a television, and prints what the probe reports as one
// JSON object on standard output.

#include "KVRDLNA/Proxy/KVRQuictimeScanner.h"
#include "KVRDLNA/Proxy/KVRRedirectFollower.h"
#include "platform/settings/Edition.h"
#include "tools/kvrctl/KvrctlCommand.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

struct ProbeResult : RedirectFollowerDelegate {
    QJsonObject json;
    bool failed = false;
    bool done = false;

    static QJsonValue text(const std::optional<QString>& value)
    {
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    }

    void redirectFollowerFoundDestinationURL(KVRRedirectFollower* follower, const QUrl& url) override
    {
        json[QStringLiteral("finalURL")] = url.toString();
        json[QStringLiteral("status")] = follower->httpStatus() ? QJsonValue(*follower->httpStatus()) : QJsonValue();
        json[QStringLiteral("contentType")] = text(follower->contentType());
        json[QStringLiteral("dlnaContentFeatures")] = follower->dlnaContentFeatures();
        json[QStringLiteral("dlnaContentFeaturesString")] = text(follower->dlnaContentFeaturesString());
        json[QStringLiteral("temporary")] = follower->isDestURLTemporary();
        // The scanner reports in the follower's place when it examined a
        // QuickTime reply; it holds a follower when it found a reference.
        QJsonValue reference;
        if (auto* scanner = dynamic_cast<KVRQuictimeScanner*>(follower)) {
            QJsonObject r;
            r[QStringLiteral("isReferenceMovie")] = bool(scanner->follower());
            r[QStringLiteral("referenceURL")] =
                scanner->follower() ? QJsonValue(scanner->follower()->initialURL().toString()) : QJsonValue();
            reference = r;
        }
        json[QStringLiteral("referenceMovie")] = reference;
        finish();
    }

    void redirectFollowerFailedWithError(KVRRedirectFollower*, const KVRURLError& error) override
    {
        QJsonObject e;
        e[QStringLiteral("code")] = error.code;
        e[QStringLiteral("description")] = error.description;
        e[QStringLiteral("reason")] = error.failureReason;
        // Refused by the target policy before any request; thisMachine: a
        // URL of the probe (as given or a redirection) is on this machine.
        e[QStringLiteral("refused")] = error.refused;
        e[QStringLiteral("thisMachine")] = error.refusedThisMachine;
        json[QStringLiteral("error")] = e;
        failed = true;
        finish();
    }

    void finish()
    {
        done = true;
        QCoreApplication::exit(0);
    }
};

int probe(const QStringList& args)
{
    QString url;
    Edition edition = Edition::Ostrel;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--edition") && i + 1 < args.size()) {
            const QString e = args[++i].toLower();
            if (e == QLatin1String("vantrel"))
                edition = Edition::Vantrel;
            else if (e != QLatin1String("ostrel"))
                return 2;
        } else if (url.isEmpty() && !args[i].startsWith(QLatin1String("--"))) {
            url = args[i];
        } else {
            std::fprintf(stderr, "kvrctl probe: unexpected argument '%s'\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (url.isEmpty()) {
        std::fprintf(stderr, "usage: kvrctl probe [--edition ostrel|vantrel] URL\n");
        return 2;
    }
    Editions::setCurrent(edition);

    auto result = std::make_shared<ProbeResult>();
    result->json[QStringLiteral("url")] = url;
    auto follower = KVRRedirectFollower::initWithURL(QUrl::fromUserInput(url));
    follower->resolveWithDelegateUserData(result, std::any());
    // The probe has its own time-out; this only guards against a hang.
    QTimer::singleShot((KVRRedirectFollower::kTimeoutMilliseconds + 10000) * 2, [result] {
        if (!result->done) {
            result->json[QStringLiteral("error")] = QJsonObject{{QStringLiteral("description"), QStringLiteral("no answer")}};
            result->failed = true;
            QCoreApplication::exit(0);
        }
    });
    QCoreApplication::exec();
    std::printf("%s\n", QJsonDocument(result->json).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return result->failed ? 1 : 0;
}

const KvrctlCommand::Registrar registrar(
    "probe",
    "probe [--edition ostrel|vantrel] URL   follow redirections and print the final URL, content type,\n"
    "      DLNA features, temporary flag and QuickTime reference result as one JSON object",
    probe);

}  // namespace
