// The baseline the benchmarks state their cyclic costs beside: a memcpy of
// state.range(0) bytes (at most 256) between two stack buffers, kept from
// being optimised away.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

inline void BM_memcpy(benchmark::State& state) {
  std::uint8_t src[256], dst[256];
  std::memset(src, 1, sizeof src);
  std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    std::memcpy(dst, src, n);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}
