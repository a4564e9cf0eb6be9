/*
 * Points the hardware layer at the fixed names of the virtual device.
 */
#include "platform/audio/VirtualAudioDevice.h"

#include "platform/audio/AudioLog.h"

AudioStatus VirtualAudioDevice::install(AudioHardware& hardware)
{
    return hardware.createVirtualOutputDevice(kDeviceName, kDescription);
}

bool VirtualAudioDevice::isInstalled(AudioHardware& hardware)
{
    bool exists = false;
    AudioStatus status = hardware.captureDeviceExists(kCaptureDeviceId, exists);
    if (!status) qCWarning(lcAudio, "cannot tell whether the virtual audio device exists: %s", status.message().c_str());
    // Any error reads as not installed, whatever exists holds.
    return status && exists;
}

AudioStatus VirtualAudioDevice::find(AudioHardware& hardware, AudioDevice& device)
{
    std::optional<AudioDevice> found;
    AudioStatus status = hardware.findOutputDevice(kDeviceName, found);
    if (!status) return status;
    // A successful lookup that found nothing becomes DeviceNotFound, naming the device.
    if (!found) return {AudioError::DeviceNotFound, std::string("audio device \"") + kDeviceName + "\" is not found"};
    device = *found;
    return status;
}
