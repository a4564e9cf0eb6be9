/*
 * Stores the process-wide current-renderer and alias providers behind one shared mutex. Setters
 * replace the pointer and getters copy it under the lock. current() and alias() call the copied
 * provider outside the lock, so a concurrent replacement cannot destroy it mid-call. Without an
 * installed provider they answer nullptr or nothing.
 */
#include "KVRModel/MediaItems/KVRCurrentRendererProvider.h"
#include "KVRModel/MediaItems/KVRRendererAliasProvider.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
// Function-local statics are built on first use, so callers running during static initialisation
// of other files still find them.
QMutex& providerMutex()
{
    static QMutex m;
    return m;
}
std::shared_ptr<KVRCurrentRendererProvider>& currentRendererProvider()
{
    static std::shared_ptr<KVRCurrentRendererProvider> p;
    return p;
}
std::shared_ptr<KVRRendererAliasProvider>& aliasProvider()
{
    static std::shared_ptr<KVRRendererAliasProvider> p;
    return p;
}
}  // namespace

void KVRCurrentRendererProvider::setProvider(std::shared_ptr<KVRCurrentRendererProvider> provider)
{
    QMutexLocker l(&providerMutex());
    currentRendererProvider() = std::move(provider);
}

std::shared_ptr<KVRCurrentRendererProvider> KVRCurrentRendererProvider::provider()
{
    QMutexLocker l(&providerMutex());
    return currentRendererProvider();
}

KVRWorkaroundSourcePtr KVRCurrentRendererProvider::current()
{
    const auto p = provider();
    return p ? p->currentMediaRenderer() : nullptr;
}

void KVRRendererAliasProvider::setProvider(std::shared_ptr<KVRRendererAliasProvider> provider)
{
    QMutexLocker l(&providerMutex());
    aliasProvider() = std::move(provider);
}

std::shared_ptr<KVRRendererAliasProvider> KVRRendererAliasProvider::provider()
{
    QMutexLocker l(&providerMutex());
    return aliasProvider();
}

std::optional<QString> KVRRendererAliasProvider::alias(const KVRPlayerDevice& device)
{
    const auto p = provider();
    return p ? p->aliasForRendererDevice(device) : std::nullopt;
}
