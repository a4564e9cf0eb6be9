/*
 * Holds one HLS playlist session: it opens a playlist from data or a URL, follows variant
 * playlists down to a stream playlist, reloads a live stream playlist on a timer and answers
 * segment lookups by media sequence. Loads go through the loader with a deadline, timers and
 * lookups run on the scheduler (by default one owning its own serial queue), and callbacks hold
 * weak pointers so a freed context receives nothing. mutex_ guards the playlists, the waiting
 * lookup and closed_; close cancels pending loads and stops the stream reader, and callbacks check
 * closed_ before acting. A context must be owned by a shared pointer, since weak_from_this and
 * shared_from_this are used.
 */
#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/HLSClient/KVRHLSStreamReader.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/settings/Defaults.h"

#include <algorithm>
#include <cmath>

namespace {

// Guards gStreamReaderFactory, which is shared by every context: read in streamReader, written in
// setStreamReaderFactory.
std::mutex gFactoryMutex;
KVRHLSClientContext::StreamReaderFactory gStreamReaderFactory;

KVRLogSender sender(const KVRHLSClientContext* c)
{
    return KVRSender("KVRHLSClientContext", c);
}

// A scheduler that owns the serial queue it runs on.
class OwnedQueueScheduler final : public Scheduler {
public:
    // queue_ is declared before inner_, so it already exists when inner_ is built from *queue_,
    // and it is released after inner_.
    OwnedQueueScheduler() : queue_(std::make_shared<SerialQueue>("com.kelvorotv.hlsclient")), inner_(*queue_) {}
    ~OwnedQueueScheduler() override { queue_->stop(SerialQueue::StopMode::Drop); }
    const Clock& clock() const override { return inner_.clock(); }
    void post(Block block) override { inner_.post(std::move(block)); }
    TimerHandle after(std::chrono::nanoseconds delay, Block block) override
    {
        return inner_.after(delay, std::move(block));
    }

private:
    std::shared_ptr<SerialQueue> queue_;
    QueueScheduler inner_;
};

}  // namespace

KVRHLSClientContext::KVRHLSClientContext(std::shared_ptr<Scheduler> scheduler,
                                         std::shared_ptr<KVRHLSPlaylistLoader> loader)
    : scheduler_(scheduler ? std::move(scheduler) : std::make_shared<OwnedQueueScheduler>()),
      loader_(loader ? std::move(loader) : KVRHLSPlaylistLoader::standard())
{
}

KVRHLSClientContextPtr KVRHLSClientContext::initWithPlaylistURL(const QUrl& url, std::shared_ptr<Scheduler> scheduler,
                                                                std::shared_ptr<KVRHLSPlaylistLoader> loader)
{
    // Built through new and handed straight to a shared pointer, which weak_from_this in later
    // calls needs.
    KVRHLSClientContextPtr context(new KVRHLSClientContext(std::move(scheduler), std::move(loader)));
    context->playlistURL_ = url;
    return context;
}

KVRHLSClientContextPtr KVRHLSClientContext::initWithPlaylistData(const QByteArray& data,
                                                                 std::shared_ptr<Scheduler> scheduler,
                                                                 std::shared_ptr<KVRHLSPlaylistLoader> loader)
{
    KVRHLSClientContextPtr context(new KVRHLSClientContext(std::move(scheduler), std::move(loader)));
    context->playlistData_ = data;
    return context;
}

// The base URL is not used.
KVRHLSClientContextPtr KVRHLSClientContext::initWithPlaylistDataBaseURL(const QByteArray& data, const QUrl&)
{
    return initWithPlaylistData(data);
}

KVRHLSClientContext::~KVRHLSClientContext()
{
    // Cancels loads and stops the reader; callbacks still queued find no context through their
    // weak pointers.
    close();
}

// One playlist load: whichever comes first, its completion or the
// deadline, ends it; the other finds it ended.
struct KVRHLSClientContext::PendingLoad {
    std::mutex mutex;
    bool ended = false;
    std::shared_ptr<KVRHLSPlaylistLoader::Load> load;
    TimerHandle deadline;

    // True for the one caller that ends it.
    bool end()
    {
        // end and cancel both set ended under this mutex, so exactly one of completion, deadline
        // and close acts on a load.
        std::lock_guard l(mutex);
        if (ended) return false;
        ended = true;
        deadline.cancel();
        return true;
    }
    void cancel()
    {
        std::shared_ptr<KVRHLSPlaylistLoader::Load> running;
        {
            std::lock_guard l(mutex);
            ended = true;
            deadline.cancel();
            // The load is moved out and cancelled after the lock is released, so a loader that
            // answers inside cancel does not lock this mutex again through end().
            running = std::move(load);
        }
        if (running) running->cancel();
    }
};

void KVRHLSClientContext::loadPlaylistWithURL(const QUrl& url,
                                              std::function<void(KVRHLSPlaylistPtr, std::optional<QString>)> done)
{
    KVRLogWithSender(sender(this), QStringLiteral("Loading playlist: %1").arg(url.toString()));
    auto pending = std::make_shared<PendingLoad>();
    {
        std::lock_guard l(mutex_);
        // A closed context starts no load, and done is never called.
        if (closed_) return;
        pendingLoads_.push_back(pending);
    }
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    // Removes the entry from pendingLoads_ once the load has ended, so close cancels only loads
    // still running.
    auto forget = [weak, pending] {
        if (auto self = weak.lock()) {
            std::lock_guard l(self->mutex_);
            auto& loads = self->pendingLoads_;
            loads.erase(std::remove(loads.begin(), loads.end(), pending), loads.end());
        }
    };
    // Armed first: a loader may answer before loadURL returns.
    {
        std::lock_guard l(pending->mutex);
        // Stored under pending->mutex: a deadline or completion that calls end() early waits until
        // the handle is stored, so end() can cancel the timer.
        pending->deadline = scheduler_->after(kPlaylistLoadDeadline, [weak, url, done, pending, forget] {
            if (!pending->end()) return;
            // After end() wins, cancel stops the loader's request; the deadline handle it cancels
            // is this timer, already firing.
            pending->cancel();
            forget();
            auto self = weak.lock();
            if (!self || self->isClosed()) return;
            const QString error =
                QStringLiteral("not loaded within %1 seconds").arg(qlonglong(kPlaylistLoadDeadline.count()));
            KVRLogWithSender(sender(self.get()),
                             QStringLiteral("Failed to load playlist %1 (%2)").arg(url.toString(), error));
            // Where the loader reports too: the main thread.
            MainThread::async([weak, done, error] {
                auto context = weak.lock();
                if (context && !context->isClosed()) done(nullptr, error);
            });
        });
    }
    auto load = loader_->loadURL(url, [weak, url, done, pending, forget](std::optional<QByteArray> body,
                                                                         const QString& error) {
        // end() fails when the deadline or a close came first; the late answer is dropped.
        if (!pending->end()) return;  // the deadline came first
        forget();
        auto self = weak.lock();
        if (!self || self->isClosed()) return;  // nothing is delivered after the context closed
        if (!body) {
            KVRLogWithSender(sender(self.get()),
                             QStringLiteral("Failed to load playlist %1 (%2)").arg(url.toString(), error));
            done(nullptr, error);
            return;
        }
        // The playlist is parsed with its own URL, so relative item URLs can resolve against it.
        auto playlist = std::make_shared<KVRHLSPlaylist>(url, *body);
        QString items;
        for (const auto& item : playlist->items()) items += item->description() + QLatin1Char('\n');
        KVRLogWithSender(sender(self.get()), QStringLiteral("Loaded playlist %1\n%2").arg(playlist->description(), items));
        done(playlist, std::nullopt);
    });
    // If the load ended before its handle could be stored (a synchronous answer, the deadline or a
    // close), cancel found nothing to stop, so the handle is cancelled here instead.
    bool cancel = false;
    {
        std::lock_guard l(pending->mutex);
        if (!pending->ended)
            pending->load = load;
        else
            cancel = true;  // ended already (answered, or cancelled by a close)
    }
    if (cancel && load) load->cancel();
}

void KVRHLSClientContext::openWithCompletionBlock(OpenCompletion completion)
{
    {
        std::lock_guard l(mutex_);
        // Cleared so currentStreamPlaylistURL falls back to playlist_ until a variant is chosen
        // again.
        currentStreamIndex_ = -1;
    }
    if (playlistData_) {
        auto playlist = std::make_shared<KVRHLSPlaylist>(std::nullopt, *playlistData_);
        // Data is consumed once: a later open with no URL reaches openWithPlaylist with null and
        // fails with code 1.
        playlistData_.reset();
        openWithPlaylist(playlist, std::move(completion), 1);
        return;
    }
    if (!playlistURL_) {
        openWithPlaylist(nullptr, std::move(completion), 1);
        return;
    }
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    // The error text is discarded: a failed or timed-out load arrives as null and fails the open
    // with code 1.
    loadPlaylistWithURL(*playlistURL_, [weak, completion](KVRHLSPlaylistPtr playlist, std::optional<QString>) {
        if (auto self = weak.lock()) self->openWithPlaylist(playlist, completion, 1);
    });
}

void KVRHLSClientContext::openWithPlaylist(KVRHLSPlaylistPtr playlist, OpenCompletion completion, int level)
{
    // A text that is not a playlist (no items) fails the open like a
    // playlist that could not be loaded, and so does a chain of variant
    // playlists deeper than kMaxPlaylistLevels.
    if (!playlist || playlist->items().empty() || level > kMaxPlaylistLevels) {
        if (completion) completion(KVRHLSError{KVRHLSClientErrorDomain, 1, QStringLiteral("No playlist to open")});
        return;
    }
    if (playlist->isStreamPlaylist()) {
        KVRLogWithSender(sender(this), QStringLiteral("Found stream playlist: %1").arg(playlist->description()));
        {
            std::lock_guard l(mutex_);
            // A context closed meanwhile stores nothing and never calls the completion.
            if (closed_) return;
            playlist_ = playlist;
        }
        // The first reload waits about one duration of the last segment.
        schedulePlaylistReloadWithMinimumInitialDelay(true);
        // Runs on the scheduler, so the completion below may be called before a waiting lookup is
        // answered.
        runPendingRequest(playlist);  // a lookup made before the first playlist arrived
        if (completion) completion(std::nullopt);
        return;
    }
    int64_t index;
    QUrl variantURL;
    {
        std::lock_guard l(mutex_);
        if (variantPlaylist_) {
            KVRLogWithSender(sender(this), QStringLiteral("DEBUG: more than 2 levels of playlists!"));
            // A previous variant playlist is replaced; only the latest one is kept.
            variantPlaylist_.reset();
        }
        variantPlaylist_ = playlist;
        // The setting is read at each open, so a change takes effect on the next open.
        const int64_t setting = Defaults::standard().integerForKey(KVRHLSBandWidthSettingKey);
        index = variantIndexForSetting(int64_t(playlist->items().size()), setting);
        currentStreamIndex_ = index;
        // The index is in range: the playlist has items and variantIndexForSetting clamps to the
        // last one.
        variantURL = playlist->items()[size_t(index)]->URL();
    }
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    loadPlaylistWithURL(variantURL, [weak, completion, level](KVRHLSPlaylistPtr next, std::optional<QString>) {
        // Each nested variant adds a level, so a chain deeper than kMaxPlaylistLevels fails the
        // open.
        if (auto self = weak.lock()) self->openWithPlaylist(next, completion, level + 1);
    });
}

int64_t KVRHLSClientContext::variantIndexForSetting(int64_t variantCount, int64_t setting)
{
    int64_t index;
    // Worked: with 5 variants, setting 0 gives 3, setting 1 gives 1 and any other value 0; with 1
    // variant setting 0 gives -1, clamped to 0.
    if (setting == 0) index = variantCount - 2;
    else if (setting == 1) index = variantCount / 2 - 1;
    else index = 0;
    return std::clamp<int64_t>(index, 0, std::max<int64_t>(variantCount - 1, 0));
}

double KVRHLSClientContext::reloadDelay(const KVRHLSPlaylist& playlist, bool minimumInitialDelay)
{
    double delay;
    // Worked: after a change, a last segment of 6 s gives 6 s; unchanged with a target duration of
    // 10 gives 5 s; a zero or NaN result becomes 10 s before the clamp.
    if (minimumInitialDelay || playlist.targetDuration() == 0)
        delay = playlist.items().empty() ? 0.0 : playlist.items().back()->duration();
    else
        delay = double(playlist.targetDuration()) / 2.0;
    if (std::isnan(delay) || delay == 0) delay = 10;
    // Negative, tiny or huge values would refetch back to back or overflow
    // the timer's nanoseconds.
    return std::clamp(delay, kMinReloadDelay, kMaxReloadDelay);
}

std::chrono::milliseconds KVRHLSClientContext::reloadBackoff(int failures)
{
    std::chrono::milliseconds wait{1000};
    // Worked: 1 failure waits 1 s, 2 wait 2 s, 3 wait 4 s, doubling until kMaxReloadBackoff caps
    // it; 0 failures also waits 1 s.
    for (int i = 1; i < failures && wait < kMaxReloadBackoff; ++i) wait *= 2;
    return std::min(wait, kMaxReloadBackoff);
}

std::optional<QUrl> KVRHLSClientContext::currentStreamPlaylistURL() const
{
    std::lock_guard l(mutex_);
    // A chosen variant's entry URL wins over the stream playlist's own URL, so reloads go to the
    // address the variant playlist lists.
    if (variantPlaylist_ && currentStreamIndex_ >= 0 &&
        currentStreamIndex_ < int64_t(variantPlaylist_->items().size()))
        return variantPlaylist_->items()[size_t(currentStreamIndex_)]->URL();
    if (playlist_) return playlist_->URL();
    return std::nullopt;
}

void KVRHLSClientContext::schedulePlaylistReloadWithMinimumInitialDelay(bool minimumInitialDelay)
{
    KVRHLSPlaylistPtr current = playlist();
    // No reload for an endlist playlist, nor when there is no stream playlist (not opened or
    // closed).
    if (!current || current->isEndlist()) return;
    const double delay = reloadDelay(*current, minimumInitialDelay);
    KVRLogWithSender(sender(this), QStringLiteral("Will reload playlist %1 in %2 seconds")
                                       .arg(current->description(), QString::number(delay, 'f', 2)));
    // Seconds become nanoseconds; the clamp in reloadDelay keeps the product within int64.
    scheduleReloadAfter(std::chrono::nanoseconds(int64_t(delay * 1e9)), current);
}

void KVRHLSClientContext::scheduleReloadAfter(std::chrono::nanoseconds delay, KVRHLSPlaylistPtr current)
{
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    scheduler_->after(delay, [weak, current] {
        auto self = weak.lock();
        if (!self) return;
        // A timer armed for a playlist since replaced or cleared by close does nothing, so only
        // the newest playlist keeps the reload cycle going.
        if (self->playlist() != current) {
            KVRLogWithSender(sender(self.get()), QStringLiteral("Switched playlists."));
            return;
        }
        self->reloadStreamPlaylist();
    });
}

void KVRHLSClientContext::reloadStreamPlaylist()
{
    auto url = currentStreamPlaylistURL();
    KVRHLSPlaylistPtr current = playlist();
    if (!url || !current) return;
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    loadPlaylistWithURL(*url, [weak, current](KVRHLSPlaylistPtr loaded, std::optional<QString>) {
        auto self = weak.lock();
        if (!self) return;
        if (!loaded || !loaded->isStreamPlaylist()) {
            // Back off instead of hammering a server that just failed.
            int failures;
            {
                std::lock_guard l(self->mutex_);
                // A result for a replaced playlist or a closed context is ignored, and counts as
                // no failure.
                if (self->closed_ || self->playlist_ != current) return;
                failures = ++self->reloadFailures_;
            }
            auto wait = reloadBackoff(failures);
            KVRLogWithSender(sender(self.get()), QStringLiteral("Playlist reload failed; retrying in %1 seconds")
                                                     .arg(QString::number(double(wait.count()) / 1000.0, 'f', 2)));
            self->scheduleReloadAfter(wait, current);
            return;
        }
        {
            std::lock_guard l(self->mutex_);
            if (self->closed_ || self->playlist_ != current) return;
            self->reloadFailures_ = 0;
            // An unchanged playlist keeps the current object, so timers and the waiting lookup
            // still match it; the next reload comes after half the target duration.
            if (loaded->isEqualToPlaylist(*current))
                loaded.reset();
            else
                self->playlist_ = loaded;
        }
        if (!loaded) {
            KVRLogWithSender(sender(self.get()), QStringLiteral("Playlist did not change! Scheduling a reload."));
            self->schedulePlaylistReloadWithMinimumInitialDelay(false);
            return;
        }
        // A changed playlist restarts the cycle from its last segment and gives a waiting lookup
        // another try.
        self->schedulePlaylistReloadWithMinimumInitialDelay(true);
        self->runPendingRequest(loaded);
    });
}

void KVRHLSClientContext::runPendingRequest(KVRHLSPlaylistPtr loaded)
{
    // On the context's queue, like every segment lookup.
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    scheduler_->post([weak, loaded] {
        auto self = weak.lock();
        if (!self) return;
        std::function<bool(const KVRHLSPlaylist&)> pending;
        uint64_t generation;
        {
            std::lock_guard l(self->mutex_);
            if (self->closed_ || self->playlist_ != loaded) return;
            // The handler is copied out and run without the lock, since it calls the caller's
            // handler, which may ask for another segment and lock mutex_.
            pending = self->playlistReloadHandlerBlock_;
            generation = self->pendingGeneration_;
        }
        if (pending && pending(*loaded)) {
            std::lock_guard l(self->mutex_);
            // If a newer request replaced the waiting one while it ran, the generation differs and
            // the newer one is kept.
            if (self->pendingGeneration_ == generation) self->playlistReloadHandlerBlock_ = nullptr;
        }
    });
}

void KVRHLSClientContext::mediaSegmentWithMediaSequence(int64_t sequence, SegmentHandler handler)
{
    // On the context's queue: the handler never runs inside the caller.
    std::weak_ptr<KVRHLSClientContext> weak = weak_from_this();
    scheduler_->post([weak, sequence, handler = std::move(handler)]() mutable {
        if (auto self = weak.lock()) self->lookUpMediaSegment(sequence, std::move(handler));
    });
}

void KVRHLSClientContext::lookUpMediaSegment(int64_t sequence, SegmentHandler handler)
{
    KVRHLSPlaylistPtr current;
    {
        std::lock_guard l(mutex_);
        if (closed_) return;
        current = playlist_;
        // Not loaded yet, or not listed yet in a live playlist: wait for a
        // reload that lists it; a later request replaces this one.
        if (!current || (!current->containsSequenceNumber(sequence) && sequence >= current->mediaSequence() &&
                         !current->isEndlist())) {
            // The new generation lets runPendingRequest tell this handler from one it captured
            // before.
            ++pendingGeneration_;
            // A reload that lists it answers; one whose window has moved
            // past it (reloads failed for a while) answers code 2, so that
            // the request does not wait for good.
            playlistReloadHandlerBlock_ = [sequence, handler](const KVRHLSPlaylist& p) {
                if (auto item = p.mediaSegmentWithSequenceNumber(sequence)) {
                    handler(item, std::nullopt);
                    return true;
                }
                if (sequence < p.mediaSequence()) {
                    handler(nullptr, KVRHLSError{KVRHLSClientErrorDomain, 2,
                                                 QStringLiteral("Sequence number lies before the playlist's first segment")});
                    return true;
                }
                return false;
            };
            return;
        }
    }
    // Worked: mediaSequence 100 with 5 segments in an endlist playlist: 102 is found, 99 answers
    // code 2, 106 answers code 3; without endlist, 106 waits instead.
    if (auto item = current->mediaSegmentWithSequenceNumber(sequence)) {
        handler(item, std::nullopt);
    } else if (sequence < current->mediaSequence()) {
        handler(nullptr, KVRHLSError{KVRHLSClientErrorDomain, 2,
                                     QStringLiteral("Sequence number lies before the playlist's first segment")});
    } else {
        handler(nullptr, KVRHLSError{KVRHLSClientErrorDomain, 3,
                                     QStringLiteral("Sequence number lies beyond the end of the playlist")});
    }
}

void KVRHLSClientContext::mediaSegmentURLWithMediaSequence(int64_t sequence, URLHandler handler)
{
    mediaSegmentWithMediaSequence(sequence, [handler](KVRHLSPlaylistItemPtr item, std::optional<KVRHLSError> error) {
        // Only the item's URL is passed on; an error arrives with no URL.
        handler(item ? std::optional<QUrl>(item->URL()) : std::nullopt, error);
    });
}

void KVRHLSClientContext::close()
{
    std::shared_ptr<KVRHLSStreamReader> reader;
    std::vector<std::shared_ptr<PendingLoad>> loads;
    {
        std::lock_guard l(mutex_);
        closed_ = true;
        // Taken out under the lock and stopped after it is released.
        reader = std::move(streamReader_);
        playlist_.reset();
        // A waiting lookup is dropped and its handler never called.
        playlistReloadHandlerBlock_ = nullptr;
        loads.swap(pendingLoads_);
    }
    for (const auto& load : loads) load->cancel();
    if (reader) reader->stopReading();
    liveReaderSlot_.endReader();
}

bool KVRHLSClientContext::isClosed() const
{
    std::lock_guard l(mutex_);
    return closed_;
}

KVRHLSPlaylistPtr KVRHLSClientContext::playlist() const
{
    std::lock_guard l(mutex_);
    return playlist_;
}

KVRHLSPlaylistPtr KVRHLSClientContext::variantPlaylist() const
{
    std::lock_guard l(mutex_);
    return variantPlaylist_;
}

int64_t KVRHLSClientContext::currentStreamIndex() const
{
    std::lock_guard l(mutex_);
    return currentStreamIndex_;
}

int64_t KVRHLSClientContext::currentMediaSequence() const
{
    std::lock_guard l(mutex_);
    return playlist_ ? playlist_->mediaSequence() : 0;
}

std::shared_ptr<KVRHLSStreamReader> KVRHLSClientContext::streamReader()
{
    {
        std::lock_guard l(mutex_);
        // After close this returns whatever is stored, null once close has taken the reader.
        if (streamReader_ || closed_) return streamReader_;
    }
    StreamReaderFactory factory;
    {
        std::lock_guard l(gFactoryMutex);
        factory = gStreamReaderFactory;
    }
    // Built outside mutex_; if two callers race, the first reader stored wins and both get it.
    auto reader = factory ? factory(shared_from_this()) : KVRHLSStreamReader::initWithContext(shared_from_this());
    std::lock_guard l(mutex_);
    if (!streamReader_) streamReader_ = reader;
    return streamReader_;
}

void KVRHLSClientContext::setStreamReaderFactory(StreamReaderFactory factory)
{
    std::lock_guard l(gFactoryMutex);
    gStreamReaderFactory = std::move(factory);
}

QString KVRHLSClientContext::httpContentType() const
{
    return QStringLiteral("video/vnd.dlna.mpeg-tts");
}

QString KVRHLSClientContext::didlContentType() const
{
    // For these two renderer aliases the DIDL type differs from the HTTP type; every other alias
    // gets the HTTP type.
    if (rendererAlias_ == QLatin1String("SamsungTV") || rendererAlias_ == QLatin1String("LGDLNATV"))
        return QStringLiteral("video/mp4");
    return httpContentType();
}

QString KVRHLSClientContext::protocolInfo() const
{
    // The same two aliases get a fixed protocol info; any other renderer gets "*".
    if (rendererAlias_ == QLatin1String("SamsungTV") || rendererAlias_ == QLatin1String("LGDLNATV"))
        return QStringLiteral("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;");
    return QStringLiteral("*");
}

QString KVRHLSClientContext::contentFeatures() const
{
    return QStringLiteral("DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000");
}
