// mirrorserve: the live mirroring server without the menu-bar program. It
// starts the SDK network thread, the HTTP media server and the capture
// engine as the SDK delegate, registers one live context, prints the full
// "/mirror/<id>" URL as the first line of its output and serves until
// SIGTERM or SIGINT. A developer and end-to-end test aid.
//
//   mirrorserve --display :N --preset 0|1|2 --edition ostrel|vantrel
//               [--interface IFACE] [--audio none|silence|capture] [--port N]

#include "app/GrabbingEngine.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "platform/settings/Edition.h"
#include "tools/SignalQuit.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Prints the optional message and the usage text to stderr and returns 2, so that each caller in
// main can return it directly as the exit status.
int usage(const char* message)
{
    if (message) std::fprintf(stderr, "mirrorserve: %s\n", message);
    std::fprintf(stderr,
                 "usage: mirrorserve --display :N --preset 0|1|2 --edition ostrel|vantrel\n"
                 "                   [--interface IFACE] [--audio none|silence|capture] [--port N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string display, edition, interface, audio = "silence";
    int preset = -1;
    int port = KVRHTTPServer::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the option's value so that the loop does not read the value as an argument;
        // a missing value cannot return through main's loop, so it prints usage and exits with 2
        // at once.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                usage((std::string(name) + " needs a value").c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--display") display = value("--display");
        else if (arg == "--preset") {
            const std::string v = value("--preset");
            // Only the exact strings "0", "1" and "2" pass, so the std::stoi call below always
            // succeeds.
            if (v != "0" && v != "1" && v != "2") return usage("--preset must be 0, 1 or 2");
            preset = std::stoi(v);
        } else if (arg == "--edition") edition = value("--edition");
        else if (arg == "--interface") interface = value("--interface");
        else if (arg == "--audio") audio = value("--audio");
        else if (arg == "--port") {
            char* end = nullptr;
            // The whole text must be digits within 0...65535: "8080x" stops strtol early, leaves
            // end pointing at 'x', and is rejected.
            long p = std::strtol(value("--port"), &end, 10);
            if (!end || *end || p < 0 || p > 65535) return usage("--port must be 0...65535");
            port = int(p);
        } else if (arg == "-h" || arg == "--help") return usage(nullptr);
        else return usage(("unknown argument " + arg).c_str());
    }
    // preset starts at -1, so a value below zero means --preset was not given.
    if (display.empty() || preset < 0 || edition.empty()) return usage("--display, --preset and --edition are required");
    if (edition != "ostrel" && edition != "vantrel") return usage("--edition must be ostrel or vantrel");
    if (audio != "none" && audio != "silence" && audio != "capture")
        return usage("--audio must be none, silence or capture");
    // "none" is still accepted; prepareSession below is given false for audio capture, exactly as
    // with "silence".
    if (audio == "none")
        std::fprintf(stderr, "mirrorserve: the capture engine always carries audio; serving silence\n");

    // Made only after the arguments are checked, so that argument errors exit before any Qt
    // set-up.
    QCoreApplication app(argc, argv);
    Editions::setCurrent(edition == "vantrel" ? Edition::Vantrel : Edition::Ostrel);

    if (!SignalQuit::install()) return 1;
    // With SIGPIPE ignored, a television that closes its connection mid-response makes the write
    // fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto& networking = KVRNetworking::instance();
    if (!interface.empty()) networking.setInterfaceNameOverride(QString::fromStdString(interface));
    KVRNetworking::networkThread();
    networking.start();
    const auto address = networking.wifiIPAddress();
    // With --interface, the message names the interface that gave no address; without it, the two
    // name parts print as empty strings.
    if (!address) {
        std::fprintf(stderr, "mirrorserve: no usable IPv4 interface%s%s\n", interface.empty() ? "" : " named ",
                     interface.c_str());
        return 1;
    }

    GrabbingEngine::Environment environment;
    environment.xDisplay = display;
    GrabbingEngine engine(environment);
    engine.prepareSession(0, preset, audio == "capture");

    auto delegate = std::make_shared<KelvoroTVDelegate>();
    // These callbacks capture the engine by reference, so the engine must stay alive while the
    // server can still call them, which is why the engine is stopped only after the event loop
    // returns.
    delegate->readDataOfLengthCompletionBlock = [&engine](uint64_t length, KelvoroTVDelegate::DataCompletion completion) {
        completion(engine.tsDataOfMaxLength(length).toByteArray());
    };
    // Each live response is one reader: a new one starts on a fresh picture.
    delegate->readDataOfLengthForReaderCompletionBlock = [&engine](uint64_t length, uint64_t reader,
                                                                   KelvoroTVDelegate::DataCompletion completion) {
        // The reader number passed in lets the engine keep each live response apart;
        // liveReaderFinished below tells it when that reader is gone.
        completion(engine.tsDataOfMaxLength(length, reader).toByteArray());
    };
    delegate->liveReaderFinished = [&engine](uint64_t reader) { engine.readerFinished(reader); };
    KVRDelegateAccess::setDelegate(delegate);

    KVRHTTPServer server;
    server.setPort(port);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "mirrorserve: %s\n", error.toUtf8().constData());
        return 1;
    }
    // Must come before serverURL() is read below, so that the printed URL carries the interface's
    // address.
    server.updateServerURL(address);
    auto context = KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(
        QUrl(QStringLiteral("mirror://OurScreen")), nullptr);
    const QString url = server.serverURL()->toString() + QStringLiteral("/mirror/") + context->contextID();
    // Flushed at once because stdout is block-buffered when it is a pipe; a parent reading the
    // first line would otherwise wait until exit.
    std::printf("%s\n", url.toUtf8().constData());
    std::fflush(stdout);

    // The exit status of the event loop becomes the program's exit status once the engine, the
    // server and the context are shut down.
    const int status = app.exec();
    // Stopping the engine ends every read that waits; then the server.
    engine.stopGrabbing();
    server.stop();
    KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
    return status;
}
