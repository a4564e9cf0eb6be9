#pragma once

#include "KVRDLNA/HLSClient/KVRHLSPlaylistItem.h"
#include "KVRDLNA/HLSClient/KVRHLSSegmentLoader.h"
#include "KVRDLNA/HLSClient/KVRHLSTransportStreamHandler.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class KVRHLSClientContext;

// The data side of the HLS relay: downloads the current playlist's media
// segments one after the other and feeds them to the transport-stream
// handler, from which the "/hls" responses read. While the download falls
// behind, reads are answered with null packets so that the television keeps
// receiving data. Each response reads through its own cursor.
class KVRHLSStreamReader : public std::enable_shared_from_this<KVRHLSStreamReader> {
public:
    static constexpr uint64_t kLoadThreshold = 5242880;
    static constexpr uint64_t kLowWaterMark = 512000;
    static constexpr size_t kPacketSize = KVRHLSTransportStreamHandler::kOutputPacketSize;
    static constexpr size_t kFillerGranule = 16;
    // A segment that fails this often (refused URL, too large, error status,
    // network failure) is skipped, so that one bad segment cannot hold the
    // relay on filler for good.
    static constexpr int kMaxSegmentAttempts = 3;
    // A segment download that receives no byte for this long (a server that
    // accepted and went silent, before or inside the body) is given up and
    // the relay goes on with the next segment. It is not tried again: the
    // television has already been on filler for this long, and the live
    // window moves on meanwhile.
    static constexpr std::chrono::seconds kSegmentNoDataTimeout{10};
    // However steadily its bytes trickle in, a segment download must end
    // within three times the segment's duration, at least
    // kSegmentMinimumDeadline and at most kSegmentMaximumDeadline (the
    // duration is the playlist's word); a later one is given up like a
    // silent one.
    static constexpr std::chrono::seconds kSegmentMinimumDeadline{10};
    static constexpr std::chrono::seconds kSegmentMaximumDeadline{60};
    static std::chrono::nanoseconds segmentDeadline(double duration);

    using DataCompletion = std::function<void(const QByteArray& data)>;
    // Waits for the given time (or less when the reader stops).
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static std::shared_ptr<KVRHLSStreamReader> initWithContext(const std::shared_ptr<KVRHLSClientContext>& context,
                                                               std::shared_ptr<KVRHLSSegmentLoader> loader = nullptr);
    ~KVRHLSStreamReader();

    void prebuffer();
    // The cursor a new GET response starts from: the start of the kept window.
    uint64_t resetConnection();
    // The cursor of a response that does not rewind (HEAD): the read head.
    uint64_t currentPosition() const;

    enum class Read {
        Delivered,  // the completion ran (data, filler, or an empty block)
        Ended,      // the playlist ended and every byte was read
        Stopped,    // the reader was stopped; the completion did not run
    };
    // May block the caller for 1 second when the buffer is low.
    Read readDataOfLength(uint64_t& cursor, uint64_t length, const DataCompletion& completion);
    void stopReading();

    void readNullPacketsOfLength(uint64_t length, const DataCompletion& completion);
    static QByteArray dataWithNullPackets(size_t count);

    bool isStopped() const;
    bool isBuffering() const;
    bool doneReadingData() const;
    uint64_t nextMediaSequence() const;
    double inputBitrate() const;
    KVRHLSTransportStreamHandler& streamhandler() { return *streamhandler_; }

    void setSleeper(Sleeper sleeper);

private:
    KVRHLSStreamReader(const std::shared_ptr<KVRHLSClientContext>& context, std::shared_ptr<KVRHLSSegmentLoader> loader);

    void maybeStartLoadingNextSegment();
    void startDownload(uint64_t generation, int64_t sequence, KVRHLSPlaylistItemPtr segment);
    void segmentData(uint64_t generation, const QByteArray& data);
    void segmentEnded(uint64_t generation, bool ok, const QString& error);
    void armSegmentTimeouts(uint64_t generation, std::chrono::nanoseconds delay);
    void checkSegmentTimeouts(uint64_t generation);
    void defaultSleep(std::chrono::milliseconds duration);

    std::weak_ptr<KVRHLSClientContext> context_;
    std::shared_ptr<KVRHLSSegmentLoader> loader_;
    std::unique_ptr<KVRHLSTransportStreamHandler> streamhandler_;

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable stopCondition_;
    Sleeper sleeper_;
    bool started_ = false;
    int64_t nextMediaSequence_ = 0;
    KVRHLSPlaylistItemPtr currentMediaSegment_;
    std::chrono::steady_clock::time_point segmentLoadingStartTime_;
    uint64_t currentSegmentLength_ = 0;
    uint64_t lastSegmentDataNs_ = 0;  // on the context's scheduler's clock
    uint64_t segmentStartNs_ = 0;     // the same clock
    uint64_t segmentDeadlineNs_ = 0;  // how long the current download may take
    // Bytes of the current sequence number already relayed by a download
    // that failed: a retry skips them instead of relaying them twice.
    uint64_t relayedOfCurrentSegment_ = 0;
    int failedAttempts_ = 0;  // of the current sequence number
    double inputBitrate_ = 0;
    bool isBuffering_ = false;
    bool stopped_ = false;
    bool doneReadingData_ = false;
    uint64_t generation_ = 0;  // of the current download; stale reports are ignored
    std::shared_ptr<KVRHLSSegmentLoader::Download> con_;
};
