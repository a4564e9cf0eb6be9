#pragma once

#include "KVRDLNA/HLSClient/BitStreamReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Follows one MPEG-2 transport stream's program tables and repairs its audio
// in place, packet by packet, before the packets go to a television:
// - an audio PES header with PTS and DTS is rewritten to carry the PTS only
//   (the DTS bytes become stuffing, the header keeps its length);
// - every ADTS frame header of the audio stream gets its ID bit set, the
//   frames being followed across packet boundaries.
// It never adds, removes or moves bytes. Every length read from the stream is
// checked against the packet: damaged tables and headers change nothing
// outside the packet and never make the walk go backwards.
class TSStreamDecoder {
public:
    static constexpr uint32_t kNoPID = 0xFFFFFFFF;

    struct Program;
    struct Stream {
        uint32_t PID = 0;
        uint32_t streamType = 0;
        Program* program = nullptr;
    };
    struct Program {
        uint32_t programNumber = 0;
        uint32_t pmtPID = 0;
        uint32_t streamCount = 0;
        std::vector<Stream> streams;
    };
    struct ProgramTable {
        uint32_t programCount = 0;
        std::vector<Program> programs;
    };

    TSStreamDecoder();
    virtual ~TSStreamDecoder();

    // One packet of `length` bytes (188, or 192 with a 4-byte zero prefix),
    // changed in place. False when it has no sync byte or its PID is none
    // of the null PID, the PAT, a PMT not read yet or a stream of the tables.
    bool decodePacket(uint8_t* packet, size_t length = 188);

    const ProgramTable* programs() const { return programs_.get(); }
    uint32_t audioPID() const { return audioPID_; }
    uint32_t packetSize() const { return packetSize_; }

private:
    void readPAT(BitStreamReader& reader);
    void readPMT(BitStreamReader& reader, Program& program);
    void fixPESHeader(BitStreamReader& reader, const Stream& stream);
    void walkADTSFrames(BitStreamReader& reader);
    const Stream* streamWithPID(uint32_t pid) const;

    uint8_t adtsHeader_[7] = {};
    uint32_t adtsHeaderBytes_ = 0;
    int32_t adtsBytesToSkip_ = 0;
    uint32_t audioPID_ = kNoPID;
    std::unique_ptr<ProgramTable> programs_;
    uint32_t packetSize_ = 188;
    // A frame length below 7 (a damaged stream) stops the walk until the
    // next audio PES header.
    bool adtsLost_ = false;
};
