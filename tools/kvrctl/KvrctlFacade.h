#pragma once

// Pieces shared by the kvrctl subcommands that run the SDK through its
// facade with kvrctl as the host application.

#include "KVRCommon/KelvoroTVDelegate.h"

#include <QString>

#include <functional>
#include <memory>

class GrabbingEngine;

namespace KvrctlFacade {

// What the SDK tells the host, as kvrctl's delegate hands it on.
struct Host {
    // Alerts the SDK does not show itself (every one: kvrctl declines).
    std::function<void(int32_t type, const QString& title, const QString& message)> alert;
    std::function<void(int32_t code)> playbackFailed;
};

// kvrctl's delegate: prints {"event":"status","status":N} for every SDK
// status and {"event":"alert","type":T,"title":…,"message":…} for every SDK
// alert, and feeds the live screen from the capture engine when one is
// given (the application does the same).
std::shared_ptr<KelvoroTVDelegate> makeDelegate(const Host& host, GrabbingEngine* engine);

// Prints one line per change of the facade's observable properties:
// {"event":"property","name":"deviceCount","value":2}.
void printPropertyChanges();

}  // namespace KvrctlFacade
