#pragma once

#include <QString>

#include <functional>
#include <optional>

// Who logs a line: the class name and, for an instance, its address. A
// class-level operation passes its class name with no address.
struct KVRLogSender {
    const char* className = nullptr;
    const void* address = nullptr;
};

inline KVRLogSender KVRSender(const char* className, const void* object = nullptr)
{
    return KVRLogSender{className, object};
}

// The SDK-wide log function. Safe from any thread at any time, also before
// the logger has been prepared. A missing message prints as "(null)".
void KVRLogWithSender(std::optional<KVRLogSender> sender, const std::optional<QString>& message,
                      bool forceStderr = false);

// Tests: while set, every message handed to the logger is also passed to the
// tap, with its sender prefix ("[Class:0x…] text"). Empty to remove.
void KVRLogSetTapForTesting(std::function<void(const QString& message)> tap);
void KVRLogTapForTesting(const QString& message);
