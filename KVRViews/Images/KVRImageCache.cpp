/*
 * Answers image requests for URLs to weakly held delegates, running at most one download per URL
 * in the lookup table. A request joins the running task for its URL if there is one. Otherwise a
 * disk-cache hit becomes a pending disk read, keyed by a counter and answered in
 * didFinishReadingCacheFileFilePathSuccessUserData, and a miss becomes a task with its own
 * downloader, recorded both by URL and by downloader pointer. Downloader callbacks find their task
 * by that pointer, decode or scale off-thread, post back to the receiving thread, and end in
 * answerEach. Cancels reach a request wherever it sits: pending read, running task, or task being
 * answered.
 */
#include "KVRViews/Images/KVRImageCache.h"

#include "KVRCommon/KVRLog.h"
#include "KVRViews/Images/KVRImageCacheFileService.h"
#include "KVRViews/Images/KVRImageDecoding.h"
#include "KVRViews/Images/KVRImageDownloader.h"
#include "KVRViews/Images/KVRImageQueue.h"
#include "KVRViews/Images/KVRImageQueueElement.h"
#include "platform/dispatch/SerialQueue.h"

#include <QMutexLocker>

#include <mutex>

namespace {

// Formats the pointer in base 16 with no padding; used only to tell delegates and tasks apart in
// log lines.
QString address(const void* p)
{
    return QStringLiteral("0x%1").arg(quintptr(p), 0, 16);
}

bool isLocalFileURL(const QString& url)
{
    return url.startsWith(QLatin1String("file://"), Qt::CaseInsensitive);
}

}  // namespace

// The mutex makes creation happen once even when several threads call this first; every later call
// returns the same instance, which lives until the process ends.
std::shared_ptr<KVRImageCache> KVRImageCache::sharedKVRImageCache()
{
    static std::mutex classLock;
    static std::shared_ptr<KVRImageCache> instance;
    std::lock_guard<std::mutex> l(classLock);
    if (!instance) instance = cacheWithFileService(std::make_shared<KVRImageCacheFileService>());
    return instance;
}

// Built with new because the constructor is private. Handing it out as a shared_ptr is what makes
// weak_from_this work, which every request depends on.
std::shared_ptr<KVRImageCache> KVRImageCache::cacheWithFileService(std::shared_ptr<KVRImageCacheFileService> fileService)
{
    return std::shared_ptr<KVRImageCache>(new KVRImageCache(std::move(fileService)));
}

// imageQueue_ is made from imageCacheFileService_, which is already set because it is declared
// before imageQueue_ in the class.
KVRImageCache::KVRImageCache(std::shared_ptr<KVRImageCacheFileService> fileService)
    : imageCacheFileService_(std::move(fileService)),
      thumbnailCache_(kThumbnailCacheCost),
      imageQueue_(std::make_unique<KVRImageQueue>(imageCacheFileService_))
{
}

// runningTasks_ also holds tasks that clear() took out of the URL table, so their downloads are
// cancelled too; no delegate is told.
KVRImageCache::~KVRImageCache()
{
    for (const auto& task : std::as_const(runningTasks_))
        if (task->downloader) task->downloader->cancel();
}

void KVRImageCache::log(const QString& line) const
{
    KVRLogWithSender(KVRSender("KVRImageCache", this), line);
}

// Every call, even a failing one, overwrites the "most recent" delegate and user data.
void KVRImageCache::getImageFromURLDelegateUserDataUseCacheSize(const QString& url,
                                                                const std::weak_ptr<KVRImageCacheDelegate>& delegate,
                                                                const QVariant& userData, bool useCache,
                                                                const QSizeF& size, bool allowLocalFiles)
{
    delegate_ = delegate;
    userData_ = userData;
    const auto strongDelegate = delegate.lock();
    if (url.isNull()) {
        log(QStringLiteral("Url can't be nil!"));
        if (strongDelegate) strongDelegate->imageCacheDidFailToDownloadImageFromUrlUserData(this, QString(), userData);
        return;
    }
    // The raw address is the requester's identity for cancels, which pass a plain pointer. The
    // weak pointer is what answers are sent through.
    const KVRImageCacheRequester requester{delegate, strongDelegate.get(), userData};

    // Joining a running task: a live entry with the same delegate and equal user data makes this
    // call a no-op. An expired entry with the same address is skipped, since a new object may
    // reuse the address. Different user data is logged and added.
    if (auto task = currentDownloadTasks_.value(url)) {
        for (const KVRImageCacheRequester& r : std::as_const(*task->requesters)) {
            if (r.delegateAddress != requester.delegateAddress || r.delegate.expired()) continue;
            if (r.userData == userData) return;  // already registered
            log(QStringLiteral("Adding another requester for delegate %1 (image URL=%2)")
                    .arg(address(requester.delegateAddress), url));
        }
        // The joiner inherits the first request's size and disk choice. If the task was started
        // with 100x100, a later request for 300x300 still gets 100x100.
        task->requesters->append(requester);
        return;
    }

    // Local files never go through the disk cache.
    const bool disk = useCache && !isLocalFileURL(url);
    // Each disk hit gets a read of its own, even for a URL already being read. Ids start at 1 (the
    // first read gets ++0 = 1), so the answer's id finds this entry unless a cancel erased it.
    if (disk && imageCacheFileService_->containsObjectForURL(url)) {
        const quint64 id = ++nextDiskRead_;
        pendingDiskReads_.insert(id, DiskRead{url, requester});
        imageCacheFileService_->getCachedImageForUrlSizeDelegateUserData(
            url, size, std::weak_ptr<KVRImageCacheFileServiceProtocol>(weak_from_this()), QVariant::fromValue(id));
        return;
    }

    // The task enters the URL table before its downloader exists, so later requests join it.
    // runningTasks_ is keyed by the downloader pointer because downloader callbacks name only the
    // downloader.
    auto task = std::make_shared<KVRImageCacheTask>();
    task->useCache = disk;
    task->imageSize = size;
    task->URL = url;
    task->requesters->append(requester);
    currentDownloadTasks_.insert(url, task);
    task->downloader = KVRImageDownloader::downloadImageAtURLDelegateUserDataStoreOnDiscImageCacheFileService(
        url, std::weak_ptr<KVRImageDownloaderDelegate>(weak_from_this()), QVariant(), disk,
        disk ? imageCacheFileService_ : nullptr, allowLocalFiles);
    runningTasks_.insert(task->downloader.get(), task);
}

// No disk cache, the image's own size, and local files refused.
void KVRImageCache::getImageFromURLDelegateUserData(const QString& url,
                                                    const std::weak_ptr<KVRImageCacheDelegate>& delegate,
                                                    const QVariant& userData)
{
    getImageFromURLDelegateUserDataUseCacheSize(url, delegate, userData, false, QSizeF());
}

// Walks backwards so removeAt never shifts an entry not yet visited, and drops every entry with
// this address whatever its user data. The download is cancelled only when this call removed
// someone and left the list empty. Requesters [A, B, A] cancelled for A leave [B], and the
// download goes on.
void KVRImageCache::cancelRequesters(const std::shared_ptr<KVRImageCacheTask>& task,
                                     const KVRImageCacheDelegate* delegate)
{
    bool removed = false;
    for (qsizetype i = task->requesters->size() - 1; i >= 0; --i) {
        if (task->requesters->at(i).delegateAddress != delegate) continue;
        log(QStringLiteral("Cancelling task %1 for url %2 delegate %3")
                .arg(address(task.get()), task->URL, address(delegate)));
        task->requesters->removeAt(i);
        removed = true;
    }
    if (!removed || !task->requesters->isEmpty()) return;
    if (task->downloader) task->downloader->cancel();
    log(QStringLiteral("Downloading image for url %1 canceled").arg(task->URL));
    removeTask(task);
}

void KVRImageCache::cancelImageGetFromURLDelegate(const QString& url, const KVRImageCacheDelegate* delegate)
{
    for (auto it = pendingDiskReads_.begin(); it != pendingDiskReads_.end();) {
        if (it->url == url && it->requester.delegateAddress == delegate)
            it = pendingDiskReads_.erase(it);
        else
            ++it;
    }
    // A copy, because cancelRequesters can remove tasks from runningTasks_ while the loop runs.
    const auto tasks = runningTasks_.values();
    for (const auto& task : tasks)
        if (task->URL == url) cancelRequesters(task, delegate);
    for (const auto& task : std::as_const(answeringTasks_))
        if (task->URL == url) withdrawRequesters(task, delegate);
}

// Only the list changes here; a finished download has nothing to cancel.
void KVRImageCache::withdrawRequesters(const std::shared_ptr<KVRImageCacheTask>& task,
                                       const KVRImageCacheDelegate* delegate)
{
    // The task is being answered: its download is over, only those not yet
    // answered are left in its list.
    task->requesters->removeIf(
        [delegate](const KVRImageCacheRequester& r) { return r.delegateAddress == delegate; });
}

void KVRImageCache::cancelAllDownloadTasksForDelegate(const KVRImageCacheDelegate* delegate)
{
    for (auto it = pendingDiskReads_.begin(); it != pendingDiskReads_.end();) {
        if (it->requester.delegateAddress == delegate)
            it = pendingDiskReads_.erase(it);
        else
            ++it;
    }
    // A copy for the same reason as in cancelImageGetFromURLDelegate.
    const auto tasks = runningTasks_.values();
    for (const auto& task : tasks) cancelRequesters(task, delegate);
    for (const auto& task : std::as_const(answeringTasks_)) withdrawRequesters(task, delegate);
}

// Lists are emptied before each cancel, so a failure arriving for one of these downloads answers
// no one. Emptying answering tasks ends their answerEach loops early. Dropped disk reads find no
// entry when their answers come.
void KVRImageCache::stopAllDownloadingTasks()
{
    const auto tasks = runningTasks_.values();
    for (const auto& task : tasks) {
        task->requesters->clear();
        if (task->downloader) task->downloader->cancel();
    }
    for (const auto& task : std::as_const(answeringTasks_)) task->requesters->clear();
    runningTasks_.clear();
    currentDownloadTasks_.clear();
    pendingDiskReads_.clear();
    delegate_.reset();
    userData_ = QVariant();
}

// Later requests start fresh downloads; tasks taken out stay in runningTasks_ until they finish or
// are cancelled.
void KVRImageCache::clear()
{
    currentDownloadTasks_.clear();
}

bool KVRImageCache::removeCacheDirectory()
{
    return imageCacheFileService_->removeImageCacheFolderContent();
}

// A null image or key is ignored. QCache owns the copy and charges its byte size (at least 1). An
// image larger than the whole budget, such as a 5000x5000 ARGB32 image of 100,000,000 bytes, is
// deleted at once instead of cached.
void KVRImageCache::addImageForUrlKey(const QImage& image, const QString& key)
{
    if (image.isNull() || key.isNull()) return;
    QMutexLocker l(&thumbnailMutex_);
    thumbnailCache_.insert(key, new QImage(image), qMax<qint64>(1, image.sizeInBytes()));
}

// Returns a copy, so the caller's image survives later eviction; a miss gives a null QImage.
QImage KVRImageCache::imageForUrlKey(const QString& key) const
{
    QMutexLocker l(&thumbnailMutex_);
    const QImage* image = thumbnailCache_.object(key);
    return image ? *image : QImage();
}

// nullptr for a downloader whose task was cancelled, stopped or already answered.
std::shared_ptr<KVRImageCacheTask> KVRImageCache::taskForDownloader(KVRImageDownloader* downloader) const
{
    return runningTasks_.value(downloader);
}

void KVRImageCache::removeTask(const std::shared_ptr<KVRImageCacheTask>& task)
{
    runningTasks_.remove(task->downloader.get());
    const auto it = currentDownloadTasks_.constFind(task->URL);
    // The URL entry is erased only if it is this task. After clear(), a newer task for the same
    // URL survives the old one finishing.
    if (it != currentDownloadTasks_.cend() && it.value() == task) currentDownloadTasks_.erase(it);
}

// The task leaves the table before anyone is answered, so a requester that
// asks again from its answer starts afresh instead of joining a finished task.
// Each requester leaves the task's list as it is answered; one that an
// earlier answer withdraws (a cancel from inside the delegate call) is gone
// from the list and hears nothing.
void KVRImageCache::answerSuccess(const std::shared_ptr<KVRImageCacheTask>& task, const QImage& image)
{
    // Every requester gets the same scaled image, whatever size it asked for.
    answerEach(task, [&](KVRImageCacheDelegate& delegate, const KVRImageCacheRequester& r) {
        delegate.imageCacheDidDownloadImageFromURLUserData(this, image, task->URL, r.userData);
    });
}

void KVRImageCache::answerFailure(const std::shared_ptr<KVRImageCacheTask>& task)
{
    answerEach(task, [&](KVRImageCacheDelegate& delegate, const KVRImageCacheRequester& r) {
        delegate.imageCacheDidFailToDownloadImageFromUrlUserData(this, task->URL, r.userData);
    });
}

// Taking the task off both tables and listing it in answeringTasks_ lets cancels made inside a
// delegate call reach it through withdrawRequesters. Requesters are answered in the order they
// asked, and ones whose delegate is gone are skipped.
void KVRImageCache::answerEach(
    const std::shared_ptr<KVRImageCacheTask>& task,
    const std::function<void(KVRImageCacheDelegate&, const KVRImageCacheRequester&)>& answer)
{
    removeTask(task);
    answeringTasks_.append(task);
    // The condition is checked again after each answer because a delegate call can withdraw
    // requesters or stopAllDownloadingTasks can empty the list.
    while (!task->requesters->isEmpty()) {
        const KVRImageCacheRequester r = task->requesters->takeFirst();
        if (auto delegate = r.delegate.lock()) answer(*delegate, r);
    }
    answeringTasks_.removeOne(task);
}

// No encoded bytes come with this callback; the data form ignores them anyway.
void KVRImageCache::downloaderDidDownloadImageUserData(KVRImageDownloader* downloader, const QImage& image,
                                                       const QVariant& userData)
{
    downloaderDidDownloadImageDataUserData(downloader, image, QByteArray(), userData);
}

// The task stays in runningTasks_ while it is scaled, so cancels in that window still trim its
// list. If the cache is destroyed meanwhile, the weak pointer stops the answer.
void KVRImageCache::downloaderDidDownloadImageDataUserData(KVRImageDownloader* downloader, const QImage& image,
                                                           const QByteArray&, const QVariant&)
{
    auto task = taskForDownloader(downloader);
    if (!task) return;
    // Captured here, on the receiving thread, because the lambda below runs on the decode queue
    // and must post the answer back.
    const QPointer<QObject> here = KVRImageDecoding::currentThreadContext();
    const std::weak_ptr<KVRImageCache> weakSelf = weak_from_this();
    const QSizeF size = task->imageSize;
    KVRImageDecoding::imageCacheQueue().async([weakSelf, here, task, image, size] {
        const QImage scaled = KVRImageDecoding::scaledUnlessZero(image, size);
        KVRImageDecoding::post(here, [weakSelf, task, scaled] {
            if (auto self = weakSelf.lock()) self->answerSuccess(task, scaled);
        });
    });
}

// An error with no text is logged as "(null)".
void KVRImageCache::downloaderDidFailImageDownloadWithErrorUserData(KVRImageDownloader* downloader,
                                                                    const std::optional<QString>& error,
                                                                    const QVariant&)
{
    auto task = taskForDownloader(downloader);
    if (!task) return;
    log(QStringLiteral("KVRImageCache failed downloading image for url:%1 reason:%2")
            .arg(task->URL, error.value_or(QStringLiteral("(null)"))));
    answerFailure(task);
}

// A disk-cached download hands over a part file instead of an image. With no task left, the file
// is deleted because nothing will use it.
void KVRImageCache::downloaderUserData(KVRImageDownloader* downloader, const QString& partPath, const QVariant&)
{
    auto task = taskForDownloader(downloader);
    if (!task) {
        imageCacheFileService_->discardDownloadedFile(partPath);
        return;
    }
    auto element = std::make_shared<KVRImageQueueElement>();
    // The element holds the task's own requester list, so cancels made during decoding change who
    // is answered.
    element->requesters = task->requesters;
    element->userData = task;
    element->size = task->imageSize;
    element->url = task->URL;
    element->localURL = partPath;
    element->target = KVRImageDecoding::currentThreadContext();
    const std::weak_ptr<KVRImageCache> weakSelf = weak_from_this();
    // Holds the cache only weakly, so a queued element does not keep it alive.
    element->completion = [weakSelf](const std::shared_ptr<KVRImageQueueElement>& done) {
        if (auto self = weakSelf.lock()) self->sendImageQueueElementRequesters(done, *done->requesters);
    };
    imageQueue_->addToQueue(element);
}

// The list argument is unused; answers go to the task's list. A null decoded image becomes a
// failure carrying the element's error text.
void KVRImageCache::sendImageQueueElementRequesters(const std::shared_ptr<KVRImageQueueElement>& element,
                                                    const KVRImageCacheRequesterList&)
{
    const auto task = element->userData;
    if (!task) return;
    element->completion = nullptr;  // the element no longer keeps the cache's answer alive
    if (element->image.isNull()) {
        log(QStringLiteral("KVRImageCache failed downloading image for url:%1 reason:%2")
                .arg(task->URL, element->error));
        answerFailure(task);
    } else {
        answerSuccess(task, element->image);
    }
}

// toULongLong gives 0 for user data that is not a number, and ids start at 1, so such an answer
// matches nothing. The entry is erased before the delegate call, and its requester is answered
// directly with no task involved.
void KVRImageCache::didFinishReadingCacheFileFilePathSuccessUserData(const QImage& image, const QString& url,
                                                                     bool success, const QVariant& userData)
{
    const auto it = pendingDiskReads_.find(userData.toULongLong());
    if (it == pendingDiskReads_.end()) return;  // withdrawn
    const KVRImageCacheRequester requester = it->requester;
    pendingDiskReads_.erase(it);
    auto delegate = requester.delegate.lock();
    if (!delegate) return;
    if (success && !image.isNull())
        delegate->imageCacheDidDownloadImageFromURLUserData(this, image, url, requester.userData);
    else
        delegate->imageCacheDidFailToDownloadImageFromUrlUserData(this, url, requester.userData);
}
