#pragma once

#include "KVRViews/Images/KVRImageCacheFileServiceProtocol.h"

#include <QHash>
#include <QMutex>
#include <QSizeF>
#include <QString>
#include <QVariant>

#include <memory>

class QFile;
class SerialQueue;

// The image cache's disk folder: one file per image URL, named by the
// lower-case hexadecimal MD5 of the URL text, holding the bytes as they came.
// A download is written to its own "<md5>.<n>.part" file and only renamed
// to "<md5>" once it is complete and decodes, so the folder never holds a
// truncated or foreign file under a cache name. The folder is
// $XDG_CACHE_HOME/<Edition>/ImageCache, outside the HTTP server's document
// root.
//
// Thread-safe: writes happen on the SDK network thread, reads on the
// service's serial queue "tv.kelvoro.imageCacheFileService", lookups on the
// requesting thread.
class KVRImageCacheFileService {
public:
    // A file being written by one download.
    struct WriteHandle {
        std::unique_ptr<QFile> file;
        QString url;
        QString partPath;
    };

    // The default folder; created (with its parents) when missing.
    KVRImageCacheFileService();
    // A service over another folder (tests, benchmarks).
    explicit KVRImageCacheFileService(const QString& directory);
    ~KVRImageCacheFileService();
    KVRImageCacheFileService(const KVRImageCacheFileService&) = delete;
    KVRImageCacheFileService& operator=(const KVRImageCacheFileService&) = delete;

    // $XDG_CACHE_HOME/<Edition>/ImageCache
    static QString defaultDirectory();
    QString imageCacheDirectoryURLstring() const { return directory_; }

    bool containsObjectForURL(const QString& url);
    // A new part file for the URL, open for writing; nullptr when it cannot
    // be made.
    std::shared_ptr<WriteHandle> getFileHandleForWritingForWebURL(const QString& url);
    // Appends the bytes; false when the write failed.
    bool cachePartialDataFileHandle(const QByteArray& data, WriteHandle& handle);
    // Closes the part file (complete, not yet checked); false on a write error.
    bool closeDownloadedFileUrl(WriteHandle& handle);
    // Renames a checked part file to the URL's cache name and records it.
    bool commitDownloadedFile(const QString& partPath, const QString& url);
    // Deletes a part file that will not be used.
    void discardDownloadedFile(const QString& partPath);

    // An open reading handle for the recorded file, or nullptr.
    std::unique_ptr<QFile> getFileHandleForReadingForWebURL(const QString& url);
    // The recorded path, or a null string.
    QString getLocalURLForWebURL(const QString& url) const;
    // The path of the URL's cache file, recorded or not.
    QString cacheFilePathForWebURL(const QString& url) const;

    // Reads, decodes and scales the cached file on the service's queue and
    // answers the client on the calling thread. A file that is gone or does
    // not decode is forgotten (and deleted) and answered with success NO.
    void getCachedImageForUrlSizeDelegateUserData(const QString& url, const QSizeF& size,
                                                  std::weak_ptr<KVRImageCacheFileServiceProtocol> delegate,
                                                  const QVariant& userData);
    // Forgets the URL and deletes its file.
    void removeCachedFileForWebURL(const QString& url);
    // Deletes the folder. Recorded URLs stay recorded; a later read of one
    // finds no file and answers with a failure.
    bool removeImageCacheFolderContent();

    QVariant userData() const;

private:
    void createDirectory();

    const QString directory_;
    mutable QMutex mutex_;
    QHash<QString, QString> urlsAndKeysDict_;
    QVariant userData_;
    std::unique_ptr<SerialQueue> dispatchQueue_;
};
