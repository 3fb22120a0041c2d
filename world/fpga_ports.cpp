/*
 * Serves 16- and 32-bit port accesses from a byte register file, each word little-endian. word()
 * maps a port to its two register bytes, and the mode decides what happens to ports outside the
 * register file or at odd addresses.
 */
#include "fpga_ports.h"

#include <cstdio>
#include <cstdlib>

std::uint8_t* FpgaPorts::word(std::uint32_t port, const char* access) {
  const std::uint32_t x = port - kFirstPort;
  // x is unsigned, so a port below kFirstPort wraps to a large value, and the explicit comparison
  // excludes it. x < kBytes - 1 keeps both bytes inside: offset 2046 is served, 2047 is not.
  // Lenient also serves odd ports; 0x1001 uses bytes 1 and 2.
  const bool inside = port >= kFirstPort && x < kBytes - 1;
  if (inside && (mode_ == Lenient || x % 2 == 0)) return regs_ + x;
  if (mode_ == Strict) {
    std::fprintf(stderr, "FPGA ports: %s at port 0x%x, not one of the FPGA's word ports 0x%x..0x%x\n", access,
                 static_cast<unsigned>(port), static_cast<unsigned>(kFirstPort),
                 static_cast<unsigned>(kFirstPort + kBytes - 2));
    std::abort();
  }
  return nullptr;
}

std::uint16_t FpgaPorts::in16(std::uint32_t port) {
  const std::uint8_t* w = word(port, "in16");
  return w == nullptr ? 0 : static_cast<std::uint16_t>(w[0] | w[1] << 8);
}

void FpgaPorts::out16(std::uint32_t port, std::uint16_t value) {
  if (std::uint8_t* w = word(port, "out16")) {
    w[0] = static_cast<std::uint8_t>(value);
    w[1] = static_cast<std::uint8_t>(value >> 8);
  }
}

void FpgaPorts::out32(std::uint32_t port, std::uint32_t value) {
  for (std::uint32_t half = 0; half < 2; ++half) {
    const auto v = static_cast<std::uint16_t>(value >> (16 * half));
    // Each half is checked on its own. In Lenient mode, out32 at 0x17FE writes that word and drops
    // the high half, which would land at offset 2048.
    if (std::uint8_t* w = word(port + 2 * half, half == 0 ? "out32 (its low word)" : "out32 (its high word)")) {
      w[0] = static_cast<std::uint8_t>(v);
      w[1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
}
