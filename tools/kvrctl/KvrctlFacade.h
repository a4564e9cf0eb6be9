#pragma once

// Pieces shared by the kvrctl subcommands that run the SDK through its
// facade with kvrctl as the host application.

#include "KVRCommon/KelvoroTVDelegate.h"
#include "platform/settings/Edition.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

class GrabbingEngine;

namespace KvrctlFacade {

// What the SDK tells the host, as kvrctl's delegate hands it on.
struct Host {
    // Alerts the SDK does not show itself (every one: kvrctl declines).
    std::function<void(int32_t type, const QString& title, const QString& message)> alert;
    std::function<void(int32_t code)> playbackFailed;
};

// The options of the subcommands that host the SDK for a while: --seconds N
// (default 10; more than 0, at most a day) and --edition ostrel|vantrel
// (default ostrel).
struct RunOptions {
    double seconds = 10;
    Edition edition = Edition::Ostrel;
};

// Reads --seconds and --edition from parsed options into *out. Returns the
// complaint for the usage line when one is malformed, else nullptr.
const char* readRunOptions(std::map<QString, QString>& options, RunOptions* out);

// Sets the edition and prepares the process the way the application does
// before the SDK starts: log routing, SIGPIPE ignored, the registry hooks.
void prepareHost(Edition edition);

// kvrctl's delegate: prints {"event":"status","status":N} for every SDK
// status and {"event":"alert","type":T,"title":…,"message":…} for every SDK
// alert, and feeds the live screen from the capture engine when one is
// given (the application does the same).
std::shared_ptr<KelvoroTVDelegate> makeDelegate(const Host& host, GrabbingEngine* engine);

// Prints one line per change of the facade's observable properties:
// {"event":"property","name":"deviceCount","value":2}.
void printPropertyChanges();

}  // namespace KvrctlFacade
