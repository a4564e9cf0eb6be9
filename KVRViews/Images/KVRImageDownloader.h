#pragma once

#include "KVRViews/Images/KVRImageDownloaderDelegate.h"

#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>

class KVRImageCacheFileService;
class QObject;

// Fetches one image URL. http and https go over the SDK network thread
// (QNetworkAccessManager from KVRNetworkThreadHook); "file://" URLs are read
// from disk only when the caller allowed it, never through the disk cache;
// every other scheme fails. The delegate hears the outcome on the thread
// that started the download, through that thread's event loop.
//
// A reply counts only when its status is 2xx, every announced byte arrived
// and the body stays within maximumDownloadSize(). In memory the bytes are
// decoded on "tv.kelvoro.imageCacheQueue"; with disk storage (only for
// replies of known length) they go straight into a part file, which the
// delegate receives to check and commit, or which is deleted on failure or
// cancel.
class KVRImageDownloader : public std::enable_shared_from_this<KVRImageDownloader> {
public:
    // The setting that caps one download, in bytes (default 10 MiB).
    static const QString kMaximumDownloadSizeKey;  // "KVRImageMaximumDownloadSize"
    static constexpr qint64 kDefaultMaximumDownloadSize = 10 * 1024 * 1024;
    static qint64 maximumDownloadSize();
    // Time without any progress after which a download fails.
    static constexpr int kTransferTimeoutMilliseconds = 30000;

    KVRImageDownloader();
    ~KVRImageDownloader();
    KVRImageDownloader(const KVRImageDownloader&) = delete;
    KVRImageDownloader& operator=(const KVRImageDownloader&) = delete;

    // Creates a downloader and starts it; disk storage is on only when
    // storeOnDisc is set and a file service is given. The caller owns it.
    static std::shared_ptr<KVRImageDownloader> downloadImageAtURLDelegateUserDataStoreOnDiscImageCacheFileService(
        const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate, const QVariant& userData,
        bool storeOnDisc, std::shared_ptr<KVRImageCacheFileService> imageCacheFileService,
        bool allowLocalFiles = false);
    static std::shared_ptr<KVRImageDownloader> downloadImageAtURLDelegateUserData(
        const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate, const QVariant& userData,
        bool allowLocalFiles = false);

    // The two starts; a null URL does nothing.
    void startAsyncDownloadURLDelegateWithUserData(const QString& url,
                                                   std::weak_ptr<KVRImageDownloaderDelegate> delegate,
                                                   const QVariant& userData);
    void loadImageFromLocalFileDelegateWithUserData(const QString& url,
                                                    std::weak_ptr<KVRImageDownloaderDelegate> delegate,
                                                    const QVariant& userData);

    // Stops the transfer and clears the delegate: nothing more is reported,
    // and a part file not yet handed over is deleted.
    void cancel();

    QString url() const { return url_; }
    QVariant userData() const { return userData_; }
    void setStoreOnDisc(bool storeOnDisc) { storeOnDisc_ = storeOnDisc; }
    void setImageCacheFileService(std::shared_ptr<KVRImageCacheFileService> service);
    // "file://" URLs are refused unless this is set.
    void setAllowsLocalFiles(bool allow) { allowLocalFiles_ = allow; }

    struct Transfer;

private:
    std::shared_ptr<Transfer> beginTransfer(const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate,
                                            const QVariant& userData);
    void start(const QString& url, std::weak_ptr<KVRImageDownloaderDelegate> delegate, const QVariant& userData);
    void finishWithImage(const QImage& image, const QByteArray& data);
    void finishOnDisk(const QString& partPath);
    void fail(const std::optional<QString>& error);

    QString url_;
    QVariant userData_;
    std::weak_ptr<KVRImageDownloaderDelegate> delegate_;
    bool storeOnDisc_ = false;
    bool allowLocalFiles_ = false;
    bool finished_ = false;
    std::shared_ptr<KVRImageCacheFileService> imageCacheFileService_;
    std::shared_ptr<Transfer> transfer_;
};
