#pragma once

#include <QString>

#include <optional>

// The SDK's revision text: the shipped resource "RevisionNumber.txt",
// read once; nothing when the resource is missing.
class KVRVersionInfo {
public:
    static std::optional<QString> revision();

    KVRVersionInfo() = delete;
};
