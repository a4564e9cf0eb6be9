#pragma once

#include "KVRViews/Images/KVRImageCacheDelegate.h"
#include "KVRViews/Images/KVRImageCacheFileServiceProtocol.h"
#include "KVRViews/Images/KVRImageCacheTask.h"
#include "KVRViews/Images/KVRImageDownloaderDelegate.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QSizeF>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class KVRImageCacheFileService;
class KVRImageQueue;
class KVRImageQueueElement;

// Gets images for any number of requesters: one download per URL however
// many ask, an optional disk cache (KVRImageCacheFileService) that later
// requests are answered from, optional scaling, and a memory cache of
// finished thumbnails with a byte budget.
//
// Requests, cancels and every answer run on the requesting thread (the main
// thread in the program), which needs a running event loop; decoding and
// scaling run on serial queues. Each request is answered to its own
// delegate, which is held weakly: a delegate that is gone is skipped.
class KVRImageCache : public KVRImageDownloaderDelegate,
                      public KVRImageCacheFileServiceProtocol,
                      public std::enable_shared_from_this<KVRImageCache> {
public:
    // Byte budget of the thumbnail memory cache.
    static constexpr qint64 kThumbnailCacheCost = 64 * 1024 * 1024;

    // The process-wide cache over the default folder, made on first use.
    static std::shared_ptr<KVRImageCache> sharedKVRImageCache();
    // A cache of its own over the given disk cache (tests, benchmarks).
    static std::shared_ptr<KVRImageCache> cacheWithFileService(std::shared_ptr<KVRImageCacheFileService> fileService);
    ~KVRImageCache() override;
    KVRImageCache(const KVRImageCache&) = delete;
    KVRImageCache& operator=(const KVRImageCache&) = delete;

    // Asks for the image at the URL (a null URL is answered with a failure
    // at once). With useCache the bytes go through the disk cache; a zero
    // size keeps the image's own size. "file://" URLs are read only with
    // allowLocalFiles, and never through the disk cache.
    void getImageFromURLDelegateUserDataUseCacheSize(const QString& url,
                                                     const std::weak_ptr<KVRImageCacheDelegate>& delegate,
                                                     const QVariant& userData, bool useCache, const QSizeF& size,
                                                     bool allowLocalFiles = false);
    void getImageFromURLDelegateUserData(const QString& url, const std::weak_ptr<KVRImageCacheDelegate>& delegate,
                                         const QVariant& userData);

    // Withdraw requesters; a download left without requesters is cancelled.
    void cancelImageGetFromURLDelegate(const QString& url, const KVRImageCacheDelegate* delegate);
    void cancelAllDownloadTasksForDelegate(const KVRImageCacheDelegate* delegate);
    // Cancels every download and forgets every requester and the delegate.
    void stopAllDownloadingTasks();
    // Empties the download table only: running downloads still answer
    // their requesters.
    void clear();
    bool removeCacheDirectory();

    // The thumbnail memory cache (evicts the least recently used images
    // beyond kThumbnailCacheCost bytes).
    void addImageForUrlKey(const QImage& image, const QString& key);
    QImage imageForUrlKey(const QString& key) const;

    // The delegate and user data of the most recent request.
    void setDelegate(const std::weak_ptr<KVRImageCacheDelegate>& delegate) { delegate_ = delegate; }
    std::shared_ptr<KVRImageCacheDelegate> delegate() const { return delegate_.lock(); }
    QVariant userData() const { return userData_; }
    void setUserData(const QVariant& userData) { userData_ = userData; }

    std::shared_ptr<KVRImageCacheFileService> imageCacheFileService() const { return imageCacheFileService_; }
    // Downloads in the table (for diagnostics and tests).
    qsizetype currentDownloadTaskCount() const { return currentDownloadTasks_.size(); }

    // KVRImageDownloaderDelegate
    void downloaderDidDownloadImageUserData(KVRImageDownloader* downloader, const QImage& image,
                                            const QVariant& userData) override;
    bool wantsImageData() const override { return true; }
    void downloaderDidDownloadImageDataUserData(KVRImageDownloader* downloader, const QImage& image,
                                                const QByteArray& data, const QVariant& userData) override;
    void downloaderDidFailImageDownloadWithErrorUserData(KVRImageDownloader* downloader,
                                                         const std::optional<QString>& error,
                                                         const QVariant& userData) override;
    void downloaderUserData(KVRImageDownloader* downloader, const QString& partPath, const QVariant& userData) override;

    // KVRImageCacheFileServiceProtocol
    void didFinishReadingCacheFileFilePathSuccessUserData(const QImage& image, const QString& url, bool success,
                                                          const QVariant& userData) override;

    // From the decode queue, on the requesting thread.
    void sendImageQueueElementRequesters(const std::shared_ptr<KVRImageQueueElement>& element,
                                         const KVRImageCacheRequesterList& requesters);

private:
    explicit KVRImageCache(std::shared_ptr<KVRImageCacheFileService> fileService);

    struct DiskRead {
        QString url;
        KVRImageCacheRequester requester;
    };

    std::shared_ptr<KVRImageCacheTask> taskForDownloader(KVRImageDownloader* downloader) const;
    void removeTask(const std::shared_ptr<KVRImageCacheTask>& task);
    void answerSuccess(const std::shared_ptr<KVRImageCacheTask>& task, const QImage& image);
    void answerFailure(const std::shared_ptr<KVRImageCacheTask>& task);
    void cancelRequesters(const std::shared_ptr<KVRImageCacheTask>& task, const KVRImageCacheDelegate* delegate);
    void withdrawRequesters(const std::shared_ptr<KVRImageCacheTask>& task, const KVRImageCacheDelegate* delegate);
    void answerEach(const std::shared_ptr<KVRImageCacheTask>& task,
                    const std::function<void(KVRImageCacheDelegate&, const KVRImageCacheRequester&)>& answer);
    void log(const QString& line) const;

    std::shared_ptr<KVRImageCacheFileService> imageCacheFileService_;
    // URL -> running download: the de-duplication table.
    QHash<QString, std::shared_ptr<KVRImageCacheTask>> currentDownloadTasks_;
    // Every running download, also those that clear() took out of the table.
    QHash<const KVRImageDownloader*, std::shared_ptr<KVRImageCacheTask>> runningTasks_;
    // Tasks whose requesters are being answered now (left the tables above).
    QList<std::shared_ptr<KVRImageCacheTask>> answeringTasks_;
    QHash<quint64, DiskRead> pendingDiskReads_;
    quint64 nextDiskRead_ = 0;
    mutable QMutex thumbnailMutex_;
    mutable QCache<QString, QImage> thumbnailCache_;
    std::weak_ptr<KVRImageCacheDelegate> delegate_;
    std::unique_ptr<KVRImageQueue> imageQueue_;
    QVariant userData_;
};
