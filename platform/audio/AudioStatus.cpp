/*
 * Maps each AudioError to its enumerator's name, for the log.
 */
#include "platform/audio/AudioStatus.h"

const char* AudioStatus::name(AudioError error)
{
    switch (error) {
    case AudioError::None: return "None";
    case AudioError::NoServer: return "NoServer";
    case AudioError::Timeout: return "Timeout";
    case AudioError::DeviceNotFound: return "DeviceNotFound";
    case AudioError::SwitchFailed: return "SwitchFailed";
    case AudioError::RestoreFailed: return "RestoreFailed";
    case AudioError::InstallFailed: return "InstallFailed";
    case AudioError::StreamFailed: return "StreamFailed";
    case AudioError::EncoderFailed: return "EncoderFailed";
    case AudioError::InvalidArgument: return "InvalidArgument";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "Unknown";
}
