#pragma once

#include "platform/settings/Edition.h"

// Shared body of the two programs' main(): sets the edition before anything
// else exists, creates the Qt application and runs its loop until quit
// (SIGINT and SIGTERM quit it cleanly).
int runApplication(Edition edition, int argc, char** argv);

// Installs what the lower SDK layers reach upward through (the renderer
// device's icon image, the media model's thumbnails). runApplication calls it
// before the loop starts.
void installApplicationHooks();

// The start-up steps that need the application object and nothing of the
// system: the SDK's alerts are shown as message boxes from now on, the modal
// loading overlay and the movie-player observer's views (cast buttons,
// device picker) are installed behind their hooks. Called by
// runApplication right after the application object exists.
void installApplicationUserInterface();

// The start-up steps of the SDK that need no running loop: installs the
// hooks through which the server and the media model reach the device
// registry. runApplication calls it before anything else runs.
void startSDKHooks();
