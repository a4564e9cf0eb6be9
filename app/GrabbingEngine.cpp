#include "app/GrabbingEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include "KVRCommon/KVRLog.h"
#include "app/ADTSFrame.h"
#include "app/FrameManager.h"
#include "app/MPEG2TSEncoder.h"
#include "app/SystemAudioCaptureSession.h"
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/dispatch/MainThread.h"
#include "platform/display/DisplayStream.h"
#include "platform/settings/Defaults.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000ULL;
constexpr int64_t kMarginStep = 100'000'000;
constexpr int64_t kSettlingNs = 1'000'000'000;
constexpr int64_t kVantrelExcessCap = 4'000'000'000;
constexpr uint64_t kDelayWarningNs = 500'000'000;
constexpr uint64_t kSilenceCatchUpLimitNs = kSecond;

// Media time of silent frame k: k * 1024 / 44100 s, exactly, without overflow.
uint64_t silentFrameTime(uint64_t k)
{
    constexpr uint64_t rate = 44100;
    constexpr uint64_t perRate = 1024 * kSecond;  // 1024 samples in ns * rate
    return (k / rate) * perRate + (k % rate) * perRate / rate;
}

}  // namespace

// What a session's capture handlers pass to reach the engine: shared while a
// handler runs, closed (exclusively) by the stop.
struct GrabbingEngine::AudioGate {
    std::shared_mutex mutex;
    bool open = true;
};

// One session's system audio. The source is made, started, stopped and
// dropped on the audio control queue only.
struct GrabbingEngine::AudioSession {
    std::shared_ptr<AudioGate> gate = std::make_shared<AudioGate>();
    std::unique_ptr<AudioFrameSource> source;
};

GrabbingEngine::VideoSettings GrabbingEngine::videoSettingsForPreset(int64_t preset, Edition edition)
{
    VideoSettings s;
    if (preset == 0)
        s = {1920, 1080, 30, 300, 2};
    else if (preset == 1)
        s = {1280, 720, 24, 150, 3};
    else
        s = {640, 360, 24, 50, 4};
    if (edition == Edition::Vantrel) s.playbackAccelerationMargin = 3;
    return s;
}

GrabbingEngine::PacingDecision GrabbingEngine::pacingDecision(uint64_t now, uint64_t nextDue, uint64_t periodNs)
{
    PacingDecision d;
    if (nextDue == 0 || periodNs == 0) {
        d.dueTime = now;
        return d;
    }
    if (now > nextDue + kPacingToleranceNs) {
        d.missed = (now - nextDue) / periodNs + 1;
        d.dueTime = nextDue + d.missed * periodNs;
        d.waitNs = d.dueTime - now;
    } else {
        d.dueTime = nextDue;
    }
    return d;
}

GrabbingEngine::AccelerationDecision GrabbingEngine::accelerationDecision(const AccelerationInput& in)
{
    AccelerationDecision d;
    if (in.margin < 0) return d;
    if (in.lastEndTime < in.now && int64_t(in.now - in.lastEndTime) < kSettlingNs) return d;
    d.accepted = true;
    const bool due = in.delay > in.margin &&
                     (in.delay > in.lastDelay + kSettlingNs || in.delay > in.margin + kSettlingNs);
    if (!due) return d;
    int64_t excess = in.delay - in.margin;
    if (in.excessCap > 0 && excess > in.excessCap) excess = in.excessCap;
    if (excess > int64_t(in.periodNs)) {
        d.openWindow = true;
        d.excess = excess;
    }
    return d;
}

GrabbingEngine& GrabbingEngine::sharedGrabbingEngine()
{
    static GrabbingEngine engine;
    return engine;
}

GrabbingEngine::GrabbingEngine() : GrabbingEngine(Environment{}) {}

GrabbingEngine::GrabbingEngine(Environment environment)
    : env_(std::move(environment)),
      clock_(env_.clock ? *env_.clock : Clock::system()),
      videoLoop_(videoQueueScheduler_),
      silenceLoop_(audioQueueScheduler_),
      muxLoop_(muxQueueScheduler_)
{
    if (env_.videoScheduler) videoLoop_.setScheduler(*env_.videoScheduler);
    if (env_.audioScheduler) silenceLoop_.setScheduler(*env_.audioScheduler);
    if (!env_.runOnMainThread) env_.runOnMainThread = [](const std::function<void()>& b) { return MainThread::sync(b); };
    videoSettings_ = videoSettingsForPreset(0, Edition::Ostrel);
    playbackAccelerationMargin_ = int64_t(videoSettings_.playbackAccelerationMargin) * int64_t(kSecond);
    // The system audio on the sound server; Vantrel leaves the bit-rate
    // strategy to the encoder.
    audioFactory_ = [this] {
        return SystemAudioCaptureSession::create(clock_, !Editions::isVantrel(), [this](const QString& line) { log(line); });
    };
}

bool GrabbingEngine::isAudioDriverInstalled()
{
    return VirtualAudioDevice::isInstalled(PulseAudioHardware::shared());
}

GrabbingEngine::~GrabbingEngine()
{
    stopGrabbing();
    // The stop of the last session's audio (and the output put back) is
    // still queued: it runs before anything it uses goes.
    audioControlSerialQueue_.sync([] {});
    videoLoop_.stop();
    silenceLoop_.stop();
    muxLoop_.stop();
}

void GrabbingEngine::log(const QString& line)
{
    if (env_.log)
        env_.log(line);
    else
        KVRLogWithSender(KVRSender("GrabbingEngine", this), line);
}

uint64_t GrabbingEngine::periodNs() const
{
    return kSecond / (videoSettings_.framesPerSecond ? videoSettings_.framesPerSecond : 1);
}

GrabbingEngine::VideoSettings GrabbingEngine::videoSettings() const
{
    return videoSettings_;
}

uint64_t GrabbingEngine::startPlaybackTimestamp() const
{
    return mpeg2tsEncoder_ ? mpeg2tsEncoder_->startPlaybackTimestamp.load() : 0;
}

uint64_t GrabbingEngine::playbackTimeOffset() const
{
    return mpeg2tsEncoder_ ? mpeg2tsEncoder_->playbackTimeOffset.load() : 0;
}

int64_t GrabbingEngine::mediaTimeNow(uint64_t now) const
{
    return int64_t(now) - int64_t(mpeg2tsEncoder_->startPlaybackTimestamp.load()) -
           int64_t(mpeg2tsEncoder_->playbackTimeOffset.load());
}

bool GrabbingEngine::isAudioCaptureSerialQueueRunning() const
{
    return isAudioCaptureRunning_.load() || silenceLoop_.isRunning();
}

// ---- Acceleration window: start and end change together under one mutex.

uint64_t GrabbingEngine::playbackAccelerationStart() const
{
    return playbackAccelerationStart_.load();
}

void GrabbingEngine::setPlaybackAccelerationStart(uint64_t value)
{
    std::lock_guard lock(windowMutex_);
    playbackAccelerationStart_ = value;
}

uint64_t GrabbingEngine::playbackAccelerationEnd() const
{
    return playbackAccelerationEnd_.load();
}

void GrabbingEngine::setPlaybackAccelerationEnd(uint64_t value)
{
    std::lock_guard lock(windowMutex_);
    playbackAccelerationEnd_ = value;
}

// ---- Session

void GrabbingEngine::initializeWithDisplayID(uint32_t displayID)
{
    Defaults& defaults = Defaults::standard();
    const bool audio = defaults.boolForKey(QStringLiteral("enableAudio"));
    const int64_t preset = defaults.integerForKey(QStringLiteral("videoSettingsPreset"));
    prepareSession(displayID, preset, audio);
}

void GrabbingEngine::prepareSession(uint32_t displayID, int64_t preset, bool enableAudio)
{
    if (sessionPrepared_ || isGrabbing_) stopGrabbing();

    std::lock_guard lock(activityLock);
    displayID_ = displayID;
    enableAudio_ = enableAudio;
    videoSettings_ = videoSettingsForPreset(preset, Editions::current());
    playbackAccelerationMargin_ = int64_t(videoSettings_.playbackAccelerationMargin) * int64_t(kSecond);

    frameManager_ = std::make_unique<FrameManager>(videoSettings_.width, videoSettings_.height,
                                                   videoSettings_.framesPerSecond, videoSettings_.vbvBufferSize,
                                                   clock_);
    // The stream always has an audio track: captured sound or silence.
    mpeg2tsEncoder_ = std::make_unique<MPEG2TSEncoder>(
        true, frameManager_.get(), TransportStreamProfile::forEdition(Editions::current()), clock_);

    isDisplayStreamSerialQueueRunning_ = false;
    isAudioCaptureRunning_ = false;
    prevScreenFrameCaptureTime_ = 0;
    nextVideoDueTime_ = 0;
    framesCaptured_ = 0;
    framesDropped_ = 0;
    {
        std::lock_guard w(windowMutex_);
        playbackAccelerationStart_ = 0;
        playbackAccelerationEnd_ = 0;
        lastWindowStart_ = lastWindowEnd_ = offsetBeforeLastWindow_ = 0;
    }
    lastAudioTimestamp_ = 0;
    lastPlaybackAccelerationEndTime_ = clock_.nowNanoseconds();
    lastPlaybackDelay_ = 0;
    {
        std::lock_guard r(remainderMutex_);
        tsDataToDeliver_.clear();
        knownReaders_.clear();
    }
    keyframeSchedule_.clear();
    sessionGeneration_.fetch_add(1);
    sessionPrepared_ = true;
}

void GrabbingEngine::setAudioFrameSourceFactory(AudioFrameSourceFactory factory)
{
    std::lock_guard lock(activityLock);
    audioFactory_ = std::move(factory);
}

void GrabbingEngine::startGrabbing()
{
    startGrabbingForSession(sessionGeneration_.load());
}

void GrabbingEngine::startGrabbingForSession(uint64_t generation)
{
    if (isGrabbing_) return;
    std::lock_guard lock(activityLock);
    // A start asked for before a stop (or for an earlier session) does
    // nothing once that stop has happened.
    if (isGrabbing_ || !sessionPrepared_ || generation != sessionGeneration_.load()) return;
    terminateOperation_ = false;

    videoLoop_.reset();
    silenceLoop_.reset();
    muxLoop_.reset();
    silenceAnchored_ = false;
    silenceIndex_ = 0;

    DisplayStream::Properties properties;
    properties.preserveAspectRatio = true;
    properties.showCursor = true;
    // The video loop samples the newest picture once a period; pictures
    // taken faster than that (the display's refresh rate) would only be
    // converted to be thrown away.
    properties.minimumFrameTimeNs = periodNs();
    isDisplayStreamSerialQueueRunning_ = true;
    displayStream_ = DisplayStream::create(
        displayID_, int(videoSettings_.width), int(videoSettings_.height), properties, &displayStreamSerialQueue_,
        [this](DisplayStreamFrameStatus status, NV12SurfaceRef surface, DisplayStreamError error) {
            if (status == DisplayStreamFrameStatus::FrameComplete) {
                if (surface && !terminateOperation_ && frameManager_) frameManager_->updateLatestVideoFrame(surface);
                return;
            }
            if (error != DisplayStreamError::None)
                log(QStringLiteral("ERROR: the display stream stopped: %1").arg(displayStreamErrorText(error)));
            // Notified under the mutex: the stop that wakes up may go on to
            // destroy the engine.
            std::lock_guard l(signalMutex_);
            isDisplayStreamSerialQueueRunning_ = false;
            signal_.notify_all();
        },
        env_.xDisplay);
    if (displayStream_)
        displayStream_->start();  // a failed start still reports Stopped
    else
        isDisplayStreamSerialQueueRunning_ = false;

    // Set before the audio starts: a silence step or a capture failure
    // handled on the audio queue at once must already see a running session.
    isGrabbing_ = true;

    if (enableAudio_ && audioFactory_) {
        // The sound server is asked on the audio control queue. The video
        // loop starts once the capture runs (or has failed), so that sound
        // and pictures begin together; readers wait for data meanwhile, as
        // they always do, and a stop ends their wait.
        auto session = std::make_shared<AudioSession>();
        audioCaptureSession_ = session;
        isAudioCaptureRunning_ = true;
        audioControlSerialQueue_.async(
            [this, session, factory = audioFactory_] { startSystemAudio(session, factory); });
        return;
    }
    // Audio off: the stored silent frames, so that the audio track the
    // stream announces is really there.
    silenceLoop_.schedule(std::chrono::nanoseconds(0), [this] { generateSilentAudioDataChunk(); });
    videoLoop_.schedule(std::chrono::nanoseconds(0), [this] { grabVideoFrame(); });
}

void GrabbingEngine::startSystemAudio(const std::shared_ptr<AudioSession>& session,
                                      const AudioFrameSourceFactory& factory)
{
    const std::shared_ptr<AudioGate> gate = session->gate;
    {
        std::shared_lock g(gate->mutex);
        if (!gate->open) return;  // stopped before its start came up
    }
    session->source = factory();
    bool capturing = false;
    if (session->source) {
        AudioFrameSource::Handlers handlers;
        handlers.frames = [this, gate](const uint8_t* aac, size_t length, uint64_t pts) {
            std::shared_lock g(gate->mutex);
            if (gate->open) captureOutputDidOutputSampleBuffer(aac, length, pts);
        };
        handlers.dropped = [this, gate] {
            std::shared_lock g(gate->mutex);
            if (gate->open) captureOutputDidDropSampleBuffer();
        };
        handlers.failed = [this, gate](const QString& reason) {
            std::shared_lock g(gate->mutex);
            if (gate->open) audioCaptureDidFail(reason);
        };
        capturing = session->source->start(audioCaptureSerialQueue_, std::move(handlers));
    }
    // The session may have stopped while the server was asked: then the
    // stop queued behind this undoes the start, and nothing more begins.
    std::shared_lock g(gate->mutex);
    if (!gate->open) return;
    if (!capturing) {
        // No capture (no server, no device, the switch or the capture
        // failed; the reason is logged): the stored silent frames carry the
        // audio track.
        isAudioCaptureRunning_ = false;
        silenceLoop_.schedule(std::chrono::nanoseconds(0), [this] { generateSilentAudioDataChunk(); });
    }
    videoLoop_.schedule(std::chrono::nanoseconds(0), [this] { grabVideoFrame(); });
}

void GrabbingEngine::notifyWaiters()
{
    std::lock_guard l(signalMutex_);
    signal_.notify_all();
}

void GrabbingEngine::requestStop()
{
    std::lock_guard l(signalMutex_);
    terminateOperation_ = true;
    sessionGeneration_.fetch_add(1);
    signal_.notify_all();
}

void GrabbingEngine::stopGrabbing()
{
    // Raised before the lock is taken, so that a delivery holding the lock
    // while it waits for data gives up and lets the stop in.
    requestStop();
    if (frameManager_) frameManager_->cancelWaiting();

    std::lock_guard lock(activityLock);
    terminateOperation_ = true;
    if (frameManager_) frameManager_->cancelWaiting();

    if (displayStream_) {
        displayStream_->stop();
        std::unique_lock l(signalMutex_);
        signal_.wait(l, [this] { return !isDisplayStreamSerialQueueRunning_.load(); });
        l.unlock();
        displayStream_.reset();
    }

    if (std::shared_ptr<AudioSession> session = std::move(audioCaptureSession_)) {
        {
            // A handler already inside the engine finishes first; none
            // enters afterwards.
            std::unique_lock g(session->gate->mutex);
            session->gate->open = false;
        }
        // Stopping the capture and restoring the output device wait for the
        // sound server: on the audio control queue, after the start.
        audioControlSerialQueue_.async([session] {
            if (session->source) session->source->stop();
            session->source.reset();
        });
    }
    isAudioCaptureRunning_ = false;

    if (mpeg2tsEncoder_ && mpeg2tsEncoder_->queuedBufferCount() > 0) mpeg2tsEncoder_->deliverRequested = true;

    videoLoop_.stop();
    silenceLoop_.stop();
    muxLoop_.stop();

    mpeg2tsEncoder_.reset();
    frameManager_.reset();
    sessionPrepared_ = false;
    {
        std::lock_guard r(remainderMutex_);
        tsDataToDeliver_.clear();
    }
    {
        std::lock_guard w(windowMutex_);
        playbackAccelerationStart_ = 0;
        playbackAccelerationEnd_ = 0;
    }
    isGrabbing_ = false;
}

// ---- Video

void GrabbingEngine::scheduleVideoStep(uint64_t delayNs)
{
    videoLoop_.schedule(std::chrono::nanoseconds(delayNs), [this] { grabVideoFrame(); });
}

void GrabbingEngine::grabVideoFrame()
{
    if (terminateOperation_ || !isGrabbing_) return;  // the loop ends: nothing rescheduled

    const uint64_t now = clock_.nowNanoseconds();
    const uint64_t period = periodNs();
    bool restartGrid = nextVideoDueTime_ == 0;

    uint64_t start, end;
    {
        std::lock_guard w(windowMutex_);
        start = playbackAccelerationStart_;
        end = playbackAccelerationEnd_;
    }
    if (start != 0) {
        if (now > start && double(end) - double(period) > double(now)) {
            scheduleVideoStep(period);
            return;
        }
        {
            std::lock_guard w(windowMutex_);
            const uint64_t before = mpeg2tsEncoder_->playbackTimeOffset.load();
            if (now > start) {
                mpeg2tsEncoder_->playbackTimeOffset.fetch_add(now - start);
                lastWindowStart_ = start;
                lastWindowEnd_ = now;
                offsetBeforeLastWindow_ = before;
            }
            playbackAccelerationStart_ = 0;
            playbackAccelerationEnd_ = 0;
        }
        lastPlaybackAccelerationEndTime_ = now;
        log(QStringLiteral("Finished playback acceleration"));
        // Media time resumes here: the grid starts again from this frame
        // instead of counting the window's steps as missed frames.
        restartGrid = true;
    }

    const PacingDecision pacing = pacingDecision(now, restartGrid ? 0 : nextVideoDueTime_, period);
    if (pacing.missed >= 2)
        log(QString::asprintf("Dropping multiple screen capture frames:  %llu", (unsigned long long)pacing.missed));
    if (pacing.waitNs > 0) {
        const uint64_t due = pacing.dueTime;
        videoLoop_.schedule(std::chrono::nanoseconds(pacing.waitNs), [this, due] { captureVideoFrame(due, false); });
        return;
    }
    captureVideoFrame(pacing.dueTime, restartGrid);
}

void GrabbingEngine::captureVideoFrame(uint64_t dueTime, bool restartGrid)
{
    if (terminateOperation_ || !isGrabbing_) return;

    if (mpeg2tsEncoder_->startPlaybackTimestamp == 0) mpeg2tsEncoder_->startPlaybackTimestamp = clock_.nowNanoseconds();
    const uint64_t base = mpeg2tsEncoder_->startPlaybackTimestamp + mpeg2tsEncoder_->playbackTimeOffset;
    if (keyframeSchedule_.keyframeDue(clock_.nowNanoseconds())) frameManager_->requestKeyframe();
    const uint64_t ts = frameManager_->pushVideoFrame(base);
    if (terminateOperation_) return;

    if (ts != 0) {
        ++framesCaptured_;
        // The first frame of a grid (which may have waited for its first
        // picture) sets the grid's origin.
        if (restartGrid) dueTime = base + ts;
        prevScreenFrameCaptureTime_ = base + ts;
    } else {
        ++framesDropped_;
        if (restartGrid) dueTime = clock_.nowNanoseconds();
        // The next frame is due one period after the missed due time.
        prevScreenFrameCaptureTime_ = dueTime;
    }
    nextVideoDueTime_ = dueTime + periodNs();

    const uint64_t after = clock_.nowNanoseconds();
    scheduleVideoStep(nextVideoDueTime_ > after ? nextVideoDueTime_ - after : 0);
    encodeAvailableMpeg2TsData();
}

// ---- Multiplexer

void GrabbingEngine::encodeAvailableMpeg2TsData()
{
    if (terminateOperation_ || !isGrabbing_) return;
    // One run pending is enough: it takes all the data that is queued by then.
    muxLoop_.schedule(
        std::chrono::nanoseconds(0),
        [this] {
            if (terminateOperation_) return;
            mpeg2tsEncoder_->encodeAvailableData();
            notifyWaiters();
        },
        true);
}

// ---- Delivery

TransportStreamData GrabbingEngine::serveRemainder(uint64_t readerID, uint64_t maxLength)
{
    std::lock_guard r(remainderMutex_);
    auto it = tsDataToDeliver_.find(readerID);
    if (it == tsDataToDeliver_.end()) return {};
    TransportStreamData rest = it->second;
    // A read without a limit (0) takes the whole rest; an empty answer would
    // end the television's stream.
    if (maxLength != 0 && maxLength < rest.size()) {
        it->second = rest.mid(maxLength);
        return rest.left(maxLength);
    }
    tsDataToDeliver_.erase(it);
    return rest;
}

TransportStreamData GrabbingEngine::tsDataOfMaxLength(uint64_t maxLength, uint64_t readerID)
{
    if (!isGrabbing_) {
        if (!sessionPrepared_) return {};
        const uint64_t generation = sessionGeneration_.load();
        if (!env_.runOnMainThread([this, generation] { startGrabbingForSession(generation); })) return {};
    }

    std::unique_lock lock(activityLock);
    if (terminateOperation_ || !isGrabbing_ || !mpeg2tsEncoder_) return {};
    const bool vantrel = Editions::isVantrel();

    bool join;
    {
        std::lock_guard r(remainderMutex_);
        const bool known = std::find(knownReaders_.begin(), knownReaders_.end(), readerID) != knownReaders_.end();
        join = readKind(readerID, known) == ReadKind::Join;
        if (join) {
            if (knownReaders_.size() >= kMaxKnownReaders) knownReaders_.pop_front();
            knownReaders_.push_back(readerID);
        }
    }
    if (join) {
        ++joinCount_;
        mpeg2tsEncoder_->beginJoin();
        keyframeSchedule_.join(readerID);
        frameManager_->requestKeyframe();
        encodeAvailableMpeg2TsData();
    }

    if (vantrel) {
        TransportStreamData rest = serveRemainder(readerID, maxLength);
        if (!rest.isEmpty()) {
            encodeAvailableMpeg2TsData();
            return rest;
        }
    }

    {
        std::unique_lock l(signalMutex_);
        signal_.wait(l, [this] { return terminateOperation_.load() || mpeg2tsEncoder_->queuedBufferCount() > 0; });
    }
    if (terminateOperation_) return {};

    mpeg2tsEncoder_->deliverRequested = true;
    uint64_t length = 0, earliest = 0;
    std::shared_ptr<const uint8_t[]> block(mpeg2tsEncoder_->deliverAvailableMPEG2TSData(length, earliest));
    encodeAvailableMpeg2TsData();
    TransportStreamData data(std::move(block), 0, size_t(length));

    if (vantrel) {
        if (maxLength != 0 && maxLength < data.size()) {
            std::lock_guard r(remainderMutex_);
            if (tsDataToDeliver_.size() >= kMaxReadersWithRemainder) tsDataToDeliver_.erase(tsDataToDeliver_.begin());
            tsDataToDeliver_[readerID] = data.mid(size_t(maxLength));
            return data.left(size_t(maxLength));
        }
        return data;
    }

    const int64_t age = mediaTimeNow(clock_.nowNanoseconds()) - int64_t(earliest);
    lock.unlock();
    if (age > int64_t(kDelayWarningNs))
        log(QString::asprintf("WARNING: delivering TS data with a %f sec delay!\n", double(age) / 1e9));
    return data;
}

GrabbingEngine::ReadKind GrabbingEngine::readKind(uint64_t readerID, bool knownReader)
{
    return readerID != 0 && !knownReader ? ReadKind::Join : ReadKind::Steady;
}

void GrabbingEngine::readerFinished(uint64_t readerID)
{
    std::lock_guard r(remainderMutex_);
    tsDataToDeliver_.erase(readerID);
    std::erase(knownReaders_, readerID);
    keyframeSchedule_.leave(readerID);
}

GrabbingEngine::Statistics GrabbingEngine::statistics()
{
    std::lock_guard lock(activityLock);
    Statistics s;
    if (mpeg2tsEncoder_) s.queuedOutputBuffers = mpeg2tsEncoder_->queuedBufferCount();
    if (frameManager_) {
        s.queuedVideoChunks = frameManager_->videoChunkCount();
        s.queuedAudioChunks = frameManager_->audioChunkCount();
    }
    s.framesCaptured = framesCaptured_;
    s.framesDropped = framesDropped_;
    return s;
}

// ---- Audio

void GrabbingEngine::generateSilentAudioDataChunk()
{
    if (terminateOperation_ || !isGrabbing_) return;

    uint64_t delay = ADTSFrame::kFrameDurationNs;
    const uint64_t start = mpeg2tsEncoder_->startPlaybackTimestamp;
    // Nothing before the first video frame, and nothing while an
    // acceleration window is open: media time stands still then.
    if (start != 0 && playbackAccelerationStart_.load() == 0) {
        const int64_t media = mediaTimeNow(clock_.nowNanoseconds());
        const uint64_t mediaNow = media > 0 ? uint64_t(media) : 0;
        if (!silenceAnchored_ || mediaNow > silenceAnchor_ + silentFrameTime(silenceIndex_) + kSilenceCatchUpLimitNs) {
            silenceAnchored_ = true;
            silenceAnchor_ = mediaNow;
            silenceIndex_ = 0;
        }
        bool pushed = false;
        for (;;) {
            const uint64_t t = silenceAnchor_ + silentFrameTime(silenceIndex_);
            if (t > mediaNow) {
                delay = t - mediaNow;
                break;
            }
            frameManager_->pushAudioFrame(ADTSFrame::copySilentFrame(), ADTSFrame::kSilentFrameSize, t);
            ++silenceIndex_;
            pushed = true;
        }
        if (pushed) encodeAvailableMpeg2TsData();
    }
    silenceLoop_.schedule(std::chrono::nanoseconds(delay), [this] { generateSilentAudioDataChunk(); });
}

void GrabbingEngine::captureOutputDidOutputSampleBuffer(const uint8_t* aac, size_t length, uint64_t presentationTimeNs)
{
    if (terminateOperation_ || !isGrabbing_ || !mpeg2tsEncoder_) return;
    const uint64_t start = mpeg2tsEncoder_->startPlaybackTimestamp;
    if (start == 0) return;  // no audio before the first video frame

    // A frame reaches us some time after its first sample was captured, so
    // it is judged by its capture time: inside the open window or the last
    // finished one it is cut out; captured before the last window, it keeps
    // the offset that held then.
    uint64_t offset;
    {
        std::lock_guard w(windowMutex_);
        if (playbackAccelerationStart_ != 0 && presentationTimeNs > playbackAccelerationStart_ &&
            presentationTimeNs < playbackAccelerationEnd_)
            return;
        offset = mpeg2tsEncoder_->playbackTimeOffset.load();
        if (lastWindowEnd_ != 0 && presentationTimeNs < lastWindowEnd_) {
            if (presentationTimeNs > lastWindowStart_) return;
            offset = offsetBeforeLastWindow_;
        }
    }
    const int64_t media = int64_t(presentationTimeNs) - int64_t(start) - int64_t(offset);
    // Captured before the first video frame (delivered after it): there is
    // no media time for it.
    if (media < 0) return;
    // Sound never runs backwards on the television.
    if (lastAudioTimestamp_ != 0 && uint64_t(media) <= lastAudioTimestamp_) return;
    lastAudioTimestamp_ = uint64_t(media);
    if (!aac || length == 0) {
        log(QStringLiteral("WARNING: failed to process an audio frame, it is dropped."));
        return;
    }
    size_t frameLength = 0;
    auto frame = ADTSFrame::wrap(aac, length, &frameLength);
    if (terminateOperation_) return;
    if (!frame) {
        log(QStringLiteral("WARNING: failed to process an audio frame, it is dropped."));
        return;
    }
    frameManager_->pushAudioFrame(std::move(frame), frameLength, uint64_t(media));
    encodeAvailableMpeg2TsData();
}

void GrabbingEngine::audioCaptureDidFail(const QString& reason)
{
    if (terminateOperation_ || !isGrabbing_) return;
    log(QStringLiteral("ERROR: the system audio capture stopped: %1; the stream carries silent audio").arg(reason));
    // Silence takes over from the current media time on.
    silenceAnchored_ = false;
    silenceLoop_.schedule(std::chrono::nanoseconds(0), [this] { generateSilentAudioDataChunk(); });
}

void GrabbingEngine::captureOutputDidDropSampleBuffer()
{
    log(QStringLiteral("WARNING: Audio grabber dropped an audio sample buffer!"));
}

// ---- Latency control

void GrabbingEngine::updateCurrentTrackPosition(double position)
{
    if (!std::isfinite(position) || std::fabs(position) > 1e9) return;  // not a usable play position
    if (!sessionPrepared_ || !mpeg2tsEncoder_) return;
    // Before the first video frame there is no media time to compare with.
    if (mpeg2tsEncoder_->startPlaybackTimestamp == 0) return;

    const int64_t positionNs = int64_t(position * 1e9);
    const int64_t media = mediaTimeNow(clock_.nowNanoseconds());
    if (Editions::isVantrel() && media < positionNs) {
        log(QString::asprintf("TV playback seems to be %f sec ahead!", double(positionNs - media) / 1e9));
        return;
    }
    acceleratePlaybackForDelay(media - positionNs);
}

void GrabbingEngine::acceleratePlaybackForDelay(int64_t delay)
{
    if (playbackAccelerationMargin_ < 0 || playbackAccelerationStart_ != 0 || terminateOperation_ || !isGrabbing_)
        return;
    AccelerationInput in;
    in.now = clock_.nowNanoseconds();
    in.delay = delay;
    in.margin = playbackAccelerationMargin_;
    in.lastDelay = lastPlaybackDelay_;
    in.lastEndTime = lastPlaybackAccelerationEndTime_;
    in.periodNs = periodNs();
    in.excessCap = Editions::isVantrel() ? kVantrelExcessCap : 0;
    const AccelerationDecision decision = accelerationDecision(in);
    if (!decision.accepted) return;
    if (decision.openWindow) {
        {
            std::lock_guard w(windowMutex_);
            playbackAccelerationStart_ = in.now;
            playbackAccelerationEnd_ = in.now + uint64_t(decision.excess);
        }
        log(QString::asprintf("TV playback is %f sec late, accelerating by %f sec", double(delay) / 1e9,
                              double(decision.excess) / 1e9));
        playbackAccelerationMargin_ += kMarginStep;
        log(QString::asprintf("Increasing the playback acceleration safety margin to %f",
                              double(playbackAccelerationMargin_.load()) / 1e9));
    }
    lastPlaybackDelay_ = delay;
}
