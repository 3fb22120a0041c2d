// The LPC back-end: outputs go to the FPGA as I/O ports through the host
// (FPGA byte x is port 0x1000 + x); reads go through the readInputWord slot,
// either the firmware window (register x at window offset 0x1000 + x) or the
// host's port input. No interrupt masking here.
#include "../frame/host_wrappers.h"
#include "../platform/bus.h"
#include "backends.h"

namespace {

// Highest location at which a 16-bit word still lies inside the 64 KiB
// firmware window, and inside the 16-bit port space.
constexpr std::uint64_t kLastLocation = PHYS_WINDOW_SIZE - 2;

unsigned char* firmwareAddress(std::uint64_t location) {
  if (location > kLastLocation) return nullptr;
  auto* window = static_cast<unsigned char*>(getPhysicalWindow(LPC_FIRMWARE_WINDOW_PHYS, PHYS_WINDOW_SIZE));
  return window == nullptr ? nullptr : window + location;
}

std::uint16_t lpcFetch(FpgaDeviceImage* img, std::uint64_t x) {
  const std::uint64_t location = LPC_LOCATION_BASE + x;
  if (location > kLastLocation) return 0;
  const auto loc = static_cast<std::uint32_t>(location);
  if (x < FPGA_INPUT_BASE) return static_cast<std::uint16_t>(g_backend.readInputWord(loc));
#if IODRV_MUTANT == 2
  // A fault built into a test library only: the input word read one word too far.
  return cachedInputWord(img, (x - FPGA_INPUT_BASE) / 2, g_backend.readInputWord, loc + 2);
#else
  return cachedInputWord(img, (x - FPGA_INPUT_BASE) / 2, g_backend.readInputWord, loc);
#endif
}

std::uint32_t portOf(std::uint32_t k) { return LPC_LOCATION_BASE + 2 * k; }
std::int32_t lpcReadPending(std::uint32_t k) { return g_backend.readInputWord(portOf(k)); }
void lpcWritePending16(std::uint32_t k, std::uint32_t v) { IODrvHostOutWord(portOf(k), v); }
void lpcWritePending32(std::uint32_t k, std::uint32_t v) { IODrvHostOutDword(portOf(k), v); }

} // namespace

std::int32_t lpcReadInputWordMem(std::uint32_t location) {
  const unsigned char* p = firmwareAddress(location);
  return p == nullptr ? 0 : bus::read16(p);
}

void lpcWriteWord(std::uint32_t w, std::uint32_t value) {
  unsigned char* p = firmwareAddress(LPC_LOCATION_BASE + 2 * std::uint64_t{w});
  if (p != nullptr) bus::write16(p, static_cast<std::uint16_t>(value));
}

std::int32_t lpcReadWord(std::uint32_t w) {
  const unsigned char* p = firmwareAddress(LPC_LOCATION_BASE + 2 * std::uint64_t{w});
  return p == nullptr ? 0 : bus::read16(p);
}

// The ports above the FPGA's 2048 bytes belong to other devices, and a port
// read can have side effects there (a status register cleared, a FIFO byte
// taken): a location outside the FPGA is not read and gives 0.
std::int32_t lpcReadInputWordPort(std::uint32_t location) {
  if (location < LPC_LOCATION_BASE || location - LPC_LOCATION_BASE >= FPGA_REGISTER_BYTES) return 0;
  return IODrvHostInWord(location);
}

// Words whose location lies beyond the 64 KiB firmware window (and port
// space) read as 0 without an access; in port mode only the FPGA's own ports
// are read at all (lpcReadInputWordPort).
void lpcReadBlock(std::uint32_t device, std::uint32_t b, std::uint8_t* dest, std::uint32_t n) {
  readBlockByWords(device, b, dest, n, lpcFetch);
}

void lpcFlushOutputs(std::uint32_t device) {
  static const PairedFlushAccess kLpc = {lpcReadPending, lpcWritePending16, lpcWritePending32};
  pairedFlush(device, kLpc);
}

std::uint32_t lpcReadInputByte(std::uint32_t device, std::uint32_t a) {
  return cachedInputByte(device, a, g_backend.readInputWord, LPC_LOCATION_BASE + FPGA_INPUT_BASE, 2);
}
