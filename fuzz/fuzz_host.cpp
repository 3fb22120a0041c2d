#include "fuzz_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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
  Ports* p = Host::current->ports;
  return p == nullptr ? 0 : p->in16(port);
}

IODrvSWord IODRV_CALL svcOutWord(IODrvWord port, std::uint16_t value) {
  if (Ports* p = Host::current->ports) p->out16(port, value);
  return 0;
}

IODrvSWord IODRV_CALL svcOutDword(IODrvWord port, IODrvWord value) {
  if (Ports* p = Host::current->ports) p->out32(port, value);
  return 0;
}

std::uint8_t* mapWithGuards(std::size_t capacity, void*& base, std::size_t& length) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t data = (capacity + page - 1) / page * page;
  length = data + 2 * page;
  base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* first = static_cast<std::uint8_t*>(base) + page;
  if (mprotect(first, data, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect failed");
  return first;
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

EdgeBuffers::EdgeBuffers(std::size_t capacity) : capacity_(capacity) {
  std::uint8_t* a = mapWithGuards(capacity, maps_[0], lengths_[0]);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  endRegion_ = a + (lengths_[0] - 2 * page) - capacity;
  startRegion_ = mapWithGuards(capacity, maps_[1], lengths_[1]);
}

EdgeBuffers::~EdgeBuffers() {
  munmap(maps_[0], lengths_[0]);
  munmap(maps_[1], lengths_[1]);
}

} // namespace fuzzhost
