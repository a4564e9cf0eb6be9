#pragma once

#include <QString>

// The two programs share one code base; which one runs is a value set by
// each main() before any single instance is created.
enum class Edition { Ostrel, Vantrel };

namespace Editions {
Edition current();
void setCurrent(Edition edition);
bool isVantrel();
// "Ostrel" or "Vantrel": the organisation and application name of the
// edition, used for its settings file and its data folders.
QString name(Edition edition);
QString currentName();
}  // namespace Editions
