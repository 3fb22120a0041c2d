/*
 * Implements the host services the drivers call, each reaching the one Host that fill() made
 * current through Host::current, so fill() must run before any service is called. The file
 * services serve the configuration text from memory under a single name, check that opens and
 * closes pair up, and return data only on the first read after each open. The port services
 * forward to the board's PortDevice when one is set.
 */
#include "fuzz_host.h"

#include <algorithm>
#include <cstring>

namespace fuzzhost {

Host* Host::current = nullptr;

namespace {

constexpr IODrvWord kHandle = 0x4711;

void IODRV_CALL svcPrint(const char*, va_list) { ++Host::current->prints; }

IODrvSWord IODRV_CALL svcFileGetSize(const char* name) {
  Host& h = *Host::current;
  FUZZ_CHECK(name != nullptr, "file size asked for a null name");
  if (!h.filePresent || std::strcmp(name, "C:\\DAV3I.CFG") != 0) return -1;
  return h.reportedSize;
}

IODrvWord IODRV_CALL svcFileOpen(const char* name, const char* mode) {
  Host& h = *Host::current;
  FUZZ_CHECK(name != nullptr && mode != nullptr, "file opened with a null name or mode");
  // Opens and closes must balance before an open, so at most one file is open at a time.
  FUZZ_CHECK(h.opens == h.closes, "a file opened while another is still open");
  if (!h.filePresent || h.openFails) return 0;
  ++h.opens;
  h.reads = 0;
  return kHandle;
}

IODrvSWord IODRV_CALL svcFileRead(IODrvWord handle, void* buffer, IODrvWord count) {
  Host& h = *Host::current;
  FUZZ_CHECK(handle == kHandle && h.opens == h.closes + 1, "read from a file that is not open");
  FUZZ_CHECK(buffer != nullptr, "read into a null buffer");
  // Only the first read after an open delivers bytes, at most the smallest of count, delivered and
  // the file's size; for example, count 512, delivered 100 and a 300-byte file give 100, and every
  // later read gives 0.
  if (h.reads++ > 0) return 0;
  const std::size_t n = std::min<std::size_t>({count, h.delivered, h.file.size()});
  std::memcpy(buffer, h.file.data(), n);
  return static_cast<IODrvSWord>(n);
}

IODrvSWord IODRV_CALL svcFileClose(IODrvWord handle) {
  Host& h = *Host::current;
  FUZZ_CHECK(handle == kHandle && h.opens == h.closes + 1, "closed a file that is not open");
  ++h.closes;
  return 0;
}

IODrvSWord IODRV_CALL svcInWord(IODrvWord port) {
  PortDevice* p = Host::current->ports;
  return p == nullptr ? 0 : p->in16(static_cast<std::uint32_t>(port));
}

IODrvSWord IODRV_CALL svcOutWord(IODrvWord port, std::uint16_t value) {
  if (PortDevice* p = Host::current->ports) p->out16(static_cast<std::uint32_t>(port), value);
  return 0;
}

IODrvSWord IODRV_CALL svcOutDword(IODrvWord port, IODrvWord value) {
  if (PortDevice* p = Host::current->ports) p->out32(static_cast<std::uint32_t>(port), static_cast<std::uint32_t>(value));
  return 0;
}

} // namespace

void Host::fill() {
  current = this;
  services = IODrvHostServices{};
  services.pfnPrint = svcPrint;
  services.pfnFileGetSize = svcFileGetSize;
  services.pfnFileOpen = svcFileOpen;
  services.pfnFileRead = svcFileRead;
  services.pfnFileClose = svcFileClose;
  services.pfnInWord = svcInWord;
  services.pfnOutWord = svcOutWord;
  services.pfnOutDword = svcOutDword;
}

} // namespace fuzzhost
