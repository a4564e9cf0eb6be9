/*
 * Holds the running edition in one atomic value that starts as Ostrel; name maps Vantrel to
 * "Vantrel" and any other value to "Ostrel".
 */
#include "platform/settings/Edition.h"

#include <atomic>

namespace {
std::atomic<Edition> gEdition{Edition::Ostrel};
}

namespace Editions {
Edition current() { return gEdition.load(); }
void setCurrent(Edition edition) { gEdition.store(edition); }
bool isVantrel() { return current() == Edition::Vantrel; }
QString name(Edition edition) { return edition == Edition::Vantrel ? QStringLiteral("Vantrel") : QStringLiteral("Ostrel"); }
QString currentName() { return name(current()); }
}  // namespace Editions
