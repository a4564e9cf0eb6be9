/*
 * Holds helpers shared by the test mains and the tests: children that die with the test, a
 * loopback port that refuses connections, event-loop spinning with a deadline, a GoogleTest report
 * named per CTest entry, and a temporary home. The home folder sits in a function-local static
 * unique_ptr. temporaryHome returns an empty string until prepareTemporaryHome has run.
 */
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

void endWithTest(QProcess& process)
{
    const pid_t parent = ::getpid();
    // The modifier runs in the child between fork and exec, so the test's pid is captured here,
    // where getpid still names the test.
    process.setChildProcessModifier([parent] { endWithParent(parent); });
}

void endWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have ended before the line above: nothing would tell us.
    if (::getppid() != parent) ::_exit(127);
}

RefusingPort::RefusingPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. On any
    // failure port_ stays 0, so isValid is false, and the destructor still closes the socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0) ::close(fd_);
}


namespace {
std::unique_ptr<QTemporaryDir>& home()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}
}  // namespace

bool spinUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout.count());
    while (!predicate()) {
        // Checks one last time after the deadline, so a condition that became true during the
        // final wait is still reported.
        if (deadline.hasExpired()) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        // The short sleep keeps the loop from running at full CPU when nothing is queued.
        QThread::usleep(200);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration.count());
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        QThread::usleep(200);
    }
}

void nameReportAfterTestEntry()
{
    const char* name = getenv("SKYVANE_TEST_REPORT_NAME");
    if (!name || !*name) return;
    // The environment's GTEST_OUTPUT is the flag's value until
    // InitGoogleTest reads the command line, which still wins.
    const std::string output = GTEST_FLAG_GET(output);
    const auto colon = output.find(':');
    // Only a folder destination is renamed. For example, "xml:/out/" with the name "unit" becomes
    // "xml:/out/unit.xml", because the part before the colon is reused as the extension.
    if (colon == std::string::npos || output.back() != '/') return;
    GTEST_FLAG_SET(output, output + name + "." + output.substr(0, colon));
}

QString temporaryHome()
{
    return home() ? home()->path() : QString();
}

void prepareTemporaryHome()
{
    auto& dir = home();
    dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/skyvane-test-XXXXXX");
    const QByteArray root = dir->path().toUtf8();
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").constData(), 1);
    QDir().mkpath(dir->path() + "/runtime");
    // Makes the runtime folder owner-only (0700), as the XDG spec requires for XDG_RUNTIME_DIR.
    QFile::setPermissions(dir->path() + "/runtime",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString fixturePath(const QString& relative)
{
    return QStringLiteral(SKYVANE_SOURCE_DIR "/tests/fixtures/") + relative;
}

}  // namespace testsupport

