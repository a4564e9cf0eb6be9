#pragma once

#include "KVRDLNA/HLSClient/KVRHLSPlaylist.h"
#include "KVRDLNA/HLSClient/KVRHLSPlaylistLoader.h"
#include "KVRDLNA/HLSClient/KVRLiveReaderSlot.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class Scheduler;
class SerialQueue;

inline const QString KVRHLSClientErrorDomain = QStringLiteral("com.kelvorotv.HLSClient");
// The user default that picks the variant of a multivariant playlist:
// 0 the second-highest bandwidth, 1 the one below the middle, else the lowest.
inline const QString KVRHLSBandWidthSettingKey = QStringLiteral("HLSBandWidth_Setting");

struct KVRHLSError {
    QString domain = KVRHLSClientErrorDomain;
    int code = 0;  // 1 no playlist to open, 2 before the first segment, 3 beyond the end
    QString description;
};

class KVRHLSStreamReader;

class KVRHLSClientContext;
using KVRHLSClientContextPtr = std::shared_ptr<KVRHLSClientContext>;

// One relayed HLS source, or the live screen, under an id: its playlists,
// the reload cycle of a live playlist and the segment lookup. Timers run on
// the context's scheduler (its serial queue "com.kelvorotv.hlsclient");
// playlist and pending request are guarded by the context's lock, so load
// results may arrive on any thread.
class KVRHLSClientContext : public std::enable_shared_from_this<KVRHLSClientContext> {
public:
    using OpenCompletion = std::function<void(std::optional<KVRHLSError>)>;
    using SegmentHandler = std::function<void(KVRHLSPlaylistItemPtr, std::optional<KVRHLSError>)>;
    using URLHandler = std::function<void(std::optional<QUrl>, std::optional<KVRHLSError>)>;

    // Deepest chain of multivariant playlists followed before the open fails.
    static constexpr int kMaxPlaylistLevels = 4;
    // Failed reloads are retried after 1 s, then twice as long each time up to this.
    static constexpr std::chrono::milliseconds kMaxReloadBackoff{16000};
    // Every playlist load (the open, a variant, a reload) must end within
    // this, however steadily its bytes trickle in (three times the loader's
    // no-data time-out): a later one is cancelled and counts as failed.
    static constexpr std::chrono::seconds kPlaylistLoadDeadline{15};

    // Without a scheduler the context makes its own queue; without a loader
    // it uses the standard one.
    static KVRHLSClientContextPtr initWithPlaylistURL(const QUrl& url,
                                                      std::shared_ptr<Scheduler> scheduler = nullptr,
                                                      std::shared_ptr<KVRHLSPlaylistLoader> loader = nullptr);
    static KVRHLSClientContextPtr initWithPlaylistData(const QByteArray& data,
                                                       std::shared_ptr<Scheduler> scheduler = nullptr,
                                                       std::shared_ptr<KVRHLSPlaylistLoader> loader = nullptr);
    static KVRHLSClientContextPtr initWithPlaylistDataBaseURL(const QByteArray& data, const QUrl& baseURL);
    ~KVRHLSClientContext();

    void openWithCompletionBlock(OpenCompletion completion);
    void close();
    bool isClosed() const;

    const QString& contextID() const { return contextID_; }
    void setContextID(const QString& id) { contextID_ = id; }
    const std::optional<QUrl>& playlistURL() const { return playlistURL_; }
    const QString& rendererAlias() const { return rendererAlias_; }
    void setRendererAlias(const QString& alias) { rendererAlias_ = alias; }

    KVRHLSPlaylistPtr playlist() const;
    KVRHLSPlaylistPtr variantPlaylist() const;
    int64_t currentStreamIndex() const;
    int64_t currentMediaSequence() const;
    std::optional<QUrl> currentStreamPlaylistURL() const;

    void mediaSegmentWithMediaSequence(int64_t sequence, SegmentHandler handler);
    void mediaSegmentURLWithMediaSequence(int64_t sequence, URLHandler handler);

    // The relay's stream reader, made on first use (by the installed factory
    // when there is one); none once the context closed.
    std::shared_ptr<KVRHLSStreamReader> streamReader();
    using StreamReaderFactory = std::function<std::shared_ptr<KVRHLSStreamReader>(const KVRHLSClientContextPtr&)>;
    static void setStreamReaderFactory(StreamReaderFactory factory);

    // The live reader of the "/mirror" path.
    KVRLiveReaderSlot& liveReaderSlot() { return liveReaderSlot_; }

    // Where the context's timers run (its queue, or the one it was given).
    const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

    QString httpContentType() const;
    QString didlContentType() const;
    QString protocolInfo() const;
    QString contentFeatures() const;
    uint64_t contentLength() const { return 0; }

    // Variant index for n variants (lowest bandwidth first) and a setting.
    static int64_t variantIndexForSetting(int64_t variantCount, int64_t setting);
    // Bounds of the reload delay: a playlist's durations are outside input.
    static constexpr double kMinReloadDelay = 0.5;
    static constexpr double kMaxReloadDelay = 3600;
    // The reload delay of a live playlist (seconds), within the bounds above.
    static double reloadDelay(const KVRHLSPlaylist& playlist, bool minimumInitialDelay);
    // The wait before retry `failures` (1, 2, ...) of a failed reload.
    static std::chrono::milliseconds reloadBackoff(int failures);

private:
    KVRHLSClientContext(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<KVRHLSPlaylistLoader> loader);

    void loadPlaylistWithURL(const QUrl& url, std::function<void(KVRHLSPlaylistPtr, std::optional<QString>)> done);
    void openWithPlaylist(KVRHLSPlaylistPtr playlist, OpenCompletion completion, int level);
    void schedulePlaylistReloadWithMinimumInitialDelay(bool minimumInitialDelay);
    void scheduleReloadAfter(std::chrono::nanoseconds delay, KVRHLSPlaylistPtr current);
    void reloadStreamPlaylist();
    void lookUpMediaSegment(int64_t sequence, SegmentHandler handler);
    void runPendingRequest(KVRHLSPlaylistPtr loaded);

    struct PendingLoad;

    QString contextID_;
    std::optional<QUrl> playlistURL_;
    QString rendererAlias_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<KVRHLSPlaylistLoader> loader_;
    std::optional<QByteArray> playlistData_;

    mutable std::mutex mutex_;  // guards what follows
    KVRHLSPlaylistPtr playlist_;
    KVRHLSPlaylistPtr variantPlaylist_;
    int64_t currentStreamIndex_ = -1;
    std::function<bool(const KVRHLSPlaylist&)> playlistReloadHandlerBlock_;
    uint64_t pendingGeneration_ = 0;
    std::shared_ptr<KVRHLSStreamReader> streamReader_;
    int reloadFailures_ = 0;
    bool closed_ = false;
    // Loads under way, cancelled when the context closes.
    std::vector<std::shared_ptr<PendingLoad>> pendingLoads_;

    KVRLiveReaderSlot liveReaderSlot_;
};
