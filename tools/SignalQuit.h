#pragma once

// Ends the Qt event loop (QCoreApplication::quit) on SIGINT or SIGTERM, for
// the developer tools that serve or wait until they are told to stop. The
// signal handler only writes a byte to a socket pair; the loop reads it and
// quits, so nothing unsafe runs inside the handler.
class SignalQuit {
public:
    // Installs the handlers; call once, after the application object exists.
    // False when the socket pair cannot be made (the handlers stay as they
    // were).
    static bool install();
};
