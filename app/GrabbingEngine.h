#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QString>

#include "app/AudioFrameSource.h"
#include "app/EngineLoop.h"
#include "app/KeyframeSchedule.h"
#include "app/TransportStreamData.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/settings/Edition.h"

class DisplayStream;
class FrameManager;
class MPEG2TSEncoder;

// The capture engine of one mirroring session: a display stream of NV12
// surfaces, a paced video loop that encodes them, system audio (captured or
// silent), the multiplexer on its own queue, delivery of the live transport
// stream to the television's reads, and the latency control that cuts
// capture time out when the television falls too far behind.
//
// Threads: prepare, start, stop and position updates on the main thread;
// the four named serial queues; the readers' HTTP connection threads. A
// read may block its caller until data exists; every wait ends when a stop
// is requested.
//
// The system audio talks to the sound server, which may take seconds to
// answer (or time out): switching the output device, starting the capture,
// stopping it and putting the saved output back all run on a fifth queue,
// the audio control queue, in the order the sessions asked for them, so a
// start or stop never waits for the server. With audio on, the video loop
// starts once the capture runs (or has failed), so that sound and pictures
// begin together; until then a read waits, as it waits for any data, and a
// stop ends that wait. A session's capture handlers
// reach the engine through a gate that the stop closes (waiting only for a
// handler already inside), so nothing they do outlives the session's
// FrameManager; the capture itself is stopped later on the control queue,
// and the engine's destruction waits for that.
class GrabbingEngine {
public:
    struct VideoSettings {
        uint32_t width = 1920;
        uint32_t height = 1080;
        uint32_t framesPerSecond = 30;
        uint32_t vbvBufferSize = 300;           // kbit
        int32_t playbackAccelerationMargin = 2;  // seconds
    };

    // Quality preset (user default "videoSettingsPreset") for an edition.
    static VideoSettings videoSettingsForPreset(int64_t preset, Edition edition);

    // What the engine runs on. Tests give a fake clock and fake schedulers
    // for the video and audio loops; null members mean the real ones.
    struct Environment {
        Clock* clock = nullptr;
        Scheduler* videoScheduler = nullptr;
        Scheduler* audioScheduler = nullptr;
        // X server of the display streams (empty: $DISPLAY).
        std::string xDisplay;
        // Log lines; by default they go to KVRLogWithSender with the engine
        // as sender.
        std::function<void(const QString&)> log;
        // Runs a block on the main thread and waits (MainThread::sync by
        // default); false when it could not run.
        std::function<bool(const std::function<void()>&)> runOnMainThread;
    };

    // Pacing of one video step on a fixed grid of one period.
    struct PacingDecision {
        uint64_t dueTime = 0;   // grid time this step captures for
        uint64_t waitNs = 0;    // wait before capturing (0: at once)
        uint64_t missed = 0;    // due times that passed (n), 0 when on time
    };
    // now: monotonic time of the step; nextDue: the grid time the step was
    // scheduled for (0 before the first frame or after a window).
    static PacingDecision pacingDecision(uint64_t now, uint64_t nextDue, uint64_t periodNs);
    static constexpr uint64_t kPacingToleranceNs = 10'000'000;

    struct AccelerationInput {
        uint64_t now = 0;
        int64_t delay = 0;
        int64_t margin = 0;
        int64_t lastDelay = 0;
        uint64_t lastEndTime = 0;
        uint64_t periodNs = 0;
        int64_t excessCap = 0;  // 0: no cap
    };
    struct AccelerationDecision {
        bool accepted = false;  // false: the update is ignored (settling, control off)
        bool openWindow = false;
        int64_t excess = 0;  // window length when one opens
    };
    static AccelerationDecision accelerationDecision(const AccelerationInput& input);

    static GrabbingEngine& sharedGrabbingEngine();

    // Whether the virtual audio device's capture device exists (the shell
    // offers system audio only then).
    static bool isAudioDriverInstalled();

    GrabbingEngine();
    explicit GrabbingEngine(Environment environment);
    ~GrabbingEngine();
    GrabbingEngine(const GrabbingEngine&) = delete;
    GrabbingEngine& operator=(const GrabbingEngine&) = delete;

    // Prepares a session from the user defaults "videoSettingsPreset" and
    // "enableAudio". A session that is still prepared is stopped first.
    void initializeWithDisplayID(uint32_t displayID);
    // The same with the choices given (tools and tests).
    void prepareSession(uint32_t displayID, int64_t preset, bool enableAudio);

    void startGrabbing();
    void stopGrabbing();

    // The next live data. Ostrel: one whole multiplexer buffer whatever
    // maxLength says. Vantrel: at most maxLength bytes; the rest of a buffer
    // stays with that reader for its next read, and a reader without a rest
    // starts on a packet boundary. Empty when no session is prepared or the
    // session stops. Starts the capture on the first read.
    TransportStreamData tsDataOfMaxLength(uint64_t maxLength, uint64_t readerID = 0);
    // readerID 0 stands for a reader that cannot be told apart from others
    // and is served as it comes. Any other id is one reader (one HTTP
    // response): its first read is a join, and a joining reader starts
    // clean. What nobody has read yet is dropped, the next picture is an IDR
    // with its parameter sets, and the reader's first bytes are the table
    // round written just before it; a few more IDR pictures follow in the
    // reader's first seconds while it stays (KeyframeSchedule), and none
    // after them. A reader that keeps reading is never cut.
    // Forgets what a reader had left over (its connection ended); its id is
    // not served again as the same reader.
    void readerFinished(uint64_t readerID);

    // What a read does for a reader, decided before it is served.
    enum class ReadKind { Steady, Join };
    // knownReader: the reader id was served before and has not finished.
    static ReadKind readKind(uint64_t readerID, bool knownReader);
    uint64_t joinCount() const { return joinCount_.load(); }

    void encodeAvailableMpeg2TsData();
    void grabVideoFrame();
    void generateSilentAudioDataChunk();

    // The audio layer's entry points (called on the audio capture queue).
    // By default system audio is captured on the sound server.
    void setAudioFrameSourceFactory(AudioFrameSourceFactory factory);
    void captureOutputDidOutputSampleBuffer(const uint8_t* aac, size_t length, uint64_t presentationTimeNs);
    void captureOutputDidDropSampleBuffer();
    // The capture broke during the session: silent audio from now on.
    void audioCaptureDidFail(const QString& reason);

    // Latency control: the television's play position in seconds.
    void updateCurrentTrackPosition(double position);
    void acceleratePlaybackForDelay(int64_t delay);

    uint64_t playbackAccelerationStart() const;
    void setPlaybackAccelerationStart(uint64_t value);
    uint64_t playbackAccelerationEnd() const;
    void setPlaybackAccelerationEnd(uint64_t value);
    uint64_t lastPlaybackAccelerationEndTime() const { return lastPlaybackAccelerationEndTime_.load(); }
    void setLastPlaybackAccelerationEndTime(uint64_t value) { lastPlaybackAccelerationEndTime_ = value; }

    bool isGrabbing() const { return isGrabbing_.load(); }
    bool isSessionPrepared() const { return sessionPrepared_.load(); }
    bool terminateOperation() const { return terminateOperation_.load(); }
    VideoSettings videoSettings() const;
    bool enableAudio() const { return enableAudio_; }
    uint32_t displayID() const { return displayID_; }
    int64_t playbackAccelerationMargin() const { return playbackAccelerationMargin_.load(); }
    int64_t lastPlaybackDelay() const { return lastPlaybackDelay_.load(); }
    uint64_t prevScreenFrameCaptureTime() const { return prevScreenFrameCaptureTime_.load(); }
    // The multiplexer's clock origin and cut-out time (0 without a session).
    uint64_t startPlaybackTimestamp() const;
    uint64_t playbackTimeOffset() const;

    struct Statistics {
        size_t queuedOutputBuffers = 0;
        size_t queuedVideoChunks = 0;
        size_t queuedAudioChunks = 0;
        uint64_t framesCaptured = 0;
        uint64_t framesDropped = 0;
    };
    // Waits for a delivery in progress.
    Statistics statistics();

    bool isDisplayStreamSerialQueueRunning() const { return isDisplayStreamSerialQueueRunning_.load(); }
    bool isVideoEncodingSerialQueueRunning() const { return videoLoop_.isRunning(); }
    bool isAudioCaptureSerialQueueRunning() const;
    bool isMpeg2tsEncodingSerialQueueRunning() const { return muxLoop_.isRunning(); }

    SerialQueue& displayStreamSerialQueue() { return displayStreamSerialQueue_; }
    SerialQueue& audioCaptureSerialQueue() { return audioCaptureSerialQueue_; }
    // Where the system audio's start and stop run (tests wait on it).
    SerialQueue& audioControlSerialQueue() { return audioControlSerialQueue_; }

private:
    struct AudioGate;
    struct AudioSession;

    void startGrabbingForSession(uint64_t generation);
    // On the audio control queue: the session's source is made and started,
    // silence takes over when it captures nothing, then the video loop
    // starts (unless the session stopped meanwhile).
    void startSystemAudio(const std::shared_ptr<AudioSession>& session, const AudioFrameSourceFactory& factory);
    void captureVideoFrame(uint64_t dueTime, bool restartGrid);
    void scheduleVideoStep(uint64_t delayNs);
    void displayStreamFrame(int status, const void* surface, int error);
    void notifyWaiters();
    void requestStop();
    void log(const QString& line);
    uint64_t periodNs() const;
    int64_t mediaTimeNow(uint64_t now) const;
    TransportStreamData serveRemainder(uint64_t readerID, uint64_t maxLength);

    Environment env_;
    Clock& clock_;

    // Session.
    std::unique_ptr<DisplayStream> displayStream_;
    uint32_t displayID_ = 0;
    VideoSettings videoSettings_;
    bool enableAudio_ = false;
    std::unique_ptr<FrameManager> frameManager_;
    std::unique_ptr<MPEG2TSEncoder> mpeg2tsEncoder_;
    // The running session's system audio (main thread, under activityLock);
    // its source lives on the audio control queue.
    std::shared_ptr<AudioSession> audioCaptureSession_;
    AudioFrameSourceFactory audioFactory_;
    std::atomic<bool> isGrabbing_{false};
    std::atomic<bool> terminateOperation_{true};
    std::atomic<bool> sessionPrepared_{false};
    std::atomic<uint64_t> sessionGeneration_{0};
    std::atomic<uint64_t> prevScreenFrameCaptureTime_{0};
    uint64_t nextVideoDueTime_ = 0;  // video queue only
    std::atomic<uint64_t> framesCaptured_{0};
    std::atomic<uint64_t> framesDropped_{0};

    // Silence generator grid (audio queue only).
    bool silenceAnchored_ = false;
    uint64_t silenceAnchor_ = 0;
    uint64_t silenceIndex_ = 0;

    SerialQueue displayStreamSerialQueue_{"SkyvaneTVDisplayStreamSerialQueue"};
    SerialQueue videoEncodingSerialQueue_{"SkyvaneTVVideoCaptureSerialQueue"};
    SerialQueue audioCaptureSerialQueue_{"SkyvaneTVAudioCaptureSerialQueue"};
    SerialQueue mpeg2tsEncodingSerialQueue_{"SkyvaneTVMpeg2tsEncodingSerialQueue"};
    // Declared after the queues the audio source uses, so that it is
    // drained (the source stopped) before they go.
    SerialQueue audioControlSerialQueue_{"SkyvaneTVAudioControlSerialQueue"};
    QueueScheduler videoQueueScheduler_{videoEncodingSerialQueue_};
    QueueScheduler audioQueueScheduler_{audioCaptureSerialQueue_};
    QueueScheduler muxQueueScheduler_{mpeg2tsEncodingSerialQueue_};
    EngineLoop videoLoop_;
    EngineLoop silenceLoop_;
    EngineLoop muxLoop_;
    std::atomic<bool> isDisplayStreamSerialQueueRunning_{false};
    std::atomic<bool> isAudioCaptureRunning_{false};

    std::mutex activityLock;
    // Wakes waits on data, on the display stream's end and on stops.
    std::mutex signalMutex_;
    std::condition_variable signal_;

    // Latency control.
    std::atomic<int64_t> playbackAccelerationMargin_{2'000'000'000};
    std::atomic<int64_t> lastPlaybackDelay_{0};
    mutable std::mutex windowMutex_;
    std::atomic<uint64_t> playbackAccelerationStart_{0};
    std::atomic<uint64_t> playbackAccelerationEnd_{0};
    std::atomic<uint64_t> lastPlaybackAccelerationEndTime_{0};

    // Vantrel: what each reader has left of its last buffer.
    std::mutex remainderMutex_;
    std::map<uint64_t, TransportStreamData> tsDataToDeliver_;
    static constexpr size_t kMaxReadersWithRemainder = 16;

    // Readers served so far and not finished (remainderMutex_), oldest first.
    std::deque<uint64_t> knownReaders_;
    static constexpr size_t kMaxKnownReaders = 16;
    std::atomic<uint64_t> joinCount_{0};
    // IDR pictures that joining readers still get.
    KeyframeSchedule keyframeSchedule_;

    // The last finished acceleration window (windowMutex_): audio captured
    // inside it is dropped, audio captured before it keeps the offset that
    // held then. Audio timestamps never go down (audio queue only).
    uint64_t lastWindowStart_ = 0;
    uint64_t lastWindowEnd_ = 0;
    uint64_t offsetBeforeLastWindow_ = 0;
    uint64_t lastAudioTimestamp_ = 0;
};
