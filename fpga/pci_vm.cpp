// The PCI back-end (the FPGA's registers in a memory window the host program
// made accessible, FPGA byte x at pciBase + x) and the no-access stub used
// inside a virtual machine. The window is 2048 bytes and every access offset
// is taken modulo 2048 (its low 11 bits), whatever the location: the FPGA
// decodes only those address lines, so higher addresses alias the registers.
#include "../platform/bus.h"
#include "backends.h"

std::uintptr_t pciBase = 0;

namespace {

constexpr std::uint32_t kOffsetMask = FPGA_REGISTER_BYTES - 1;

// A base of 0 is no window: reads give 0, writes are dropped. The callers
// step in words, so offsets are even; an odd one that would reach past the
// window's last byte is dropped too.
unsigned char* pciAddress(std::uint32_t offset, std::uint32_t width) {
  const std::uint32_t o = offset & kOffsetMask;
  if (pciBase == 0 || o + width > FPGA_REGISTER_BYTES) return nullptr;
  return reinterpret_cast<unsigned char*>(pciBase) + o;
}

// The word at FPGA byte address x, read at offset 0x1000 + x (the same
// register modulo 2048); words of the input area through the input cache.
std::uint16_t pciFetch(FpgaDeviceImage* img, std::uint64_t x) {
  const auto offset = static_cast<std::uint32_t>(LPC_LOCATION_BASE + x);
  if (x < FPGA_INPUT_BASE) return static_cast<std::uint16_t>(pciReadWord(offset));
  return cachedInputWord(img, (x - FPGA_INPUT_BASE) / 2, pciReadWord, offset);
}

std::int32_t pciReadPending(std::uint32_t k) { return pciReadWord(2 * k); }
void pciWritePending16(std::uint32_t k, std::uint32_t v) { pciWriteWord(2 * k, v); }
void pciWritePending32(std::uint32_t k, std::uint32_t v) { pciWriteDword(2 * k, v); }

} // namespace

void pciWriteWord(std::uint32_t offset, std::uint32_t value) {
  unsigned char* p = pciAddress(offset, 2);
  if (p != nullptr) bus::write16(p, static_cast<std::uint16_t>(value));
}

void pciWriteDword(std::uint32_t offset, std::uint32_t value) {
  unsigned char* p = pciAddress(offset, 4);
  if (p != nullptr) bus::write32(p, value);
}

std::int32_t pciReadWord(std::uint32_t offset) {
  const unsigned char* p = pciAddress(offset, 2);
  return p == nullptr ? 0 : bus::read16(p);
}

void pciReadBlock(std::uint32_t device, std::uint32_t b, std::uint8_t* dest, std::uint32_t n) {
  readBlockByWords(device, b, dest, n, pciFetch);
}

void pciFlushOutputs(std::uint32_t device) {
  static const PairedFlushAccess kPci = {pciReadPending, pciWritePending16, pciWritePending32};
  pairedFlush(device, kPci);
}

void vmWriteWord(std::uint32_t, std::uint32_t) {}
std::int32_t vmReadWord(std::uint32_t) { return 0; }
