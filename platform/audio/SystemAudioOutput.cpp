/*
 * Keeps the default output that a switch replaced, in each instance's fields and in a two-line
 * state file, and puts it back on restore(), at exit, on a termination signal or at the next
 * start. Every instance adds itself to a process-wide registry when constructed and leaves it when
 * destroyed, so restoreAll() can walk all live instances under the registry mutex. switchTo()
 * writes the state file before it asks the server to switch, and restore() removes the file
 * afterwards whatever the outcome. Termination signals become one byte on a pipe, and a detached
 * thread does the restoring outside the signal handler.
 */
#include "platform/audio/SystemAudioOutput.h"

#include "platform/audio/AudioLog.h"
#include "platform/settings/Edition.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Never destroyed: an output may be stopped (and destroyed) by the capture
// engine's audio queue while the program's statics are going at exit.
std::mutex& registryMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

// Heap-allocated and never freed for the same reason as registryMutex(); holds every live
// instance, added by the constructor and removed by the destructor.
std::vector<SystemAudioOutput*>& registry()
{
    static auto* r = new std::vector<SystemAudioOutput*>;
    return *r;
}

struct SavedState {
    std::string saved;
    std::string switchedTo;
};

// Two lines: the saved default, the device switched to. Names are capped so
// a damaged file cannot make us hand the server arbitrary text.
bool readState(const std::string& path, SavedState& state)
{
    // A missing file, an empty or absent second line, or a name of 1024 characters or more all
    // return false; the first line alone may be empty.
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, state.saved);
    std::getline(in, state.switchedTo);
    return !state.switchedTo.empty() && state.saved.size() < 1024 && state.switchedTo.size() < 1024;
}

// The read end [0] is drained by signalWatcher() and the write end [1] is written by the handler;
// both stay -1 until installExitHooks() creates the pipe.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes the signal number as one byte to the pipe and leaves
// errno as the interrupted code had it.
void onTerminationSignal(int sig)
{
    const int saved = errno;
    const char c = char(sig);
    ssize_t ignored = ::write(signalPipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

void signalWatcher()
{
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(signalPipe[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A read interrupted by a signal is retried; end of file or any other error ends the
        // watcher.
        if (n != 1) return;
        const int sig = static_cast<unsigned char>(c);
        qCInfo(lcAudio, "signal %d: restoring the default audio output before exit", sig);
        SystemAudioOutput::restoreAll();
        // The default action is put back and the signal sent again, so the process ends by the
        // same signal it would have ended by.
        std::signal(sig, SIG_DFL);
        ::kill(::getpid(), sig);
    }
}

void restoreAllAtExit()
{
    SystemAudioOutput::restoreAll();
}

}  // namespace

SystemAudioOutput::SystemAudioOutput(AudioHardware& hardware, std::string stateFile)
    : hardware_(hardware), stateFile_(std::move(stateFile))
{
    std::lock_guard lock(registryMutex());
    registry().push_back(this);
}

SystemAudioOutput::~SystemAudioOutput()
{
    std::lock_guard lock(registryMutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::string SystemAudioOutput::defaultStateFile()
{
    std::string base;
    // XDG_STATE_HOME counts only when it is an absolute path; with it unset or relative and
    // HOME=/home/u, the file is /home/u/.local/state/<edition>/audio-output.state, and with
    // neither variable it goes under /tmp.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/state";
    } else {
        base = "/tmp";
    }
    return base + "/" + Editions::currentName().toStdString() + "/audio-output.state";
}

void SystemAudioOutput::writeState() const
{
    std::error_code ec;
    const std::filesystem::path path(stateFile_);
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written to a side file and then renamed over the real one, so a reader at the next start
    // sees either the old contents or the complete new ones.
    const std::string temporary = stateFile_ + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << saved_ << '\n' << switchedTo_ << '\n';
        if (!out.flush()) {
            qCWarning(lcAudio, "cannot write %s", temporary.c_str());
            return;
        }
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) qCWarning(lcAudio, "cannot write %s: %s", stateFile_.c_str(), ec.message().c_str());
}

void SystemAudioOutput::removeState() const
{
    std::error_code ec;
    std::filesystem::remove(stateFile_, ec);
}

AudioStatus SystemAudioOutput::switchTo(const std::string& device)
{
    std::lock_guard lock(mutex_);
    std::string current;
    AudioStatus status = hardware_.defaultOutputDevice(current);
    if (!status) return status;

    // Only the first switch of a pending session records what to restore; a second switchTo()
    // before restore() keeps the first saved device. Example: a run switched from speakers to the
    // virtual device and ended without restoring; the default is still the virtual device and the
    // file says so, so speakers is saved, not the virtual device itself.
    if (!pending_) {
        SavedState leftOver;
        if (current == device && readState(stateFile_, leftOver) && leftOver.switchedTo == device)
            saved_ = leftOver.saved;
        else
            saved_ = current;
    }
    switchedTo_ = device;
    pending_ = true;
    // The state is on disk before the server is asked, so a crash during the switch can still be
    // undone at the next start.
    writeState();

    status = hardware_.setDefaultOutputDevice(device);
    if (!status) {
        // DeviceNotFound and NoServer pass through unchanged; every other failure becomes
        // SwitchFailed with the server's message.
        if (status.error() != AudioError::DeviceNotFound && status.error() != AudioError::NoServer)
            status = {AudioError::SwitchFailed, status.message()};
        return status;
    }
    qCInfo(lcAudio, "default audio output switched from \"%s\" to \"%s\"", saved_.c_str(), device.c_str());
    return status;
}

AudioStatus SystemAudioOutput::restore()
{
    std::lock_guard lock(mutex_);
    if (!pending_) return AudioStatus::success();
    AudioStatus status = AudioStatus::success();
    // An empty saved name skips the server call, but the pending switch and the state file are
    // still cleared below.
    if (!saved_.empty()) {
        status = hardware_.setDefaultOutputDevice(saved_);
        if (!status) {
            status = {AudioError::RestoreFailed, status.message()};
            qCWarning(lcAudio, "cannot restore the default audio output \"%s\": %s", saved_.c_str(),
                      status.message().c_str());
        } else {
            qCInfo(lcAudio, "default audio output restored to \"%s\"", saved_.c_str());
        }
    }
    // A failed restore is not retried later: the saved device is gone or the
    // server refuses, and trying again at the next start would only repeat it.
    pending_ = false;
    saved_.clear();
    switchedTo_.clear();
    removeState();
    return status;
}

bool SystemAudioOutput::hasSavedDevice() const
{
    std::lock_guard lock(mutex_);
    return pending_;
}

std::string SystemAudioOutput::savedDevice() const
{
    std::lock_guard lock(mutex_);
    return saved_;
}

AudioStatus SystemAudioOutput::restoreAfterAbnormalExit(AudioHardware& hardware, const std::string& stateFile)
{
    SavedState state;
    // An unreadable or invalid file holds nothing to restore and is removed.
    if (!readState(stateFile, state)) {
        std::error_code ec;
        std::filesystem::remove(stateFile, ec);
        return AudioStatus::success();
    }
    std::string current;
    AudioStatus status = hardware.defaultOutputDevice(current);
    if (!status) return status;  // keep the file: the server may come back
    std::error_code ec;
    std::filesystem::remove(stateFile, ec);
    // Restores only when the default is still the device that run switched to; if another device
    // was chosen since, or the saved name is empty or already the default, nothing is sent.
    if (current != state.switchedTo || state.saved.empty() || state.saved == current) return AudioStatus::success();
    qCInfo(lcAudio, "a previous run left the audio output on \"%s\"; restoring \"%s\"", current.c_str(),
           state.saved.c_str());
    status = hardware.setDefaultOutputDevice(state.saved);
    if (!status) return {AudioError::RestoreFailed, status.message()};
    return status;
}

void SystemAudioOutput::restoreAll()
{
    // The registry lock is held while each restore() takes that instance's own lock, so no
    // instance can be destroyed during the walk.
    std::lock_guard lock(registryMutex());
    for (SystemAudioOutput* output : registry()) {
        if (output->hasSavedDevice()) output->restore();
    }
}

void SystemAudioOutput::installExitHooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Registered before the pipe is made, so a normal exit still restores when signal watching
        // cannot be set up.
        std::atexit(restoreAllAtExit);
        if (::pipe(signalPipe) != 0) {
            qCWarning(lcAudio, "cannot watch termination signals: %s", std::strerror(errno));
            return;
        }
        std::thread(signalWatcher).detach();
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            // A signal that already has a handler or is ignored is left as it is; a failing query
            // skips it too.
            if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = onTerminationSignal;
            sigemptyset(&action.sa_mask);
            sigaction(sig, &action, nullptr);
        }
    });
}
