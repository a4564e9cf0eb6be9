#pragma once

#include <QStringList>

// Every host name this test program asked the system resolver for (through
// getaddrinfo), in order. Names under ".invalid" are refused at once without
// asking anyone; all others are resolved as usual.
namespace NameLookupSpy {
QStringList names();
void reset();
}  // namespace NameLookupSpy
