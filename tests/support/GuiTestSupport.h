#pragma once

#include <chrono>
#include <functional>

// For test binaries that need widgets: their main (GuiTestSupport.cpp) runs a
// QApplication on the offscreen platform instead of a QCoreApplication, with
// the same temporary HOME and XDG folders as the other tests.
namespace guitestsupport {

// Processes main-loop events until the predicate holds or the time runs out.
// Returns the predicate's last value.
bool spinUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace guitestsupport
