// kvrctl logo-items: makes the device registry's two logo items for a media
// server URL and prints each as one JSON line, with the DIDL-Lite the SDK
// writes for it (no renderer workarounds), so a test can hand them to a
// television.

#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "platform/settings/Edition.h"
#include "tools/kvrctl/KvrctlCommand.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// The DIDL is written with a null renderer, so it is the generic form. The duration is stored as a
// qint64.
QJsonObject describe(const char* name, const KVRMediaItemPtr& item)
{
    QJsonObject json;
    json[QStringLiteral("item")] = QString::fromLatin1(name);
    json[QStringLiteral("uri")] = item->uri();
    json[QStringLiteral("title")] = item->title();
    json[QStringLiteral("mediaType")] = item->mediaType();
    json[QStringLiteral("isSplash")] = item->isSplash();
    json[QStringLiteral("isLocalNetworkFile")] = item->isLocalNetworkFile();
    json[QStringLiteral("duration")] = qint64(item->mainResource()->duration());
    json[QStringLiteral("didl")] = item->getDidlForURIMediaRenderer(item->uri(), nullptr);
    return json;
}

int logoItems(const QStringList& args)
{
    QString server;
    Edition edition = Edition::Ostrel;
    // An option given as the last argument, with no value after it, falls through to the
    // unexpected-argument branch. The edition is compared case-insensitively.
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--server-url") && i + 1 < args.size()) {
            server = args[++i];
        } else if (args[i] == QLatin1String("--edition") && i + 1 < args.size()) {
            const QString e = args[++i].toLower();
            if (e == QLatin1String("vantrel"))
                edition = Edition::Vantrel;
            else if (e != QLatin1String("ostrel"))
                return 2;
        } else {
            std::fprintf(stderr, "kvrctl logo-items: unexpected argument '%s'\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (server.isEmpty()) {
        std::fprintf(stderr, "usage: kvrctl logo-items --server-url URL [--edition ostrel|vantrel]\n");
        return 2;
    }
    // Sets the process-wide edition before either item is created.
    Editions::setCurrent(edition);
    const QUrl url(server, QUrl::StrictMode);
    const auto logo = KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(url);
    const auto movie = KVRMediaControllerWrapper::createMovieLogoMediaItemForHTTPServerURL(url);
    // If either item is missing, nothing at all is printed, so the output holds both lines or
    // none.
    if (!logo || !movie) {
        std::fprintf(stderr, "kvrctl logo-items: '%s' is not an absolute server URL\n", qPrintable(server));
        return 1;
    }
    // The order is fixed: the logo first, then the movie logo, each as compact single-line JSON.
    for (const auto& [name, item] : {std::pair{"logo", logo}, std::pair{"movieLogo", movie}})
        std::printf("%s\n", QJsonDocument(describe(name, item)).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return 0;
}

// A namespace-scope object, so the command is entered in kvrctl's table during static
// initialisation, before main looks it up.
const KvrctlCommand::Registrar registrar(
    "logo-items",
    "logo-items --server-url URL [--edition ostrel|vantrel]   the registry's logo and movie logo items for\n"
    "      the media server at URL, one JSON line each: item, uri, title, mediaType, isSplash,\n"
    "      isLocalNetworkFile, duration, didl",
    logoItems);

}  // namespace
