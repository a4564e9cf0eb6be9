/*
 * Downloads the playlist's media segments one sequence number at a time and writes their bytes
 * into the transport-stream handler, from which reads take data through a cursor per response. A
 * read that finds the handler below kLoadThreshold calls maybeStartLoadingNextSegment, which asks
 * the context for the segment's item; startDownload then hands its URL to the loader, whose
 * reports arrive in segmentData and segmentEnded. A one-shot scheduler timer (armSegmentTimeouts,
 * checkSegmentTimeouts) gives up on a silent or overdue download. All state shared between
 * readers, loader callbacks and timers sits under mutex_. generation_ is bumped for each new
 * attempt, for each give-up and on stop, so that reports carrying an older generation do nothing.
 */
#include "KVRDLNA/HLSClient/KVRHLSStreamReader.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"
#include "platform/dispatch/Scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

namespace {

// Builds the log sender that every log line in this file uses, from the class name and this
// reader.
KVRLogSender sender(const KVRHLSStreamReader* r)
{
    return KVRSender("KVRHLSStreamReader", r);
}

}  // namespace

// Construction goes only through here so that a shared_ptr owns the reader; weak_from_this in
// every callback needs that owner, and without one the weak pointers would be empty and every
// report would be dropped.
std::shared_ptr<KVRHLSStreamReader> KVRHLSStreamReader::initWithContext(
    const std::shared_ptr<KVRHLSClientContext>& context, std::shared_ptr<KVRHLSSegmentLoader> loader)
{
    return std::shared_ptr<KVRHLSStreamReader>(new KVRHLSStreamReader(context, std::move(loader)));
}

// A null loader falls back to the standard one; the handler starts empty.
KVRHLSStreamReader::KVRHLSStreamReader(const std::shared_ptr<KVRHLSClientContext>& context,
                                       std::shared_ptr<KVRHLSSegmentLoader> loader)
    : context_(context),
      loader_(loader ? std::move(loader) : KVRHLSSegmentLoader::standard()),
      streamhandler_(std::make_unique<KVRHLSTransportStreamHandler>())
{
}

// con_ is taken out under the lock and cancelled after the lock is released, so the loader is
// never called while mutex_ is held; reports that still arrive fail weak.lock() and are dropped.
KVRHLSStreamReader::~KVRHLSStreamReader()
{
    std::shared_ptr<KVRHLSSegmentLoader::Download> con;
    {
        std::lock_guard l(mutex_);
        con = std::move(con_);
    }
    if (con) con->cancel();
}

void KVRHLSStreamReader::setSleeper(Sleeper sleeper)
{
    std::lock_guard l(mutex_);
    sleeper_ = std::move(sleeper);
}

// Used when no sleeper is set. The predicate ends the wait at once if stopped_ was already set,
// and stopReading's notify_all ends it early.
void KVRHLSStreamReader::defaultSleep(std::chrono::milliseconds duration)
{
    std::unique_lock l(mutex_);
    stopCondition_.wait_for(l, duration, [this] { return stopped_; });
}

// Starts the first download before any read; nothing happens until the context has a playlist.
void KVRHLSStreamReader::prebuffer()
{
    maybeStartLoadingNextSegment();
}

// Starting new responses at the oldest kept byte gives a reconnecting client the window kept
// behind the read head.
uint64_t KVRHLSStreamReader::resetConnection()
{
    return streamhandler_->windowStart();
}

uint64_t KVRHLSStreamReader::currentPosition() const
{
    return streamhandler_->readHead();
}

bool KVRHLSStreamReader::isStopped() const
{
    std::lock_guard l(mutex_);
    return stopped_;
}

bool KVRHLSStreamReader::isBuffering() const
{
    std::lock_guard l(mutex_);
    return isBuffering_;
}

bool KVRHLSStreamReader::doneReadingData() const
{
    std::lock_guard l(mutex_);
    return doneReadingData_;
}

uint64_t KVRHLSStreamReader::nextMediaSequence() const
{
    std::lock_guard l(mutex_);
    return uint64_t(nextMediaSequence_);
}

double KVRHLSStreamReader::inputBitrate() const
{
    std::lock_guard l(mutex_);
    return inputBitrate_;
}

// Starts at most one download at a time: isBuffering_ is set here and cleared only by a failed or
// finished segment, a timeout, or a window-slip error. Each call that gets past the checks takes a
// new generation, so anything still reporting for an earlier attempt is ignored.
void KVRHLSStreamReader::maybeStartLoadingNextSegment()
{
    auto context = context_.lock();
    if (!context) return;
    int64_t sequence;
    uint64_t generation;
    {
        std::lock_guard l(mutex_);
        if (stopped_) return;
        if (!started_) {
            // The relay starts with the first segment the playlist lists;
            // before the context has a playlist there is nothing to start.
            if (!context->playlist()) return;
            nextMediaSequence_ = context->currentMediaSequence();
            started_ = true;
        }
        // Measured from the furthest read head, so loading pauses while 5242880 bytes are unread
        // ahead of it, and resumes once reads drain it below that.
        if (streamhandler_->dataAvailable() >= kLoadThreshold) return;
        if (isBuffering_) return;
        isBuffering_ = true;
        sequence = nextMediaSequence_;
        generation = ++generation_;
        KVRHLSPlaylistPtr playlist = context->playlist();
        // In a live playlist a sequence number that is not listed yet is still requested from the
        // context; loading ends only when an ended playlist lacks it.
        if (playlist && playlist->isEndlist() && !playlist->containsSequenceNumber(sequence)) {
            KVRLogWithSender(sender(this), QStringLiteral("Done reading data"));
            doneReadingData_ = true;
            return;
        }
    }
    // The lookup may answer later or on another thread, so it captures a weak pointer and the
    // request's generation and sequence number rather than the reader itself.
    std::weak_ptr<KVRHLSStreamReader> weak = weak_from_this();
    context->mediaSegmentWithMediaSequence(
        sequence, [weak, generation, sequence](KVRHLSPlaylistItemPtr item, std::optional<KVRHLSError> error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                KVRLogWithSender(sender(self.get()),
                                 QStringLiteral("Couldn't get the next segment URL! code = %1").arg(error->code));
                bool retry = false;
                {
                    std::lock_guard l(self->mutex_);
                    // A newer attempt or a stop has made this answer stale.
                    if (self->stopped_ || generation != self->generation_) return;
                    if (error->code == 2) {
                        // The segment fell out of a live playlist's window:
                        // go on with the first segment it lists now.
                        if (auto context = self->context_.lock()) {
                            // max keeps the sequence from moving backwards. For example, a request
                            // for 40 while the playlist now starts at 45 moves on to 45. If the
                            // context reported 38 instead, the sequence would stay at 40.
                            self->nextMediaSequence_ = std::max(sequence, context->currentMediaSequence());
                            self->relayedOfCurrentSegment_ = 0;
                            self->failedAttempts_ = 0;
                            self->isBuffering_ = false;
                            retry = true;
                        }
                    } else if (error->code == 3) {
                        self->doneReadingData_ = true;  // past the end of an ended playlist
                    }
                    // Code 1 (no playlist, the context closed): nothing more is loaded.
                }
                if (retry) {
                    // Both calls happen outside the lock, because maybeStartLoadingNextSegment
                    // takes mutex_ itself and std::mutex cannot be locked twice.
                    self->streamhandler_->endSegment();  // what is left of an abandoned segment
                    self->maybeStartLoadingNextSegment();
                }
                return;
            }
            if (!item) {
                KVRLogWithSender(sender(self.get()),
                                 QStringLiteral("Error: didn't receive the requested playlist item, but no error was given!"));
                return;
            }
            self->startDownload(generation, sequence, item);
        });
}

// Records the start time and deadline under the lock and arms the timer. The load itself starts
// outside mutex_, because the loader may call segmentData or segmentEnded before load() returns,
// and both of those take mutex_.
void KVRHLSStreamReader::startDownload(uint64_t generation, int64_t sequence, KVRHLSPlaylistItemPtr segment)
{
    std::weak_ptr<KVRHLSStreamReader> weak = weak_from_this();
    auto context = context_.lock();
    if (!context) return;
    {
        std::lock_guard l(mutex_);
        if (stopped_ || generation != generation_) return;
        currentMediaSegment_ = segment;
        segmentLoadingStartTime_ = std::chrono::steady_clock::now();
        currentSegmentLength_ = 0;
        // Two clocks are used: steady_clock only times the transfer for the log, while the
        // timeouts run on the scheduler's clock, which is also the one the timer fires on.
        lastSegmentDataNs_ = context->scheduler()->nowNanoseconds();
        segmentStartNs_ = lastSegmentDataNs_;
        segmentDeadlineNs_ = uint64_t(segmentDeadline(segment->duration()).count());
    }
    // segmentDeadline never returns less than 10 seconds, which equals the quiet limit, so the
    // first check always comes 10 seconds after the start.
    armSegmentTimeouts(generation,
                       std::min<std::chrono::nanoseconds>(kSegmentNoDataTimeout, segmentDeadline(segment->duration())));
    KVRLogWithSender(sender(this), QStringLiteral("Started loading segment (sequence number=%1 URL=%2)")
                                       .arg(sequence)
                                       .arg(segment->URL().toString()));
    // Started outside the lock: a loader may report before load() returns.
    auto con = loader_->load(
        segment->URL(),
        [weak, generation](const QByteArray& data) {
            if (auto self = weak.lock()) self->segmentData(generation, data);
        },
        [weak, generation](bool ok, const QString& error) {
            if (auto self = weak.lock()) self->segmentEnded(generation, ok, error);
        });
    bool cancel;
    {
        std::lock_guard l(mutex_);
        // con_ keeps the download only if this attempt still owns the slot. If the segment already
        // failed inside load(), isBuffering_ is false and nothing is stored. If it already
        // succeeded, the generation has moved on and the download is cancelled.
        const bool current = !stopped_ && generation == generation_ && isBuffering_;
        if (current) con_ = con;
        // Stopped, or given up (no data) before the loader returned.
        cancel = stopped_ || generation != generation_;
    }
    if (cancel && con) con->cancel();
}

// Example: a failed attempt relayed 1000 bytes. On the retry, a first chunk of 600 bytes is
// skipped whole. A second chunk of 600 (bytes 600–1199) skips 400 and writes its last 200. From
// then on relayedOfCurrentSegment_ simply follows the length.
void KVRHLSStreamReader::segmentData(uint64_t generation, const QByteArray& data)
{
    qsizetype skip = 0;
    {
        std::lock_guard l(mutex_);
        if (stopped_ || generation != generation_) return;
        if (auto context = context_.lock()) lastSegmentDataNs_ = context->scheduler()->nowNanoseconds();
        const uint64_t before = currentSegmentLength_;
        currentSegmentLength_ += uint64_t(data.size());
        // Bytes a failed earlier attempt already relayed are not sent twice.
        if (before < relayedOfCurrentSegment_)
            skip = qsizetype(std::min<uint64_t>(relayedOfCurrentSegment_ - before, uint64_t(data.size())));
        else
            relayedOfCurrentSegment_ = currentSegmentLength_;
        if (skip == data.size()) return;
        if (skip) relayedOfCurrentSegment_ = currentSegmentLength_;
    }
    // The handler has its own locks, so the write happens after mutex_ is released.
    streamhandler_->writeData(data.constData() + skip, size_t(data.size() - skip));
}

// Success advances the sequence number and loads on at once. A failure only clears isBuffering_
// and leaves the next attempt to the next read. The third failure of the same sequence number
// skips it.
void KVRHLSStreamReader::segmentEnded(uint64_t generation, bool ok, const QString& error)
{
    bool skipped = false;
    {
        std::lock_guard l(mutex_);
        if (stopped_ || generation != generation_) return;
        con_.reset();
        if (!ok) {
            // Tried again at the next read; meanwhile reads get the buffer or
            // filler. A segment that keeps failing is skipped.
            KVRLogWithSender(sender(this), QStringLiteral("Failed loading segment (sequence number = %1): %2")
                                               .arg(nextMediaSequence_)
                                               .arg(error));
            isBuffering_ = false;
            // Below the limit the sequence number and relayedOfCurrentSegment_ are kept, so the
            // retry resumes the same segment, and the handler keeps its partial packet so the
            // retry's bytes complete it.
            if (++failedAttempts_ < kMaxSegmentAttempts) return;
            KVRLogWithSender(sender(this), QStringLiteral("Skipping segment (sequence number = %1) after %2 attempts")
                                               .arg(nextMediaSequence_)
                                               .arg(failedAttempts_));
            // The guard keeps the signed sequence number from overflowing; at the maximum it stays
            // put.
            if (nextMediaSequence_ < std::numeric_limits<int64_t>::max()) ++nextMediaSequence_;
            failedAttempts_ = 0;
            relayedOfCurrentSegment_ = 0;
            currentMediaSegment_.reset();
            skipped = true;
        }
    }
    if (!ok) {
        // A retry goes on right after the bytes relayed so far (a partial
        // packet among them stays for it); a skipped segment's rest is dropped.
        if (skipped) streamhandler_->endSegment();
        return;
    }
    {
        std::lock_guard l(mutex_);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - segmentLoadingStartTime_).count();
        const double duration = currentMediaSegment_ ? currentMediaSegment_->duration() : 0;
        // The rate is bytes per second of media (the playlist's duration), not of transfer. For
        // example, 3,000,000 bytes for 6 seconds gives 500000.
        if (duration > 0) inputBitrate_ = double(currentSegmentLength_) / duration;
        KVRLogWithSender(sender(this),
                         QStringLiteral("Finished loading segment (sequence number = %1) in %2 seconds (%3 KB/s). \n"
                                        "Segment duration: %4 seconds, size: %5, bitrate: %6 bytes/s")
                             .arg(nextMediaSequence_)
                             .arg(seconds, 0, 'f', 2)
                             .arg(seconds > 0 ? double(currentSegmentLength_) / 1024.0 / seconds : 0.0, 0, 'f', 2)
                             .arg(duration, 0, 'f', 2)
                             .arg(currentSegmentLength_)
                             .arg(inputBitrate_, 0, 'f', 2));
        // Fetching took longer than playing the segment takes.
        if (duration > 0 && seconds > duration)
            KVRLogWithSender(sender(this), QStringLiteral("WARNING: transfer rate too low! Buffer underruns may occur!"));
        if (nextMediaSequence_ < std::numeric_limits<int64_t>::max()) ++nextMediaSequence_;
        failedAttempts_ = 0;
        relayedOfCurrentSegment_ = 0;
        isBuffering_ = false;
        currentMediaSegment_.reset();
    }
    // A segment whose length is not a multiple of 188 leaves a partial
    // packet: it is dropped, so the next segment is cut from its own start.
    streamhandler_->endSegment();
    maybeStartLoadingNextSegment();
}

// Three times the duration, clamped. For example, 6 s gives 18 s, 2 s gives 6 s raised to 10 s,
// and 25 s gives 75 s capped at 60 s. NaN fails duration > 0 and gets the low bound; infinity
// passes the high-bound test.
std::chrono::nanoseconds KVRHLSStreamReader::segmentDeadline(double duration)
{
    const std::chrono::nanoseconds low = kSegmentMinimumDeadline;
    const std::chrono::nanoseconds high = kSegmentMaximumDeadline;
    // NaN, negative and huge durations land on the bounds.
    if (!(duration > 0)) return low;
    const double wanted = 3.0 * duration * 1e9;
    if (wanted >= double(high.count())) return high;
    return std::max(low, std::chrono::nanoseconds(std::llround(wanted)));
}

// One-shot timer on the context's scheduler; the captured generation lets a timer outlived by its
// download return at once.
void KVRHLSStreamReader::armSegmentTimeouts(uint64_t generation, std::chrono::nanoseconds delay)
{
    auto context = context_.lock();
    if (!context) return;
    std::weak_ptr<KVRHLSStreamReader> weak = weak_from_this();
    context->scheduler()->after(delay, [weak, generation] {
        if (auto self = weak.lock()) self->checkSegmentTimeouts(generation);
    });
}

// Either re-arms for when the quiet limit or the deadline could next be reached, or gives the
// segment up. Example: an 18 s deadline, checked at 10 s with the last data at 7 s, gives idle 3
// s, so it re-arms for min(7 s, 8 s) = 7 s. If the clock reads earlier than a stored time, the
// difference counts as 0.
void KVRHLSStreamReader::checkSegmentTimeouts(uint64_t generation)
{
    auto context = context_.lock();
    if (!context) return;
    const uint64_t now = context->scheduler()->nowNanoseconds();
    const uint64_t quietLimit = uint64_t(std::chrono::nanoseconds(kSegmentNoDataTimeout).count());
    std::shared_ptr<KVRHLSSegmentLoader::Download> con;
    uint64_t received = 0;
    int64_t sequence = 0;
    uint64_t rearm = 0;
    uint64_t deadline = 0;
    bool overdue = false;
    {
        std::lock_guard l(mutex_);
        if (stopped_ || generation != generation_ || !isBuffering_ || !currentMediaSegment_) return;
        const uint64_t idle = now >= lastSegmentDataNs_ ? now - lastSegmentDataNs_ : 0;
        const uint64_t elapsed = now >= segmentStartNs_ ? now - segmentStartNs_ : 0;
        deadline = segmentDeadlineNs_;
        overdue = elapsed >= deadline;
        // Data came meanwhile and the whole time is not up: look again when
        // the quiet time or the whole time could be up.
        if (!overdue && idle < quietLimit) rearm = std::min(quietLimit - idle, deadline - elapsed);
        // When neither limit is reached both terms are positive, so rearm is 0 only when the
        // download is overdue or quiet for 10 seconds.
        if (!rearm) {
            // Given up: whatever the download still reports is dropped.
            sequence = nextMediaSequence_;
            received = currentSegmentLength_;
            con = std::move(con_);
            // The new generation silences whatever the download still reports. Unlike a failure,
            // the sequence advances at once with no retry.
            ++generation_;
            if (nextMediaSequence_ < std::numeric_limits<int64_t>::max()) ++nextMediaSequence_;
            failedAttempts_ = 0;
            relayedOfCurrentSegment_ = 0;
            currentMediaSegment_.reset();
            isBuffering_ = false;
        }
    }
    if (rearm) {
        armSegmentTimeouts(generation, std::chrono::nanoseconds(rearm));
        return;
    }
    if (overdue)
        KVRLogWithSender(sender(this), QStringLiteral("Segment (sequence number = %1) not loaded within %2 seconds after "
                                                      "%3 bytes: skipping it")
                                           .arg(sequence)
                                           .arg(double(deadline) / 1e9, 0, 'f', 1)
                                           .arg(received));
    else
        KVRLogWithSender(sender(this), QStringLiteral("No data for segment (sequence number = %1) in %2 seconds after %3 "
                                                      "bytes: skipping it")
                                           .arg(sequence)
                                           .arg(qlonglong(kSegmentNoDataTimeout.count()))
                                           .arg(received));
    if (con) con->cancel();
    // Drops the abandoned segment's partial packet so the next segment starts on a packet
    // boundary.
    streamhandler_->endSegment();  // what is left of the abandoned segment
    maybeStartLoadingNextSegment();
}

// If this cursor has fewer than 512000 bytes ready and the playlist is not done, the call sleeps
// for one second before answering. It then hands out data, reports Ended, or answers with filler.
// Loading is nudged unless the buffer already held kLoadThreshold bytes before the read.
KVRHLSStreamReader::Read KVRHLSStreamReader::readDataOfLength(uint64_t& cursor, uint64_t length,
                                                              const DataCompletion& completion)
{
    bool done;
    Sleeper sleeper;
    {
        std::lock_guard l(mutex_);
        done = doneReadingData_;
        sleeper = sleeper_;
    }
    // New data does not end the wait early; only a stop does, and only in the default sleeper.
    if (streamhandler_->dataAvailable(cursor) < kLowWaterMark && !done) {
        if (sleeper)
            sleeper(std::chrono::seconds(1));
        else
            defaultSleep(std::chrono::seconds(1));
        KVRLogWithSender(sender(this), QStringLiteral("Sleeping.."));
    }
    bool stopped, buffering;
    {
        std::lock_guard l(mutex_);
        stopped = stopped_;
        buffering = isBuffering_;
        done = doneReadingData_;
    }
    if (stopped) return Read::Stopped;
    const uint64_t available = streamhandler_->dataAvailable(cursor);
    const uint64_t m = std::min(length, available);
    bool full = false;
    Read result = Read::Delivered;
    if (m > 0) {
        full = streamhandler_->dataAvailable() >= kLoadThreshold;
        // The handler rounds down to whole packets, so less than one packet ready gives an empty
        // block.
        completion(streamhandler_->readDataWithLength(cursor, length));
    } else if (done) {
        result = Read::Ended;
    } else {
        readNullPacketsOfLength(length, completion);
        KVRLogWithSender(sender(this), QStringLiteral("BUFFER UNDERRUN!!!!: stopped = %1 Bufering= %2")
                                           .arg(int(stopped))
                                           .arg(int(buffering)));
    }
    if (!full) maybeStartLoadingNextSegment();
    return result;
}

void KVRHLSStreamReader::readNullPacketsOfLength(uint64_t length, const DataCompletion& completion)
{
    // Rounded down to whole groups of 16 packets; a request for 40 packets and a bit gets 32, and
    // one below 16 packets gets an empty block.
    size_t count = size_t(length / kPacketSize);
    count -= count % kFillerGranule;
    completion(dataWithNullPackets(count));
}

// Each packet is 4 zero bytes and then the packet, the same layout processTSFrame produces, padded
// with 0xFF. The low four bits of its fourth header byte run through 0–15, and because
// readNullPacketsOfLength always asks for whole groups of 16, consecutive blocks continue that
// count without a jump.
QByteArray KVRHLSStreamReader::dataWithNullPackets(size_t count)
{
    QByteArray data(qsizetype(count * kPacketSize), char(0xFF));
    for (size_t i = 0; i < count; ++i) {
        auto* p = reinterpret_cast<uint8_t*>(data.data()) + i * kPacketSize;
        std::memset(p, 0, 4);
        p[4] = 0x47;
        p[5] = 0x1F;
        p[6] = 0xFF;
        p[7] = uint8_t(0x10 | (i % 16));
    }
    return data;
}

// After this, loading and reads stop: every pending lookup, report and timer finds a changed
// generation or stopped_, reads return Stopped, and the default sleeper wakes. The download is
// cancelled outside the lock, and clearing the handler moves every cursor to the empty window.
void KVRHLSStreamReader::stopReading()
{
    std::shared_ptr<KVRHLSSegmentLoader::Download> con;
    {
        std::lock_guard l(mutex_);
        stopped_ = true;
        ++generation_;
        con = std::move(con_);
        currentMediaSegment_.reset();
    }
    stopCondition_.notify_all();
    if (con) con->cancel();
    streamhandler_->clearData();
}
