/*
 * Reads from a borrowed byte range: each read asks take whether enough bytes remain before it
 * moves the position, so a failed read leaves the position untouched. Saved positions are plain
 * pointers into the range, and setLength and popPosition pull the position back to the end when it
 * lies past it.
 */
#include "KVRDLNA/HLSClient/BitStreamReader.h"

#include <cstring>

BitStreamReader::BitStreamReader(uint8_t* bytes, size_t length, bool swapBytes)
    : begin_(bytes), current_(bytes), end_(bytes + length), swapBytes_(swapBytes)
{
}

BitStreamReader::~BitStreamReader() = default;

bool BitStreamReader::take(size_t count, bool* failed)
{
    // take moves nothing; it only checks, and writes the flag on success too (false).
    const bool ok = bytesLeft() >= count;
    if (failed) *failed = !ok;
    return ok;
}

uint8_t BitStreamReader::readUInt8(bool* failed)
{
    if (!take(1, failed)) return 0;
    return *current_++;
}

uint16_t BitStreamReader::readUInt16(bool* failed)
{
    if (!take(2, failed)) return 0;
    const uint8_t* p = current_;
    current_ += 2;
    // With swapBytes_ the first byte is the high one: bytes 0x12 0x34 give 0x1234, otherwise
    // 0x3412.
    return swapBytes_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t BitStreamReader::readUInt32(bool* failed)
{
    if (!take(4, failed)) return 0;
    const uint8_t* p = current_;
    current_ += 4;
    if (swapBytes_) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool BitStreamReader::readBytes(uint8_t* destination, size_t count)
{
    if (!take(count, nullptr)) return false;
    // A zero count skips memcpy, so an empty read with a null destination still succeeds.
    if (count) std::memcpy(destination, current_, count);
    current_ += count;
    return true;
}

void BitStreamReader::skip(ptrdiff_t count)
{
    // Pointer arithmetic outside the range is undefined: work on offsets.
    const ptrdiff_t pos = current_ - begin_;
    const ptrdiff_t len = end_ - begin_;
    ptrdiff_t next = pos + count;
    // Worked: at position 3, count -5 gives 0; with length 10, count 20 gives 10.
    if (count < 0 && next < 0) next = 0;
    if (next > len) next = len;  // past the end: nothing left to read
    current_ = begin_ + next;
}

uint32_t BitStreamReader::bytesLeft() const
{
    // Zero, not a wrapped difference, when the position lies at or beyond the end.
    return current_ >= end_ ? 0 : uint32_t(end_ - current_);
}

void BitStreamReader::setLength(size_t count)
{
    end_ = begin_ + count;
    // Shrinking the length pulls the position back to the new end.
    if (current_ > end_) current_ = end_;
}

void BitStreamReader::pushPosition()
{
    savedPositions_.push_back(current_);
}

void BitStreamReader::popPosition()
{
    if (savedPositions_.empty()) return;
    current_ = savedPositions_.back();
    savedPositions_.pop_back();
    // A position saved before a shrinking setLength is clamped the same way.
    if (current_ > end_) current_ = end_;
}
