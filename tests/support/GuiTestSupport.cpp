#include "tests/support/GuiTestSupport.h"

#include "tests/support/TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

namespace guitestsupport {

bool spinUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return testsupport::spinUntil(predicate, timeout);
}

}  // namespace guitestsupport

// Like the main of the other test binaries, but with a QApplication, so
// widgets can be made; the offscreen platform needs no display.
int main(int argc, char** argv)
{
    testsupport::prepareTemporaryHome();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
