#include "tests/platform/audio/PulseDaemon.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstdlib>

namespace {

bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    // A zombie that nobody reaps is as good as gone.
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

}  // namespace

PulseDaemon::~PulseDaemon()
{
    stop();
}

QString PulseDaemon::missingTool()
{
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
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    setenv("XDG_RUNTIME_DIR", runtime.toUtf8().constData(), 1);
    unsetenv("PULSE_SERVER");

    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_RUNTIME_DIR", runtime);
    daemon.setProcessEnvironment(env);
    daemon.start("pulseaudio", {"--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit", "-n",
                                "--load=module-native-protocol-unix"});
    if (!daemon.waitForFinished(10000)) {
        daemon.kill();
        return QStringLiteral("pulseaudio did not start in time");
    }
    if (daemon.exitCode() != 0)
        return QStringLiteral("pulseaudio failed: ") + QString::fromLocal8Bit(daemon.readAllStandardError());

    QFile pidFile(runtime + "/pulse/pid");
    if (pidFile.open(QIODevice::ReadOnly)) pid_ = pidFile.readAll().trimmed().toLongLong();
    if (pid_ <= 0) return QStringLiteral("pulseaudio left no pid file");

    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {
        run("pactl", {"info"}, &ok, 2000);
        if (!ok) QThread::msleep(50);
    }
    return ok ? QString() : QStringLiteral("pulseaudio does not answer");
}

void PulseDaemon::stop()
{
    if (pid_ > 0) {
        ::kill(pid_t(pid_), SIGTERM);
        for (int i = 0; i < 100 && processAlive(pid_); ++i) QThread::msleep(20);
        if (processAlive(pid_)) ::kill(pid_t(pid_), SIGKILL);
        pid_ = 0;
    }
    dir_.reset();
}

void PulseDaemon::useEmptyRuntimeFolder()
{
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
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(program, arguments);
    const bool finished = p.waitForFinished(timeoutMs);
    if (!finished) {
        p.kill();
        p.waitForFinished(1000);
    }
    if (ok) *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}
