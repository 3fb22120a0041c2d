// The FPGA's I/O ports on an LPC board: port 0x1000 + x is FPGA byte x, one
// 16-bit port per word at the even ports 0x1000..0x17FE over the 2048-byte
// register file; a 32-bit output at port p sets the word at p from its low
// 16 bits and the word at p + 2 from its high 16 bits. Every simulated board
// and every test that serves the driver's port services uses this device.
#pragma once

#include <cstdint>

#include "../host/sim_host.h"

class FpgaPorts : public PortDevice {
 public:
  static constexpr std::uint32_t kFirstPort = 0x1000;
  static constexpr std::uint32_t kBytes = 2048;

  // Lenient: a port outside the FPGA's reads 0 and drops what is written
  // (what a bus without a device there does). Strict: any such port, or an
  // odd one, stops the process with the access and the port named, so the
  // test or fuzz run that made it fails.
  enum Mode { Lenient, Strict };

  // registers: FPGA byte 0 of the register file the ports serve.
  FpgaPorts(std::uint8_t* registers, Mode mode) : regs_(registers), mode_(mode) {}

  std::uint16_t in16(std::uint32_t port) override;
  void out16(std::uint32_t port, std::uint16_t value) override;
  void out32(std::uint32_t port, std::uint32_t value) override;

 private:
  // The register bytes of the word at port, or null where the FPGA has none.
  std::uint8_t* word(std::uint32_t port, const char* access);
  std::uint8_t* regs_;
  Mode mode_;
};
