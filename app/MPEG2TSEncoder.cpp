/*
 * Turns the video and audio chunks queued in FrameManager into MPEG-2 transport stream packets,
 * packed into fixed-size output buffers that a reader takes one at a time. encodeAvailableData
 * runs deliverMPEG2TSPacket under the mutex, one packet per turn. Each packet is a table at a
 * fixed phase of a round counted from tableRoundStart, or else a media packet from whichever
 * stream is older. deliverAvailableMPEG2TSData hands out the oldest buffer. beginJoin empties the
 * output and holds media back until an IDR picture is queued, so a new reader's stream opens with
 * tables and a decodable picture.
 */
#include "app/MPEG2TSEncoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "app/StreamAssert.h"
#include "platform/dispatch/Clock.h"

namespace {

// Builds, at compile time, the lookup table for the MSB-first CRC in crc32Mpeg2: entry i is byte i
// shifted through eight steps of division by the polynomial 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// 0.4 s, in 90 kHz and 27 MHz ticks.
constexpr uint64_t kLeadPtsTicks = 36'000;
constexpr uint64_t kLagPcrTicks = 10'800'000;

// Computes the CRC over [sectionStart, sectionEnd) and stores it big-endian in the four bytes at
// sectionEnd, so those four bytes must lie inside the packet.
void writeCrc(uint8_t* sectionStart, uint8_t* sectionEnd)
{
    uint32_t crc = crc32Mpeg2(sectionStart, size_t(sectionEnd - sectionStart));
    sectionEnd[0] = uint8_t(crc >> 24);
    sectionEnd[1] = uint8_t(crc >> 16);
    sectionEnd[2] = uint8_t(crc >> 8);
    sectionEnd[3] = uint8_t(crc);
}

// Packs a 33-bit PTS into five bytes as groups of 3, 15 and 15 bits, each followed by a 1 marker
// bit, behind a 0x20 prefix; e.g. pts 0 gives 21 00 01 00 01.
void writePts(uint8_t* q, uint64_t pts)
{
    q[0] = uint8_t(0x20 | ((pts >> 29) & 0x0E) | 0x01);
    q[1] = uint8_t(pts >> 22);
    q[2] = uint8_t(((pts >> 14) & 0xFE) | 0x01);
    q[3] = uint8_t(pts >> 7);
    q[4] = uint8_t(((pts << 1) & 0xFE) | 0x01);
}

// Splits a 27 MHz value into a 33-bit base at 90 kHz (pcr / 300, wrapped at kPtsModulus) and a
// 9-bit extension (pcr % 300), with six 1 bits between them; e.g. 27,000,000 (one second) gives
// base 90,000 and extension 0.
void writePcr(uint8_t* q, uint64_t pcr)
{
    uint64_t base = (pcr / 300) % MPEG2TSEncoder::kPtsModulus;
    uint64_t extension = pcr % 300;
    q[0] = uint8_t(base >> 25);
    q[1] = uint8_t(base >> 17);
    q[2] = uint8_t(base >> 9);
    q[3] = uint8_t(base >> 1);
    q[4] = uint8_t(((base & 1) << 7) | 0x7E | ((extension >> 8) & 1));
    q[5] = uint8_t(extension);
}

}  // namespace

// Processes one byte per step, MSB first, with no final inversion; the start value comes from the
// caller.
uint32_t crc32Mpeg2(const uint8_t* data, size_t length, uint32_t initial)
{
    uint32_t crc = initial;
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// One profile sets the SDT flag and ptsLeadTicks, the other only pcrLagTicks; every other field
// keeps the profile's defaults.
TransportStreamProfile TransportStreamProfile::forEdition(Edition edition)
{
    TransportStreamProfile profile;
    if (edition == Edition::Vantrel) {
        // The 0.4 s between clock and presentation sits in the PTS, so the
        // PCR starts at 0.
        profile.serviceDescriptionTable = true;
        profile.ptsLeadTicks = kLeadPtsTicks;
    } else {
        // The PCR runs 0.4 s behind media time.
        profile.pcrLagTicks = kLagPcrTicks;
    }
    return profile;
}

// Takes the current edition's profile and the system clock; the other constructor accepts its own
// profile and clock, such as a fake one.
MPEG2TSEncoder::MPEG2TSEncoder(bool enableAudio, FrameManager* frameManager)
    : MPEG2TSEncoder(enableAudio, frameManager, TransportStreamProfile::forEdition(Editions::current()),
                     Clock::system())
{
}

MPEG2TSEncoder::MPEG2TSEncoder(bool enableAudio, FrameManager* frameManager, const TransportStreamProfile& profile,
                               Clock& clock)
    : profile_(profile), clock_(clock), frameManager(frameManager), enableAudio(enableAudio)
{
    STREAM_ASSERT(frameManager, "frameManager");
}

MPEG2TSEncoder::~MPEG2TSEncoder()
{
    std::lock_guard lock(mutex);
    outputBuffers.clear();
    currentVideoChunk.reset();
    currentAudioChunk.reset();
}

// The count includes the partly filled last buffer.
size_t MPEG2TSEncoder::queuedBufferCount()
{
    std::lock_guard lock(mutex);
    return outputBuffers.size();
}

// Converts nanoseconds to 27 MHz ticks as ns × 27 / 1000, split into whole microseconds and a
// remainder to keep the product small. For example, 1,000,001,500 ns gives 27,000,027 + 13 =
// 27,000,040 ticks, before the wrap and the lag.
uint64_t MPEG2TSEncoder::pcrForMediaTime(uint64_t mediaTimeNs) const
{
    uint64_t ticks = (mediaTimeNs / 1000) * 27 + (mediaTimeNs % 1000) * 27 / 1000;
    ticks %= kPcrModulus;
    uint64_t lag = profile_.pcrLagTicks % kPcrModulus;
    // Unsigned arithmetic: a lag larger than the time wraps to just below
    // the modulus, as the PCR itself wraps.
    return (ticks + kPcrModulus - lag) % kPcrModulus;
}

// Converts nanoseconds to 90 kHz ticks as ns × 9 / 100,000, split the same way: 1 s gives 90,000
// ticks, plus a lead of 36,000 gives 126,000, wrapped at kPtsModulus.
uint64_t MPEG2TSEncoder::ptsForTimestamp(uint64_t timestampNs) const
{
    uint64_t ticks = (timestampNs / 100'000) * 9 + (timestampNs % 100'000) * 9 / 100'000;
    return (ticks + profile_.ptsLeadTicks) % kPtsModulus;
}

uint64_t MPEG2TSEncoder::currentMediaTime() const
{
    uint64_t now = machTimeToNanoseconds(clock_.nowNanoseconds());
    uint64_t origin = startPlaybackTimestamp.load() + playbackTimeOffset.load();
    // The result is 0 while the clock has not yet passed the playback origin.
    return now > origin ? now - origin : 0;
}

void MPEG2TSEncoder::encodeAvailableData()
{
    // The pending-delivery flag is read here without the mutex, and the loop checks it again once
    // the mutex is held.
    if (deliverRequested) return;

    uint64_t waitStart = clock_.nowNanoseconds();
    std::lock_guard lock(mutex);
    uint64_t waited = clock_.nowNanoseconds() - waitStart;
    if (waited > 10'000'000) {
        std::printf("encodeAvailableData waited %f sec!\n", double(waited) / 1e9);
        std::fflush(stdout);
    }

    isEncoding = true;
    // Each turn writes exactly one packet; packetCount sets the table phase in
    // deliverMPEG2TSPacket, so it must advance after every packet, tables included.
    while (hasPendingMediaData() && !deliverRequested && !outputQueueFull()) {
        deliverMPEG2TSPacket();
        ++packetCount;
    }
    // Nobody reads: the audio queue would grow without end while the video
    // queue stays at its cap.
    if (outputQueueFull()) boundPausedAudio();
    isEncoding = false;
}

void MPEG2TSEncoder::beginJoin()
{
    std::lock_guard lock(mutex);
    outputBuffers.clear();
    // With writePointer null, the next packet starts a fresh buffer.
    writePointer = nullptr;
    currentVideoChunk.reset();
    videoChunkOffset = 0;
    currentAudioChunk.reset();
    audioChunkOffset = 0;
    frameManager->dropVideoChunks();
    // packetCount minus tableRoundStart becomes 0, so the next packet is phase 0 and the reader's
    // stream opens with the tables.
    tableRoundStart = packetCount;
    // Zero means no PCR yet, so the first video PES start carries one.
    lastPcrTime = 0;
    // hasPendingMediaData reports nothing pending until startAtKeyframe succeeds.
    awaitingKeyframe = true;
}

bool MPEG2TSEncoder::isAwaitingKeyframe()
{
    std::lock_guard lock(mutex);
    return awaitingKeyframe;
}

// Runs with the mutex held, from hasPendingMediaData. A returned 0 means no random-access picture
// is queued yet: the flag stays set and the next call tries again. Audio older than the IDR
// picture is dropped too, so both streams start at the same point.
bool MPEG2TSEncoder::startAtKeyframe()
{
    // Pictures before the IDR cannot be decoded by the new reader.
    const uint64_t keyframe = frameManager->dropVideoUntilRandomAccess();
    if (keyframe == 0) return false;
    frameManager->dropAudioOlderThan(keyframe);
    awaitingKeyframe = false;
    return true;
}

void MPEG2TSEncoder::boundPausedAudio()
{
    // Keep only the sound that belongs with the queued pictures: what is
    // older would be muxed ahead of them, what is newer would play over a
    // frozen picture when the reader comes back.
    uint64_t oldest = 0, newest = 0;
    // Without queued video there is no range to keep, so the audio is left as it is.
    if (!frameManager->videoTimestampRange(oldest, newest)) return;
    frameManager->dropAudioOutside(oldest, newest + kPausedAudioSlackNs);
}

// Hands out the oldest buffer together with its ownership; with none queued, it returns null with
// length and earliestTimestamp 0. Clearing deliverRequested lets encodeAvailableData write again.
std::unique_ptr<uint8_t[]> MPEG2TSEncoder::deliverAvailableMPEG2TSData(uint64_t& length, uint64_t& earliestTimestamp)
{
    std::lock_guard lock(mutex);
    length = 0;
    earliestTimestamp = 0;
    std::unique_ptr<uint8_t[]> data;
    if (!outputBuffers.empty()) {
        DataChunk& oldest = outputBuffers.front();
        data = std::move(oldest.data);
        length = oldest.length;
        earliestTimestamp = oldest.earliestTimestamp;
        outputBuffers.pop_front();
    }
    deliverRequested = false;
    return data;
}

bool MPEG2TSEncoder::hasPendingMediaData()
{
    // While a join waits for its keyframe nothing counts as pending, so not even table packets are
    // written. Audio counts only when it is enabled.
    if (awaitingKeyframe && !startAtKeyframe()) return false;
    if (!currentVideoChunk.isEmpty() || frameManager->videoChunkCount() > 0) return true;
    if (enableAudio) return !currentAudioChunk.isEmpty() || frameManager->audioChunkCount() > 0;
    return false;
}

bool MPEG2TSEncoder::outputQueueFull() const
{
    // The queue is full only at the buffer cap and when the last buffer has no room for another
    // packet, so that last buffer is filled to its end first.
    return outputBuffers.size() >= kMaxQueuedOutputBuffers &&
           outputBuffers.back().length + kPacketSize > kOutputBufferSize;
}

void MPEG2TSEncoder::deliverMPEG2TSPacket()
{
    // A new buffer starts when there is none, after a join, or when the last one has less than
    // kPacketSize left. The allocation does not throw; a failure trips the assert.
    if (outputBuffers.empty() || !writePointer || outputBuffers.back().length + kPacketSize > kOutputBufferSize) {
        DataChunk newBuffer;
        newBuffer.data.reset(new (std::nothrow) uint8_t[kOutputBufferSize]);
        STREAM_ASSERT(newBuffer.data, "newBuffer.data");
        writePointer = newBuffer.data.get();
        outputBuffers.push_back(std::move(newBuffer));
    }
    DataChunk& buffer = outputBuffers.back();
    uint8_t* packet = writePointer;

    // With the SDT, phases 0, 1 and 2 are SDT, PAT and PMT; without it, 0 and 1 are PAT and PMT.
    // The remaining phases of kTablePeriod carry media.
    uint64_t phase = (packetCount - tableRoundStart) % kTablePeriod;
    uint64_t timestamp = 0;
    if (profile_.serviceDescriptionTable) {
        if (phase == 0)
            writeSdtPacket(packet);
        else if (phase == 1)
            writePatPacket(packet);
        else if (phase == 2)
            writePmtPacket(packet);
        else
            timestamp = deliverMediaPacket(packet);
    } else {
        if (phase == 0)
            writePatPacket(packet);
        else if (phase == 1)
            writePmtPacket(packet);
        else
            timestamp = deliverMediaPacket(packet);
    }

    writePointer = packet + kPacketSize;
    buffer.length = uint64_t(writePointer - buffer.data.get());
    // Table packets return 0 and leave the timestamp unset, so the first media packet in the
    // buffer sets it to its chunk's timestamp.
    if (buffer.earliestTimestamp == 0) buffer.earliestTimestamp = timestamp;
}

// Copies a fixed image, puts the continuity counter (wrapping at 16 through the mask) in the low
// nibble of byte 3, writes the CRC over bytes 5 to 16 into 17 to 20, and fills the rest with 0xFF.
void MPEG2TSEncoder::writePatPacket(uint8_t* p)
{
    static constexpr uint8_t kHeader[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00,
                                          0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    std::memcpy(p, kHeader, sizeof(kHeader));
    p[3] = uint8_t(0x10 | (patContinuityCounter & 0x0F));
    writeCrc(p + 5, p + 17);
    std::memset(p + 21, 0xFF, kPacketSize - 21);
    ++patContinuityCounter;
}

void MPEG2TSEncoder::writePmtPacket(uint8_t* p)
{
    static constexpr uint8_t kHeader[] = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1,
                                          0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};
    static constexpr uint8_t kAudioEntry[] = {0x0F, 0xE1, 0x01, 0xF0, 0x00};
    std::memcpy(p, kHeader, sizeof(kHeader));
    p[3] = uint8_t(0x10 | (pmtContinuityCounter & 0x0F));
    uint8_t* end = p + sizeof(kHeader);
    // With audio, a five-byte entry follows the fixed part, and byte 7 rises by the same five
    // bytes (0x12 to 0x17). The CRC then follows the last entry.
    if (enableAudio) {
        p[7] = 0x17;
        std::memcpy(end, kAudioEntry, sizeof(kAudioEntry));
        end += sizeof(kAudioEntry);
    }
    writeCrc(p + 5, end);
    end += 4;
    std::memset(end, 0xFF, size_t(p + kPacketSize - end));
    ++pmtContinuityCounter;
}

// Follows the same pattern as the PAT with a 44-byte image: the CRC covers bytes 5 to 43 and goes
// into 44 to 47, with 0xFF fill from 48.
void MPEG2TSEncoder::writeSdtPacket(uint8_t* p)
{
    static constexpr uint8_t kHeader[] = {0x47, 0x40, 0x11, 0x10, 0x00, 0x42, 0xF0, 0x28, 0x00, 0x01, 0xC1,
                                          0x00, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x01, 0xFC, 0x80, 0x17, 0x48,
                                          0x15, 0x01, 0x09, 'S',  'k',  'y',  'v',  'a',  'n',  'e',  'T',
                                          'V',  0x09, 'S',  'e',  'r',  'v',  'i',  'c',  'e',  '0',  '1'};
    static_assert(sizeof(kHeader) == 44);
    std::memcpy(p, kHeader, sizeof(kHeader));
    p[3] = uint8_t(0x10 | (sdtContinuityCounter & 0x0F));
    writeCrc(p + 5, p + 44);
    std::memset(p + 48, 0xFF, kPacketSize - 48);
    ++sdtContinuityCounter;
}

// Writes one media packet. A stream whose offset is 0 starts a new PES with the next chunk;
// otherwise the packet continues that stream's chunk at its offset. Returns the chunk's timestamp.
uint64_t MPEG2TSEncoder::deliverMediaPacket(uint8_t* p)
{
    // 1. The stream whose next content is older goes first; equal times go
    //    to audio. A stream with nothing to send is never chosen.
    bool videoAvailable = !currentVideoChunk.isEmpty() || frameManager->videoChunkCount() > 0;
    bool audioAvailable = enableAudio && (!currentAudioChunk.isEmpty() || frameManager->audioChunkCount() > 0);
    uint64_t videoTimestamp =
        currentVideoChunk.isEmpty() ? frameManager->peekVideoTimestamp() : currentVideoChunk.timestamp;
    uint64_t audioTimestamp = !enableAudio ? 0
                              : currentAudioChunk.isEmpty() ? frameManager->peekAudioTimestamp()
                                                            : currentAudioChunk.timestamp;
    bool video;
    // A timestamp of 0 counts as unknown: audio at 0 sends video, and video at 0 with audio
    // available sends audio.
    if (!videoAvailable)
        video = false;
    else if (!audioAvailable || audioTimestamp == 0)
        video = true;
    else
        video = videoTimestamp != 0 && videoTimestamp < audioTimestamp;

    MediaDataChunk& chunk = video ? currentVideoChunk : currentAudioChunk;
    uint64_t& offset = video ? videoChunkOffset : audioChunkOffset;
    uint32_t& counter = video ? videoContinuityCounter : audioContinuityCounter;
    const uint16_t pid = video ? kVideoPid : kAudioPid;
    // Each stream keeps its own chunk, offset and counter, so video and audio PES can interleave
    // packet by packet.
    const bool pesStart = offset == 0;

    if (pesStart) {
        STREAM_ASSERT(video || enableAudio, "enableAudio");
        chunk = video ? frameManager->popVideoChunk() : frameManager->popAudioChunk();
        STREAM_ASSERT(chunk.data && chunk.size > 0, "chunk.data && chunk.size");
    }

    // 3. A video PES start carries a PCR when none was written within 1 ms.
    bool withPcr = false;
    uint64_t now = 0;
    if (video && pesStart) {
        now = machTimeToNanoseconds(clock_.nowNanoseconds());
        // The test means at least kPcrIntervalNs since the last PCR.
        withPcr = lastPcrTime == 0 || now - lastPcrTime > kPcrIntervalNs - 1;
    }
    if (!video) ++audioPacketCount;

    // Sizes first, so that everything is written in its final place.
    size_t adaptationBytes = pesStart ? (withPcr ? 8 : 2) : 0;
    const size_t pesHeaderBytes = pesStart ? 14 : 0;
    const size_t space = kPacketSize - 4 - adaptationBytes - pesHeaderBytes;
    const uint64_t left = chunk.size - offset;
    size_t n = size_t(std::min<uint64_t>(left, space));
    // A one-byte adaptation field cannot stuff; leave two bytes instead.
    if (adaptationBytes == 0 && space - n == 1) --n;
    // A packet that ends a chunk is padded through the adaptation field to exactly kPacketSize.
    const size_t stuffing = space - n;
    adaptationBytes += stuffing;

    // Transport packet header.
    p[0] = 0x47;
    p[1] = uint8_t((pesStart ? 0x40 : 0x00) | (pid >> 8));
    p[2] = uint8_t(pid & 0xFF);
    // 0x30 marks an adaptation field plus payload and 0x10 payload only; the counter is kept per
    // PID and wraps at 16.
    p[3] = uint8_t((adaptationBytes ? 0x30 : 0x10) | (counter & 0x0F));
    ++counter;
    uint8_t* q = p + 4;

    // Adaptation field: random access only where a decoder can start.
    if (adaptationBytes) {
        // The length byte does not count itself.
        q[0] = uint8_t(adaptationBytes - 1);
        uint8_t flags = 0;
        if (pesStart && chunk.randomAccess) flags |= 0x40;
        if (withPcr) flags |= 0x10;
        q[1] = flags;
        size_t used = 2;
        if (withPcr) {
            STREAM_ASSERT(startPlaybackTimestamp.load() > 0, "startPlaybackTimestamp > 0");
            uint64_t origin = startPlaybackTimestamp.load() + playbackTimeOffset.load();
            writePcr(q + 2, pcrForMediaTime(now > origin ? now - origin : 0));
            lastPcrTime = now;
            used = 8;
        }
        std::memset(q + used, 0xFF, adaptationBytes - used);
        q += adaptationBytes;
    }

    // PES header: every PES carries a PTS, no DTS.
    if (pesStart) {
        STREAM_ASSERT(startPlaybackTimestamp.load() > 0, "startPlaybackTimestamp > 0");
        // Counts the bytes after the length field: 3 bytes of flags and header length, the 5 PTS
        // bytes, and the payload. Above 0xFFFF it is written as 0, meaning unbounded.
        uint64_t pesLength = 3 + 5 + chunk.size;
        if (pesLength > 0xFFFF) pesLength = 0;
        q[0] = 0x00;
        q[1] = 0x00;
        q[2] = 0x01;
        q[3] = video ? 0xE0 : 0xC0;
        q[4] = uint8_t(pesLength >> 8);
        q[5] = uint8_t(pesLength);
        q[6] = 0x80;
        // Only a PTS follows, in the five header bytes announced by 0x05.
        q[7] = 0x80;
        q[8] = 0x05;
        writePts(q + 9, ptsForTimestamp(chunk.timestamp));
        q += 14;
    }

    std::memcpy(q, chunk.data.get() + offset, n);
    offset += n;
    // The timestamp is read before the reset, which clears the chunk.
    const uint64_t timestamp = chunk.timestamp;
    if (offset >= chunk.size) {
        chunk.reset();
        offset = 0;
    }
    return timestamp;
}
