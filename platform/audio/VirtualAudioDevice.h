#pragma once

#include "platform/audio/AudioHardware.h"

// The virtual output device the program mirrors sound from. On this platform
// it is a null sink; whatever plays into it can be captured from its monitor.
class VirtualAudioDevice {
public:
    // Device name seen by the audio hardware layer.
    static constexpr const char* kDeviceName = "SkyvaneTV";
    // Readable name shown in the system's sound settings.
    static constexpr const char* kDescription = "SkyvaneTV";
    // Capture device that carries what plays into the device.
    static constexpr const char* kCaptureDeviceId = "SkyvaneTV.monitor";

    // "Installing the driver": creates the device unless it exists already.
    static AudioStatus install(AudioHardware& hardware);
    // True when the capture device exists; false on any error (logged).
    static bool isInstalled(AudioHardware& hardware);
    // The device as listed, or nothing (status DeviceNotFound).
    static AudioStatus find(AudioHardware& hardware, AudioDevice& device);
};
