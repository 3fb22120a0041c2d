// iodrv-sim: a command-line host that loads the driver libraries, starts
// them as the runtime does and prints what they logged and left in the table.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <stdlib.h>

#include "profibus_net.h"
#include "sim_board.h"
#include "loaded_driver.h"
#include "sim_host.h"

namespace {

// The folder that holds the board's configuration file for one run, removed
// on every way out: a normal end, an error, or an interrupt.
class TempFolder {
 public:
  // TMPDIR is used unless it is empty or too long to leave 32 bytes for the suffix. The handlers
  // are installed only after mkdtemp succeeds, so a failed folder leaves signals untouched.
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0' || std::strlen(tmp) > sizeof s_path - 32) tmp = "/tmp";
    std::snprintf(s_path, sizeof s_path, "%s/iodrv-sim-XXXXXX", tmp);
    // mkdtemp fills in the X's in place; on failure the path is emptied, so path() returns null
    // and removeAll does nothing.
    if (mkdtemp(s_path) == nullptr) {
      s_path[0] = '\0';
      return;
    }
    // 288 bytes hold a full 256-byte folder path plus the file name.
    std::snprintf(s_file, sizeof s_file, "%s/DAV3I.CFG", s_path);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
  }
  // The folder and file are removed before the default handlers come back, so an interrupt during
  // removal still cleans up.
  ~TempFolder() {
    removeAll();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const char* path() const { return s_path[0] != '\0' ? s_path : nullptr; }

 private:
  // Static because the signal handler can reach only static state; a second TempFolder would share
  // and overwrite these paths.
  static inline char s_path[256];
  static inline char s_file[288];
  // The file goes first because rmdir removes only an empty folder. Clearing the path makes a
  // second call, from the handler and then the destructor, do nothing.
  static void removeAll() {
    if (s_path[0] == '\0') return;
    unlink(s_file);
    rmdir(s_path);
    s_path[0] = '\0';
  }
  // Only async-signal-safe calls, then the default action of the signal.
  static void onSignal(int sig) {
    // With the default action restored, raise delivers the signal again, so the process ends as
    // that signal would have ended it.
    removeAll();
    std::signal(sig, SIG_DFL);
    raise(sig);
  }
};

// Both drivers run unless --driver narrows them to one.
struct Options {
  bool qmxdrv = true;
  bool halvex = true;
  std::string libDir;
  bool dll = false; // run the production DLLs on the emulated CPU
  std::string dllDir;
  std::string board = "isa32";
  int cycles = 4;
  std::string net; // default: sample.net beside this program
  // The net, read and checked before any library runs; it stays where it is
  // because its records point into it.
  std::unique_ptr<ProfibusNet> loadedNet;
};

// The board list is printed from kBoards between the two blocks of text.
void usage(std::FILE* out) {
  std::fputs(
      "usage: iodrv-sim [options]\n"
      "\n"
      "Loads the I/O driver libraries into a simulated PLC runtime host, calls\n"
      "IODrvInit with a zeroed driver table and the host's services, and prints\n"
      "the driver log and the words the driver left in the table.\n"
      "\n"
      "options:\n"
      "  --driver NAME   qmxdrv, halvex or both (default: both)\n"
      "  --lib-dir DIR   where qmxdrv.so, halvex.so and their helpers are\n"
      "                  (default: the directory of this program)\n"
      "  --dll           run the production DLLs, qmxdrv.dll and halvex.dll, on an\n"
      "                  emulated i386 CPU with the same boards and net; they are\n"
      "                  taken from --dll-dir (default: the cross-build beside\n"
      "                  this program's build)\n"
      "  --dll-dir DIR   where qmxdrv.dll and halvex.dll are\n"
      "  --board NAME    the board qmxdrv runs on (default: isa32):\n",
      out);
  for (int i = 0; i < kBoardCount; ++i) std::fprintf(out, "                    %-9s %s\n", kBoards[i].name, kBoards[i].description);
  std::fputs(
      "                  Each comes with the configuration file and host program\n"
      "                  that select its access path. Between cycles the board\n"
      "                  copies its output words into its input words.\n"
      "  --net FILE      the Profibus net halvex is configured with (default:\n"
      "                  sample.net beside this program); between cycles the\n"
      "                  simulated bus copies each slave's outputs into its inputs\n"
      "  --cycles N      PLC cycles to run (default: 4); the first and last are printed\n"
      "  --help          this text\n",
      out);
}

// readlink does not add a terminator, so the string is built from its length n. A failed call, or
// a path without a slash, gives ".".
std::string selfDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The words as the 32-bit host reads them.
void printTable(LoadedDriver& t) {
  // Byte offsets in the 32-bit table: 212 is the device count, 224 + 4i the device flags, 244 the
  // I/O offset and 264 the I/O size.
  const auto count = static_cast<std::int32_t>(t.word(212));
  std::printf("-- table words\n");
  std::printf("  ulInterfaceVersion  %u\n", static_cast<unsigned>(t.word(0)));
  std::printf("  lDeviceCount        %d\n", count);
  for (int i = 0; i < IODRV_MAX_DEVICE_FLAGS && i < count; ++i)
    std::printf("  alDeviceFlags[%d]    %d\n", i, static_cast<std::int32_t>(t.word(224 + 4 * i)));
  std::printf("  ulIOOffset          0x%lx\n", static_cast<unsigned long>(t.word(244)));
  std::printf("  ulIOSize            %lu\n", static_cast<unsigned long>(t.word(264)));
}

void printBytes(const char* label, const std::uint8_t* p, int n) {
  std::printf("  %-8s", label);
  for (int i = 0; i < n; ++i) std::printf(" %02x", p[i]);
  std::printf("\n");
}

// One PLC cycle of device 0, as the runtime makes it: inputs first (a block
// of 16 bytes and one single bit), then outputs (16 single bits of bytes 0
// and 1, a block for bytes 2 to 15), then the flush.
void qmxdrvCycle(LoadedDriver& t, int cycle, bool print) {
  // Zeroed, so bytes the driver does not fill print as 00.
  std::uint8_t in[16] = {};
  std::uint8_t bit = 0;
  t.IODrvFctStartReadInputs(0);
  t.IODrvFctReadInputs(0, 16, in, 0);
  // Size 0 asks for bit address 9; the driver sets or clears bit 9 % 8 = 1 of the byte, which is
  // why the print below shifts by one.
  t.IODrvFctReadInputs(9, 0, &bit, 0);
  t.IODrvFctDoneReadInputs(0);
  std::uint8_t out[16];
  // Cycle 2 fills the bytes 0x20 to 0x2F.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(cycle * 0x10 + i);
  t.IODrvFctStartWriteOutputs(0);
  // Single-bit writes pass the byte that holds bit b: b = 9 passes &out[1].
  for (std::uint32_t b = 0; b < 16; ++b) t.IODrvFctWriteOutputs(b, 0, &out[b / 8], 0);
  // Byte address 2, 14 bytes: bytes 2 to 15 as one block.
  t.IODrvFctWriteOutputs(2, 14, out + 2, 0);
  t.IODrvFctDoneWriteOutputs(0);
  if (!print) return;
  std::printf("-- cycle %d\n", cycle);
  printBytes("inputs", in, 16);
  std::printf("  %-8s %d (input bit 9)\n", "bit", (bit >> 1) & 1);
  printBytes("outputs", out, 16);
}

int runQmxdrvBoard(const Options& opt, SimHost& host, LoadedDriver& table, SimBoard& board) {
  for (int c = 1; c <= opt.cycles; ++c) {
    const bool print = c == 1 || c == opt.cycles;
    // Cleared each cycle, so the printed list holds only this cycle's port accesses.
    host.ports.clear();
    qmxdrvCycle(table, c, print);
    if (print && !host.ports.empty()) {
      std::printf("  port accesses of this cycle:\n");
      for (const PortAccess& p : host.ports)
        std::printf("    %s 0x%04x 0x%0*x\n", p.kind == PortAccess::In ? "in   " : p.kind == PortAccess::Out16 ? "out16" : "out32",
                    p.port, p.kind == PortAccess::Out32 ? 8 : 4, p.value);
    }
    // After the outputs have been written, so the next cycle reads them back as inputs.
    board.loopback();
  }
  return 0;
}

void printSlaveBytes(const char* label, int station, std::uint32_t byteAddress, const std::uint8_t* p, std::uint32_t n) {
  std::printf("  station %-3d %-7s @%-3u", station, label, byteAddress);
  for (std::uint32_t i = 0; i < n; ++i) std::printf(" %02x", p[i]);
  std::printf("\n");
}

// Configuration follows the runtime's order: the start call empties the store, then one module per
// slave, the done call, and the device call that builds the area.
int runHalvexNet(const Options& opt, SimHost& host, LoadedDriver& t) {
  const ProfibusNet& net = *opt.loadedNet;
  const std::string& file = opt.net;
  // Cleared so the configuration log printed below holds only these calls.
  host.log.clear();
  t.IODrvFctStartConfigureIONet(0);
  for (std::size_t i = 0; i < net.slaves.size(); ++i)
    t.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
  t.IODrvFctDoneConfigureIONet(0);
  t.IODrvFctConfigureDevice(&net.busDesc, 0);
  std::printf("-- configuration of %s\n%s", file.c_str(), host.log.c_str());
  // The table's I/O offset word is taken as the address of the process area.
  auto* area = reinterpret_cast<ProcessArea*>(t.word(244));
  std::printf("-- configured records\n");
  // Stops at the first record not marked 0xFF, so only the leading run of configured records is
  // listed.
  for (int i = 0; i < MAX_MODULES && area->aModule[i].ucInUse == 0xFF; ++i) {
    const ModuleRecord& r = area->aModule[i];
    std::printf("  [%d] station %-3d ident 0x%04x  inputs %u bytes, outputs %u bytes, user_prm %u, cfg %u, status 0x%02x\n", i,
                r.ucTag, r.usIdentNumber, r.ucInputBytes, r.ucOutputBytes, r.usUserPrmLen, r.usCfgLen,
                r.ucStationStatus);
  }
  for (int c = 1; c <= opt.cycles; ++c) {
    const bool print = c == 1 || c == opt.cycles;
    if (print) std::printf("-- cycle %d\n", c);
    t.IODrvFctStartReadInputs(0);
    for (const NetSlave& s : net.slaves) {
      std::vector<std::uint8_t> in(s.inBits / 8);
      // Bit starts and counts become byte addresses and sizes; bits beyond whole bytes are not
      // transferred.
      t.IODrvFctReadInputs(s.inStart / 8, static_cast<std::int32_t>(in.size()), in.data(), 0);
      if (print) printSlaveBytes("inputs", s.station, s.inStart / 8, in.data(), s.inBits / 8);
    }
    t.IODrvFctDoneReadInputs(0);
    t.IODrvFctStartWriteOutputs(0);
    for (const NetSlave& s : net.slaves) {
      std::vector<std::uint8_t> out(s.outBits / 8);
      // Example: cycle 1, station 3 writes 0x13, 0x14, and so on.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(c * 0x10 + s.station + i);
      t.IODrvFctWriteOutputs(s.outStart / 8, static_cast<std::int32_t>(out.size()), out.data(), 0);
      if (print) printSlaveBytes("outputs", s.station, s.outStart / 8, out.data(), s.outBits / 8);
    }
    t.IODrvFctDoneWriteOutputs(0);
    // Copies each slave's outputs into its inputs, so the next cycle reads back what this one
    // wrote.
    loopbackArea(*area);
  }
  return 0;
}

int runDriver(const Options& opt, const char* name) {
  const std::string path =
      opt.dll ? opt.dllDir + "/" + name + ".dll" : opt.libDir + "/" + name + ".so";
  std::printf("== %s (%s%s)\n", name, path.c_str(), opt.dll ? ", on the emulated i386 CPU" : "");
  LoadedDriver driver(path);
  if (!driver.loaded()) {
    std::fprintf(stderr, "iodrv-sim: %s\n", driver.error().c_str());
    return 1;
  }
  // Only faults are reported; the interrupt flag is ignored.
  driver.afterDllCall = [](std::size_t offset, const std::string& fault, bool) {
    if (!fault.empty()) std::fprintf(stderr, "iodrv-sim: the entry at table offset %zu faulted: %s\n", offset, fault.c_str());
  };
  SimHost& host = driver.host;
  // qmxdrv is the only driver given a board, folder and host program; any other name runs the
  // halvex net.
  const bool fpga = std::strcmp(name, "qmxdrv") == 0;
  const BoardKind* kind = findBoard(opt.board);
  std::unique_ptr<TempFolder> folder;
  std::unique_ptr<SimBoard> board;
  if (fpga) {
    folder = std::make_unique<TempFolder>();
    const char* dir = folder->path();
    if (dir == nullptr) {
      std::fprintf(stderr, "iodrv-sim: cannot make a folder for the configuration file\n");
      return 1;
    }
    board = std::make_unique<SimBoard>(*kind, dir);
    // RTLD_GLOBAL makes the host program's symbols available to libraries loaded after it; the
    // handle is kept open for the whole run.
    if (kind->hostProgExports > 0) {
      const std::string hp = opt.libDir + "/hostprog" + std::to_string(kind->hostProgExports) + ".so";
      if (dlopen(hp.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "iodrv-sim: %s\n", dlerror());
        return 1;
      }
    }
    // The board is prepared and attached before driver.init, so the driver's initialisation
    // already finds it.
    board->prepareHost(host);
    host.portDevice = board.get();
    std::printf("board: %s (%s)\n", kind->name, kind->description);
  }
  const std::int32_t rc = driver.init();
  std::printf("-- driver log (IODrvInit returned %d)\n%s", rc, host.log.c_str());
  printTable(driver);
  // Any IODrvInit result other than 1 counts as failure; the run functions return 0.
  int result = rc == 1 ? 0 : 1;
  if (fpga) {
    result |= runQmxdrvBoard(opt, host, driver, *board);
  } else {
    result |= runHalvexNet(opt, host, driver);
  }
  return result;
}

} // namespace

int main(int argc, char** argv) {
  Options opt;
  // An option that takes a value consumes the next argument. Without one it falls to the
  // unknown-or-incomplete branch.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--driver" && hasValue) {
      const std::string v = argv[++i];
      // Both flags come from one value: "both" sets each of them, and any other value clears both
      // and is rejected.
      opt.qmxdrv = v == "qmxdrv" || v == "both";
      opt.halvex = v == "halvex" || v == "both";
      if (!opt.qmxdrv && !opt.halvex) {
        std::fprintf(stderr, "iodrv-sim: unknown driver '%s'\n", v.c_str());
        return 2;
      }
    } else if (a == "--board" && hasValue) {
      opt.board = argv[++i];
      if (findBoard(opt.board) == nullptr) {
        std::fprintf(stderr, "iodrv-sim: unknown board '%s'\n", opt.board.c_str());
        return 2;
      }
    } else if (a == "--cycles" && hasValue) {
      // atoi gives 0 for text that is not a number, which the check below rejects.
      opt.cycles = std::atoi(argv[++i]);
      if (opt.cycles < 1) {
        std::fprintf(stderr, "iodrv-sim: --cycles takes a number of at least 1\n");
        return 2;
      }
    } else if (a == "--net" && hasValue) {
      opt.net = argv[++i];
    } else if (a == "--dll") {
      opt.dll = true;
    } else if (a == "--dll-dir" && hasValue) {
      opt.dllDir = argv[++i];
      // Naming a DLL folder also selects the DLL mode.
      opt.dll = true;
    } else if (a == "--lib-dir" && hasValue) {
      opt.libDir = argv[++i];
    } else {
      std::fprintf(stderr, "iodrv-sim: unknown or incomplete option '%s'\n\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  // Defaulted after parsing, so the position of --lib-dir among the options does not matter.
  if (opt.libDir.empty()) opt.libDir = selfDir();
  if (opt.dll && opt.dllDir.empty()) {
#if IODRV_HAVE_EMU
    opt.dllDir = IODRV_DLL_DIR;
#else
    std::fprintf(stderr, "iodrv-sim: this build runs no DLLs: it was built without the i386 emulator\n");
    return 2;
#endif
  }
  // The net is read and checked before any library runs, so a bad net file stops the program
  // without loading a driver.
  if (opt.halvex) {
    if (opt.net.empty()) opt.net = opt.libDir + "/sample.net";
    opt.loadedNet = std::make_unique<ProfibusNet>();
    std::string error;
    if (!loadNet(opt.net, *opt.loadedNet, error)) {
      std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
      return 1;
    }
  }
  int rc = 0;
  // The results are ORed, so the exit status is 1 if either driver's run failed.
  if (opt.qmxdrv) rc |= runDriver(opt, "qmxdrv");
  if (opt.halvex) rc |= runDriver(opt, "halvex");
  return rc;
}
