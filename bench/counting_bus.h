// The bus primitives with a counter each: plain volatile accesses, as the
// shipped libraries make them, plus one increment.
#pragma once

#include <cstdint>

namespace bench {
struct Counts {
  std::uint64_t read16, read32, write16, write32;
};
extern Counts g_counts;
const Counts& counts();
void resetCounts();
} // namespace bench
