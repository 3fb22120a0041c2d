// A simulated Brenix-T board, made from its row of the board table
// (board_table.h): the FPGA's 2048-byte register file where the row says it
// lives (ISA window, LPC firmware window and ports, or a PCI window), the
// configuration file and host-program answers the row gives the selection,
// and the loopback of output words into input words between cycles.
#pragma once

#include <cstdint>
#include <string>

#include "board_table.h"
#include "fpga_ports.h"
#include "host/sim_host.h"

// Gives a host what the row hands the selection: C:\DAV3I.CFG below dir
// with the row's text (removed where the row has none), and the row's
// answers in the host program, with pciBase as the PCI window's address.
void prepareHostSide(const BoardKind& kind, SimHost& host, const std::string& dir, std::uintptr_t pciBase);

class SimBoard : public PortDevice {
 public:
  // ports: whether a port outside the FPGA's stops the process (tests) or
  // reads 0 and drops writes (the simulator).
  SimBoard(const BoardKind& kind, const std::string& dir, FpgaPorts::Mode ports = FpgaPorts::Lenient);
  ~SimBoard() override;
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;
  const BoardKind& kind() const { return kind_; }
  // Where the FPGA's registers are; the PCI window's address for the host program.
  std::uint8_t* registers() { return regs_; }
  // The PCI window as the host program hands it to the driver: the same
  // memory as registers(), mapped a second time, so that a tracer can make
  // the driver's view inaccessible while the board keeps its own.
  std::uintptr_t pciWindow() const { return reinterpret_cast<std::uintptr_t>(pciDriverView_); }
  // prepareHostSide with this board's row and PCI window.
  void prepareHost(SimHost& host) const;
  void loopback();

  // The FPGA's ports (FpgaPorts) over this board's register file.
  std::uint16_t in16(std::uint32_t port) override { return ports_.in16(port); }
  void out16(std::uint32_t port, std::uint16_t value) override { ports_.out16(port, value); }
  void out32(std::uint32_t port, std::uint32_t value) override { ports_.out32(port, value); }

 private:
  const BoardKind& kind_;
  std::string dir_;
  // One page of memory below 4 GiB (a DLL on the emulated CPU reaches it
  // too), mapped twice: the board's view and the driver's.
  int pciFile_ = -1;
  std::uint8_t* pci_ = nullptr;
  std::uint8_t* pciDriverView_ = nullptr;
  std::uint8_t* regs_;
  FpgaPorts ports_;
  std::uint8_t* mapRegisters();
};
