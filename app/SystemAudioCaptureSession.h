#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <QString>

#include "app/AudioFrameSource.h"
#include "platform/audio/AudioCapture.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/SystemAudioOutput.h"

class Clock;

// The engine's system audio: makes the virtual device "SkyvaneTV" the
// default output (saving the device that was), captures its monitor as AAC
// and hands the raw AAC frames (their ADTS header taken off, since the
// engine frames them) to the engine. stop() ends the capture and puts the
// saved output back; the audio layer also restores it at exit and after a
// crash (state file).
class SystemAudioCaptureSession final : public AudioFrameSource {
public:
    using Log = std::function<void(const QString&)>;

    // constantBitRate: Ostrel asks the encoder for a constant bit rate,
    // Vantrel leaves the choice to it.
    SystemAudioCaptureSession(AudioHardware& hardware, std::unique_ptr<AudioCapture> capture, bool constantBitRate,
                              Log log, std::string stateFile = SystemAudioOutput::defaultStateFile());
    ~SystemAudioCaptureSession() override;

    // On the PulseAudio server, timestamps on `clock`.
    static std::unique_ptr<AudioFrameSource> create(Clock& clock, bool constantBitRate, Log log);

    bool start(SerialQueue& queue, Handlers handlers) override;
    void stop() override;

    // Saves the default output and makes "SkyvaneTV" the default. False
    // (logged) when there is no sound server, the device does not exist or
    // the switch failed.
    bool configureSystemAudioOutputDevice();
    // Makes the saved device the default output again (logged on failure).
    void restoreSystemAudioOutputDevice();

    // A captured ADTS frame without its header: the raw AAC bytes, or
    // nothing when the frame does not start with a 7-byte ADTS header
    // matching its length.
    static bool stripAdtsHeader(const std::vector<uint8_t>& frame, const uint8_t*& aac, size_t& length);

private:
    AudioHardware& hardware_;
    std::unique_ptr<AudioCapture> capture_;
    const bool constantBitRate_;
    Log log_;
    SystemAudioOutput output_;
    std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
};
