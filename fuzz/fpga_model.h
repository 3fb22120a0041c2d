// A plain model of what qmxdrv's cyclic entries must do to the FPGA's
// register space on each access path, written from the register map and
// not from the driver's code: byte-wise, 64 bits wide, no pairs, no bitmaps.
// The fuzz targets feed it every call they make and compare its memory with
// the simulated board's after each call, and each read's result with what it
// predicts. The board may change its input words at any time
// (changeInput); a read through a device's input cache then still gives what
// the first read of the cycle saw, every other read what the board holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "world/board_table.h"

namespace model {

constexpr std::uint32_t kDevices = 16;     // devices with a process image
constexpr std::uint64_t kOutputBytes = 1024; // the output area; inputs follow at 1024
constexpr std::uint64_t kImageBitBytes = 16; // single bits below this byte wait for the flush
constexpr std::uint64_t kInputBytes = 1024;  // the input area, FPGA bytes 1024..2047

class Fpga {
 public:
  // mem: what the path reaches, as the board holds it before the first call:
  // the 64 KiB ISA window (FPGA byte x at x), the 64 KiB LPC firmware window
  // (FPGA byte x at 0x1000 + x, also port 0x1000 + x) or the 2048-byte PCI
  // window (FPGA byte x at x modulo 2048).
  Fpga(AccessPath path, const std::uint8_t* mem, std::size_t size) : path_(path), mem_(mem, mem + size) {}

  const std::vector<std::uint8_t>& memory() const { return mem_; }

  void startReadInputs(std::uint32_t d) {
    if (d >= kDevices) return;
    dev_[d] = Device{};
  }

  // WriteOutputs(address, size, data, d) with a non-null buffer.
  void writeOutputs(std::uint32_t address, std::int32_t size, const std::uint8_t* data, std::uint32_t d) {
    if (size < 0 || path_ == AccessPath::VirtualMachine) return;
    if (size > 0) {
      for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(size); ++i) writeByte(d, address + i, data[i]);
      return;
    }
    const std::uint64_t byte = address / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (address % 8));
    const bool set = (data[0] & mask) != 0;
    if (byte < kImageBitBytes) {
      if (d < kDevices) {
        Device& dev = dev_[d];
        dev.mask[byte] |= mask;
        dev.value[byte] = static_cast<std::uint8_t>(set ? dev.value[byte] | mask : dev.value[byte] & ~mask);
      }
      return;
    }
    // Read, change the one bit, write back: the byte as a read of the path
    // sees it, with what this device still has pending for it.
    std::uint8_t cur = blockByte(d, byte);
    if (d < kDevices && byte < kOutputBytes) {
      const Device& dev = dev_[d];
      cur = static_cast<std::uint8_t>((cur & ~dev.mask[byte]) | (dev.value[byte] & dev.mask[byte]));
    }
    writeByte(d, byte, static_cast<std::uint8_t>(set ? cur | mask : cur & ~mask));
  }

  // DoneWriteOutputs(d): what device d has pending reaches the FPGA. The
  // 16-bit ISA path keeps its pending bits until the next StartReadInputs.
  void doneWriteOutputs(std::uint32_t d) {
    if (d >= kDevices || path_ == AccessPath::VirtualMachine) return;
    Device& dev = dev_[d];
    for (std::uint64_t x = 0; x < kOutputBytes; ++x) {
      if (dev.mask[x] == 0) continue;
      std::uint8_t* p = at(x);
      *p = static_cast<std::uint8_t>((*p & ~dev.mask[x]) | (dev.value[x] & dev.mask[x]));
      if (path_ != AccessPath::Isa16) dev.mask[x] = dev.value[x] = 0;
    }
  }

  // What ReadInputs(address, size, buffer, d) leaves in the buffer, given
  // what it held before.
  void readInputs(std::uint32_t address, std::int32_t size, std::uint8_t* out, std::uint32_t d) {
    if (size < 0) return;
    if (size > 0) {
      const std::uint64_t first = kOutputBytes + address;
      for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(size); ++i)
        out[i] = first > 0xFFFFFFFFu ? 0 : blockByte(d, first + i);
      return;
    }
    const std::uint64_t byte = address / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (address % 8));
    std::uint8_t v;
    if (byte < kImageBitBytes)
      v = d < kDevices ? cachedByte(d, kOutputBytes + byte) : 0;  // every path caches these
    else
      v = blockByte(d, kOutputBytes + byte);
    out[0] = static_cast<std::uint8_t>((v & mask) != 0 ? out[0] | mask : out[0] & ~mask);
  }

  // The board's FPGA sets input byte a (FPGA byte 1024 + a, a below 1024) to
  // v, in the model's memory and in the board's (laid out as the model's).
  void changeInput(std::uint8_t* board, std::uint32_t a, std::uint8_t v) {
    const std::size_t o = offset(kOutputBytes + a);
    mem_[o] = v;
    board[o] = v;
  }

 private:
  struct Device {
    std::uint8_t mask[kOutputBytes] = {};
    std::uint8_t value[kOutputBytes] = {};
    bool cached[kInputBytes / 2] = {};  // per input word: both its bytes
    std::uint8_t cache[kInputBytes] = {};
  };

  bool shadowing() const { return path_ != AccessPath::Isa16; }
  // Block reads (and the read-back of a single output bit from byte 16 on)
  // of the input area go through the device's input cache on these paths;
  // the 16-bit ISA path reads them straight from the FPGA every time.
  bool cachedBlocks() const { return path_ != AccessPath::Isa16; }

  // Where FPGA byte x (below 2048) lies in the path's memory.
  std::size_t offset(std::uint64_t x) const {
    switch (path_) {
      case AccessPath::LpcMem:
      case AccessPath::LpcPort:
        return static_cast<std::size_t>(0x1000 + x);
      case AccessPath::Pci:
        return static_cast<std::size_t>(x & 0x7FF);
      default:
        return static_cast<std::size_t>(x);
    }
  }
  // The memory byte an output (flush) access to FPGA byte x < 1024 reaches.
  std::uint8_t* at(std::uint64_t x) { return &mem_[offset(x)]; }

  // Input-area byte x of device d (below 16) through its input cache: the
  // word holding it is read once, at the first read since startReadInputs.
  std::uint8_t cachedByte(std::uint32_t d, std::uint64_t x) {
    Device& dev = dev_[d];
    const std::uint64_t a = x - kOutputBytes;
    if (!dev.cached[a / 2]) {
      dev.cache[a & ~std::uint64_t{1}] = inputByte(x & ~std::uint64_t{1});
      dev.cache[a | 1] = inputByte(x | 1);
      dev.cached[a / 2] = true;
    }
    return dev.cache[a];
  }

  // FPGA byte x as a block read of device d sees it: through the cache for
  // the input area where the path caches blocks, else as the board holds it.
  std::uint8_t blockByte(std::uint32_t d, std::uint64_t x) {
    if (cachedBlocks() && d < kDevices && x >= kOutputBytes && x < kOutputBytes + kInputBytes) return cachedByte(d, x);
    return inputByte(x);
  }

  // A block byte written to FPGA byte x: straight through on the 16-bit ISA
  // path (anywhere in the window), else into device d's shadow of the
  // output area.
  void writeByte(std::uint32_t d, std::uint64_t x, std::uint8_t v) {
    if (!shadowing()) {
      if (x < mem_.size()) mem_[x] = v;
      return;
    }
    if (d >= kDevices || x >= kOutputBytes) return;
    dev_[d].mask[x] = 0xFF;
    dev_[d].value[x] = v;
  }

  // FPGA byte x as a read of the path sees it (0 where it reaches nothing),
  // whether an input or an output byte read back.
  std::uint8_t inputByte(std::uint64_t x) const {
    switch (path_) {
      case AccessPath::Isa16:
      case AccessPath::Isa32:
        return x < mem_.size() ? mem_[x] : 0;
      case AccessPath::VirtualMachine:
        return 0;
      case AccessPath::LpcMem:
        return 0x1000 + (x & ~std::uint64_t{1}) <= 0xFFFE ? mem_[0x1000 + x] : 0;
      case AccessPath::LpcPort:
        return x < 2048 ? mem_[0x1000 + x] : 0;
      case AccessPath::Pci:
        return mem_[x & 0x7FF];
    }
    return 0;
  }

  AccessPath path_;
  std::vector<std::uint8_t> mem_;
  Device dev_[kDevices];
};

}  // namespace model
