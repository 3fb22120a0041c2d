// iodrv-sim's outputs, apart from the cycle loop: the output files (opened
// before any driver runs, refused when one is an input or another output,
// every write and the close checked), the VCD waveform of a run and the
// JSON document of a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../trace/stats.h"
#include "../trace/vcd.h"
#include "iodrv_sim_options.h"

// Paths removed when SIGINT, SIGTERM or SIGHUP ends the run, before the
// signal's default action ends it: output files not yet whole, the board's
// configuration file and folder. The handler, installed with the first
// path, makes only async-signal-safe calls.
class RemovedOnSignal {
 public:
  // A slot for path (a folder is removed after the files, with rmdir); -1
  // when every slot is taken or the path is too long.
  static int add(const char* path, bool folder);
  static void drop(int slot);
};

// An output file of the run. A regular file (or a path where nothing is yet)
// is written under a temporary name beside it, PATH.incomplete-XXXXXX, and
// renamed to PATH only when the run and every write succeeded: a run that
// fails or is interrupted leaves what was at PATH before as it was, and no
// file that looks whole and is not (a killed run, which no handler sees,
// leaves the temporary file, named as what it is). Standard output and
// devices are written directly.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // "-" is standard output. False with a message in error.
  bool open(const std::string& path, std::string& error);
  bool isOpen() const { return f_ != nullptr; }
  std::FILE* file() const { return f_; }
  const std::string& path() const { return path_; }
  // Flushes and closes, and puts the file in its place; false with "cannot
  // write PATH: why" when any write, the close or the rename failed (the
  // file is not put in place then).
  bool close(std::string& error);
  // Closes without putting the file in its place (a regular file written
  // directly, already cut, is removed); says nothing: the failure that
  // led here was said already.
  void discard();
  // Whether PATH is a file made only when the run finishes (not standard
  // output or a device), and whether one was there before the run (which a
  // discard leaves as it was).
  bool madeAtTheEnd() const { return !temp_.empty() || removeCut_; }
  bool keepsEarlierFile() const { return earlier_; }

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
  std::string temp_;        // the temporary file, "" when written directly
  std::string target_;      // where the temporary file goes: PATH, or the file its link names
  bool removeCut_ = false;  // written directly to a regular file: removed when not whole
  bool earlier_ = false;
  int slot_ = -1;
  void forget();
};

// A named file the run reads or writes: "--net", "world/nets/sample.net".
struct NamedPath {
  std::string option, path;
};
// An output that is an input, or another output: the same file by device
// and inode, or the same path for one that does not exist yet. False with a
// message naming both.
bool checkOutputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs, std::string& error);

// One signal of the waveform: a value of width bits (8 or 16) read from
// little-endian bytes after each cycle.
struct WaveSignal {
  std::string name;
  int width;
  const std::uint8_t* bytes;
};

// The VCD of one run: time in nanoseconds; a cycle lasts its modeled bus
// time (1 us where it models none) or the fixed period; per cycle, the bus
// access counts by kind as decimal integers; per access, each access at its
// modeled start within the cycle.
class Waveform {
 public:
  // bus: declare the bus signals (a traced qmxdrv run).
  Waveform(std::FILE* f, const std::string& path, bool perAccess, double periodMicros, bool bus,
           const std::vector<WaveSignal>& signals);
  // The file's size if every signal changed in every cycle (per access: as
  // many accesses a cycle as the load has words), in bytes.
  std::uint64_t estimateBytes(std::uint64_t cycles, std::uint64_t accessesPerCycle) const;
  // One cycle: its accesses and the modeled time of each.
  void cycle(const trace::BusAccess* accesses, std::size_t n, const trace::Costs& costs);
  // False with a message once a write failed.
  bool ok(std::string& error) const;
  bool finish(std::string& error);

 private:
  trace::VcdWriter vcd_;
  std::string path_;
  bool perAccess_, bus_;
  double periodMicros_;
  int kinds_[trace::kKinds] = {-1, -1, -1, -1};
  int offset_ = -1, write_ = -1;
  std::vector<std::pair<int, const std::uint8_t*>> words_;
  std::vector<int> widths_;
  std::uint64_t now_ = 0;  // ns: the start of the next cycle
  bool started_ = false;
  std::uint64_t last_ = 0;
  void at(std::uint64_t ns);
  void words();
};

// What produced a run, for its JSON document.
struct RunInfo {
  std::string driver, library, board, net;
  bool dll = false, traced = false;
  std::uint64_t timingCycles = 0;
  std::string bus;  // a JSON object: the run's bus (--bus), "" without one
};
std::string runJson(const Options& opt, const RunInfo& run, const trace::Stats& stats);

// Bytes as "  LABEL     @ADDR  xx xx ...", 16 a line; a byte of -1 as "--".
void printBytes(std::FILE* out, const std::string& label, std::uint64_t address, const std::vector<int>& bytes);
