// What both benchmark programs use: the baseline they state their cyclic
// costs beside, and the reporter that keeps each result for their summary
// tables.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// A memcpy of state.range(0) bytes (at most 256) between two stack buffers,
// kept from being optimised away.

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

// Prints as the console reporter does and keeps each run's CPU time per
// iteration by benchmark name, for the summary table printed after the runs.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};
