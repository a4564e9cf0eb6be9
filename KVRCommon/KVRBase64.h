#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
//
// Decoding is strict: the text must be ASCII, its length a multiple of 4,
// at most two "=" and only at the end, and every other character from the
// alphabet. Anything else gives no result (never bytes read as zero).
class KVRBase64 {
public:
    static QString encode(const QByteArray& data);
    static QString encode(const void* bytes, size_t length);

    static std::optional<QByteArray> decode(const QString& text);
    static std::optional<QByteArray> decode(const char* text, size_t length);

    KVRBase64() = delete;
};
