// The display stream's per-picture work after the grab: cursor blend, scale
// with the aspect ratio kept, conversion to NV12 (BT.601 limited range).
//
//   build/bin/bench_display_convert
//
// Source pictures are 2560x1440 (16:9, no bars), 2560x1600 (16:10,
// pillarboxed) and 1280x720 scaled up to 1920x1080. order 0 is what the stream does; 1 and 2 force the two
// orders of scaling and conversion to check the automatic choice.
#include "platform/display/NV12FrameConverter.h"
#include "platform/display/NV12SurfacePool.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> screenPicture(int w, int h)
{
    // Gradients with noise: no flat areas for the scaler to coast over.
    std::vector<uint8_t> px(size_t(w) * h * 4);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            const uint8_t n = uint8_t(rng() & 0x1f);
            p[0] = uint8_t(x * 255 / w) ^ n;
            p[1] = uint8_t(y * 255 / h) ^ n;
            p[2] = uint8_t((x + y) & 0xff);
            p[3] = 0xff;
        }
    }
    return px;
}

void ScaleAndConvert(benchmark::State& state)
{
    const int srcW = int(state.range(0)), srcH = int(state.range(1));
    const int dstW = int(state.range(2)), dstH = int(state.range(3));
    auto src = screenPicture(srcW, srcH);
    std::vector<uint32_t> cursor(24 * 24, 0xff000000);
    const auto order = NV12FrameConverter::Order(state.range(4));
    NV12SurfacePool pool(dstW, dstH);
    NV12FrameConverter converter;
    for (auto _ : state) {
        NV12FrameConverter::compositeCursor(src.data(), srcW * 4, srcW, srcH, cursor.data(), 24, 24, 640, 400);
        auto surface = pool.acquire();
        converter.convert(src.data(), srcW * 4, srcW, srcH, *surface, true, order);
        benchmark::DoNotOptimize(surface->planeY()[0]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// order: 0 automatic (what the stream does), 1 scale first, 2 convert first.
void presets(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"srcW", "srcH", "dstW", "dstH", "order"});
    for (int order : {0, 1, 2}) {
        for (auto [w, h] : {std::pair{1920, 1080}, {1280, 720}, {640, 360}}) b->Args({2560, 1440, w, h, order});
        b->Args({2560, 1600, 1920, 1080, order});
        b->Args({1920, 1080, 1280, 720, order});
        b->Args({3840, 2160, 1920, 1080, order});
        // A small display on the highest preset: scaled up.
        b->Args({1280, 720, 1920, 1080, order});
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(ScaleAndConvert)->Apply(presets);

}  // namespace

BENCHMARK_MAIN();
