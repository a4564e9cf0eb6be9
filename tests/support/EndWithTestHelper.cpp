// A stand-in for a test program that crashes: it starts one child the way
// the argument says, prints the child's pid and aborts, so no destructor
// runs. Used by test_support only.
//
//   end_with_test_helper qprocess|fork|plain
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    const char* how = argv[1];
    qint64 child = -1;
    QProcess process;
    if (std::strcmp(how, "fork") == 0) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            testsupport::endWithParent(parent);
            ::execlp("sleep", "sleep", "300", nullptr);
            ::_exit(127);
        }
        child = pid;
    } else {
        if (std::strcmp(how, "qprocess") == 0) testsupport::endWithTest(process);
        process.start(QStringLiteral("sleep"), {QStringLiteral("300")});
        if (!process.waitForStarted(5000)) return 1;
        child = process.processId();
    }
    std::printf("%lld\n", static_cast<long long>(child));
    std::fflush(stdout);
    std::abort();
}
