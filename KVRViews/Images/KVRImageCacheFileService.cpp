/*
 * Keeps downloaded image files in one folder, named by a digest of the URL, and an in-memory
 * URL-to-path map guarded by mutex_. Writes go through a WriteHandle on a uniquely numbered part
 * file: open, append, close, then commit by rename or discard. Reads look up the map, which
 * containsObjectForURL fills lazily from files found on disk.
 * getCachedImageForUrlSizeDelegateUserData decodes on the serial queue and posts the answer back
 * to the caller's thread context, holding the client weakly.
 */
#include "KVRViews/Images/KVRImageCacheFileService.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRSecurityUtils.h"
#include "KVRViews/Images/KVRImageDecoding.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/settings/Edition.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>

namespace {

void log(const KVRImageCacheFileService* service, const QString& line)
{
    KVRLogWithSender(KVRSender("KVRImageCacheFileService", service), line);
}

// Process-wide and atomic, so two downloads of one URL at once, even from different services, get
// different part names; the first is numbered 1.
std::atomic<quint64> gPartCounter{0};

}  // namespace

KVRImageCacheFileService::KVRImageCacheFileService() : KVRImageCacheFileService(defaultDirectory()) {}

KVRImageCacheFileService::KVRImageCacheFileService(const QString& directory)
    : directory_(directory), dispatchQueue_(std::make_unique<SerialQueue>("tv.kelvoro.imageCacheFileService"))
{
    createDirectory();
}

// Queued reads capture this, so the queue is stopped here, in its Drain mode, before the members
// they use are destroyed.
KVRImageCacheFileService::~KVRImageCacheFileService()
{
    dispatchQueue_->stop(SerialQueue::StopMode::Drain);
}

QString KVRImageCacheFileService::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1Char('/') +
           Editions::currentName() + QStringLiteral("/ImageCache");
}

// A folder that cannot be made is only logged; part files written into it later then fail to open.
// On success the log shows "Error:(null)".
void KVRImageCacheFileService::createDirectory()
{
    QDir dir(directory_);
    if (dir.exists()) {
        log(this, QStringLiteral("ImageCacheDirectory exists."));
        // Part files left by a run that ended mid-download are never used.
        for (const QString& name : dir.entryList({QStringLiteral("*.part")}, QDir::Files))
            QFile::remove(dir.filePath(name));
        return;
    }
    const bool made = QDir().mkpath(directory_);
    log(this, QStringLiteral("Creating KVRImageCache directory. Error:%1")
                  .arg(made ? QStringLiteral("(null)") : QStringLiteral("cannot create %1").arg(directory_)));
}

// The same URL text always maps to the same name, with no extension.
QString KVRImageCacheFileService::cacheFilePathForWebURL(const QString& url) const
{
    return directory_ + QLatin1Char('/') + KVRSecurityUtils::stringToMD5(url);
}

// The lock is not held during the file check. A file that exists is reported even if it will not
// decode; the later read deletes it.
bool KVRImageCacheFileService::containsObjectForURL(const QString& url)
{
    {
        QMutexLocker l(&mutex_);
        if (urlsAndKeysDict_.contains(url)) return true;
    }
    const QString path = cacheFilePathForWebURL(url);
    if (!QFileInfo(path).isFile()) return false;
    QMutexLocker l(&mutex_);
    urlsAndKeysDict_.insert(url, path);
    return true;
}

std::shared_ptr<KVRImageCacheFileService::WriteHandle> KVRImageCacheFileService::getFileHandleForWritingForWebURL(
    const QString& url)
{
    auto handle = std::make_shared<WriteHandle>();
    handle->url = url;
    // Yields "<dir>/<digest>.7.part" for the seventh handle of the process.
    handle->partPath = QStringLiteral("%1.%2.part").arg(cacheFilePathForWebURL(url)).arg(++gPartCounter);
    handle->file = std::make_unique<QFile>(handle->partPath);
    if (!handle->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        log(this, QStringLiteral("cannot write %1: %2").arg(handle->partPath, handle->file->errorString()));
        return nullptr;
    }
    return handle;
}

// False for a handle already closed or a short write.
bool KVRImageCacheFileService::cachePartialDataFileHandle(const QByteArray& data, WriteHandle& handle)
{
    return handle.file && handle.file->write(data) == data.size();
}

// The file is released, so later writes through this handle fail, and a second close returns
// false.
bool KVRImageCacheFileService::closeDownloadedFileUrl(WriteHandle& handle)
{
    if (!handle.file) return false;
    const bool ok = handle.file->flush() && handle.file->error() == QFileDevice::NoError;
    handle.file->close();
    handle.file.reset();
    return ok;
}

bool KVRImageCacheFileService::commitDownloadedFile(const QString& partPath, const QString& url)
{
    const QString path = cacheFilePathForWebURL(url);
    // QFile::rename does not overwrite, so any older cache file must go first. On failure the part
    // file is deleted and the map is left unchanged.
    QFile::remove(path);
    if (!QFile::rename(partPath, path)) {
        QFile::remove(partPath);
        return false;
    }
    QMutexLocker l(&mutex_);
    urlsAndKeysDict_.insert(url, path);
    return true;
}

void KVRImageCacheFileService::discardDownloadedFile(const QString& partPath)
{
    if (!partPath.isEmpty()) QFile::remove(partPath);
}

// Only recorded URLs are opened; an unrecorded file on disk gives nullptr until
// containsObjectForURL records it.
std::unique_ptr<QFile> KVRImageCacheFileService::getFileHandleForReadingForWebURL(const QString& url)
{
    const QString path = getLocalURLForWebURL(url);
    if (path.isNull()) return nullptr;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) return nullptr;
    return file;
}

QString KVRImageCacheFileService::getLocalURLForWebURL(const QString& url) const
{
    QMutexLocker l(&mutex_);
    return urlsAndKeysDict_.value(url);
}

void KVRImageCacheFileService::getCachedImageForUrlSizeDelegateUserData(
    const QString& url, const QSizeF& size, std::weak_ptr<KVRImageCacheFileServiceProtocol> delegate,
    const QVariant& userData)
{
    // userData_ keeps the user data of the most recent read, readable through userData().
    QString path;
    {
        QMutexLocker l(&mutex_);
        userData_ = userData;
        path = urlsAndKeysDict_.value(url);
    }
    const QPointer<QObject> caller = KVRImageDecoding::currentThreadContext();
    auto answer = [caller, delegate, url, userData](const QImage& image, bool success) {
        KVRImageDecoding::post(caller, [delegate, url, userData, image, success] {
            if (auto client = delegate.lock())
                client->didFinishReadingCacheFileFilePathSuccessUserData(image, url, success, userData);
        });
    };
    // A missing file is forgotten and answered through the same post as a decoded one, never by a
    // direct call.
    if (path.isNull() || !QFileInfo(path).isFile()) {
        log(this, QStringLiteral("KVRImageCacheFileService: file doesn't exists"));
        {
            QMutexLocker l(&mutex_);
            urlsAndKeysDict_.remove(url);
        }
        answer(QImage(), false);
        return;
    }
    // Decoding runs on the serial queue; a file that does not decode is forgotten and deleted so
    // the next request downloads again.
    dispatchQueue_->async([this, path, url, size, answer] {
        QString error;
        const QImage image = KVRImageDecoding::decodeFile(path, &error);
        if (image.isNull()) {
            log(this, QStringLiteral("cached image for %1 is unusable (%2); removed").arg(url, error));
            removeCachedFileForWebURL(url);
            answer(QImage(), false);
            return;
        }
        answer(KVRImageDecoding::scaledUnlessZero(image, size), true);
    });
}

// The map entry goes before the file, under the lock, so no lookup returns a path that is being
// deleted.
void KVRImageCacheFileService::removeCachedFileForWebURL(const QString& url)
{
    {
        QMutexLocker l(&mutex_);
        urlsAndKeysDict_.remove(url);
    }
    QFile::remove(cacheFilePathForWebURL(url));
}

// The folder itself is removed along with its files. A folder that is already missing counts as
// success.
bool KVRImageCacheFileService::removeImageCacheFolderContent()
{
    QDir dir(directory_);
    if (!dir.exists()) return true;
    if (!dir.removeRecursively()) {
        log(this, QStringLiteral("cannot remove %1").arg(directory_));
        return false;
    }
    return true;
}

QVariant KVRImageCacheFileService::userData() const
{
    QMutexLocker l(&mutex_);
    return userData_;
}
