#pragma once

#include <QByteArray>

#include <optional>

// gzip (RFC 1952) compression over zlib, default level.
class KVRGzipUtility {
public:
    // The complete gzip stream, or nothing (empty input, zlib failure); the
    // reason is logged.
    static std::optional<QByteArray> gzipData(const std::optional<QByteArray>& data);

    KVRGzipUtility() = delete;
};
