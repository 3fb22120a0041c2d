// halvex's address search against a plain reference: the first module in
// store order whose range holds every requested bit, computed 64 bits wide.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "profibus/halvex.h"

namespace {

struct Range {
  std::uint32_t start, count;
};

// The reference: a linear scan in store order.
std::uint8_t* reference(const std::vector<Range>& ranges, std::uint64_t A, std::uint64_t S, bool outputs) {
  const std::uint64_t last = A + S;
  if (last >= (std::uint64_t{1} << 32)) return nullptr;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t start = ranges[i].start, end = start + ranges[i].count;
    if (end > (std::uint64_t{1} << 32) || A < start || last >= end) continue;
    if (last - start >= 2048) return nullptr;
    ModuleRecord& r = g_processArea.aModule[i];
    return (outputs ? r.abOutputs : r.abInputs) + (A - start) / 8;
  }
  return nullptr;
}

void configure(const std::vector<Range>& outputs, const std::vector<Range>& inputs) {
  StoreModule(nullptr);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    IoDesc io{};
    io.ulOutputBitStart = outputs[i].start;
    io.ulOutputBitCount = outputs[i].count;
    io.ulInputBitStart = inputs[i].start;
    io.ulInputBitCount = inputs[i].count;
    std::uint8_t block[IO_DESC_SIZE];
    std::memcpy(block, &io, sizeof block);
    const ModConfData rec{block, nullptr, nullptr, nullptr, nullptr, nullptr};
    StoreModule(&rec);
  }
}

TEST(ModuleSearch, MatchesTheFirstModuleInStoreOrder) {
  std::mt19937 rng(20261211);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  int compared = 0, found = 0;
  for (int net = 0; net < 300; ++net) {
    const std::uint32_t n = 1 + pick(128);
    // Neighbouring, overlapping, nested, empty, long and top-of-space ranges.
    std::vector<Range> out, in;
    std::uint32_t cursor = pick(64) * 8;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t kind = pick(10);
      Range r{cursor, 8 * (1 + pick(32))};
      if (kind == 0) r.start = cursor > 64 ? cursor - pick(64) : 0; // overlaps the one before
      if (kind == 1) r.count = 4096;                                // longer than a sub-area
      if (kind == 2) r.count = 0;
      if (kind == 3) r.start = 0xFFFFF800u + pick(2) * 8;          // at or past the top
      if (kind == 4) r = {0xFFFFFFFFu - pick(16), pick(48)};
      cursor = r.start + r.count;
      out.push_back(r);
      in.push_back({r.start + pick(8), r.count});
    }
    configure(out, in);
    for (int q = 0; q < 600; ++q) {
      const Range& near = out[pick(n)];
      const std::uint64_t A = (std::uint64_t{near.start} + pick(near.count + 40)) - 20;
      const std::uint64_t S = q % 3 == 0 ? 0 : 8 * pick(40) + 7;
      if (A >= (std::uint64_t{1} << 32)) continue;
      for (bool outputs : {true, false}) {
        const std::vector<Range>& ranges = outputs ? out : in;
        std::uint8_t* want = reference(ranges, A, S, outputs);
        std::uint8_t* got = outputs ? FindOutputByte(A, S) : FindInputByte(A, S);
        ASSERT_EQ(got, want) << "net " << net << ", " << (outputs ? "outputs" : "inputs") << " A=" << A << " S=" << S;
        ++compared;
        found += want != nullptr;
      }
    }
  }
  // The cases hit both sides of the search, not only misses.
  EXPECT_GT(found, compared / 10);
  StoreModule(nullptr);
}

} // namespace
