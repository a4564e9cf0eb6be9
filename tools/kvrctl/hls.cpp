// kvrctl hls URL [--port P] [--interface IFACE]
//
// Relays an HLS source (media or multivariant playlist, VOD or live) as one
// endless transport stream: starts the SDK network thread and the HTTP media
// server, registers a client context for URL, prints its full
// "http://<address>:<port>/hls/<id>" URL as the first line of the output and
// serves until SIGTERM or SIGINT. The relay starts loading as soon as the
// playlist is open; an open that fails is reported on stderr (exit 1).

#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/HLSClient/KVRHLSStreamReader.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "tools/kvrctl/KvrctlCommand.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace {

int usage(const char* message)
{
    std::fprintf(stderr, "kvrctl hls: %s\nusage: kvrctl hls URL [--port P] [--interface IFACE]\n", message);
    return 2;
}

int runHls(const QStringList& args)
{
    QString url, interface;
    int port = KVRHTTPServer::kDefaultPort;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--port") || arg == QLatin1String("--interface")) {
            if (i + 1 >= args.size()) return usage("option needs a value");
            const QString value = args[++i];
            if (arg == QLatin1String("--interface")) {
                interface = value;
            } else {
                bool ok = false;
                port = value.toInt(&ok);
                if (!ok || port < 0 || port > 65535) return usage("--port must be 0..65535");
            }
        } else if (arg.startsWith(QLatin1String("--"))) {
            return usage("unknown option");
        } else if (url.isEmpty()) {
            url = arg;
        } else {
            return usage("one URL only");
        }
    }
    const QUrl playlistURL(url, QUrl::StrictMode);
    const QString scheme = playlistURL.scheme().toLower();
    if (url.isEmpty() || !playlistURL.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return usage("URL must be an http or https playlist URL");

    if (!SignalQuit::install()) return 1;
    std::signal(SIGPIPE, SIG_IGN);

    auto& networking = KVRNetworking::instance();
    if (!interface.isEmpty()) networking.setInterfaceNameOverride(interface);
    KVRNetworking::networkThread();
    networking.start();
    const auto address = networking.wifiIPAddress();
    if (!address) {
        std::fprintf(stderr, "kvrctl hls: no usable IPv4 interface%s%s\n", interface.isEmpty() ? "" : " named ",
                     interface.toUtf8().constData());
        return 1;
    }

    KVRHTTPServer server;
    server.setPort(port);
    server.setBindAddress(address);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "kvrctl hls: %s\n", error.toUtf8().constData());
        return 1;
    }
    server.updateServerURL(address);
    auto context = KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(playlistURL, nullptr);
    std::printf("%s/hls/%s\n", server.serverURL()->toString().toUtf8().constData(),
                context->contextID().toUtf8().constData());
    std::fflush(stdout);

    int status = 0;
    context->openWithCompletionBlock([context, &status](std::optional<KVRHLSError> openError) {
        if (openError) {
            std::fprintf(stderr, "kvrctl hls: cannot open the playlist (%s code %d)\n",
                         openError->domain.toUtf8().constData(), openError->code);
            status = 1;
            QCoreApplication::exit(1);
            return;
        }
        if (auto reader = context->streamReader()) reader->prebuffer();
    });
    const int loopStatus = QCoreApplication::exec();
    server.stop();
    KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
    return status ? status : loopStatus;
}

const KvrctlCommand::Registrar registrar("hls", "hls URL [--port P] [--interface IFACE]", runHls);

}  // namespace
