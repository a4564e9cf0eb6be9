#include "NameLookupSpy.h"

#include <dlfcn.h>
#include <netdb.h>

#include <mutex>

namespace {

std::mutex spyMutex;
QStringList askedNames;

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

}  // namespace

QStringList NameLookupSpy::names()
{
    std::lock_guard l(spyMutex);
    return askedNames;
}

void NameLookupSpy::reset()
{
    std::lock_guard l(spyMutex);
    askedNames.clear();
}

// The program's own definition comes first for the code linked into it, so
// the libraries under test reach this one.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    const QString name = node ? QString::fromUtf8(node) : QString();
    {
        std::lock_guard l(spyMutex);
        askedNames << name;
    }
    if (name.endsWith(QLatin1String(".invalid"))) return EAI_NONAME;
    static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real ? real(node, service, hints, result) : EAI_FAIL;
}
