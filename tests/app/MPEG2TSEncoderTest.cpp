/*
 * Tests the MPEG-2 transport stream muxer end to end. The fixture queues video chunks and audio
 * frames in a FrameManager that runs on a FakeClock, and builds an MPEG2TSEncoder from an
 * edition's profile. It calls encodeAvailableData and collects every buffer from
 * deliverAvailableMPEG2TSData, then splits the bytes into 188-byte packets with parsePacket. The
 * checks cover table rounds, continuity counters, adaptation-field stuffing, random-access and PCR
 * flags, PTS and PCR arithmetic at their wrap points, output buffer sizes and the queue cap. make
 * must run before drain or any other use of mux, which starts empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ADTSFrame.h"
#include "app/FrameManager.h"
#include "app/MPEG2TSEncoder.h"
#include "platform/dispatch/Clock.h"
#include "tests/app/TsTestHelpers.h"
#include "tools/PatternSource.h"

namespace {

// Every make sets this as startPlaybackTimestamp, so at kNow the media time is 5 s - 1 s = 4 s,
// which the golden PCRs below encode.
constexpr uint64_t kStart = 1'000'000'000;  // startPlaybackTimestamp
constexpr uint64_t kNow = 5'000'000'000;    // clock at the first packet: media time 4 s

// Pads to a full 188-byte packet with 0xFF. The table packets are compared whole, so the padding
// must match the muxer's byte for byte.
std::vector<uint8_t> packetWith(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> p(head);
    p.resize(188, 0xFF);
    return p;
}

// Golden table packets, compared byte for byte with the muxer's first output, so any change to the
// table layout must update these bytes.
const std::vector<uint8_t> kPat = packetWith({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00,
                                              0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2});
const std::vector<uint8_t> kPmtWithAudio =
    packetWith({0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x2F, 0x44, 0xB9, 0x9B});
// Expected instead of kPmtWithAudio when the encoder is built with audio off.
const std::vector<uint8_t> kPmtVideoOnly =
    packetWith({0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x15, 0xBD, 0x4D, 0x56});
// Appears only in the Vantrel edition, ahead of the PAT. Its section from offset 5, 43 bytes with
// its trailing CRC, checks to 0.
const std::vector<uint8_t> kSdt = packetWith({0x47, 0x40, 0x11, 0x10, 0x00, 0x42, 0xF0, 0x28, 0x00, 0x01, 0xC1, 0x00,
                                              0x00, 0x00, 0x01, 0xFF, 0x00, 0x01, 0xFC, 0x80, 0x17, 0x48, 0x15, 0x01,
                                              0x09, 'S',  'k',  'y',  'v',  'a',  'n',  'e',  'T',  'V',  0x09, 'S',
                                              'e',  'r',  'v',  'i',  'c',  'e',  '0',  '1',  0xD8, 0x3E, 0xFD, 0x91});

class MuxTest : public ::testing::Test {
protected:
    // Replaces any earlier encoder but keeps frames and clock, so frames already queued stay
    // queued. startPlaybackTimestamp must be nonzero before encoding, as
    // PtsBeforeTheStartTimeStops shows.
    void make(Edition edition, bool audio = true)
    {
        mux = std::make_unique<MPEG2TSEncoder>(audio, &frames, TransportStreamProfile::forEdition(edition), clock);
        mux->startPlaybackTimestamp = kStart;
    }

    // Byte i is seed + i, wrapping modulo 256, so a payload byte can be checked by its index: byte
    // 344 of a video chunk is uint8_t(0x10 + 344).
    static std::unique_ptr<uint8_t[]> bytes(size_t size, uint8_t seed)
    {
        std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i);
        return data;
    }
    // Timestamps are in nanoseconds, and key marks an IDR chunk. Video bytes start at 0x10 and
    // audio bytes at 0x80, so the two streams are easy to tell apart.
    void video(size_t size, uint64_t ts, bool key = false) { frames.pushVideoChunk(bytes(size, 0x10), size, ts, key); }
    void audio(size_t size, uint64_t ts) { frames.pushAudioFrame(bytes(size, 0x80), size, ts); }

    // Muxes what is queued and takes every output buffer, in order.
    std::vector<uint8_t> drain()
    {
        // The loop ends on the first null buffer. Every drained byte is also appended to stream.
        mux->encodeAvailableData();
        std::vector<uint8_t> out;
        for (;;) {
            uint64_t length = 0, earliest = 0;
            auto data = mux->deliverAvailableMPEG2TSData(length, earliest);
            if (!data) break;
            out.insert(out.end(), data.get(), data.get() + length);
        }
        stream.insert(stream.end(), out.begin(), out.end());
        return out;
    }

    // The parsed packets point into a copy of the bytes that the fixture keeps.
    std::vector<ParsedPacket> parse(std::vector<uint8_t> bytes)
    {
        // A deque's emplace_back leaves earlier elements where they are, so pointers held by
        // packets from earlier calls stay valid.
        const std::vector<uint8_t>& ts = kept.emplace_back(std::move(bytes));
        // Any leftover bytes show up here as a nonzero remainder, and the partial tail is not
        // parsed.
        EXPECT_EQ(ts.size() % 188, 0u);
        std::vector<ParsedPacket> packets;
        for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
            EXPECT_EQ(ts[i], 0x47) << "packet " << i / 188;
            packets.push_back(parsePacket(ts.data() + i));
        }
        return packets;
    }

    static std::vector<ParsedPacket> withPid(const std::vector<ParsedPacket>& packets, uint16_t pid)
    {
        std::vector<ParsedPacket> r;
        for (const auto& p : packets)
            if (p.pid == pid) r.push_back(p);
        return r;
    }

    // Copies all 188 bytes, header included, for comparison with a golden vector.
    static std::vector<uint8_t> packetBytes(const ParsedPacket& p) { return {p.bytes, p.bytes + 188}; }

    FakeClock clock{kNow};
    // Shares the fixture's fake clock with every encoder that make builds.
    FrameManager frames{64, 64, 24, 50, clock};
    std::unique_ptr<MPEG2TSEncoder> mux;
    std::vector<uint8_t> stream;
    // Owns the byte copies that parsed packets point into, for the life of the test.
    std::deque<std::vector<uint8_t>> kept;
};

TEST(Crc32Mpeg2, CheckValueAndPatSection)
{
    const char* digits = "123456789";
    // The standard CRC-32/MPEG-2 check value for the digits 1 to 9.
    EXPECT_EQ(crc32Mpeg2(reinterpret_cast<const uint8_t*>(digits), 9), 0x0376E6E7u);
    const uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    // The result equals the four bytes that end the PAT section in kPat.
    EXPECT_EQ(crc32Mpeg2(pat, sizeof(pat)), 0x2AB104B2u);
    // A section followed by its own CRC checks to 0.
    const uint8_t withCrc[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                               0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
    EXPECT_EQ(crc32Mpeg2(withCrc, sizeof(withCrc)), 0u);
}

TEST_F(MuxTest, OstrelFirstPacketsAreGolden)
{
    make(Edition::Ostrel);
    video(10, 1'000'000, true);  // 1 ms: PTS 90
    auto packets = parse(drain());
    // The 10-byte chunk fits in one packet, so the output is the PAT, the PMT and one video
    // packet.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packetBytes(packets[0]), kPat);
    EXPECT_EQ(packetBytes(packets[1]), kPmtWithAudio);

    // IDR video PES start: PCR at media time 4 s minus 0.4 s (97,200,000
    // ticks: base 324,000), stuffing inside the adaptation field, PTS 90.
    std::vector<uint8_t> expected = {0x47, 0x41, 0x00, 0x30, 159, 0x50, 0x00, 0x02, 0x78, 0xD0, 0x7E, 0x00};
    expected.resize(12 + 152, 0xFF);
    // PES length 18 counts the 8 header bytes after the length field plus the 10 payload bytes.
    const uint8_t pes[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 18, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0xB5};
    expected.insert(expected.end(), pes, pes + sizeof(pes));
    for (int i = 0; i < 10; ++i) expected.push_back(uint8_t(0x10 + i));
    EXPECT_EQ(packetBytes(packets[2]), expected);
    // 3.6 s × 27 MHz = 97,200,000, and 97,200,000 / 300 gives the 324,000 base.
    EXPECT_EQ(*packets[2].pcr, 97'200'000u);
}

TEST_F(MuxTest, VantrelFirstPacketsAreGolden)
{
    make(Edition::Vantrel);
    video(10, 1'000'000, true);
    auto packets = parse(drain());
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packetBytes(packets[0]), kSdt);
    EXPECT_EQ(crc32Mpeg2(kSdt.data() + 5, 43), 0u);
    EXPECT_EQ(packetBytes(packets[1]), kPat);
    EXPECT_EQ(packetBytes(packets[2]), kPmtWithAudio);

    // PCR is media time itself (108,000,000: base 360,000); PTS 90 + 36,000.
    std::vector<uint8_t> expected = {0x47, 0x41, 0x00, 0x30, 159, 0x50, 0x00, 0x02, 0xBF, 0x20, 0x7E, 0x00};
    expected.resize(12 + 152, 0xFF);
    const uint8_t pes[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 18, 0x80, 0x80, 0x05, 0x21, 0x00, 0x03, 0x19, 0xF5};
    expected.insert(expected.end(), pes, pes + sizeof(pes));
    for (int i = 0; i < 10; ++i) expected.push_back(uint8_t(0x10 + i));
    EXPECT_EQ(packetBytes(packets[3]), expected);
}

TEST_F(MuxTest, StreamWithoutAudioListsOnlyVideo)
{
    make(Edition::Ostrel, false);
    video(10, 1000, true);
    audio(50, 10);  // never muxed without audio
    auto packets = parse(drain());
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packetBytes(packets[1]), kPmtVideoOnly);
    EXPECT_EQ(packets[2].pid, MPEG2TSEncoder::kVideoPid);
}

TEST_F(MuxTest, TablesRotateEveryHundredPacketsAndCountersWrap)
{
    for (Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        SCOPED_TRACE(edition == Edition::Ostrel ? "Ostrel" : "Vantrel");
        make(edition);
        // About 1,750 packets of video and audio.
        for (int i = 0; i < 20; ++i) {
            video(15'000, 1'000 + uint64_t(i) * 40'000'000, i == 0);
            audio(379, 2'000 + uint64_t(i) * 40'000'000);
        }
        auto packets = parse(drain());
        ASSERT_GT(packets.size(), 1700u);
        // In each run of 100 packets, Vantrel sends SDT, PAT and PMT at phases 0 to 2, and Ostrel
        // sends PAT and PMT at phases 0 and 1.
        const bool sdt = edition == Edition::Vantrel;
        std::map<uint16_t, int> next;
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            size_t phase = i % 100;
            uint16_t tablePid = 0xFFFF;
            if (sdt)
                tablePid = phase == 0 ? 0x11 : phase == 1 ? 0x00 : phase == 2 ? 0x1000 : 0xFFFF;
            else
                tablePid = phase == 0 ? 0x00 : phase == 1 ? 0x1000 : 0xFFFF;
            if (tablePid != 0xFFFF) {
                EXPECT_EQ(p.pid, tablePid) << "packet " << i;
                // Each table goes out once per round, so its counter equals the round number
                // modulo 16.
                EXPECT_EQ(p.continuity, int(i / 100) % 16) << "packet " << i;
            } else {
                EXPECT_TRUE(p.pid == 0x100 || p.pid == 0x101) << "packet " << i;
            }
            // Every PID counts its own packets modulo 16, through the wrap.
            int& n = next[p.pid];
            EXPECT_EQ(p.continuity, n % 16) << "packet " << i << " pid " << p.pid;
            ++n;
        }
        EXPECT_GT(next[0x100], 16);
        EXPECT_GT(next[0x101], 16);
        EXPECT_GT(next[0x0000], 16);  // the table counters wrapped too
        // drain has emptied the frame queue, so clearing stream and the encoder lets the next
        // edition start from nothing.
        stream.clear();
        mux.reset();
    }
}

TEST_F(MuxTest, ChunkEndingAtPacketEndLeavesNoStuffing)
{
    make(Edition::Ostrel);
    // First PES packet with PCR: 184 - 8 (adaptation) - 14 (PES header) = 162.
    video(162, 1000, true);
    video(20, 2000);
    auto media = withPid(parse(drain()), MPEG2TSEncoder::kVideoPid);
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].adaptationLength, 7);
    EXPECT_EQ(media[0].payloadSize, 14u + 162u);
    EXPECT_TRUE(media[1].unitStart);  // the next chunk starts its own PES
    // The 8 header bytes after the length field plus the 20 payload bytes give 28.
    EXPECT_EQ(media[1].pesLength, 28);
}

TEST_F(MuxTest, StuffingCases)
{
    make(Edition::Ostrel);
    // 162 in the first packet, then 183 left: the continuation carries 182
    // bytes behind a two-byte adaptation field, the last byte goes alone.
    video(162 + 183, 1000, true);
    auto media = withPid(parse(drain()), MPEG2TSEncoder::kVideoPid);
    ASSERT_EQ(media.size(), 3u);
    const auto& second = media[1];
    EXPECT_FALSE(second.unitStart);
    EXPECT_EQ(second.bytes[3] & 0x30, 0x30);
    EXPECT_EQ(second.adaptationLength, 1);
    EXPECT_EQ(second.adaptationFlags, 0x00);  // stuffing only: no random access
    EXPECT_EQ(second.payloadSize, 182u);
    const auto& third = media[2];
    EXPECT_EQ(third.adaptationLength, 182);
    EXPECT_EQ(third.adaptationFlags, 0x00);
    // Byte 4 is the adaptation length and byte 5 the flags. Bytes 6 to 186 are stuffing, and byte
    // 187 holds the single payload byte: 4 + 1 + 182 + 1 = 188.
    for (int i = 6; i < 187; ++i) ASSERT_EQ(third.bytes[i], 0xFF) << i;
    EXPECT_EQ(third.payloadSize, 1u);
    EXPECT_EQ(third.payload[0], uint8_t(0x10 + 344));
}

TEST_F(MuxTest, PesStartStuffsInsideItsAdaptationField)
{
    make(Edition::Ostrel);
    audio(100, 1000);
    auto media = withPid(parse(drain()), MPEG2TSEncoder::kAudioPid);
    ASSERT_EQ(media.size(), 1u);
    // 184 - 2 - 14 - 100 = 68 bytes of stuffing after the flags.
    EXPECT_EQ(media[0].adaptationLength, 1 + 68);
    EXPECT_EQ(media[0].adaptationFlags, 0x40);
    for (int i = 6; i < 6 + 68; ++i) ASSERT_EQ(media[0].bytes[i], 0xFF);
    EXPECT_EQ(media[0].payloadSize, 114u);
}

TEST_F(MuxTest, RandomAccessOnlyWhereDecodingCanStart)
{
    make(Edition::Ostrel);
    video(500, 1'000, true);   // IDR with PCR
    video(168, 2'000, false);  // within 1 ms of the PCR: no PCR
    video(168, 3'000, true);   // IDR within 1 ms
    audio(379, 4'000);
    auto packets = parse(drain());
    // Moving the fake clock 2 ms past the first PCR is what lets the later P picture carry one.
    clock.advance(2'000'000);
    video(500, 5'000, false);  // P picture with PCR
    auto later = parse(drain());
    packets.insert(packets.end(), later.begin(), later.end());

    std::vector<std::pair<uint16_t, int>> starts;  // (pid, flags)
    for (const auto& p : packets) {
        if (p.pid != 0x100 && p.pid != 0x101) continue;
        if (p.unitStart)
            starts.push_back({p.pid, p.adaptationFlags});
        else if (p.adaptationLength > 0) {
            EXPECT_EQ(p.adaptationFlags, 0x00) << "stuffing-only adaptation field";
        }
    }
    // Three queued video chunks, the audio frame and the later P picture each open one PES.
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_EQ(starts[0], (std::pair<uint16_t, int>{0x100, 0x50}));  // IDR + PCR
    EXPECT_EQ(starts[1], (std::pair<uint16_t, int>{0x100, 0x00}));  // P, no PCR
    EXPECT_EQ(starts[2], (std::pair<uint16_t, int>{0x100, 0x40}));  // IDR, no PCR
    EXPECT_EQ(starts[3], (std::pair<uint16_t, int>{0x101, 0x40}));  // audio
    EXPECT_EQ(starts[4], (std::pair<uint16_t, int>{0x100, 0x10}));  // P + PCR
    // The PES start without PCR and without stuffing: adaptation length 1.
    auto video = withPid(packets, 0x100);
    // The 500-byte IDR takes three packets (162 + 184 + 154), so index 3 is the first 168-byte P
    // picture. 2 + 14 + 168 = 184 fills its packet, so the field holds the flags byte and no
    // stuffing.
    EXPECT_EQ(video[3].adaptationLength, 1);
}

// An IDR picture made for an earlier reader (its first picture or one of
// its follow-ups) may wait in the queue when another reader joins. It was
// captured before the join: the new reader starts at the picture captured
// for it instead (none stale), with the table round first.
TEST_F(MuxTest, AJoiningReaderStartsAtThePictureCapturedForIt)
{
    for (const Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        SCOPED_TRACE(int(edition));
        make(edition);
        video(500, 1'000, true);
        drain();  // a reader read this
        video(400, 40'000'000, true);   // an earlier reader's follow-up, queued before the join
        video(300, 80'000'000, false);
        audio(379, 60'000'000);
        // Called after the earlier reader's follow-up and the P picture were queued. The test
        // expects those chunks to produce no PES and the table round to go out first.
        mux->beginJoin();
        video(600, 120'000'000, true);  // the IDR asked for the joining reader
        audio(379, 130'000'000);
        auto packets = parse(drain());
        const std::vector<uint16_t> tables = edition == Edition::Vantrel ? std::vector<uint16_t>{0x11, 0x0, 0x1000}
                                                                         : std::vector<uint16_t>{0x0, 0x1000};
        ASSERT_GT(packets.size(), tables.size());
        for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(packets[i].pid, tables[i]) << i;
        std::vector<uint64_t> videoPts;
        for (const auto& p : withPid(packets, 0x100))
            if (p.unitStart && p.pts) videoPts.push_back(*p.pts);
        ASSERT_EQ(videoPts.size(), 1u);
        // Only the IDR queued after beginJoin starts a video PES. The audio PES checked below does
        // not start before it.
        EXPECT_EQ(videoPts[0], mux->ptsForTimestamp(120'000'000));
        for (const auto& p : withPid(packets, 0x101))
            if (p.unitStart && p.pts) EXPECT_GE(*p.pts, videoPts[0]);
        mux.reset();
        // Empties both queues so the next edition does not mux this edition's leftovers.
        frames.dropVideoChunks();
        while (!frames.popAudioChunk().isEmpty()) {}
    }
}

TEST_F(MuxTest, EveryAudioPesCarriesAPtsInBothEditions)
{
    for (Edition edition : {Edition::Ostrel, Edition::Vantrel}) {
        make(edition);
        for (int i = 0; i < 40; ++i)
            frames.pushAudioFrame(ADTSFrame::copySilentFrame(), ADTSFrame::kSilentFrameSize,
                                  1 + uint64_t(i) * ADTSFrame::kFrameDurationNs);
        auto audioPackets = withPid(parse(drain()), MPEG2TSEncoder::kAudioPid);
        int pes = 0;
        uint64_t previous = 0;
        for (const auto& p : audioPackets) {
            if (!p.unitStart) continue;
            ASSERT_TRUE(p.pts.has_value()) << "PES " << pes;
            // A PES length of 387 is 8 header bytes after the length field plus 379 bytes of
            // frame.
            EXPECT_EQ(p.pesLength, 387);
            EXPECT_EQ(p.pesHeaderSize, 14u);
            if (pes > 0) {
                EXPECT_GT(*p.pts, previous);
            }
            previous = *p.pts;
            ++pes;
        }
        EXPECT_EQ(pes, 40);
        mux.reset();
    }
}

TEST_F(MuxTest, LargeAccessUnitHasUnboundedPesLength)
{
    make(Edition::Ostrel);
    // 65,527 + 8 = 65,535 still fits the 16-bit PES length. 65,528 + 8 would overflow it, so that
    // PES gets length 0.
    video(65'527, 1'000, true);
    video(65'528, 2'000);
    auto starts = withPid(parse(drain()), MPEG2TSEncoder::kVideoPid);
    std::vector<int> lengths;
    for (const auto& p : starts)
        if (p.unitStart) lengths.push_back(p.pesLength);
    EXPECT_EQ(lengths, (std::vector<int>{65'535, 0}));
}

TEST_F(MuxTest, OlderContentGoesFirstAndEqualTimesGoToAudio)
{
    make(Edition::Ostrel);
    video(20, 2'000'000, true);
    audio(20, 1'000'000);
    audio(20, 2'000'000);
    audio(20, 3'000'000);
    auto packets = parse(drain());
    std::vector<std::pair<uint16_t, uint64_t>> order;
    for (const auto& p : packets)
        if (p.unitStart && p.pts) order.push_back({p.pid, *p.pts});
    // At 90 ticks per ms, 1, 2 and 3 ms give 90, 180 and 270. At the 2 ms tie, audio goes before
    // video.
    std::vector<std::pair<uint16_t, uint64_t>> expected = {{0x101, 90}, {0x101, 180}, {0x100, 180}, {0x101, 270}};
    EXPECT_EQ(order, expected);
}

TEST_F(MuxTest, OneStreamAloneAndNothingPending)
{
    make(Edition::Ostrel);
    EXPECT_TRUE(drain().empty());  // both empty: no packet, not even tables
    EXPECT_EQ(mux->packetsWritten(), 0u);
    audio(20, 1000);
    auto a = parse(drain());
    // Tables open the first output. The later video-only drain adds no table round, because the
    // round repeats only every 100 packets.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].pid, 0x101);
    video(20, 2000, true);
    auto v = parse(drain());
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].pid, 0x100);
}

TEST_F(MuxTest, PcrAndPtsAtTheEdges)
{
    make(Edition::Ostrel);
    const uint64_t M = MPEG2TSEncoder::kPcrModulus;
    // The first 0.4 s of media time wrap to just below the modulus.
    EXPECT_EQ(mux->pcrForMediaTime(0), M - 10'800'000);
    EXPECT_EQ(mux->pcrForMediaTime(399'999'999), M - 1);
    EXPECT_EQ(mux->pcrForMediaTime(400'000'000), 0u);
    // A 27 MHz tick is about 37.04 ns, and the result is rounded down: 37 ns gives 0 and 38 ns
    // gives 1.
    EXPECT_EQ(mux->pcrForMediaTime(400'000'037), 0u);
    EXPECT_EQ(mux->pcrForMediaTime(400'000'038), 1u);
    EXPECT_EQ(mux->ptsForTimestamp(0), 0u);
    // A 90 kHz tick is about 11,111.1 ns, so 11,111 ns rounds down to 0.
    EXPECT_EQ(mux->ptsForTimestamp(11'111), 0u);
    EXPECT_EQ(mux->ptsForTimestamp(11'112), 1u);
    EXPECT_EQ(mux->ptsForTimestamp(95'443'717'700'000), 1u);  // 2^33 + 1 ticks

    MPEG2TSEncoder vantrel(true, &frames, TransportStreamProfile::forEdition(Edition::Vantrel), clock);
    EXPECT_EQ(vantrel.pcrForMediaTime(0), 0u);
    // Vantrel has no PCR offset, but its PTS is 0.4 s (36,000 ticks) ahead.
    EXPECT_EQ(vantrel.ptsForTimestamp(0), 36'000u);
    EXPECT_EQ(vantrel.ptsForTimestamp(95'443'717'700'000), 36'001u);
    EXPECT_EQ(vantrel.pcrForMediaTime(95'443'717'688'889), 0u);  // 27 MHz wrap

    // In the stream: a video PES at media time 0 in Ostrel.
    mux->startPlaybackTimestamp = kNow;
    video(30, 1, true);
    auto v = withPid(parse(drain()), MPEG2TSEncoder::kVideoPid);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(*v[0].pcr, M - 10'800'000);
    EXPECT_EQ(*v[0].pts, 0u);
}

TEST_F(MuxTest, DeliveryHandsOutBuffersOldestFirst)
{
    make(Edition::Ostrel);
    uint64_t length = 7, earliest = 7;
    // Even with nothing queued, both out-parameters are reset to 0.
    EXPECT_EQ(mux->deliverAvailableMPEG2TSData(length, earliest), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(earliest, 0u);

    video(20, 5'000, true);
    mux->encodeAvailableData();
    ASSERT_EQ(mux->queuedBufferCount(), 1u);
    mux->deliverRequested = true;
    auto first = mux->deliverAvailableMPEG2TSData(length, earliest);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(length, 3u * 188);
    EXPECT_EQ(earliest, 5'000u);  // tables count as 0, the first media packet sets it
    EXPECT_FALSE(mux->deliverRequested);

    // The next packet opens a fresh buffer.
    video(20, 6'000);
    mux->encodeAvailableData();
    auto second = mux->deliverAvailableMPEG2TSData(length, earliest);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(length, 188u);
    EXPECT_EQ(earliest, 6'000u);
    // The first buffer used counter 0 for this PID, so the counter carries over into the new
    // buffer.
    EXPECT_EQ(parsePacket(second.get()).continuity, 1);

    // A pending delivery stops muxing before the first packet.
    video(20, 7'000);
    mux->deliverRequested = true;
    // With a delivery pending, the encoder writes nothing, and the chunk stays in the frame
    // manager.
    mux->encodeAvailableData();
    EXPECT_EQ(mux->queuedBufferCount(), 0u);
    EXPECT_EQ(frames.videoChunkCount(), 1u);
}

TEST_F(MuxTest, BufferHoldsTwoThousandPackets)
{
    make(Edition::Ostrel);
    // 2,100 × 184 payload bytes need over 2,000 packets, so a second buffer opens.
    video(2100 * 184, 1'000, true);
    mux->encodeAvailableData();
    EXPECT_EQ(mux->queuedBufferCount(), 2u);
    uint64_t length = 0, earliest = 0;
    auto first = mux->deliverAvailableMPEG2TSData(length, earliest);
    EXPECT_EQ(length, MPEG2TSEncoder::kOutputBufferSize);
    auto second = mux->deliverAvailableMPEG2TSData(length, earliest);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(length % 188, 0u);
    EXPECT_EQ(earliest, 1'000u);  // a continuation packet of the same chunk
}

TEST_F(MuxTest, ReaderThatStopsReadingBoundsTheOutputQueue)
{
    make(Edition::Ostrel);
    // Far more than the cap of 2,000-packet buffers.
    for (int i = 0; i < 12; ++i) video(400'000, 1'000 + uint64_t(i) * 1'000, i == 0);
    mux->encodeAvailableData();
    // Muxing stops at the cap, clears isEncoding and leaves the rest of the chunks queued in the
    // frame manager.
    EXPECT_EQ(mux->queuedBufferCount(), MPEG2TSEncoder::kMaxQueuedOutputBuffers);
    EXPECT_GT(frames.videoChunkCount(), 0u);  // left in the frame manager's queue
    EXPECT_FALSE(mux->isEncoding);

    // Nothing grows while nobody reads, and the frame manager's drop rule
    // now holds new frames back.
    mux->encodeAvailableData();
    EXPECT_EQ(mux->queuedBufferCount(), MPEG2TSEncoder::kMaxQueuedOutputBuffers);
    ASSERT_GE(frames.videoChunkCount(), FrameManager::kMaxQueuedVideoChunks);
    frames.updateLatestVideoFrame(PatternSource(64, 64).frame(0));
    testing::internal::CaptureStdout();
    // Once the video queue holds at least kMaxQueuedVideoChunks, pushVideoFrame returns 0 and
    // prints the warning.
    EXPECT_EQ(frames.pushVideoFrame(kStart), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: dropping a video frame"), std::string::npos);

    // A read lets muxing go on, and nothing was lost or reordered.
    uint64_t length = 0, earliest = 0;
    auto data = mux->deliverAvailableMPEG2TSData(length, earliest);
    std::vector<uint8_t> all(data.get(), data.get() + length);
    for (;;) {
        mux->encodeAvailableData();
        auto next = mux->deliverAvailableMPEG2TSData(length, earliest);
        if (!next) break;
        all.insert(all.end(), next.get(), next.get() + length);
    }
    uint64_t payload = 0;
    int counter = 0;
    // Unbroken counters show that no packet was reordered or lost. The payload sum, with each PES
    // header taken off, must match every byte queued.
    for (const auto& p : withPid(parse(all), MPEG2TSEncoder::kVideoPid)) {
        EXPECT_EQ(p.continuity, counter++ % 16);
        payload += p.payloadSize - (p.unitStart ? p.pesHeaderSize : 0);
    }
    EXPECT_EQ(payload, 12u * 400'000);
}

using MuxDeathTest = MuxTest;

TEST_F(MuxDeathTest, PtsBeforeTheStartTimeStops)
{
    // The threadsafe style re-runs the test binary for the death test instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make(Edition::Vantrel);
    // A start time of 0 trips the encoder's check on the first frame, which ends the process with
    // that message.
    mux->startPlaybackTimestamp = 0;
    audio(20, 1000);
    EXPECT_DEATH(mux->encodeAvailableData(), "startPlaybackTimestamp > 0");
}

}  // namespace
