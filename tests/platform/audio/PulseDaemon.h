#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

// A private PulseAudio daemon for one test: its own runtime folder (which
// this process's XDG_RUNTIME_DIR then points at, so libpulse and the
// pactl/paplay tools talk to it) and no configuration beyond the native
// protocol on a unix socket. The daemon runs in the foreground as a child of
// the test (never detached), so it ends with the test however the test ends;
// stop() or the destructor ends it sooner. Start and stop it on the test's
// own thread.
class PulseDaemon {
public:
    ~PulseDaemon();

    // The reason the tests cannot run here (tool missing), or empty.
    static QString missingTool();

    // Starts the daemon; returns an error text, empty on success.
    QString start();
    void stop();

    // Points XDG_RUNTIME_DIR at an empty folder: no server to be found.
    void useEmptyRuntimeFolder();

    QString runtimeFolder() const;
    // The daemon's process id (0 when not running).
    qint64 pid() const { return pid_; }

    // Runs a tool against the daemon and returns its standard output;
    // ok is false on a non-zero exit or time-out.
    static QString run(const QString& program, const QStringList& arguments, bool* ok = nullptr, int timeoutMs = 10000);

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> daemon_;
    qint64 pid_ = 0;
};
