#include "KVRDLNA/HLSClient/BitStreamReader.h"
#include "KVRDLNA/HLSClient/TSStreamDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

using Packet = std::array<uint8_t, 188>;
constexpr uint16_t kPMT = 0x100, kVideo = 0x101, kAudio = 0x102;

// A packet with the given header fields; the payload (after an optional
// adaptation field of `adaptation` bytes) is filled with `fill`.
Packet packet(uint16_t pid, bool start, std::vector<uint8_t> payload, int adaptationControl = 1,
              uint8_t adaptationLength = 0, uint8_t fill = 0xFF)
{
    Packet p;
    p.fill(fill);
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t(adaptationControl << 4);
    size_t at = 4;
    if (adaptationControl & 2) {
        p[4] = adaptationLength;
        at = 5 + adaptationLength;
    }
    if (at < p.size()) std::copy_n(payload.begin(), std::min(payload.size(), p.size() - at), p.begin() + at);
    return p;
}

Packet pat(uint8_t pointer = 0)
{
    std::vector<uint8_t> s(pointer, 0xAA);
    s.insert(s.begin(), pointer);
    const std::vector<uint8_t> body = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                       0x00, 0x01, uint8_t(0xE0 | kPMT >> 8), uint8_t(kPMT), 0, 0, 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    return packet(0, true, s);
}

Packet pmt(uint16_t sectionLength = 23)
{
    return packet(kPMT, true,
                  {0x00, 0x02, uint8_t(0xB0 | sectionLength >> 8), uint8_t(sectionLength), 0x00, 0x01, 0xC1, 0x00,
                   0x00, uint8_t(0xE0 | kVideo >> 8), uint8_t(kVideo), 0xF0, 0x00,
                   0x1B, uint8_t(0xE0 | kVideo >> 8), uint8_t(kVideo), 0xF0, 0x00,
                   0x0F, uint8_t(0xE0 | kAudio >> 8), uint8_t(kAudio), 0xF0, 0x00, 0, 0, 0, 0});
}

// A PES header with PTS and DTS (flags 0xC0) or PTS only (0x80).
std::vector<uint8_t> pesHeader(uint8_t streamID, uint8_t ptsDtsFlags)
{
    std::vector<uint8_t> h = {0x00, 0x00, 0x01, streamID, 0x00, 0x00, 0x80, ptsDtsFlags,
                              uint8_t(ptsDtsFlags == 0xC0 ? 10 : 5)};
    if (ptsDtsFlags == 0xC0) {
        const uint8_t both[] = {0x31, 0x00, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x00, 0x01};
        h.insert(h.end(), both, both + 10);
    } else {
        const uint8_t pts[] = {0x21, 0x00, 0x01, 0x00, 0x01};
        h.insert(h.end(), pts, pts + 5);
    }
    return h;
}

// An ADTS header for a frame of `length` bytes (ID bit clear, as an
// MPEG-4 encoder writes it).
std::vector<uint8_t> adts(int length)
{
    return {0xFF, 0xF1, 0x50, uint8_t(0x80 | (length >> 11)), uint8_t(length >> 3), uint8_t((length & 7) << 5 | 0x1F),
            0xFC};
}

// An audio elementary stream of frames of `frameLength` bytes, cut into
// packets behind one PES header; returns the packets and the offsets of each
// frame's second header byte as (packet index, byte index).
struct AudioRun {
    std::vector<Packet> packets;
    std::vector<std::pair<size_t, size_t>> idBytes;
};
AudioRun audioRun(int frames, int frameLength, uint8_t ptsDtsFlags = 0x80)
{
    std::vector<uint8_t> es;
    std::vector<size_t> frameStarts;
    for (int f = 0; f < frames; ++f) {
        frameStarts.push_back(es.size());
        auto h = adts(frameLength);
        es.insert(es.end(), h.begin(), h.end());
        es.resize(es.size() + size_t(frameLength - 7), uint8_t(0x11 * (f % 15 + 1)));
    }
    AudioRun run;
    std::vector<uint8_t> first = pesHeader(0xC0, ptsDtsFlags);
    const size_t headerSize = first.size();
    size_t used = std::min(es.size(), 184 - headerSize);
    first.insert(first.end(), es.begin(), es.begin() + long(used));
    run.packets.push_back(packet(kAudio, true, first));
    std::vector<std::pair<size_t, size_t>> where;  // es offset -> packet position
    while (used < es.size()) {
        const size_t n = std::min<size_t>(184, es.size() - used);
        run.packets.push_back(packet(kAudio, false, std::vector<uint8_t>(es.begin() + long(used), es.begin() + long(used + n))));
        used += n;
    }
    for (size_t start : frameStarts) {
        const size_t at = start + 1;  // the second header byte
        if (at < 184 - headerSize)
            run.idBytes.push_back({0, 4 + headerSize + at});
        else {
            const size_t rest = at - (184 - headerSize);
            run.idBytes.push_back({1 + rest / 184, 4 + rest % 184});
        }
    }
    return run;
}

struct Primed {
    TSStreamDecoder decoder;
    Primed()
    {
        auto a = pat();
        auto b = pmt();
        EXPECT_TRUE(decoder.decodePacket(a.data()));
        EXPECT_TRUE(decoder.decodePacket(b.data()));
    }
};

}  // namespace

TEST(BitStreamReader, ReadsBigEndianAndNeverPassesTheEnd)
{
    uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    BitStreamReader r(bytes, sizeof bytes, true);
    bool failed = true;
    EXPECT_EQ(r.readUInt16(&failed), 0x1234);
    EXPECT_FALSE(failed);
    EXPECT_EQ(r.readUInt32(&failed), 0u);  // 3 bytes left: nothing read
    EXPECT_TRUE(failed);
    EXPECT_EQ(r.position(), 2u);
    r.pushPosition();
    EXPECT_EQ(r.readUInt8(), 0x56);
    r.popPosition();
    EXPECT_EQ(r.bytesLeft(), 3u);
    r.skip(-100);
    EXPECT_EQ(r.position(), 0u);
    r.skip(100);
    EXPECT_TRUE(r.isAtEnd());
    EXPECT_EQ(r.bytesLeft(), 0u);
    uint8_t out[2];
    EXPECT_FALSE(r.readBytes(out, 2));
    BitStreamReader little(bytes, sizeof bytes, false);
    EXPECT_EQ(little.readUInt16(), 0x3412);
}

TEST(TSStreamDecoder, TablesDecidePacketsAndLaterPATsAreIgnored)
{
    TSStreamDecoder d;
    auto audio = packet(kAudio, false, {});
    EXPECT_FALSE(d.decodePacket(audio.data()));  // no tables yet
    auto a = pat();
    auto m = pmt();
    EXPECT_TRUE(d.decodePacket(a.data()));
    ASSERT_TRUE(d.programs());
    ASSERT_EQ(d.programs()->programCount, 1u);
    EXPECT_EQ(d.programs()->programs[0].pmtPID, kPMT);
    EXPECT_TRUE(d.decodePacket(m.data()));
    EXPECT_EQ(d.programs()->programs[0].streamCount, 2u);
    EXPECT_TRUE(d.decodePacket(audio.data()));
    auto null = packet(0x1FFF, false, {});
    EXPECT_TRUE(d.decodePacket(null.data()));
    auto unknown = packet(0x333, false, {});
    EXPECT_FALSE(d.decodePacket(unknown.data()));
    auto noSync = audio;
    noSync[0] = 0x46;
    EXPECT_FALSE(d.decodePacket(noSync.data()));
    // A second PAT with another version (naming another PMT) changes nothing.
    auto other = pat();
    other[5 + 5] = 0xC3;
    other[5 + 10] = 0xE2;
    EXPECT_TRUE(d.decodePacket(other.data()));
    EXPECT_EQ(d.programs()->programs[0].pmtPID, kPMT);
}

TEST(TSStreamDecoder, PointerFieldIsHonoured)
{
    TSStreamDecoder d;
    auto a = pat(3);
    ASSERT_TRUE(d.decodePacket(a.data()));
    ASSERT_TRUE(d.programs());
    ASSERT_EQ(d.programs()->programCount, 1u);
    EXPECT_EQ(d.programs()->programs[0].pmtPID, kPMT);
}

// Damaged tables: the walk ends with the packet, never past it, and never
// invents streams out of the bytes after the section.
TEST(TSStreamDecoder, DamagedTablesStayInsideThePacket)
{
    struct Case {
        const char* what;
        uint16_t sectionLength;
        uint32_t streams;
    } cases[] = {
        {"exact", 23, 2},
        {"section length far beyond the packet", 0xFFF, 2},
        {"section length too short for any stream", 9, 0},
        {"section length 0", 0, 0},
    };
    for (const auto& c : cases) {
        TSStreamDecoder d;
        auto a = pat();
        ASSERT_TRUE(d.decodePacket(a.data()));
        // Bytes after the section are 0xFF, as stuffing: a walk that went
        // on would find streams of PID 0x1FFF.
        auto m = pmt(c.sectionLength);
        const Packet before = m;
        EXPECT_TRUE(d.decodePacket(m.data())) << c.what;
        EXPECT_EQ(m, before) << c.what;
        const auto& program = d.programs()->programs[0];
        if (c.streams == 2) {
            ASSERT_GE(program.streams.size(), 2u) << c.what;
            EXPECT_EQ(program.streams[0].PID, kVideo);
            EXPECT_EQ(program.streams[1].PID, kAudio);
        } else {
            EXPECT_EQ(program.streamCount, 0u) << c.what;
        }
    }
    // A PAT whose section length claims thousands of programs.
    TSStreamDecoder d;
    auto a = pat();
    a[5 + 2] = 0xBF;
    a[5 + 3] = 0xFF;
    ASSERT_TRUE(d.decodePacket(a.data()));
    EXPECT_LE(d.programs()->programCount, 45u);
    // A pointer field that leads out of the packet.
    TSStreamDecoder e;
    auto far = packet(0, true, {183});
    EXPECT_TRUE(e.decodePacket(far.data()));
    EXPECT_FALSE(e.programs());
}

TEST(TSStreamDecoder, AudioPESWithPTSAndDTSKeepsThePTSOnly)
{
    Primed p;
    auto run = audioRun(1, 100, 0xC0);
    Packet& pk = run.packets[0];
    ASSERT_TRUE(p.decoder.decodePacket(pk.data()));
    const uint8_t* pes = pk.data() + 4;
    EXPECT_EQ(pes[7], 0x80);   // PTS only
    EXPECT_EQ(pes[8], 10);     // header length unchanged
    EXPECT_EQ(pes[9] >> 4, 0x2);  // PTS prefix '0010'
    for (int i = 14; i < 19; ++i) EXPECT_EQ(pes[i], 0xFF) << i;  // DTS became stuffing
    EXPECT_EQ(pes[19], 0xFF);
    EXPECT_EQ(pes[20], 0xF9);  // the ADTS walk starts after the header

    // PTS only: unchanged but for the ID bit; video with PTS and DTS: unchanged.
    Primed q;
    auto ptsOnly = audioRun(1, 100, 0x80);
    Packet expected = ptsOnly.packets[0];
    expected[4 + 14 + 1] |= 0x08;
    ASSERT_TRUE(q.decoder.decodePacket(ptsOnly.packets[0].data()));
    EXPECT_EQ(ptsOnly.packets[0], expected);
    auto video = packet(kVideo, true, pesHeader(0xE0, 0xC0));
    const Packet videoBefore = video;
    ASSERT_TRUE(q.decoder.decodePacket(video.data()));
    EXPECT_EQ(video, videoBefore);
    // A PES header cut short by the packet's end: nothing written past it.
    auto cut = packet(kAudio, true, {}, 3, 183 - 9);
    std::memcpy(cut.data() + 5 + 174, pesHeader(0xC0, 0xC0).data(), 9);
    const Packet cutBefore = cut;
    ASSERT_TRUE(q.decoder.decodePacket(cut.data()));
    EXPECT_EQ(cut, cutBefore);
}

// ADTS frames across packets: every frame's second header byte gets the ID
// bit, wherever it lands (also in the packet after the one holding the first
// header byte); frame lengths from 7 to a length spanning several packets.
TEST(TSStreamDecoder, ADTSIDBitAcrossPacketBoundaries)
{
    // 169: the second frame's header starts on the first packet's last byte,
    // so its second byte is the next packet's first payload byte.
    for (int frameLength : {7, 100, 169, 176, 177, 183, 184, 371, 1000}) {
        Primed p;
        auto run = audioRun(12, frameLength);
        for (auto& pk : run.packets) ASSERT_TRUE(p.decoder.decodePacket(pk.data()));
        for (auto [pi, bi] : run.idBytes)
            EXPECT_EQ(run.packets[pi][bi], 0xF9) << "frame length " << frameLength << " packet " << pi << " byte " << bi;
        // Nothing else changed: only 0xF1 bytes became 0xF9.
        auto pristine = audioRun(12, frameLength);
        size_t changed = 0;
        for (size_t i = 0; i < run.packets.size(); ++i)
            for (size_t b = 0; b < 188; ++b)
                if (run.packets[i][b] != pristine.packets[i][b]) {
                    EXPECT_EQ(pristine.packets[i][b], 0xF1);
                    ++changed;
                }
        EXPECT_EQ(changed, run.idBytes.size()) << frameLength;
    }
}

TEST(TSStreamDecoder, AdaptationOnlyPacketsAndDamagedFrameLengths)
{
    Primed p;
    auto run = audioRun(3, 371);
    ASSERT_TRUE(p.decoder.decodePacket(run.packets[0].data()));
    // An adaptation-field-only packet on the audio PID changes nothing.
    auto adaptationOnly = packet(kAudio, false, {}, 2, 183, 0xF1);
    const Packet before = adaptationOnly;
    EXPECT_TRUE(p.decoder.decodePacket(adaptationOnly.data()));
    EXPECT_EQ(adaptationOnly, before);

    // A frame length below 7 stops the walk (no loop, nothing written)
    // until the next audio PES header.
    Primed q;
    std::vector<uint8_t> payload = pesHeader(0xC0, 0x80);
    auto bad = adts(3);
    payload.insert(payload.end(), bad.begin(), bad.end());
    payload.resize(184, 0xF1);
    auto damaged = packet(kAudio, true, payload);
    ASSERT_TRUE(q.decoder.decodePacket(damaged.data()));
    EXPECT_EQ(damaged[4 + 14 + 1], 0xF9);
    for (size_t b = 4 + 14 + 7; b < 188; ++b) EXPECT_EQ(damaged[b], 0xF1) << b;
    auto next = packet(kAudio, false, std::vector<uint8_t>(184, 0xF1));
    ASSERT_TRUE(q.decoder.decodePacket(next.data()));
    for (size_t b = 4; b < 188; ++b) EXPECT_EQ(next[b], 0xF1);
    auto recovered = audioRun(2, 100);
    ASSERT_TRUE(q.decoder.decodePacket(recovered.packets[0].data()));
    EXPECT_EQ(recovered.packets[0][recovered.idBytes[0].second], 0xF9);
}

TEST(TSStreamDecoder, ZeroPrefixedPacketsOf192Bytes)
{
    Primed p;
    std::array<uint8_t, 192> framed{};
    auto run = audioRun(1, 100, 0xC0);
    std::memcpy(framed.data() + 4, run.packets[0].data(), 188);
    ASSERT_TRUE(p.decoder.decodePacket(framed.data(), framed.size()));
    EXPECT_EQ(p.decoder.packetSize(), 192u);
    EXPECT_EQ(framed[4 + 4 + 7], 0x80);
}
