#pragma once

#include "platform/audio/AudioHardware.h"

#include <mutex>

// An audio hardware layer in memory, for tests of the code above it.
// createVirtualOutputDevice adds an output device and its "<name>.monitor"
// capture device. Setting `failure` makes every call fail with that error;
// `failSwitch` makes only setDefaultOutputDevice fail.
class FakeAudioHardware final : public AudioHardware {
public:
    AudioStatus listOutputDevices(std::vector<AudioDevice>& devices) override;
    AudioStatus defaultOutputDevice(std::string& name) override;
    AudioStatus setDefaultOutputDevice(const std::string& name) override;
    AudioStatus captureDeviceExists(const std::string& name, bool& exists) override;
    AudioStatus createVirtualOutputDevice(const std::string& name, const std::string& description) override;

    void addOutputDevice(const std::string& name, const std::string& description = {});
    void removeOutputDevice(const std::string& name);
    void setDefault(const std::string& name);
    std::string currentDefault() const;
    std::vector<std::string> defaultHistory() const;

    void setFailure(AudioError error);
    void setFailSwitch(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<AudioDevice> devices_;
    std::vector<std::string> captureDevices_;
    std::string default_;
    std::vector<std::string> history_;
    AudioError failure_ = AudioError::None;
    bool failSwitch_ = false;
    uint32_t nextIndex_ = 0;
};
