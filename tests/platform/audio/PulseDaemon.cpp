/*
 * Runs a private pulseaudio daemon as a child process inside a fresh temporary folder and points
 * this process's XDG_RUNTIME_DIR at that folder's runtime directory, so later tools and libpulse
 * reach it. start builds the folder, launches the daemon and polls it with pactl info until it
 * answers. stop, which the destructor also calls, ends the child and then deletes the folder. run
 * launches any tool with the current environment, so it talks to whichever server XDG_RUNTIME_DIR
 * names when it is called.
 */
#include "tests/platform/audio/PulseDaemon.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstdlib>

PulseDaemon::~PulseDaemon()
{
    stop();
}

QString PulseDaemon::missingTool()
{
    // Tools are checked in this order and only the first missing one is reported; an empty result
    // means all five were found.
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "ffmpeg", "ffprobe"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    }
    return {};
}

QString PulseDaemon::start()
{
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/skyvane-pulse-XXXXXX");
    if (!dir_->isValid()) return QStringLiteral("cannot create a temporary folder");
    const QString runtime = dir_->path() + "/runtime";
    const QString home = dir_->path() + "/home";
    QDir().mkpath(runtime);
    QDir().mkpath(home);
    // The runtime folder is made readable, writable and searchable by its owner only.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // This changes the test process's own environment, so later run() calls and libpulse used by
    // the test look for the socket here; PULSE_SERVER is cleared because it would name a server
    // directly and bypass the runtime folder.
    setenv("XDG_RUNTIME_DIR", runtime.toUtf8().constData(), 1);
    unsetenv("PULSE_SERVER");

    daemon_ = std::make_unique<QProcess>();
    testsupport::endWithTest(*daemon_);
    // The child gets a HOME and config folder inside the temporary folder, so nothing is read from
    // or written to the real user's home.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_RUNTIME_DIR", runtime);
    daemon_->setProcessEnvironment(env);
    // Its log goes to a file: a pipe nobody reads would block it.
    daemon_->setStandardOutputFile(dir_->path() + "/pulseaudio.log");
    daemon_->setProcessChannelMode(QProcess::MergedChannels);
    daemon_->start("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                                  "--load=module-native-protocol-unix"});
    if (!daemon_->waitForStarted(10000)) return QStringLiteral("pulseaudio did not start: ") + daemon_->errorString();
    pid_ = daemon_->processId();

    bool ok = false;
    // Up to 50 pactl info attempts, each allowed 2000 ms; between failures waitForFinished(50)
    // acts as a short pause that ends early if the daemon dies, and the loop stops as soon as it
    // is no longer running.
    for (int i = 0; i < 50 && !ok && daemon_->state() == QProcess::Running; ++i) {
        run("pactl", {"info"}, &ok, 2000);
        if (!ok) daemon_->waitForFinished(50);
    }
    if (ok) return {};
    QFile log(dir_->path() + "/pulseaudio.log");
    // Only the last 2000 bytes of the log are attached to the error text.
    const QString said = log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll().right(2000)) : QString();
    return (daemon_->state() == QProcess::Running ? QStringLiteral("pulseaudio does not answer: ")
                                                  : QStringLiteral("pulseaudio failed: ")) + said;
}

void PulseDaemon::stop()
{
    // A daemon stopped with SIGSTOP would not act on the terminate until resumed, so the first 2 s
    // wait would run out; SIGCONT lets it exit normally.
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        ::kill(pid_t(daemon_->processId()), SIGCONT);  // a test may have stopped it
        daemon_->terminate();
        if (!daemon_->waitForFinished(2000)) {
            daemon_->kill();
            daemon_->waitForFinished(2000);
        }
    }
    // The process is released before the folder, so its socket and log are deleted only after it
    // has ended.
    daemon_.reset();
    pid_ = 0;
    dir_.reset();
}

void PulseDaemon::useEmptyRuntimeFolder()
{
    // Without a started daemon the empty folder is shared under the system temp path and is not
    // deleted.
    const QString empty = dir_ ? dir_->path() + "/empty" : QDir::tempPath() + "/skyvane-no-pulse";
    QDir().mkpath(empty);
    setenv("XDG_RUNTIME_DIR", empty.toUtf8().constData(), 1);
}

QString PulseDaemon::runtimeFolder() const
{
    return dir_ ? dir_->path() + "/runtime" : QString();
}

QString PulseDaemon::run(const QString& program, const QStringList& arguments, bool* ok, int timeoutMs)
{
    QProcess p;
    testsupport::endWithTest(p);
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(program, arguments);
    const bool finished = p.waitForFinished(timeoutMs);
    if (!finished) {
        p.kill();
        p.waitForFinished(1000);
    }
    // ok is true only for a run that ended in time, exited normally and returned code 0; a
    // time-out leaves it false even though the process was killed and reaped.
    if (ok) *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}
