// Where halvex must find a request's bytes, computed the plain way: every
// stored module in store order, bit arithmetic 64 bits wide. The fuzz target
// and the edge sweeps compare the library against it.
#pragma once

#include <cstdint>

#include "profibus/halvex.h"

namespace reference {

struct Found {
  int module = -1;         // store index, -1 for none
  std::uint64_t byte = 0;  // byte offset within its 256-byte sub-area
};

// Bits [a, a + s] in the first stored module, in store order, whose range
// [start, start + count) holds them all; nothing when that module's
// sub-area does not hold them (a range longer than 2048 bits), nothing for
// bits at or beyond 2^32.
inline Found find(const IoDesc* modules, int n, bool outputs, std::uint64_t a, std::uint64_t s) {
  Found f;
  const std::uint64_t last = a + s;
  if (last >= (std::uint64_t{1} << 32)) return f;
  for (int i = 0; i < n; ++i) {
    const IoDesc& io = modules[i];
    const std::uint64_t start = outputs ? io.ulOutputBitStart : io.ulInputBitStart;
    const std::uint64_t count = outputs ? io.ulOutputBitCount : io.ulInputBitCount;
    if (start + count > (std::uint64_t{1} << 32)) continue;
    if (a >= start && last < start + count) {
      if (last - start >= MODULE_DATA_SIZE * 8) return f;
      f.module = i;
      f.byte = (a - start) / 8;
      return f;
    }
  }
  return f;
}

} // namespace reference
