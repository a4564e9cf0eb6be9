// kvrctl proxy-serve: runs the media proxy for the end-to-end tests and by
// hand. It makes one proxy URL per remote URL, prints them one per line on
// standard output, and serves until SIGTERM or SIGINT. Only the renderers
// named with --renderer may fetch them.

#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

class NamedRenderers : public KVRProxyRendererHostProvider {
public:
    explicit NamedRenderers(QStringList hosts) : hosts_(std::move(hosts)) {}
    bool isRendererHost(const QString& address) const override { return hosts_.contains(address); }

private:
    QStringList hosts_;
};

int usage()
{
    std::fprintf(stderr, "usage: kvrctl proxy-serve --ip ADDRESS [--renderer HOST]... [--shoutcast] URL...\n");
    return 2;
}

int proxyServe(const QStringList& args)
{
    QString ip;
    QStringList renderers;
    QStringList urls;
    bool shoutcast = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--ip") && i + 1 < args.size())
            ip = args[++i];
        else if (args[i] == QLatin1String("--renderer") && i + 1 < args.size())
            renderers << args[++i];
        else if (args[i] == QLatin1String("--shoutcast"))
            shoutcast = true;
        else if (args[i].startsWith(QLatin1String("--")))
            return usage();
        else
            urls << args[i];
    }
    if (ip.isEmpty() || urls.isEmpty()) return usage();

    KVRProxyRendererHostProvider::setProvider(std::make_shared<NamedRenderers>(renderers));
    KVRProxyService service;
    if (!service.start()) {
        std::fprintf(stderr, "kvrctl proxy-serve: no free port in %d-%d\n", KVRProxyService::kFirstPort,
                     KVRProxyService::kLastPort);
        return 1;
    }
    service.setIP(ip);
    std::vector<KVRProxyContextPtr> contexts;
    for (const QString& url : urls) {
        auto item = KVRMediaItem::initWithUriTitle(url, QStringLiteral("kvrctl"));
        if (shoutcast) item->setAppType(KVRMediaItem::AppTypeShoutcast);
        contexts.push_back(service.createContextForMediaItem(item));
        std::printf("%s\n", qPrintable(contexts.back()->proxyURL()));
    }
    std::fflush(stdout);

    SignalQuit::install();
    QCoreApplication::exec();
    service.stop();
    return 0;
}

const KvrctlCommand::Registrar registrar(
    "proxy-serve",
    "proxy-serve --ip ADDRESS [--renderer HOST]... [--shoutcast] URL...   run the media proxy; prints one\n"
    "      proxy URL per remote URL and serves them to the named renderers until SIGTERM",
    proxyServe);

}  // namespace
