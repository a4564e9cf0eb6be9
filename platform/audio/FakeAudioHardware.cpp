/*
 * Keeps output devices, their monitor capture devices, the default name and a history of default
 * changes in memory, behind one mutex. Every interface call checks the injected failure first. The
 * test helpers change the state directly and skip that check.
 */
#include "platform/audio/FakeAudioHardware.h"

#include <algorithm>

AudioStatus FakeAudioHardware::listOutputDevices(std::vector<AudioDevice>& devices)
{
    std::lock_guard lock(mutex_);
    if (failure_ != AudioError::None) return {failure_, "fake failure"};
    devices = devices_;
    return AudioStatus::success();
}

AudioStatus FakeAudioHardware::defaultOutputDevice(std::string& name)
{
    std::lock_guard lock(mutex_);
    if (failure_ != AudioError::None) return {failure_, "fake failure"};
    name = default_;
    return AudioStatus::success();
}

AudioStatus FakeAudioHardware::setDefaultOutputDevice(const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (failure_ != AudioError::None) return {failure_, "fake failure"};
    // Checked before failSwitch_, so an unknown name reports DeviceNotFound even while switching
    // is set to fail.
    if (std::none_of(devices_.begin(), devices_.end(), [&](const AudioDevice& d) { return d.name == name; }))
        return {AudioError::DeviceNotFound, "no output device \"" + name + "\""};
    if (failSwitch_) return {AudioError::SwitchFailed, "fake switch failure"};
    default_ = name;
    // Only successful changes made through the interface are recorded; setDefault() bypasses the
    // history.
    history_.push_back(name);
    return AudioStatus::success();
}

AudioStatus FakeAudioHardware::captureDeviceExists(const std::string& name, bool& exists)
{
    std::lock_guard lock(mutex_);
    // Reset before the failure check, so a failed call also reports false.
    exists = false;
    if (failure_ != AudioError::None) return {failure_, "fake failure"};
    exists = std::find(captureDevices_.begin(), captureDevices_.end(), name) != captureDevices_.end();
    return AudioStatus::success();
}

AudioStatus FakeAudioHardware::createVirtualOutputDevice(const std::string& name, const std::string& description)
{
    {
        std::lock_guard lock(mutex_);
        if (failure_ != AudioError::None) return {failure_, "fake failure"};
        // Creating a name that already exists succeeds without adding a second device.
        if (std::any_of(devices_.begin(), devices_.end(), [&](const AudioDevice& d) { return d.name == name; }))
            return AudioStatus::success();
    }
    // Called after the lock is released, because addOutputDevice() takes the same non-recursive
    // mutex.
    addOutputDevice(name, description);
    return AudioStatus::success();
}

void FakeAudioHardware::addOutputDevice(const std::string& name, const std::string& description)
{
    std::lock_guard lock(mutex_);
    // Indices start at 0 and are never reused, even after a removal. An empty description falls
    // back to the name.
    devices_.push_back({nextIndex_++, name, description.empty() ? name : description});
    captureDevices_.push_back(name + ".monitor");
}

void FakeAudioHardware::removeOutputDevice(const std::string& name)
{
    std::lock_guard lock(mutex_);
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const AudioDevice& d) { return d.name == name; }),
                   devices_.end());
    captureDevices_.erase(std::remove(captureDevices_.begin(), captureDevices_.end(), name + ".monitor"),
                          captureDevices_.end());
    // Removing the default output leaves no default, so defaultOutputDevice() then reports an
    // empty name.
    if (default_ == name) default_.clear();
}

void FakeAudioHardware::setDefault(const std::string& name)
{
    std::lock_guard lock(mutex_);
    default_ = name;
}

std::string FakeAudioHardware::currentDefault() const
{
    std::lock_guard lock(mutex_);
    return default_;
}

std::vector<std::string> FakeAudioHardware::defaultHistory() const
{
    std::lock_guard lock(mutex_);
    return history_;
}

void FakeAudioHardware::setFailure(AudioError error)
{
    std::lock_guard lock(mutex_);
    failure_ = error;
}

void FakeAudioHardware::setFailSwitch(bool fail)
{
    std::lock_guard lock(mutex_);
    failSwitch_ = fail;
}
