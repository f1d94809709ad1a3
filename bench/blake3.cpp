// BLAKE3 over 16 MiB against memcpy of the same 16 MiB: the ratio of the two
// throughputs is the figure to watch.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include <cstring>
#include <vector>

namespace {
// Both benchmarks use this one size, so their bytes-per-second figures divide directly.
constexpr std::size_t kSize = 16 * 1024 * 1024;

// Filled on the first call and kept for the whole process. Both benchmarks call this before their
// loops, so the fill is not timed.
std::vector<std::uint8_t>& input() {
    static std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> v(kSize);
        // The cast keeps the low eight bits: i = 2 gives 262, stored as 6.
        for (std::size_t i = 0; i < kSize; ++i) v[i] = static_cast<std::uint8_t>(i * 131);
        return v;
    }();
    return data;
}

void BM_Blake3_16MiB(benchmark::State& state) {
    auto& data = input();
    std::uint8_t out[BLAKE3_OUT_LEN];
    for (auto _ : state) {
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, data.data(), data.size());
        blake3_hasher_finalize(&h, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Memcpy_16MiB(benchmark::State& state) {
    auto& data = input();
    // The vector zero-fills itself here, so its pages are already touched when timing starts.
    std::vector<std::uint8_t> dst(kSize);
    for (auto _ : state) {
        std::memcpy(dst.data(), data.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler assume the copy is read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
}  // namespace

BENCHMARK(BM_Blake3_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy_16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
