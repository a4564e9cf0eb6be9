#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

// Reads bytes and big- or little-endian integers from a range it does not
// own, keeping a position that may be saved and restored. A read that would
// pass the end yields 0, leaves the position where it was and reports the
// failure through the optional flag.
class BitStreamReader {
public:
    BitStreamReader(uint8_t* bytes, size_t length, bool swapBytes);
    virtual ~BitStreamReader();

    uint8_t readUInt8(bool* failed = nullptr);
    uint16_t readUInt16(bool* failed = nullptr);
    uint32_t readUInt32(bool* failed = nullptr);
    bool readBytes(uint8_t* destination, size_t count);

    // Moves the position; it stops at the start, and may pass the end
    // (leaving nothing to read).
    void skip(ptrdiff_t count);
    uint32_t bytesLeft() const;
    size_t position() const { return size_t(current_ - begin_); }
    uint8_t* currentPointer() const { return current_; }
    bool isAtEnd() const { return current_ >= end_; }
    size_t length() const { return size_t(end_ - begin_); }
    void setLength(size_t count);

    void pushPosition();
    void popPosition();

private:
    bool take(size_t count, bool* failed);

    uint8_t* begin_;
    uint8_t* current_;
    uint8_t* end_;
    std::deque<uint8_t*> savedPositions_;
    bool swapBytes_;
};
