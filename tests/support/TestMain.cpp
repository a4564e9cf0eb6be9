#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Every test binary runs with a Qt application on the main thread and with
// HOME and the XDG folders inside a temporary directory, so settings, logs and
// library files written by the code under test never reach the real user.
int main(int argc, char** argv)
{
    testsupport::prepareTemporaryHome();
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication app(argc, argv);
    testsupport::nameReportAfterTestEntry();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
