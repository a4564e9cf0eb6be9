#pragma once

#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

class QProcess;

namespace testsupport {

// Children of a test end with it. A server or client that a test starts
// must not outlive the test when the test fails, crashes or is killed at its
// time-out (it would keep its port, and hold CTest's output pipe open until
// CTest's own time-out): the child gets SIGKILL as soon as the thread that
// started it ends (PR_SET_PDEATHSIG). Start such children from the test's own
// thread, which lives as long as the test does. Call before start().
void endWithTest(QProcess& process);

// The same for a child made with fork(): called in the child before exec,
// with the pid of the test program (getpid() before the fork). Only
// async-signal-safe calls; the child exits at once when the test program
// is already gone.
void endWithParent(pid_t parent);

// A loopback TCP port that refuses every connection for as long as the
// object lives: a socket is bound to it but never listens, so no other test
// running at the same time can take the port and answer in its place.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    bool isValid() const { return port_ != 0; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Processes main-loop events until the predicate holds or the time runs out.
// Returns the predicate's last value.
bool spinUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Processes the events that are queued now (and what they queue in turn)
// for a short moment.
void spinFor(std::chrono::milliseconds duration);

// Points HOME and the XDG folders at a new temporary folder (test mains).
void prepareTemporaryHome();

// Test mains, before InitGoogleTest: when the GoogleTest report goes to a
// folder (GTEST_OUTPUT=xml:<folder>/, as the test runner sets it for all)
// and the CTest entry names its report (SKYVANE_TEST_REPORT_NAME, set by
// skyvane_test and skyvane_test_entry), the report is <folder>/<name>.xml.
// Without it GoogleTest names the file after the binary, and two CTest
// entries of one binary running at once write the same file.
void nameReportAfterTestEntry();

// The temporary folder that stands in for the user's home for this test run.
QString temporaryHome();

// Path of a fixture file below tests/fixtures.
QString fixturePath(const QString& relative);

}  // namespace testsupport
