// The relay's packet path: received segment bytes cut into packets, fixed
// up by the decoder, stored as 192-byte packets and read out in the server's
// 524288-byte reads. Beside it, the same framing without the decoder (a
// plain copy into 192-byte packets), so the decoder's share shows as a ratio.
//
//   build/bin/bench_hls_relay
#include "KVRDLNA/HLSClient/KVRHLSTransportStreamHandler.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kPMT = 0x100, kVideo = 0x101, kAudio = 0x102;

void header(uint8_t* p, uint16_t pid, bool start, uint8_t cc)
{
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 15));
}

// About 2 s of a 2.5 Mbit/s segment: PAT, PMT, then video packets with an
// audio PES (PTS and DTS, ADTS frames of 371 bytes) every 20 packets.
std::vector<uint8_t> segment()
{
    std::vector<uint8_t> out;
    auto packet = [&out]() -> uint8_t* {
        out.resize(out.size() + 188, 0xFF);
        return out.data() + out.size() - 188;
    };
    uint8_t* p = packet();
    header(p, 0, true, 0);
    const uint8_t pat[] = {0, 0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0x00, 0, 0, 0, 0};
    std::memcpy(p + 4, pat, sizeof pat);
    p = packet();
    header(p, kPMT, true, 0);
    const uint8_t pmt[] = {0, 0x02, 0xB0, 23, 0, 1, 0xC1, 0, 0, 0xE1, 0x01, 0xF0, 0,
                           0x1B, 0xE1, 0x01, 0xF0, 0, 0x0F, 0xE1, 0x02, 0xF0, 0, 0, 0, 0, 0};
    std::memcpy(p + 4, pmt, sizeof pmt);
    uint8_t videoCC = 0, audioCC = 0;
    int frameOffset = 0;  // bytes into the current 371-byte ADTS frame
    for (int i = 0; i < 3300; ++i) {
        p = packet();
        if (i % 20 == 0) {
            header(p, kAudio, i % 100 == 0, audioCC++);
            uint8_t* payload = p + 4;
            size_t room = 184;
            if (i % 100 == 0) {
                const uint8_t pes[] = {0, 0, 1, 0xC0, 0, 0, 0x80, 0xC0, 10, 0x31, 0, 1, 0, 1, 0x11, 0, 1, 0, 1};
                std::memcpy(payload, pes, sizeof pes);
                payload += sizeof pes;
                room -= sizeof pes;
                frameOffset = 0;
            }
            for (size_t b = 0; b < room; ++b, ++frameOffset) {
                if (frameOffset == 371) frameOffset = 0;
                static const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
                payload[b] = frameOffset < 7 ? adts[frameOffset] : 0x5A;
            }
        } else {
            header(p, kVideo, i % 50 == 1, videoCC++);
            std::memset(p + 4, 0x33, 184);
        }
    }
    return out;
}

void drain(KVRHLSTransportStreamHandler& handler, uint64_t& cursor)
{
    while (handler.dataAvailable(cursor) > 0) benchmark::DoNotOptimize(handler.readDataWithLength(cursor, 524288));
}

void BM_RelayPacketPath(benchmark::State& state)
{
    const auto data = segment();
    KVRHLSTransportStreamHandler handler;
    uint64_t cursor = handler.windowStart();
    for (auto _ : state) {
        // Received in 16 KiB blocks, as a socket delivers them.
        for (size_t at = 0; at < data.size(); at += 16384)
            handler.writeData(reinterpret_cast<const char*>(data.data() + at), std::min<size_t>(16384, data.size() - at));
        handler.endSegment();
        drain(handler, cursor);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RelayPacketPath)->Unit(benchmark::kMillisecond);

// Baseline: the same framing as a plain copy, no decoder, no store.
void BM_PlainFramingCopy(benchmark::State& state)
{
    const auto data = segment();
    std::vector<uint8_t> out(data.size() / 188 * 192);
    for (auto _ : state) {
        for (size_t i = 0; i < data.size() / 188; ++i) {
            std::memset(out.data() + i * 192, 0, 4);
            std::memcpy(out.data() + i * 192 + 4, data.data() + i * 188, 188);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_PlainFramingCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
