/*
 * Reads each transport-stream packet's header and edits audio packets in place once it knows the
 * stream layout. decodePacket is the single entry: the first PAT that starts a section fills
 * programs_ through readPAT, and each program's first PMT that lists streams fills that program's
 * streams through readPMT. Packets on a known stream PID go on to fixPESHeader when a PES starts
 * there. An audio PES start resets the ADTS walk and records audioPID_, and walkADTSFrames carries
 * a partial header, the bytes still to skip and a lost flag from one packet to the next, so
 * packets must arrive in stream order.
 */
#include "KVRDLNA/HLSClient/TSStreamDecoder.h"

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint32_t kPATPID = 0;
constexpr uint32_t kNullPID = 0x1FFF;

// Skips the pointer_field's count of bytes so that the reader stands at the
// section's table_id. False when the pointer leads out of the packet.
bool enterSection(BitStreamReader& reader)
{
    bool failed = false;
    const uint8_t pointer = reader.readUInt8(&failed);
    // A pointer must leave at least one byte for the table_id: with 10 bytes left, a pointer of 9
    // passes and a pointer of 10 fails.
    if (failed || pointer >= reader.bytesLeft()) return false;
    reader.skip(pointer);
    return true;
}

}  // namespace

TSStreamDecoder::TSStreamDecoder() = default;
TSStreamDecoder::~TSStreamDecoder() = default;

bool TSStreamDecoder::decodePacket(uint8_t* packet, size_t length)
{
    if (!packet) return false;
    BitStreamReader reader(packet, length, true);
    bool failed = false;
    uint32_t header = reader.readUInt32(&failed);
    if (failed) return false;
    // A zero first word is taken as the 4-byte prefix of a 192-byte packet, so the real header is
    // the next word; packetSize_ is never set back to 188.
    if (header == 0) {
        packetSize_ = 192;
        header = reader.readUInt32(&failed);
        if (failed) return false;
    }
    if ((header >> 24) != kSyncByte) return false;
    // In the header word the sync byte sits in the top 8 bits, payload_unit_start in bit 22, the
    // 13-bit PID in bits 8 to 20 and adaptation_field_control in bits 4 and 5.
    const bool payloadUnitStart = (header >> 22) & 1;
    const uint32_t pid = (header >> 8) & 0x1FFF;
    const uint32_t adaptationFieldControl = (header >> 4) & 3;

    // Null packets carry nothing to follow and pass unchanged.
    if (pid == kNullPID) return true;
    if (pid == kPATPID) {
        // Only a PAT packet that starts a section and carries payload is read, and only while no
        // table is known; with control 3 the adaptation field is skipped first by its length byte.
        if (!programs_ && (adaptationFieldControl & 1) && payloadUnitStart) {
            if (adaptationFieldControl == 3) reader.skip(reader.readUInt8());
            readPAT(reader);
        }
        return true;
    }

    // Controls 2 and 3 carry an adaptation field whose first byte is its length; skipping that
    // many bytes leaves the reader at the payload, or at the end for control 2.
    if (adaptationFieldControl == 2 || adaptationFieldControl == 3) reader.skip(reader.readUInt8());
    const bool hasPayload = adaptationFieldControl & 1;

    // A PMT PID is claimed here only until its PMT has produced streams; after that its packets
    // fall through to the stream lookup, which normally does not know the PID, and they return
    // false.
    if (programs_) {
        for (auto& program : programs_->programs) {
            if (program.pmtPID == pid && program.streamCount == 0) {
                if (hasPayload && payloadUnitStart) readPMT(reader, program);
                return true;
            }
        }
    }
    const Stream* stream = streamWithPID(pid);
    if (!stream) return false;
    if (!hasPayload || reader.isAtEnd()) return true;
    // Only a packet that starts a PES carries the PES header; the ADTS walk runs on every payload
    // packet of the audio PID, so frames are followed across packets.
    if (payloadUnitStart) fixPESHeader(reader, *stream);
    if (pid == audioPID_) walkADTSFrames(reader);
    return true;
}

const TSStreamDecoder::Stream* TSStreamDecoder::streamWithPID(uint32_t pid) const
{
    if (!programs_) return nullptr;
    for (const auto& program : programs_->programs)
        for (const auto& stream : program.streams)
            if (stream.PID == pid) return &stream;
    return nullptr;
}

void TSStreamDecoder::readPAT(BitStreamReader& reader)
{
    if (!enterSection(reader)) return;
    bool failed = false;
    reader.readUInt8(&failed);  // table_id
    const uint32_t sectionLength = reader.readUInt16(&failed) & 0x0FFF;
    if (failed) return;
    // The section as far as the packet holds it; the CRC is not read.
    const uint32_t available = reader.bytesLeft();
    reader.readUInt16();  // transport_stream_id
    reader.readUInt8();   // version
    reader.readUInt8();   // section_number
    reader.readUInt8();   // last_section_number
    // section_length counts 5 header bytes after it and the 4-byte CRC, so entries are (length -
    // 9) / 4: a length of 17 gives 2 programs. fits applies the same 5 bytes to what the packet
    // holds, so with 180 bytes available the cap is 43.
    uint32_t count = sectionLength >= 9 ? (sectionLength - 9) / 4 : 0;
    const uint32_t fits = available >= 5 ? (available - 5) / 4 : 0;
    if (count > fits) count = fits;
    auto table = std::make_unique<ProgramTable>();
    for (uint32_t i = 0; i < count; ++i) {
        Program program;
        program.programNumber = reader.readUInt16(&failed);
        program.pmtPID = reader.readUInt16(&failed) & 0x1FFF;
        if (failed) break;
        table->programs.push_back(std::move(program));
    }
    table->programCount = uint32_t(table->programs.size());
    // The table replaces programs_ even when no entry fitted, and from then on later PATs are not
    // read.
    programs_ = std::move(table);
}

void TSStreamDecoder::readPMT(BitStreamReader& reader, Program& program)
{
    if (!enterSection(reader)) return;
    bool failed = false;
    reader.readUInt8(&failed);  // table_id
    const uint32_t sectionLength = reader.readUInt16(&failed) & 0x0FFF;
    if (failed) return;
    // The position just after section_length, from which section_length counts; a length of 23
    // puts limit 19 bytes further on.
    const size_t sectionStart = reader.position();
    // The streams end 4 bytes (the CRC) before the section's end, or where
    // the packet ends, whichever comes first.
    size_t limit = sectionLength >= 4 ? sectionStart + sectionLength - 4 : sectionStart;
    if (limit > reader.length()) limit = reader.length();
    reader.readUInt16();  // program_number
    reader.readUInt8();   // version
    reader.readUInt8();   // section_number
    reader.readUInt8();   // last_section_number
    reader.readUInt16();  // PCR_PID
    const uint32_t programInfoLength = reader.readUInt16(&failed) & 0x0FFF;
    if (failed) return;
    reader.skip(programInfoLength);
    std::vector<Stream> streams;
    // Each entry is 5 bytes (stream_type, PID, ES_info_length) followed by its descriptors; the
    // loop stops once a whole 5-byte entry no longer fits before limit.
    while (reader.position() + 5 <= limit) {
        Stream stream;
        stream.streamType = reader.readUInt8();
        stream.PID = reader.readUInt16() & 0x1FFF;
        const uint32_t esInfoLength = reader.readUInt16() & 0x0FFF;
        // Points into programs_->programs, which is not resized after readPAT builds it.
        stream.program = &program;
        streams.push_back(stream);
        reader.skip(esInfoLength);
    }
    if (streams.empty()) return;  // read again from the next PMT
    program.streams = std::move(streams);
    program.streamCount = uint32_t(program.streams.size());
}

void TSStreamDecoder::fixPESHeader(BitStreamReader& reader, const Stream& stream)
{
    bool failed = false;
    const uint32_t prefix = reader.readUInt32(&failed);
    // The start-code prefix 0x000001 fills the top 24 bits and the stream_id the low byte.
    if (failed || (prefix >> 8) != 0x000001) return;
    const uint8_t streamID = prefix & 0xFF;
    const bool audio = streamID >= 0xC0 && streamID <= 0xDF;
    reader.readUInt16(&failed);  // PES_packet_length
    reader.readUInt8(&failed);   // first flags byte
    if (failed) return;
    // The second flags byte holds PTS_DTS_flags in its top two bits; its address is kept so it can
    // be rewritten once the checks pass.
    uint8_t* flagsByte = reader.currentPointer();
    const uint8_t flags = reader.readUInt8(&failed);
    const uint8_t headerDataLength = reader.readUInt8(&failed);
    if (failed || !audio) return;
    const uint32_t ptsDtsFlags = flags >> 6;
    // PTS and DTS take 10 bytes; both must lie inside the header and the packet.
    if (ptsDtsFlags == 3 && headerDataLength >= 10 && reader.bytesLeft() >= 10) {
        uint8_t* pts = reader.currentPointer();
        *flagsByte = uint8_t((flags & 0x0F) | 0x80);
        // The PTS's first byte starts with 0011 when a DTS follows and with 0010 when it stands
        // alone; clearing bit 4 turns the first form into the second.
        pts[0] = uint8_t(pts[0] & ~0x10);
        // The 5 DTS bytes become 0xFF stuffing, so header_data_length and the packet keep their
        // sizes.
        for (int i = 5; i < 10; ++i) pts[i] = 0xFF;
    }
    // Past the optional fields the reader stands at the first byte of the PES payload, where an
    // ADTS header is expected.
    reader.skip(headerDataLength);
    // A new audio PES restarts the walk at a frame header and ends any lost state.
    adtsHeaderBytes_ = 0;
    adtsBytesToSkip_ = 0;
    adtsLost_ = false;
    audioPID_ = stream.PID;
}

void TSStreamDecoder::walkADTSFrames(BitStreamReader& reader)
{
    if (adtsLost_) return;
    for (;;) {
        // adtsBytesToSkip_ is what is left of the current frame's body; when it reaches the
        // packet's end the loop stops and the line after the loop carries the rest over.
        if (adtsBytesToSkip_ >= int32_t(reader.bytesLeft())) break;
        reader.skip(adtsBytesToSkip_);
        adtsBytesToSkip_ = 0;
        while (!reader.isAtEnd() && adtsHeaderBytes_ < 7) {
            uint8_t* byte = reader.currentPointer();
            // Bit 3 of header byte 1 is the ADTS ID bit; setting it marks the frame as MPEG-2.
            if (adtsHeaderBytes_ == 1) *byte |= 0x08;
            adtsHeader_[adtsHeaderBytes_++] = *byte;
            reader.skip(1);
        }
        if (adtsHeaderBytes_ < 7) break;  // continues in the next packet
        adtsHeaderBytes_ = 0;
        // frame_length is 13 bits spread over header bytes 3 to 5 and counts the 7-byte header:
        // bytes 0x00, 0x20, 0x00 give 0x20 << 3 = 256, so 249 body bytes follow.
        const int32_t frameLength =
            int32_t((adtsHeader_[3] & 0x03) << 11 | adtsHeader_[4] << 3 | adtsHeader_[5] >> 5);
        if (frameLength < 7) {
            adtsLost_ = true;
            adtsBytesToSkip_ = 0;
            return;
        }
        adtsBytesToSkip_ = frameLength - 7;
    }
    // With 100 body bytes still owed and 40 left in this packet, 60 are carried over to the next
    // packet.
    if (adtsBytesToSkip_ > 0) adtsBytesToSkip_ -= int32_t(reader.bytesLeft());
}
