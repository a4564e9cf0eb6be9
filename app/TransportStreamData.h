#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <QByteArray>

// A run of transport-stream bytes handed to a reader. It shares the
// multiplexer's output buffer (no copy); the buffer is freed when the last
// piece referring to it is released.
class TransportStreamData {
public:
    TransportStreamData() = default;
    TransportStreamData(std::shared_ptr<const uint8_t[]> block, size_t offset, size_t length)
        : block_(std::move(block)), offset_(offset), length_(block_ ? length : 0)
    {
    }

    const uint8_t* data() const { return block_ ? block_.get() + offset_ : nullptr; }
    size_t size() const { return length_; }
    bool isEmpty() const { return length_ == 0; }

    // The first n bytes, and the bytes from n on (both share the buffer).
    TransportStreamData left(size_t n) const { return {block_, offset_, n < length_ ? n : length_}; }
    TransportStreamData mid(size_t n) const
    {
        return n >= length_ ? TransportStreamData() : TransportStreamData(block_, offset_ + n, length_ - n);
    }

    // A copy, for callers that need Qt's byte array.
    QByteArray toByteArray() const
    {
        return isEmpty() ? QByteArray() : QByteArray(reinterpret_cast<const char*>(data()), qsizetype(length_));
    }

private:
    std::shared_ptr<const uint8_t[]> block_;
    size_t offset_ = 0;
    size_t length_ = 0;
};
