#pragma once

#include "platform/audio/AudioHardware.h"

#include <chrono>

// The audio hardware layer on a PulseAudio server (pipewire-pulse serves it
// too): output devices are sinks, capture devices are sources, a virtual
// output device is a null sink. Each call opens its own short connection, so
// the object may be used from any thread and survives server restarts.
class PulseAudioHardware final : public AudioHardware {
public:
    explicit PulseAudioHardware(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    AudioStatus listOutputDevices(std::vector<AudioDevice>& devices) override;
    AudioStatus defaultOutputDevice(std::string& name) override;
    AudioStatus setDefaultOutputDevice(const std::string& name) override;
    AudioStatus captureDeviceExists(const std::string& name, bool& exists) override;
    AudioStatus createVirtualOutputDevice(const std::string& name, const std::string& description) override;

    // The process-wide instance used by the program.
    static PulseAudioHardware& shared();

private:
    std::chrono::milliseconds timeout_;
};
