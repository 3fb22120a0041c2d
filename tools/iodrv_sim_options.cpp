/*
 * Holds the option table and the parser that fills an Options from the command line. Each option
 * is looked up by its exact name in kOptions, and its setter checks and stores the value.
 * parseOptions then refuses, as usage errors, repeated options, empty values, options for a driver
 * that does not run, and combinations that would do nothing. printHelp builds the help text from
 * the same table, so the options and their help stay together.
 */
#include "iodrv_sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../world/board.h"

namespace {

// This bound is shared by --cycles and --timing-cycles. Their error messages spell out 10000000 by
// hand, so those messages must change with it.
constexpr std::uint64_t kMaxCycles = 10'000'000;

// A count as the input files write numbers: decimal, or hexadecimal with 0x
// (a leading 0 is decimal).
bool parseCount(const std::string& text, std::uint64_t lo, std::uint64_t hi, std::uint64_t& v) {
  // parseNumber applies the upper bound and the lower bound is checked here. v is written only on
  // success, so a refused text leaves the option's earlier value in place. For example, "0" fails
  // for --cycles (lo 1) but passes for --timing-cycles (lo 0).
  std::uint64_t n = 0;
  if (!parseNumber(text, hi, n) || n < lo) return false;
  v = n;
  return true;
}

// This is appended to every count's error message, so the message names the accepted notations.
const std::string kNumbers = " (decimal, or hexadecimal with 0x)";

bool setDriver(Options& o, const std::string& v, std::string& e) {
  // Both flags are assigned, so "both" sets the two of them and any other name clears the two of
  // them before the error is returned.
  o.qmxdrv = v == "qmxdrv" || v == "both";
  o.halvex = v == "halvex" || v == "both";
  if (o.qmxdrv || o.halvex) return true;
  e = "--driver takes qmxdrv, halvex or both, not '" + v + "'";
  return false;
}

bool setBoard(Options& o, const std::string& v, std::string& e) {
  // Only names known to findBoard are taken, and the board is left as it was on a refusal.
  if (findBoard(v) == nullptr) {
    e = "--board: unknown board '" + v + "' (--help lists them)";
    return false;
  }
  o.board = v;
  return true;
}

bool setCycles(Options& o, const std::string& v, std::string& e) {
  if (parseCount(v, 1, kMaxCycles, o.cycles)) return true;
  e = "--cycles takes a number from 1 to 10000000" + kNumbers + ", not '" + v + "'";
  return false;
}

bool setTimingCycles(Options& o, const std::string& v, std::string& e) {
  // The flag is set before the value is checked, but a refused value ends the parse with a usage
  // error anyway.
  o.timingCyclesGiven = true;
  if (parseCount(v, 0, kMaxCycles, o.timingCycles)) return true;
  e = "--timing-cycles takes a number from 0 to 10000000" + kNumbers + ", not '" + v + "'";
  return false;
}

bool setBusCycles(Options& o, const std::string& v, std::string& e) {
  // This flag lets parseOptions refuse --bus-cycles without --bus even when the value given is the
  // default of 1.
  o.busCyclesGiven = true;
  if (parseCount(v, 1, 1000, o.busCycles)) return true;
  e = "--bus-cycles takes a number from 1 to 1000" + kNumbers + ", not '" + v + "'";
  return false;
}

bool setShow(Options& o, const std::string& v, std::string& e) {
  if (v == "first-last")
    o.show = Show::FirstLast;
  else if (v == "all")
    o.show = Show::All;
  else if (v == "none")
    o.show = Show::None;
  else {
    e = "--show takes first-last, all or none, not '" + v + "'";
    return false;
  }
  return true;
}

// Each key's value is handled by the cost table itself. Repeating a key is refused earlier, in
// parseOptions, not here.
bool setCost(Options& o, const std::string& v, std::string& e) { return o.costs.set(v, e); }

bool setPeriod(Options& o, const std::string& v, std::string& e) {
  char* end = nullptr;
  // strtod leaves end at the first character it could not use.
  const double d = std::strtod(v.c_str(), &end);
  // The empty check matters because strtod reads "" as 0 with end already at '\0'. The *end test
  // refuses trailing text such as "5us", and isfinite refuses inf and nan. The 0.001 floor also
  // means a stored period is always above zero, which parseOptions relies on to tell that --period
  // was given.
  if (v.empty() || *end != '\0' || !std::isfinite(d) || d < 0.001 || d > 1e6) {
    e = "--period takes the microseconds of one cycle, from 0.001 to 1000000, not '" + v + "'";
    return false;
  }
  o.periodMicros = d;
  return true;
}

bool setMaxDiffs(Options& o, const std::string& v, std::string& e) {
  if (parseCount(v, 1, 1'000'000, o.maxDiffs)) return true;
  e = "--max-diffs takes a number from 1 to 1000000" + kNumbers + ", not '" + v + "'";
  return false;
}

bool setDllDir(Options& o, const std::string& v, std::string&) {
  // A directory alone turns on --dll, which is how --dll-dir implies it.
  o.dllDir = v;
  o.dll = true;
  return true;
}

// One instantiation per string field: the pointer to member picks which field the value goes to.
template <std::string Options::*field>
bool setText(Options& o, const std::string& v, std::string&) {
  o.*field = v;
  return true;
}

// The field and the value it gets are fixed at compile time. This lets --no-trace clear trace with
// the same setter that other flags use to set theirs.
template <bool Options::*field, bool value>
bool setFlag(Options& o, const std::string&, std::string&) {
  o.*field = value;
  return true;
}

}  // namespace

// The table order is the help order. A null value marks an option without an argument. Only --cost
// is repeatable. --help has no setter because parseOptions handles it before the table is
// searched.
const OptionSpec kOptions[] = {
    {"--driver", "NAME", Applies::Both, false, "qmxdrv, halvex or both (default: both)", setDriver},
    {"--board", "NAME", Applies::Qmxdrv, false, "the board it runs on (default: isa32):", setBoard},
    {"--net", "FILE", Applies::Halvex, false,
     "the Profibus net it is configured with\n(default: sample.net beside this program, whatever\n--lib-dir names)",
     setText<&Options::net>},
    {"--bus", nullptr, Applies::Halvex, false,
     "a DP master on halvex's area and the net's\nsimulated slaves on a modeled line at the net's baud rate;\n"
     "the slaves' inputs by the echo rule or the stimulus; shows\neach slave's state and counters, the bus cycle "
     "beside its\n"
     "floor",
     setFlag<&Options::bus, true>},
    {"--bus-cycles", "N", Applies::Halvex, false,
     "bus cycles after each PLC cycle\n(with --bus; 1 to 1000, default: 1)", setBusCycles},
    {"--cycles", "N", Applies::Both, false, "PLC cycles to run, 1 to 10000000 (default: 4)", setCycles},
    {"--load", "FILE", Applies::Both, false,
     "what the PLC program reads and writes each cycle (see\nworld/load.h; default: a running light over single\n"
     "output bits and a 32-byte block, inputs read back)",
     setText<&Options::loadFile>},
    {"--inputs", "FILE", Applies::Both, false,
     "input bytes or bits set at given cycles; without --load\nand --inputs the board (or bus) loops outputs back to "
     "inputs",
     setText<&Options::inputsFile>},
    {"--show", "WHAT", Applies::Both, false,
     "first-last (default): the load's I/O of the first and last\ncycle as the driver left it; all: also the whole "
     "process\nimage; none",
     setShow},
    {"--stats", nullptr, Applies::Both, false, "print only each driver's heading and the statistics",
     setFlag<&Options::statsOnly, true>},
    {"--json", "FILE", Applies::Both, false,
     "the run and its statistics as JSON (one driver); with -\nstandard output holds only the JSON, the text goes to\n"
     "standard error",
     setText<&Options::json>},
    {"--cost", "KEY=US", Applies::Qmxdrv, true,
     "the modeled time of an access class in\nmicroseconds, once per KEY: isa16, isa32, port-out16,\n"
     "port-out32, port-in16, firmware, pci-read, pci-write",
     setCost},
    {"--vcd", "FILE", Applies::Both, false,
     "a VCD waveform file (one driver): one signal per word\n(qmxdrv) or slave byte (halvex) of the load, one per bus\n"
     "access kind (qmxdrv, traced); time in modeled nanoseconds",
     setText<&Options::vcd>},
    {"--vcd-accesses", nullptr, Applies::Qmxdrv, false, "a VCD timestep per traced bus access instead\nof per cycle",
     setFlag<&Options::vcdAccesses, true>},
    {"--period", "US", Applies::Both, false,
     "every cycle of the VCD lasts US microseconds (default: its\nmodeled bus time; 1 us where it models none)",
     setPeriod},
    {"--no-trace", nullptr, Applies::Qmxdrv, false, "do not trace window accesses (ports\nare always seen)",
     setFlag<&Options::trace, false>},
    {"--timing-cycles", "N", Applies::Both, false,
     "untraced cycles for the host CPU time (default: 1000, fewer\nwhen they would take more than 2 s)",
     setTimingCycles},
    {"--lib-dir", "DIR", Applies::Both, false,
     "where qmxdrv.so, halvex.so and their helpers are\n(default: the directory of this program)",
     setText<&Options::libDir>},
    {"--dll", nullptr, Applies::Both, false,
     "run the production DLLs, qmxdrv.dll and halvex.dll, on an\nemulated i386 CPU with the same boards and net",
     setFlag<&Options::dll, true>},
    {"--dll-dir", "DIR", Applies::Both, false, "where qmxdrv.dll and halvex.dll are (implies --dll)", setDllDir},
    {"--replay", "FILE", Applies::Both, false,
     "replay a capture of the recording proxy against this build's\ndriver (with --dll: the DLL) and compare "
     "everything the host\nsees; goes only with --lib-dir, --dll, --dll-dir, --max-diffs",
     setText<&Options::replay>},
    {"--max-diffs", "N", Applies::Both, false, "the differences a replay shows at most (default: 10)", setMaxDiffs},
    {"--help", nullptr, Applies::Both, false, "this text", nullptr},
};
const std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

void printHelp(std::FILE* out) {
  std::fputs(
      "usage: iodrv-sim [options]\n"
      "\n"
      "Loads the I/O driver libraries into a simulated PLC runtime host, starts\n"
      "them as the runtime does, runs PLC cycles against a simulated board or\n"
      "Profibus net and prints the driver log, the table words, the I/O of the\n"
      "first and last cycle, and the statistics of the run.\n"
      "\n"
      "options (each at most once; one for qmxdrv or halvex only is refused\n"
      "when that driver does not run):\n",
      out);
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec& o = kOptions[i];
    // The head is the name plus the value placeholder, such as "--cycles N", shown in a 17-wide
    // column on the first help line only.
    const std::string head = std::string(o.name) + (o.value != nullptr ? std::string(" ") + o.value : "");
    std::string help = o.help;
    // The driver prefix goes before the first help line, so it lands beside the head.
    if (o.applies != Applies::Both) help.insert(0, o.applies == Applies::Qmxdrv ? "qmxdrv only: " : "halvex only: ");
    std::size_t at = 0;
    // The loop splits help on '\n'. For "a\nb" it prints "a" (at 0, nl 1), then "b" (at 2, nl 3),
    // then stops at 4. The test at <= size makes an empty help text still print one line with the
    // head.
    for (bool first = true; at <= help.size(); first = false) {
      const std::size_t nl = std::min(help.find('\n', at), help.size());
      std::fprintf(out, "  %-17s %s\n", first ? head.c_str() : "", help.substr(at, nl - at).c_str());
      at = nl + 1;
    }
    // The board names and descriptions are listed right under the --board entry.
    if (std::strcmp(o.name, "--board") == 0) printBoardList(out);
  }
  std::fputs(
      "\n"
      "Numbers, in options and input files: decimal or 0x hexadecimal (a\n"
      "leading 0 is decimal). Input files: regular files of at most 1 MiB and\n"
      "100000 lines; the formats are at the top of world/load.h and\n"
      "world/nets/sample.net.\n"
      "Exit status: 0 ok, 1 a driver, an input file or an output failed,\n"
      "2 a usage error. With --replay: 0 identical, 1 different (or the driver\n"
      "could not be started), 2 a usage error, 3 the capture cannot be read.\n",
      out);
}

// Returns -1 after printing help (main turns this into exit 0), 2 after a usage error, and 0 when
// opt is ready. Options are set in the order given.
int parseOptions(int argc, char** argv, Options& opt) {
  auto bad = [](const std::string& why) {
    std::fprintf(stderr, "iodrv-sim: %s\n(iodrv-sim --help lists the options)\n", why.c_str());
    return 2;
  };
  // seen collects every option given. It serves the repeat check and the checks after the loop.
  std::vector<const OptionSpec*> seen;
  std::vector<std::string> costKeys;
  bool showGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // --help and -h end the parse wherever they stand, even if later arguments would be refused.
    if (a == "--help" || a == "-h") {
      printHelp(stdout);
      return -1;
    }
    const OptionSpec* o = nullptr;
    for (std::size_t k = 0; k < kOptionCount; ++k)
      if (a == kOptions[k].name) o = &kOptions[k];
    if (o == nullptr) {
      std::fprintf(stderr, "iodrv-sim: unknown option '%s'\n\n", a.c_str());
      printHelp(stderr);
      return 2;
    }
    // A value-taking option as the last argument has no value to read.
    if (o->value != nullptr && i + 1 >= argc) return bad(a + " needs a value");
    // An empty value names no file and no number ("--replay ''" once ran
    // the simulation as if no --replay were given).
    if (o->value != nullptr && argv[i + 1][0] == '\0') return bad(a + " needs a value, not an empty one");
    const std::string v = o->value != nullptr ? argv[++i] : "";
    // For --cost, the key is the text before '=', or the whole value when there is no '='.
    // Different keys may repeat the option but the same key may not. The option still goes into
    // seen, so the driver check below covers it.
    if (o->repeatable && std::strcmp(o->name, "--cost") == 0) {
      const std::string key = v.substr(0, v.find('='));
      for (const std::string& k : costKeys)
        if (k == key) return bad("--cost " + key + " is given twice; each key at most once");
      costKeys.push_back(key);
    } else {
      for (const OptionSpec* s : seen)
        if (s == o) return bad(a + " is given twice; each option at most once");
    }
    seen.push_back(o);
    // Show has a default value, so only this flag can tell the --stats conflict that --show was
    // given.
    showGiven = showGiven || a == "--show";
    std::string error;
    if (!o->set(opt, v, error)) return bad(error);
    // given keeps each option as typed, with its value.
    opt.given.push_back(o->value != nullptr ? a + " " + v : a);
  }
  // A replay takes its host, board, net and calls from the capture.
  if (!opt.replay.empty()) {
    // With --replay, only the five options listed here are accepted, whatever else was parsed.
    for (const OptionSpec* o : seen) {
      const std::string n = o->name;
      if (n != "--replay" && n != "--max-diffs" && n != "--lib-dir" && n != "--dll" && n != "--dll-dir")
        return bad(n + " does not go with --replay: the capture says what the host did");
    }
    return 0;
  }
  // --max-diffs is only read by a replay, so without --replay it is refused.
  for (const OptionSpec* o : seen)
    if (std::strcmp(o->name, "--max-diffs") == 0) return bad("--max-diffs goes with --replay FILE");
  // An option for a driver this run does not start would do nothing.
  for (const OptionSpec* o : seen) {
    // Driver-specific options are checked after the loop, so --driver may come before or after
    // them.
    if (o->applies == Applies::Qmxdrv && !opt.qmxdrv)
      return bad(std::string(o->name) + " has an effect on qmxdrv only, which --driver halvex does not run");
    if (o->applies == Applies::Halvex && !opt.halvex)
      return bad(std::string(o->name) + " has an effect on halvex only, which --driver qmxdrv does not run");
  }
  if (opt.busCyclesGiven && !opt.bus) return bad("--bus-cycles goes with --bus");
  if (opt.vcdAccesses && opt.vcd.empty()) return bad("--vcd-accesses goes with --vcd FILE");
  if (opt.vcdAccesses && !opt.trace) return bad("--vcd-accesses needs the traced accesses: drop --no-trace");
  // Because setPeriod never stores less than 0.001, a period above zero means --period was given.
  if (opt.periodMicros > 0 && opt.vcd.empty())
    return bad("--period sets the cycle length of the VCD: it goes with --vcd FILE");
  if (opt.periodMicros > 0 && opt.vcdAccesses)
    return bad("--period and --vcd-accesses do not go together: per access the modeled times place each access");
  if (opt.statsOnly && showGiven) return bad("--stats prints only the statistics, so --show would do nothing with it");
  // The VCD and JSON writers take one driver's run, and "both" is what --driver sets by default.
  if (opt.qmxdrv && opt.halvex && (!opt.vcd.empty() || !opt.json.empty()))
    return bad("--vcd and --json take one driver: add --driver qmxdrv or --driver halvex");
  return 0;
}
