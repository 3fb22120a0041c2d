// A value change dump (IEEE 1364 VCD) of a run, for GTKWave or Surfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace trace {

class VcdWriter {
 public:
  // A wire shows as bits (a viewer's default: hexadecimal); an integer as a
  // decimal number.
  enum Type { Wire, Integer };
  ~VcdWriter();
  // Writes to a new file at path (owned), or to an open file (not owned).
  bool open(const std::string& path);
  void attach(std::FILE* f);
  // Before the first time(): the unit of the times ("1ns", "1us").
  void timescale(const char* unit) { timescale_ = unit; }
  // Before the first time(): a signal of width bits (1 to 128); its handle.
  int add(const std::string& name, int width, Type type = Wire);
  // Starts timestep t; times must increase. The first timestep's values are
  // the initial values ($dumpvars): every signal has one from time t on, 0
  // for a signal that is given none.
  void time(std::uint64_t t);
  // The signal's value from this timestep on (written only when it changes);
  // high holds bits 64..127 of a signal wider than 64 bits.
  void value(int signal, std::uint64_t v, std::uint64_t high = 0);
  // Ends the initial values if still open (the header alone if no timestep
  // came) and flushes; false if any write failed.
  bool finish();
  bool ok() const { return f_ != nullptr && !failed_; }
  // The errno of the first failed write (0 if none).
  int error() const { return errno_; }
  // Bytes written so far.
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Signal {
    std::string name, id;
    int width;
    Type type;
    std::uint64_t last, lastHigh;
    bool known;
  };
  std::FILE* f_ = nullptr;
  bool owned_ = false;
  const char* timescale_ = "1ns";
  std::vector<Signal> signals_;
  bool headerDone_ = false, inDump_ = false, failed_ = false;
  std::uint64_t bytes_ = 0;
  int errno_ = 0;
  void put(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void header();
  void endDump();
  void write(Signal& s);
};

}  // namespace trace
