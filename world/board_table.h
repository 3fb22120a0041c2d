// The boards the simulated host knows, one constant row each: the one place
// that says what a board is. A row gives what the host side hands qmxdrv's
// selection (the C:\DAV3I.CFG text and the host program's functions and
// answers), the access path the selection must end in and the lines it logs
// on the way, where the FPGA's 2048 register bytes live, and what each
// access of the path costs in the statistics. The simulated board, iodrv-sim
// (its --help board list), iodrv-soak, the tests, the fuzz targets and the
// benchmarks all take their boards from here: a new board is a new row.
#pragma once

#include <cstdint>
#include <string>

#include "../trace/bus_access.h"
#include "../trace/stats.h"

// How qmxdrv reaches the FPGA once its selection has run.
enum class AccessPath {
  Isa16,           // the ISA window, 16-bit accesses, written through
  Isa32,           // the ISA window, 32-bit accesses where aligned, output shadow
  VirtualMachine,  // inside a virtual machine: no FPGA access at all
  LpcMem,          // LPC: output through the ports, input from the firmware window
  LpcPort,         // LPC: output and input through the ports
  Pci,             // the PCI window the host program hands out
};

// Where the FPGA's register file (FPGA bytes 0..2047) lies on a board.
struct RegisterHome {
  trace::Kind window;        // IsaWindow, FirmwareWindow or Pci, as the tracer names it
  std::uint32_t physical;    // the window's physical address; 0: the host program's PCI window
  std::uint32_t size;        // the window's bytes
  std::uint32_t fpgaOffset;  // FPGA byte 0 within the window
  bool ports;                // FPGA byte x is also I/O port 0x1000 + x (FpgaPorts)
};
// The ISA window, 64 KiB at physical 0xD0000, FPGA byte x at 0xD0000 + x.
extern const RegisterHome kIsaRegisters;
// The LPC firmware window, 64 KiB at physical 0xFF800000, FPGA byte x at
// 0xFF801000 + x and at port 0x1000 + x.
extern const RegisterHome kLpcRegisters;
// The PCI window of 2048 bytes; the FPGA decodes 11 address bits.
extern const RegisterHome kPciRegisters;

// Which class of trace::Costs an access of one shape costs on a board; null
// where the board's path makes no access of that shape.
using CostClass = double trace::Costs::*;

struct BoardKind {
  const char* name;
  const char* description;  // the help text (iodrv-sim --help, the README)

  // What the host side gives the selection.
  const char* configText;  // C:\DAV3I.CFG, or null: there is no such file
  int hostProgExports;     // how many of the four host-program functions exist, in the order they are asked
  std::int32_t vmware, congatec, usePci;  // their answers (the PCI base is the board's window, known at run time)

  // What the selection must make of it: the path, and its log lines after
  // IODrvFctInit's own, exactly.
  AccessPath path;
  const char* selectionLog;

  const RegisterHome* registers;

  // What its accesses cost: 16-bit read, 16-bit write, 32-bit read, 32-bit write.
  CostClass read16, write16, read32, write32;

  // The modeled time of so many accesses of each shape on this board; NaN
  // where a count is not 0 for a shape the board makes no access of.
  double micros(const trace::Costs& costs, double reads16, double writes16, double reads32, double writes32) const;
};

extern const BoardKind kBoards[];
extern const int kBoardCount;
// The row of that name, or null.
const BoardKind* findBoard(const std::string& name);
