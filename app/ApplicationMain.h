#pragma once

#include "platform/settings/Edition.h"

// Shared body of the two programs' main(): sets the edition before anything
// else exists, creates the Qt application and runs its loop until quit
// (SIGINT and SIGTERM quit it cleanly).
int runApplication(Edition edition, int argc, char** argv);

// The start-up steps of the SDK that need no running loop: installs the
// hooks through which the server and the media model reach the device
// registry. runApplication calls it before anything else runs.
void startSDKHooks();
