/*
 * Turns the virtual device's captured ADTS frames into raw AAC frames for the engine. start
 * switches the system output to the virtual device and then starts the capture. A failure at
 * either step restores the saved output, leaves the stream with silent audio and returns false. A
 * session starts once; stop is idempotent, runs from the destructor and always restores the saved
 * output. One mutex serialises start and stop.
 */
#include "app/SystemAudioCaptureSession.h"

#include <optional>

#include "platform/audio/PulseAudioCapture.h"
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/VirtualAudioDevice.h"
#include "platform/dispatch/Clock.h"

namespace {

QString describe(const AudioStatus& status)
{
    // Formats a status as its message followed by the error's name in parentheses.
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(status.message()),
                                         QString::fromLatin1(AudioStatus::name(status.error())));
}

}  // namespace

SystemAudioCaptureSession::SystemAudioCaptureSession(AudioHardware& hardware, std::unique_ptr<AudioCapture> capture,
                                                     bool constantBitRate, Log log, std::string stateFile)
    : hardware_(hardware),
      capture_(std::move(capture)),
      constantBitRate_(constantBitRate),
      log_(std::move(log)),
      output_(hardware, std::move(stateFile))
{
}

SystemAudioCaptureSession::~SystemAudioCaptureSession()
{
    stop();
}

std::unique_ptr<AudioFrameSource> SystemAudioCaptureSession::create(Clock& clock, bool constantBitRate, Log log)
{
    return std::make_unique<SystemAudioCaptureSession>(
        PulseAudioHardware::shared(), std::make_unique<PulseAudioCapture>(clock), constantBitRate, std::move(log));
}

bool SystemAudioCaptureSession::configureSystemAudioOutputDevice()
{
    const char* name = VirtualAudioDevice::kDeviceName;
    std::optional<AudioDevice> device;
    const AudioStatus found = hardware_.findOutputDevice(name, device);
    // Only DeviceNotFound means the server answered; any other error means it could not be
    // reached.
    if (!found.ok() && found.error() != AudioError::DeviceNotFound) {
        log_(QStringLiteral("ERROR: cannot reach the sound server: %1").arg(describe(found)));
        return false;
    }
    if (!device) {
        log_(QString::asprintf("ERROR: audio device \"%s\" is not found!", name));
        return false;
    }
    // The exit hooks put the saved output back should the program end
    // without a stop.
    SystemAudioOutput::installExitHooks();
    const AudioStatus switched = output_.switchTo(device->name);
    if (!switched.ok()) {
        log_(QString::asprintf("ERROR: cannot set the system output audio device to \"%s\"!", name));
        return false;
    }
    return true;
}

void SystemAudioCaptureSession::restoreSystemAudioOutputDevice()
{
    // Nothing was saved, so there is nothing to put back, which covers a switch that never
    // happened.
    if (!output_.hasSavedDevice()) return;
    if (!output_.restore().ok()) log_(QStringLiteral("ERROR: cannot restore the default system audio output device!"));
}

bool SystemAudioCaptureSession::stripAdtsHeader(const std::vector<uint8_t>& frame, const uint8_t*& aac, size_t& length)
{
    constexpr size_t kHeader = 7;
    // A frame of 7 bytes or fewer has no payload and is rejected.
    if (frame.size() <= kHeader) return false;
    const uint8_t* p = frame.data();
    // Syncword, protection_absent set (no CRC), frame_length = whole frame.
    if (p[0] != 0xFF || (p[1] & 0xF1) != 0xF1) return false;
    // The 13-bit frame_length takes two bits of p[3], all of p[4] and the top three bits of p[5].
    // For example, p[3]&3 = 0, p[4] = 0x20 and p[5]>>5 = 0 give 256, which must equal the vector's
    // size.
    const size_t frameLength = (size_t(p[3] & 0x03) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    if (frameLength != frame.size()) return false;
    aac = p + kHeader;
    length = frame.size() - kHeader;
    return true;
}

bool SystemAudioCaptureSession::start(SerialQueue& queue, Handlers handlers)
{
    std::lock_guard lock(mutex_);
    // Both flags make a session single-use: a second start, or a start after stop, returns false.
    if (started_ || stopped_) return false;
    started_ = true;

    // Restoring here also covers a saved device when the switch itself failed.
    if (!configureSystemAudioOutputDevice()) {
        restoreSystemAudioOutputDevice();
        log_(QStringLiteral("System audio is not captured; the stream carries silent audio"));
        return false;
    }

    AudioCapture::Options options;
    options.captureDevice = VirtualAudioDevice::kCaptureDeviceId;
    options.constantBitRate = constantBitRate_;
    AudioCapture::Handlers capture;
    // The lambda holds its own copy of the frames handler, so capture callbacks do not depend on
    // the handlers argument living on.
    capture.frame = [frames = handlers.frames](AudioFrame&& frame) {
        const uint8_t* aac = nullptr;
        size_t length = 0;
        // A frame that is not what the encoder writes reaches the engine
        // empty, which drops it with its warning.
        if (!stripAdtsHeader(frame.data, aac, length)) aac = nullptr, length = 0;
        // The pointer aims into frame.data, so it is valid only during this call.
        if (frames) frames(aac, length, frame.timestampNs);
    };
    capture.dropped = handlers.dropped;
    capture.failed = [failed = handlers.failed](const AudioStatus& status) {
        if (failed) failed(describe(status));
    };
    const AudioStatus started = capture_->start(options, queue, std::move(capture));
    if (!started.ok()) {
        log_(QStringLiteral("ERROR: cannot capture the system audio: %1").arg(describe(started)));
        restoreSystemAudioOutputDevice();
        log_(QStringLiteral("System audio is not captured; the stream carries silent audio"));
        return false;
    }
    return true;
}

void SystemAudioCaptureSession::stop()
{
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // capture_ is stopped before the output is restored.
    if (capture_) capture_->stop();
    // Also after a failed switch: the saved device is put back whatever
    // happened in between.
    restoreSystemAudioOutputDevice();
}
