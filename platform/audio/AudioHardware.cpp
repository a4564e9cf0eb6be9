/*
 * Finds an output device by exact name, using the listing that each hardware layer provides.
 */
#include "platform/audio/AudioHardware.h"

AudioStatus AudioHardware::findOutputDevice(const std::string& name, std::optional<AudioDevice>& device)
{
    device.reset();
    std::vector<AudioDevice> devices;
    AudioStatus status = listOutputDevices(devices);
    // A failed listing and no match both leave device empty; only the failed listing returns an
    // error status.
    if (!status) return status;
    for (const AudioDevice& d : devices) {
        if (d.name == name) {
            device = d;
            break;
        }
    }
    return AudioStatus::success();
}
