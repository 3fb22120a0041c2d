// One access of a driver to the FPGA's register space, however it was seen:
// the native library's window and PCI accesses through the page-trap tracer,
// the DLL's through the emulator's memory hooks, ports through the host's
// port services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trace {

enum class Kind : std::uint8_t {
  IsaWindow,      // the ISA window at physical 0xD0000
  FirmwareWindow, // the LPC firmware window at physical 0xFF800000
  Pci,            // the PCI window the host program hands out
  Port,           // the host's port services
};
constexpr int kKinds = 4;
const char* kindName(Kind k);

struct BusAccess {
  Kind kind;
  bool write;
  std::uint8_t width;  // bits
  std::uint32_t offset; // from the start of the window; the port number for ports
  std::uint32_t value;
  bool operator==(const BusAccess& o) const {
    return kind == o.kind && write == o.write && width == o.width && offset == o.offset && value == o.value;
  }
};

// The one ordered record of bus accesses of this process, whatever saw them.
// reserve() sets its capacity up front: record() never allocates (it runs in
// signal handlers too) and counts what no longer fits as dropped.
void reserve(std::size_t capacity);
void record(const BusAccess& a);
std::size_t recordedCount();
const BusAccess* recorded();
std::size_t droppedCount();
void clearRecords();
// On or off for everything that feeds the record (default off).
void setRecording(bool on);
bool recording();

// "isa W16 0x0402=0x1234", "port R16 0x1400=0x0042".
std::string toText(const BusAccess& a);
std::vector<std::string> toText(const std::vector<BusAccess>& list);

} // namespace trace
