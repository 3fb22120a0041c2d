/*
 * Implements the bus primitives for benchmarks. Each of read16, write16, read32 and write32 bumps
 * its own counter in bench::g_counts, then makes the plain volatile access. Interrupt save and
 * restore do nothing. counts() reads the totals and resetCounts() zeroes all four.
 */
#include "counting_bus.h"

#include "platform/bus.h"

namespace bench {
Counts g_counts;
const Counts& counts() { return g_counts; }
void resetCounts() { g_counts = Counts{}; }
} // namespace bench

namespace bus {

IrqState irqSaveDisable() { return 0; }
void irqRestore(IrqState) {}

std::uint16_t read16(const volatile void* a) {
  ++bench::g_counts.read16;
  return *static_cast<const volatile std::uint16_t*>(a);
}
void write16(volatile void* a, std::uint16_t v) {
  ++bench::g_counts.write16;
  *static_cast<volatile std::uint16_t*>(a) = v;
}
std::uint32_t read32(const volatile void* a) {
  ++bench::g_counts.read32;
  return *static_cast<const volatile std::uint32_t*>(a);
}
void write32(volatile void* a, std::uint32_t v) {
  ++bench::g_counts.write32;
  *static_cast<volatile std::uint32_t*>(a) = v;
}

} // namespace bus
