#include "tests/support/TestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;

namespace {

// Running and not a zombie (an orphan's exit may wait for its new parent).
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

}  // namespace

// A test program that crashes (or is killed at its time-out) runs no
// destructor: its children end only because they were started to end with
// it. The helper starts `sleep 300` and aborts.
TEST(EndWithTest, ChildrenEndWhenTheirTestProgramCrashes)
{
    struct Case {
        const char* how;
        bool endsWithTheTest;
    };
    const Case cases[] = {
        {"qprocess", true},  // QProcess + endWithTest
        {"fork", true},      // fork + endWithParent
        {"plain", false},    // control: a plain QProcess outlives the crash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        QProcess helper;
        testsupport::endWithTest(helper);
        helper.start(QStringLiteral(END_WITH_TEST_HELPER), {QString::fromLatin1(c.how)});
        ASSERT_TRUE(helper.waitForFinished(10000));
        EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
        bool ok = false;
        const qint64 child = helper.readAllStandardOutput().trimmed().toLongLong(&ok);
        ASSERT_TRUE(ok && child > 0);
        const bool ended = testsupport::spinUntil([&] { return !running(child); }, 5s);
        EXPECT_EQ(ended, c.endsWithTheTest);
        if (!ended) ::kill(pid_t(child), SIGKILL);
    }
}
