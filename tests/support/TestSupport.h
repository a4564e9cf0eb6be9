#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace testsupport {

// Processes main-loop events until the predicate holds or the time runs out.
// Returns the predicate's last value.
bool spinUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Processes the events that are queued now (and what they queue in turn)
// for a short moment.
void spinFor(std::chrono::milliseconds duration);

// Points HOME and the XDG folders at a new temporary folder (test mains).
void prepareTemporaryHome();

// The temporary folder that stands in for the user's home for this test run.
QString temporaryHome();

// Path of a fixture file below tests/fixtures.
QString fixturePath(const QString& relative);

}  // namespace testsupport
