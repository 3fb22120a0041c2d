// A plain model of what qmxdrv's cyclic entries must do to the FPGA's
// register space on each access path, written from the register map and
// not from the driver's code: byte-wise, 64 bits wide, no words, no pairs,
// no bitmaps. The fuzz targets feed it every call they make and compare its
// memory with the simulated board's after each call, and each read's result
// with what it predicts.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace model {

enum class Path { Isa16, Isa32, Vm, LpcMem, LpcPort, Pci };

constexpr std::uint32_t kDevices = 16;     // devices with a process image
constexpr std::uint64_t kOutputBytes = 1024; // the output area; inputs follow at 1024
constexpr std::uint64_t kImageBitBytes = 16; // single bits below this byte wait for the flush

class Fpga {
 public:
  // mem: what the path reaches, as the board holds it before the first call:
  // the 64 KiB ISA window (FPGA byte x at x), the 64 KiB LPC firmware window
  // (FPGA byte x at 0x1000 + x, also port 0x1000 + x) or the 2048-byte PCI
  // window (FPGA byte x at x modulo 2048).
  Fpga(Path path, const std::uint8_t* mem, std::size_t size) : path_(path), mem_(mem, mem + size) {}

  const std::vector<std::uint8_t>& memory() const { return mem_; }

  void startReadInputs(std::uint32_t d) {
    if (d >= kDevices) return;
    dev_[d] = Device{};
  }

  // WriteOutputs(address, size, data, d) with a non-null buffer.
  void writeOutputs(std::uint32_t address, std::int32_t size, const std::uint8_t* data, std::uint32_t d) {
    if (size < 0 || path_ == Path::Vm) return;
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
    std::uint8_t cur = inputByte(byte);
    if (d < kDevices && byte < kOutputBytes) {
      const Device& dev = dev_[d];
      cur = static_cast<std::uint8_t>((cur & ~dev.mask[byte]) | (dev.value[byte] & dev.mask[byte]));
    }
    writeByte(d, byte, static_cast<std::uint8_t>(set ? cur | mask : cur & ~mask));
  }

  // DoneWriteOutputs(d): what device d has pending reaches the FPGA. The
  // 16-bit ISA path keeps its pending bits until the next StartReadInputs.
  void doneWriteOutputs(std::uint32_t d) {
    if (d >= kDevices || path_ == Path::Vm) return;
    Device& dev = dev_[d];
    for (std::uint64_t x = 0; x < kOutputBytes; ++x) {
      if (dev.mask[x] == 0) continue;
      std::uint8_t* p = at(x);
      *p = static_cast<std::uint8_t>((*p & ~dev.mask[x]) | (dev.value[x] & dev.mask[x]));
      if (path_ != Path::Isa16) dev.mask[x] = dev.value[x] = 0;
    }
  }

  // What ReadInputs(address, size, buffer, d) leaves in the buffer, given
  // what it held before.
  void readInputs(std::uint32_t address, std::int32_t size, std::uint8_t* out, std::uint32_t d) {
    if (size < 0) return;
    if (size > 0) {
      const std::uint64_t first = kOutputBytes + address;
      for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(size); ++i)
        out[i] = first > 0xFFFFFFFFu ? 0 : inputByte(first + i);
      return;
    }
    const std::uint64_t byte = address / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (address % 8));
    std::uint8_t v;
    if (byte < kImageBitBytes) {
      // The first read of an input word in a cycle holds for the cycle.
      if (d >= kDevices) {
        v = 0;
      } else {
        Device& dev = dev_[d];
        if (!dev.cached[byte / 2]) {
          dev.cache[byte & ~1u] = inputByte(kOutputBytes + (byte & ~1u));
          dev.cache[byte | 1u] = inputByte(kOutputBytes + (byte | 1u));
          dev.cached[byte / 2] = true;
        }
        v = dev.cache[byte];
      }
    } else {
      v = inputByte(kOutputBytes + byte);
    }
    out[0] = static_cast<std::uint8_t>((v & mask) != 0 ? out[0] | mask : out[0] & ~mask);
  }

 private:
  struct Device {
    std::uint8_t mask[kOutputBytes] = {};
    std::uint8_t value[kOutputBytes] = {};
    bool cached[kImageBitBytes / 2] = {};
    std::uint8_t cache[kImageBitBytes] = {};
  };

  bool shadowing() const { return path_ != Path::Isa16; }

  // The memory byte an output (flush) access to FPGA byte x < 1024 reaches.
  std::uint8_t* at(std::uint64_t x) {
    switch (path_) {
      case Path::LpcMem:
      case Path::LpcPort: return &mem_[0x1000 + x];
      case Path::Pci: return &mem_[x & 0x7FF];
      default: return &mem_[x];
    }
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
      case Path::Isa16:
      case Path::Isa32: return x < mem_.size() ? mem_[x] : 0;
      case Path::Vm: return 0;
      case Path::LpcMem: return 0x1000 + (x & ~std::uint64_t{1}) <= 0xFFFE ? mem_[0x1000 + x] : 0;
      case Path::LpcPort: return x < 2048 ? mem_[0x1000 + x] : 0;
      case Path::Pci: return mem_[x & 0x7FF];
    }
    return 0;
  }

  Path path_;
  std::vector<std::uint8_t> mem_;
  Device dev_[kDevices];
};

} // namespace model
