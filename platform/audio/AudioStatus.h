#pragma once

#include <string>

// What went wrong in the audio layer. The capture engine uses the kind to
// decide whether to go on with silent audio; the message is for the log.
enum class AudioError {
    None,
    NoServer,         // no sound server to talk to (not running, refused, lost)
    Timeout,          // the server did not answer in time
    DeviceNotFound,   // the named output or capture device does not exist
    SwitchFailed,     // the default output could not be changed
    RestoreFailed,    // the saved default output could not be set again
    InstallFailed,    // the virtual output device could not be created
    StreamFailed,     // the capture stream could not be opened or broke
    EncoderFailed,    // the AAC encoder could not be opened or failed
    InvalidArgument,
};

class AudioStatus {
public:
    AudioStatus() = default;
    AudioStatus(AudioError error, std::string message) : error_(error), message_(std::move(message)) {}

    static AudioStatus success() { return {}; }

    bool ok() const { return error_ == AudioError::None; }
    explicit operator bool() const { return ok(); }
    AudioError error() const { return error_; }
    const std::string& message() const { return message_; }

    // "NoServer", "Timeout", ...
    static const char* name(AudioError error);

private:
    AudioError error_ = AudioError::None;
    std::string message_;
};
