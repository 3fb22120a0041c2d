/*
 * Defines the three register homes, the board rows, lookup by name, and the modeled time of a mix
 * of accesses. Each row's log text is built by literal concatenation: the probed-width line, then
 * the outcome line. Each row's four CostClass fields are pointers to members of trace::Costs,
 * which micros() dereferences on the Costs it is given, so a row decides which cost applies and
 * the run decides its value.
 */
#include "board_table.h"

#include <limits>

// Fields in order: window, physical address, size, FPGA offset in the window, port mirror.
const RegisterHome kIsaRegisters{trace::Kind::IsaWindow, 0xD0000, 0x10000, 0, false};
const RegisterHome kLpcRegisters{trace::Kind::FirmwareWindow, 0xFF800000, 0x10000, 0x1000, true};
const RegisterHome kPciRegisters{trace::Kind::Pci, 0, 2048, 0, false};

// The selection's lines: the probed ISA width, then the outcome.
#define WIDTH16 "QMXDrv: ISABus standard 16 bit\n"
#define WIDTH32 "QMXDrv: ISABus optimized for 32 bit with cache\n"
#define LPC_OUT "LPCBus output to FPGA via port IO\nQMXDrv: "

namespace {
using C = trace::Costs;
// The config text that makes a row ask for 32-bit ISA; lines end in CRLF.
constexpr const char* kWidth32File = "[Bus]\r\nISABusWidth=32\r\n";
}  // namespace

// Columns: name, description, config text, host-program exports, vmware, congatec, usePci, path,
// log, registers, then the costs of 16-bit read, 16-bit write, 32-bit read and 32-bit write. For
// "lpc", reads cost firmware, 16-bit writes portOut16, 32-bit writes portOut32, and 32-bit reads
// have no cost class.
const BoardKind kBoards[] = {
    {"isa16", "ISA window, 16-bit accesses", nullptr, 2, 0, 0, 0, AccessPath::Isa16,
     WIDTH16 "FPGA access via memory mapped IO\n", &kIsaRegisters, &C::isa16, &C::isa16, nullptr, nullptr},
    {"isa32", "ISA window, 32-bit cached", kWidth32File, 2, 0, 0, 0, AccessPath::Isa32,
     WIDTH32 "FPGA access via memory mapped IO\n", &kIsaRegisters, &C::isa16, &C::isa16, &C::isa32, &C::isa32},
    {"vmware", "inside a virtual machine: no FPGA access", nullptr, 1, 1, 0, 0, AccessPath::VirtualMachine,
     WIDTH16 "no FPGA access in WMWare\n", &kIsaRegisters, nullptr, nullptr, nullptr, nullptr},
    {"vmware32", "inside a virtual machine, ISABusWidth=32: no FPGA access", kWidth32File, 1, 1, 0, 0,
     AccessPath::VirtualMachine, WIDTH32 "no FPGA access in WMWare\n", &kIsaRegisters, nullptr, nullptr, nullptr,
     nullptr},
    {"legacy", "host program without the board functions (16-bit ISA)", nullptr, 0, 0, 0, 0, AccessPath::Isa16,
     WIDTH16 "cannot find function 'isVMWare'\n", &kIsaRegisters, &C::isa16, &C::isa16, nullptr, nullptr},
    {"lpc", "Congatec board on LPC, input from the firmware window", nullptr, 4, 0, 1, 0, AccessPath::LpcMem,
     WIDTH16 LPC_OUT "LPCBus input from FPGA via firmware memory read (FF801000h)\n", &kLpcRegisters, &C::firmware,
     &C::portOut16, nullptr, &C::portOut32},
    {"lpc-port", "Congatec board on LPC, input through ports", "LPCInputFunc=P\r\n", 4, 0, 1, 0, AccessPath::LpcPort,
     WIDTH16 LPC_OUT "LPCBus input from FPGA via port IO\n", &kLpcRegisters, &C::portIn16, &C::portOut16, nullptr,
     &C::portOut32},
    {"pci", "Congatec board with PCI memory", nullptr, 4, 0, 1, 1, AccessPath::Pci, WIDTH16 "FPGA access via PCI-Bus\n",
     &kPciRegisters, &C::pciRead, &C::pciWrite, nullptr, &C::pciWrite},
};
#undef WIDTH16
#undef WIDTH32
#undef LPC_OUT
// Taken from the array's size, so a new row needs no other change.
const int kBoardCount = sizeof kBoards / sizeof kBoards[0];

// Linear search with exact, case-sensitive comparison; the first matching row wins.
const BoardKind* findBoard(const std::string& name) {
  for (const BoardKind& b : kBoards)
    if (name == b.name) return &b;
  return nullptr;
}

double BoardKind::micros(const trace::Costs& costs, double reads16, double writes16, double reads32,
                         double writes32) const {
  double total = 0;
  // Costs and counts are paired by index, in the order of the parameters.
  const CostClass classes[] = {read16, write16, read32, write32};
  const double counts[] = {reads16, writes16, reads32, writes32};
  for (int i = 0; i < 4; ++i) {
    // Zero counts are skipped before the null check, so "vmware" with all counts 0 gives 0, but
    // one 16-bit read on it gives NaN.
    if (counts[i] == 0) continue;
    // Accesses of a shape the board's path does not make: no number fits.
    if (classes[i] == nullptr) return std::numeric_limits<double>::quiet_NaN();
    // On "pci" with the default costs, 10 reads16 and 10 writes16 give 10 * 0.8 + 10 * 0.1 = 9
    // microseconds.
    total += counts[i] * (costs.*classes[i]);
  }
  return total;
}
