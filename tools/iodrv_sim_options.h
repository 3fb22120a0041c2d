// iodrv-sim's options: one table (name, value, the drivers it has an effect
// on, help, what it sets), from which the --help text is generated and by
// which the command line is checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../trace/stats.h"
#include "../world/load.h"
#include "../world/profibus_net.h"

enum class Show { FirstLast, All, None };

struct Options {
  bool qmxdrv = true;
  bool halvex = true;
  std::string libDir;
  bool dll = false;  // run the production DLLs on the emulated CPU
  std::string dllDir;
  std::string board = "isa32";
  std::uint64_t cycles = 4;
  std::string net;  // default: sample.net beside this program (not in --lib-dir)
  std::string loadFile, inputsFile;
  Show show = Show::FirstLast;
  bool statsOnly = false;
  std::string json, vcd;
  bool vcdAccesses = false;
  bool trace = true;
  std::uint64_t timingCycles = 1000;
  bool timingCyclesGiven = false;
  // The master and the net's simulated slaves on a modeled line, with
  // busCycles bus cycles after each PLC cycle.
  bool bus = false;
  std::uint64_t busCycles = 1;
  bool busCyclesGiven = false;
  double periodMicros = 0;  // a VCD cycle's fixed length; 0: its modeled bus time
  trace::Costs costs;
  std::vector<std::string> given;  // the options as given, for the JSON
  std::string replay;              // a capture to replay instead of a run
  std::uint64_t maxDiffs = 10;     // differences a replay shows at most
  // Read and checked before any library runs; the net stays where it is
  // because its records point into it.
  std::unique_ptr<ProfibusNet> loadedNet;
  std::vector<LoadOp> load;
  std::vector<Stimulus> stimulus;
  bool loopback() const { return loadFile.empty() && inputsFile.empty(); }
  // Where text goes: standard output, or standard error when the JSON takes
  // standard output.
  std::FILE* text() const { return json == "-" ? stderr : stdout; }
};

// Which drivers an option has an effect on. Given for a run that starts
// none of them, it is refused as a usage error.
enum class Applies { Both, Qmxdrv, Halvex };

struct OptionSpec {
  const char* name;
  const char* value;  // the value's name, or null for a flag
  Applies applies;
  bool repeatable;   // given more than once; every other option is refused then
  const char* help;  // lines after the first indented by the generator
  bool (*set)(Options& opt, const std::string& value, std::string& error);
};

extern const OptionSpec kOptions[];
extern const std::size_t kOptionCount;

// Fills opt from the command line. Returns 0 to run, 2 for a usage error
// (said on stderr), or -1 when --help printed the help.
int parseOptions(int argc, char** argv, Options& opt);
void printHelp(std::FILE* out);
// The boards --board takes, one a line, for the help.
void printBoardList(std::FILE* out);
