#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "app/FrameManager.h"
#include "platform/settings/Edition.h"

class Clock;

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, no reflection, no final
// XOR) of a byte range, starting from initial (0xFFFFFFFF for a section).
uint32_t crc32Mpeg2(const uint8_t* data, size_t length, uint32_t initial = 0xFFFFFFFFu);

// The parts of the stream that differ between the two editions.
struct TransportStreamProfile {
    // A DVB service description table on PID 0x0011 leads every table round.
    bool serviceDescriptionTable = false;
    // Added to every PTS, in 90 kHz ticks.
    uint64_t ptsLeadTicks = 0;
    // Subtracted from every PCR, in 27 MHz ticks.
    uint64_t pcrLagTicks = 0;

    static TransportStreamProfile forEdition(Edition edition);
};

// Turns the access units and ADTS frames queued in a FrameManager into an
// MPEG-2 transport stream (one program: PAT, PMT, H.264 video carrying the
// PCR, ADTS AAC audio), collected in output buffers of 2,000 packets.
class MPEG2TSEncoder {
public:
    static constexpr size_t kPacketSize = 188;
    static constexpr size_t kOutputBufferSize = 376000;
    static constexpr uint16_t kPatPid = 0x0000;
    static constexpr uint16_t kSdtPid = 0x0011;
    static constexpr uint16_t kPmtPid = 0x1000;
    static constexpr uint16_t kVideoPid = 0x0100;
    static constexpr uint16_t kAudioPid = 0x0101;
    static constexpr uint64_t kTablePeriod = 100;
    static constexpr uint64_t kPcrIntervalNs = 1'000'000;
    // 2^33 PCR base values times 300 extension values.
    static constexpr uint64_t kPcrModulus = (uint64_t(1) << 33) * 300;
    static constexpr uint64_t kPtsModulus = uint64_t(1) << 33;
    // Muxing pauses while this many buffers wait for a reader and the newest
    // one is full; the video queue then fills and the frame manager drops
    // frames, so a reader that stops reading costs a bounded amount of memory.
    static constexpr size_t kMaxQueuedOutputBuffers = 8;
    // While muxing is paused, audio is kept from the oldest queued picture to
    // this long after the newest one.
    static constexpr uint64_t kPausedAudioSlackNs = 100'000'000;

    // One output buffer; whoever takes it out of the queue owns data.
    struct DataChunk {
        std::unique_ptr<uint8_t[]> data;
        uint64_t length = 0;
        uint64_t earliestTimestamp = 0;
    };

    MPEG2TSEncoder(bool enableAudio, FrameManager* frameManager);
    MPEG2TSEncoder(bool enableAudio, FrameManager* frameManager, const TransportStreamProfile& profile,
                   Clock& clock);
    ~MPEG2TSEncoder();
    MPEG2TSEncoder(const MPEG2TSEncoder&) = delete;
    MPEG2TSEncoder& operator=(const MPEG2TSEncoder&) = delete;

    // Muxes queued media until nothing is pending, a delivery is requested
    // or the output queue is full. Runs on the transport-stream queue.
    void encodeAvailableData();

    // Takes the oldest output buffer (null, 0, 0 when none is queued) and
    // clears deliverRequested in every case.
    std::unique_ptr<uint8_t[]> deliverAvailableMPEG2TSData(uint64_t& length, uint64_t& earliestTimestamp);

    size_t queuedBufferCount();

    // A new reader joins: every output buffer nobody has read yet, the
    // access units being packetised and the pictures queued for muxing are
    // dropped, and muxing waits for the next random-access video chunk (the
    // capture engine asks the encoder for an IDR picture; an IDR picture made
    // for an earlier reader and queued before the join is not fresh). The
    // first packets written after it are a full table round, so the reader
    // starts on PAT and PMT, then the IDR with a PCR; audio older than that
    // picture is dropped. Continuity counters go on counting, which a reader
    // that starts here cannot tell apart from a fresh start.
    void beginJoin();
    bool isAwaitingKeyframe();

    // PCR in 27 MHz ticks for a media time, and PTS in 90 kHz ticks for a
    // chunk timestamp, under this encoder's profile.
    uint64_t pcrForMediaTime(uint64_t mediaTimeNs) const;
    uint64_t ptsForTimestamp(uint64_t timestampNs) const;

    const TransportStreamProfile& profile() const { return profile_; }
    uint64_t packetsWritten() const { return packetCount; }

    // Shared with the capture engine, polled without the mutex.
    std::atomic<bool> isEncoding{false};
    std::atomic<uint64_t> startPlaybackTimestamp{0};
    std::atomic<uint64_t> playbackTimeOffset{0};
    std::atomic<bool> deliverRequested{false};

private:
    using MediaDataChunk = FrameManager::MediaDataChunk;

    bool hasPendingMediaData();
    bool outputQueueFull() const;
    bool startAtKeyframe();
    void boundPausedAudio();
    void deliverMPEG2TSPacket();
    void writePatPacket(uint8_t* packet);
    void writePmtPacket(uint8_t* packet);
    void writeSdtPacket(uint8_t* packet);
    uint64_t deliverMediaPacket(uint8_t* packet);
    uint64_t currentMediaTime() const;

    const TransportStreamProfile profile_;
    Clock& clock_;
    FrameManager* frameManager;
    MediaDataChunk currentVideoChunk;
    uint64_t videoChunkOffset = 0;
    MediaDataChunk currentAudioChunk;
    uint64_t audioChunkOffset = 0;
    std::deque<DataChunk> outputBuffers;
    std::mutex mutex;
    uint8_t* writePointer = nullptr;
    const bool enableAudio;
    uint64_t packetCount = 0;
    uint64_t audioPacketCount = 0;
    uint32_t videoContinuityCounter = 0;
    uint32_t audioContinuityCounter = 0;
    uint32_t patContinuityCounter = 0;
    uint32_t pmtContinuityCounter = 0;
    uint32_t sdtContinuityCounter = 0;
    uint64_t lastPcrTime = 0;
    // Packet count at which the current table round started.
    uint64_t tableRoundStart = 0;
    bool awaitingKeyframe = false;
};
