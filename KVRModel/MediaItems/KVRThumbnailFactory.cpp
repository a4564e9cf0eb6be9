/*
 * Keeps one installed thumbnail factory behind a mutex and hands out thumbnails through it, or
 * nullptr while none is installed.
 */
#include "KVRModel/MediaItems/KVRThumbnailFactory.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex& factoryMutex()
{
    static QMutex m;
    return m;
}
KVRThumbnailFactory::Factory& installedFactory()
{
    static KVRThumbnailFactory::Factory f;
    return f;
}
}  // namespace

void KVRThumbnailFactory::setFactory(Factory factory)
{
    QMutexLocker l(&factoryMutex());
    installedFactory() = std::move(factory);
}

std::shared_ptr<KVRVideoContentThumbnail> KVRThumbnailFactory::thumbnailWithBackgroundColor(const QColor& backgroundColor)
{
    Factory factory;
    {
        QMutexLocker l(&factoryMutex());
        // The factory is copied under the lock and called outside it, so a slow factory, or one
        // that installs another, neither holds nor re-takes the mutex.
        factory = installedFactory();
    }
    return factory ? factory(backgroundColor) : nullptr;
}
