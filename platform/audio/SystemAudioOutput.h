#pragma once

#include "platform/audio/AudioHardware.h"

#include <mutex>
#include <string>

// Switches the system's default output to another device for the length of
// a mirroring session and back again afterwards. The device that was the
// default is kept in memory and in a small state file, so that it can be put
// back even when the program does not get to stop the session: from an exit
// hook, from a termination signal, or at the next start after a crash.
class SystemAudioOutput {
public:
    explicit SystemAudioOutput(AudioHardware& hardware, std::string stateFile = defaultStateFile());
    ~SystemAudioOutput();
    SystemAudioOutput(const SystemAudioOutput&) = delete;
    SystemAudioOutput& operator=(const SystemAudioOutput&) = delete;

    // Saves the current default output and makes `device` the default,
    // moving the streams that play now. When the default already is `device`
    // (left over from a run that did not restore), the device saved by that
    // run is kept. The saved device is kept even when the switch fails, so a
    // later restore() is always safe.
    AudioStatus switchTo(const std::string& device);

    // Makes the saved device the default output again and forgets it.
    // Nothing to do (success) when no switch is pending.
    AudioStatus restore();

    bool hasSavedDevice() const;
    std::string savedDevice() const;
    const std::string& stateFile() const { return stateFile_; }

    // $XDG_STATE_HOME/<edition>/audio-output.state (XDG_STATE_HOME defaults
    // to ~/.local/state).
    static std::string defaultStateFile();

    // For the program's start: when a previous run left a switch behind,
    // and the default output still is the device it switched to, makes the
    // device saved then the default again. The state file is removed.
    static AudioStatus restoreAfterAbnormalExit(AudioHardware& hardware, const std::string& stateFile = defaultStateFile());

    // Restores every instance with a pending switch. Safe to call from any
    // thread except a signal handler (it talks to the sound server).
    static void restoreAll();

    // Registers restoreAll() to run at normal exit (atexit) and on SIGINT,
    // SIGTERM and SIGHUP for those of them that still have their default
    // action: the signal is handed to a helper thread, which restores and then
    // lets the signal end the program as it would have. Idempotent.
    static void installExitHooks();

private:
    void writeState() const;
    void removeState() const;

    AudioHardware& hardware_;
    const std::string stateFile_;
    mutable std::mutex mutex_;
    std::string saved_;
    std::string switchedTo_;
    bool pending_ = false;
};
