// A value change dump (IEEE 1364 VCD) of a run, for GTKWave or Surfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace trace {

class VcdWriter {
 public:
  ~VcdWriter();
  bool open(const std::string& path);
  // Before the first time(): a signal of width bits (1 to 128); its handle.
  int add(const std::string& name, int width);
  // Starts timestep t (cycles, or accesses); values before the first are x.
  void time(std::uint64_t t);
  // The signal's value from this timestep on (written only when it changes);
  // high holds bits 64..127 of a signal wider than 64 bits.
  void value(int signal, std::uint64_t v, std::uint64_t high = 0);
  bool ok() const { return f_ != nullptr && !failed_; }

 private:
  struct Signal {
    std::string name, id;
    int width;
    std::uint64_t last, lastHigh;
    bool known;
  };
  std::FILE* f_ = nullptr;
  std::vector<Signal> signals_;
  bool headerDone_ = false, failed_ = false;
  void header();
};

} // namespace trace
