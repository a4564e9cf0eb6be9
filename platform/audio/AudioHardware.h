#pragma once

#include "platform/audio/AudioStatus.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One output device as the audio hardware layer lists it.
struct AudioDevice {
    uint32_t index = 0;        // the server's id, valid while the device exists
    std::string name;          // unique name ("SkyvaneTV")
    std::string description;   // readable name shown to the user
};

// The audio hardware layer: output devices, the default output, the capture
// devices and the creation of a virtual output device. Every call may block
// for a short, bounded time while it talks to the sound server.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // All output devices in the server's order.
    virtual AudioStatus listOutputDevices(std::vector<AudioDevice>& devices) = 0;
    // The default output device's name; empty when the server has none.
    virtual AudioStatus defaultOutputDevice(std::string& name) = 0;
    // Makes the device the default output and moves the streams that are
    // playing elsewhere onto it. DeviceNotFound when it does not exist,
    // SwitchFailed when the server refused.
    virtual AudioStatus setDefaultOutputDevice(const std::string& name) = 0;
    // Whether a capture device (source) of that name exists.
    virtual AudioStatus captureDeviceExists(const std::string& name, bool& exists) = 0;
    // Creates a virtual output device with that name whose sound can be
    // captured from "<name>.monitor". InvalidArgument for names that are not
    // plain words (letters, digits, '.', '_', '-').
    virtual AudioStatus createVirtualOutputDevice(const std::string& name, const std::string& description) = 0;

    // The first listed output device whose name is exactly `name`.
    AudioStatus findOutputDevice(const std::string& name, std::optional<AudioDevice>& device);
};
