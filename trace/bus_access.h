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
  std::uint8_t width;  // bits: 8, 16, 32, 64 or 128
  // From the start of the window, modulo 2^32: an access that starts before
  // the window (and reaches into it) has a negative offset, 0xFFFFFFFE for
  // two bytes before it. The port number for ports.
  std::uint32_t offset;
  std::uint64_t value;          // bits 0..63 of the value
  std::uint64_t valueHigh = 0;  // bits 64..127 (a 128-bit access only)
  bool operator==(const BusAccess& o) const {
    return kind == o.kind && write == o.write && width == o.width && offset == o.offset && value == o.value &&
           valueHigh == o.valueHigh;
  }
};

// The one ordered record of bus accesses of this process, whatever saw them.
// reserve() sets its capacity up front: record() never allocates (it runs in
// signal handlers too), claims its slot atomically (handlers of several
// threads may record at once; each thread's accesses keep their order) and
// counts what no longer fits as dropped. reserve(), clearRecords() and the
// readers run while nothing records.
void reserve(std::size_t capacity);
void record(const BusAccess& a);
std::size_t recordedCount();
const BusAccess* recorded();
std::size_t droppedCount();
void clearRecords();
// On or off for everything that feeds the record (default off).
void setRecording(bool on);
bool recording();

// "isa W16 0x0402=0x1234", "port R16 0x1400=0x0042", "pci R128 0x0010=0x<32 digits>";
// a window access that starts before the window: "isa R32 -0x0002=0x12345678".
std::string toText(const BusAccess& a);
std::vector<std::string> toText(const std::vector<BusAccess>& list);

} // namespace trace
