// iodrv-sim: a command-line host that loads the driver libraries, starts
// them as the runtime does, runs PLC cycles of a load against a simulated
// board or Profibus net, and shows what the I/O costs: every bus access
// traced, statistics, a VCD waveform file.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <stdlib.h>

#include "../world/rtt32_sim.h"
#include "../trace/page_tracer.h"
#include "../trace/stats.h"
#include "../trace/vcd.h"
#include "../host/loaded_driver.h"
#include "../world/profibus_net.h"
#include "../world/board.h"
#include "../host/sim_host.h"
#include "../world/load.h"

namespace {

constexpr std::uint64_t kMaxCycles = 10'000'000;

// The folder that holds the board's configuration file for one run, removed
// on every way out: a normal end, an error, or an interrupt.
class TempFolder {
 public:
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0' || std::strlen(tmp) > sizeof s_path - 32) tmp = "/tmp";
    std::snprintf(s_path, sizeof s_path, "%s/iodrv-sim-XXXXXX", tmp);
    if (mkdtemp(s_path) == nullptr) {
      s_path[0] = '\0';
      return;
    }
    std::snprintf(s_file, sizeof s_file, "%s/DAV3I.CFG", s_path);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
  }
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
  static inline char s_path[256];
  static inline char s_file[288];
  static void removeAll() {
    if (s_path[0] == '\0') return;
    unlink(s_file);
    rmdir(s_path);
    s_path[0] = '\0';
  }
  // Only async-signal-safe calls, then the default action of the signal.
  static void onSignal(int sig) {
    removeAll();
    std::signal(sig, SIG_DFL);
    raise(sig);
  }
};

struct Options {
  bool qmxdrv = true;
  bool halvex = true;
  std::string libDir;
  bool dll = false; // run the production DLLs on the emulated CPU
  std::string dllDir;
  std::string board = "isa32";
  std::uint64_t cycles = 4;
  std::string net; // default: sample.net beside this program
  std::string loadFile, inputsFile;
  std::string show = "first-last"; // first-last, all, none
  bool statsOnly = false;
  std::string json, vcd;
  bool vcdAccesses = false;
  bool trace = true;
  std::uint64_t timingCycles = 1000;
  trace::Costs costs;
  // Read and checked before any library runs; the net stays where it is
  // because its records point into it.
  std::unique_ptr<ProfibusNet> loadedNet;
  std::vector<LoadOp> load;
  std::vector<Stimulus> stimulus;
  bool loopback() const { return loadFile.empty() && inputsFile.empty(); }
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: iodrv-sim [options]\n"
      "\n"
      "Loads the I/O driver libraries into a simulated PLC runtime host, starts\n"
      "them as the runtime does, runs PLC cycles against a simulated board or\n"
      "Profibus net and prints the driver log, the table words, the I/O of the\n"
      "first and last cycle, and the statistics of the run.\n"
      "\n"
      "options:\n"
      "  --driver NAME     qmxdrv, halvex or both (default: both)\n"
      "  --board NAME      the board qmxdrv runs on (default: isa32):\n",
      out);
  for (int i = 0; i < kBoardCount; ++i) std::fprintf(out, "                      %-9s %s\n", kBoards[i].name, kBoards[i].description);
  std::fputs(
      "  --net FILE        the Profibus net halvex is configured with (default:\n"
      "                    sample.net beside this program)\n"
      "  --cycles N        PLC cycles to run, 1 to 10000000 (default: 4)\n"
      "  --load FILE       what the PLC program reads and writes each cycle (see\n"
      "                    world/load.h; default: a running light over single\n"
      "                    output bits and a 32-byte block, inputs read back)\n"
      "  --inputs FILE     input bytes or bits set at given cycles; without --load\n"
      "                    and --inputs the board (or bus) loops outputs back to inputs\n"
      "  --show WHAT       first-last (default): the load's I/O of the first and last\n"
      "                    cycle; all: also the whole process image; none\n"
      "  --stats           print only the log, the table and the statistics\n"
      "  --json FILE       the statistics as JSON (- for standard output)\n"
      "  --cost KEY=US     the modeled time of an access class in microseconds;\n"
      "                    KEY: isa16, isa32, port-out16, port-out32, port-in16,\n"
      "                    firmware, pci-read, pci-write\n"
      "  --vcd FILE        a VCD waveform file: one signal per word (qmxdrv) or\n"
      "                    slave byte (halvex) of the load, one per bus access kind\n"
      "  --vcd-accesses    a VCD timestep per bus access instead of per cycle\n"
      "  --no-trace        do not trace window accesses (ports are always seen)\n"
      "  --timing-cycles N untraced cycles for the host CPU time (default: 1000)\n"
      "  --lib-dir DIR     where qmxdrv.so, halvex.so and their helpers are\n"
      "                    (default: the directory of this program)\n"
      "  --dll             run the production DLLs, qmxdrv.dll and halvex.dll, on an\n"
      "                    emulated i386 CPU with the same boards and net\n"
      "  --dll-dir DIR     where qmxdrv.dll and halvex.dll are (implies --dll)\n"
      "  --help            this text\n"
      "\n"
      "Exit status: 0 ok, 1 a driver or an input file failed, 2 a usage error.\n",
      out);
}

std::string selfDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::uint64_t threadNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The words as the 32-bit host reads them.
void printTable(LoadedDriver& t) {
  const auto count = static_cast<std::int32_t>(t.word(212));
  std::printf("-- table words\n");
  std::printf("  ulInterfaceVersion  %u\n", static_cast<unsigned>(t.word(0)));
  std::printf("  lDeviceCount        %d\n", count);
  for (int i = 0; i < IODRV_MAX_DEVICE_FLAGS && i < count; ++i)
    std::printf("  alDeviceFlags[%d]    %d\n", i, static_cast<std::int32_t>(t.word(224 + 4 * i)));
  std::printf("  ulIOOffset          0x%lx\n", static_cast<unsigned long>(t.word(244)));
  std::printf("  ulIOSize            %lu\n", static_cast<unsigned long>(t.word(264)));
}

void printBytes(const char* label, std::uint32_t address, const std::uint8_t* p, std::uint32_t n) {
  for (std::uint32_t at = 0; at < n; at += 16) {
    std::printf("  %-9s @%-5u", at == 0 ? label : "", address + at);
    for (std::uint32_t i = at; i < n && i < at + 16; ++i) std::printf(" %02x", p[i]);
    std::printf("\n");
  }
}

// One cycle of a load through the driver's table, counting the calls.
class LoadRunner {
 public:
  // The buffers lie below 4 GiB, where a DLL on the emulated CPU reaches
  // them as they are.
  LoadRunner(LoadedDriver& d, const std::vector<LoadOp>& ops, trace::Stats& stats) : d_(d), ops_(ops), stats_(stats) {
    for (const LoadOp& op : ops) data_.push_back(std::make_unique<GuardedMemory>(op.bit ? 1 : op.size));
  }
  void run(std::uint64_t cycle, bool count) {
    call(count, "StartReadInputs", [&] { d_.IODrvFctStartReadInputs(0); });
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (ops_[i].dir == LoadOp::In) {
        std::memset(data_[i]->data(), 0, data_[i]->size());
        call(count, "ReadInputs", [&] { d_.IODrvFctReadInputs(ops_[i].address, ops_[i].bit ? 0 : static_cast<std::int32_t>(ops_[i].size), data_[i]->data(), 0); });
      }
    call(count, "DoneReadInputs", [&] { d_.IODrvFctDoneReadInputs(0); });
    call(count, "StartWriteOutputs", [&] { d_.IODrvFctStartWriteOutputs(0); });
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (ops_[i].dir == LoadOp::Out) {
        ops_[i].fill(cycle, data_[i]->data());
        call(count, "WriteOutputs", [&] { d_.IODrvFctWriteOutputs(ops_[i].address, ops_[i].bit ? 0 : static_cast<std::int32_t>(ops_[i].size), data_[i]->data(), 0); });
      }
    call(count, "DoneWriteOutputs", [&] { d_.IODrvFctDoneWriteOutputs(0); });
  }
  void print() const {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const LoadOp& op = ops_[i];
      const char* label = op.dir == LoadOp::In ? (op.bit ? "in bit" : "in") : (op.bit ? "out bit" : "out");
      if (op.bit)
        std::printf("  %-9s %-6u %d\n", label, op.address, (data_[i]->data()[0] >> (op.address % 8)) & 1);
      else
        printBytes(label, op.address, data_[i]->data(), op.size);
    }
  }

 private:
  template <class F>
  void call(bool count, const char* entry, F f) {
    if (count) stats_.countCall(entry);
    f();
  }
  LoadedDriver& d_;
  const std::vector<LoadOp>& ops_;
  trace::Stats& stats_;
  std::vector<std::unique_ptr<GuardedMemory>> data_;
};

// --- qmxdrv ------------------------------------------------------------------

trace::PageTracer* g_tracer = nullptr;
std::vector<std::uint64_t> g_timedNanos;  // the timing cycles of the driver run last
std::uint64_t g_timedCallbackStores = 0;  // a DLL's stores to its stack and data in them

// Untraced cycles: a DLL then runs without the emulator's memory hooks on its
// windows, as the native library runs without its page traps.
void untraced(LoadedDriver& d) {
#if IODRV_HAVE_EMU
  if (d.dll() != nullptr) d.dll()->engine().traceOn(false);
#endif
  (void)d;
}

// A DLL's stores to its stack and data so far (0 for a native library).
std::uint64_t callbackStores(LoadedDriver& d) {
#if IODRV_HAVE_EMU
  if (d.dll() != nullptr) return d.dll()->engine().callbackStores();
#endif
  (void)d;
  return 0;
}

void watchMapping(std::uint32_t phys, void* virt, std::uint32_t size) {
  if (g_tracer != nullptr &&
      !g_tracer->watch(virt, size, phys >= 0xFF000000u ? trace::Kind::FirmwareWindow : trace::Kind::IsaWindow))
    std::fprintf(stderr, "iodrv-sim: the window at physical 0x%08x is not traced: %s\n", static_cast<unsigned>(phys),
                 g_tracer->error().c_str());
}

struct Waveform {
  trace::VcdWriter vcd;
  int kinds[trace::kKinds] = {-1, -1, -1, -1};
  int offset = -1, write = -1;
  std::vector<std::pair<int, std::uint32_t>> words; // signal, FPGA byte of the word
  std::uint64_t time = 0;

  bool open(const std::string& path, bool perAccess) {
    if (!vcd.open(path)) return false;
    for (int k = 0; k < trace::kKinds; ++k)
      kinds[k] = vcd.add(std::string("bus_") + trace::kindName(static_cast<trace::Kind>(k)), perAccess ? 128 : 32);
    if (perAccess) {
      offset = vcd.add("bus_offset", 32);
      write = vcd.add("bus_write", 1);
    }
    return true;
  }
};

int runQmxdrv(const Options& opt, LoadedDriver& driver, SimBoard& board) {
  trace::Stats stats(opt.costs);
  const std::vector<LoadOp>& ops = opt.load;
  LoadRunner runner(driver, ops, stats);
  std::uint8_t* regs = board.registers();
  const bool traced = opt.trace && (opt.dll || trace::PageTracer::available());
  std::unique_ptr<trace::PageTracer> tracer;
  if (traced && !opt.dll) {
    tracer = std::make_unique<trace::PageTracer>();
    g_tracer = tracer.get();
    if (board.kind().usePci != 0 &&
        !tracer->watch(reinterpret_cast<void*>(board.pciWindow()), 4096, trace::Kind::Pci)) {
      std::fprintf(stderr, "iodrv-sim: the PCI window is not traced: %s\n", tracer->error().c_str());
      return 1;
    }
  }
#if IODRV_HAVE_EMU
  if (traced && opt.dll) driver.dll()->recordAccesses(board.kind().usePci != 0 ? static_cast<std::uint32_t>(board.pciWindow()) : 0);
#endif
  trace::reserve(1 << 16);

  Waveform wave;
  if (!opt.vcd.empty()) {
    if (!wave.open(opt.vcd, opt.vcdAccesses)) {
      std::fprintf(stderr, "iodrv-sim: cannot write %s\n", opt.vcd.c_str());
      return 1;
    }
    bool inWord[512] = {}, outWord[512] = {};
    for (const LoadOp& op : ops) {
      const std::uint64_t first = op.bit ? op.address / 8 : op.address;
      const std::uint64_t last = op.bit ? first : first + op.size - 1;
      bool* words = op.dir == LoadOp::In ? inWord : outWord;
      for (std::uint64_t a = first; a <= last && a < 1024; ++a) words[a / 2] = true;
    }
    char name[32];
    for (std::uint32_t k = 0; k < 512; ++k) {
      if (outWord[k]) {
        std::snprintf(name, sizeof name, "out_w%03u", k);
        wave.words.push_back({wave.vcd.add(name, 16), 2 * k});
      }
      if (inWord[k]) {
        std::snprintf(name, sizeof name, "in_w%03u", k);
        wave.words.push_back({wave.vcd.add(name, 16), 1024 + 2 * k});
      }
    }
  }

  std::uint8_t before[1024];
  for (std::uint64_t c = 1; c <= opt.cycles; ++c) {
    for (const Stimulus& s : opt.stimulus) {
      if (s.cycle != c) continue;
      const std::uint64_t byte = s.bit ? s.address / 8 : s.address;
      if (byte >= 1024) continue;
      std::uint8_t& r = regs[1024 + byte];
      r = s.bit ? static_cast<std::uint8_t>((r & ~(1u << (s.address % 8))) | (s.value << (s.address % 8))) : s.value;
    }
    std::memcpy(before, regs, sizeof before);
    std::uint8_t inputsSeen[1024];
    std::memcpy(inputsSeen, regs + 1024, sizeof inputsSeen);
    trace::clearRecords();
    if (traced) trace::setRecording(true);
    if (tracer) tracer->arm();
    const std::uint64_t t0 = threadNanos();
    runner.run(c, true);
    if (traced) stats.addTracedCpuNanos(threadNanos() - t0);
    if (tracer) tracer->disarm();
    trace::setRecording(false);
    if (tracer && tracer->refused()) {
      std::fprintf(stderr, "iodrv-sim: cycle %llu: %s\n", static_cast<unsigned long long>(c),
                   tracer->refusal().c_str());
      g_tracer = nullptr;
      return 1;
    }
    const trace::BusAccess* acc = trace::recorded();
    const std::size_t n = trace::recordedCount();
    stats.addCycle(acc, n, loadLowerBound(board.kind(), opt.costs, ops, before, regs));
    stats.noteDropped(trace::droppedCount());
    if (!opt.vcd.empty()) {
      if (opt.vcdAccesses) {
        for (std::size_t i = 0; i < n; ++i) {
          wave.vcd.time(wave.time++);
          wave.vcd.value(wave.kinds[static_cast<int>(acc[i].kind)], acc[i].value, acc[i].valueHigh);
          wave.vcd.value(wave.offset, acc[i].offset);
          wave.vcd.value(wave.write, acc[i].write);
        }
      } else {
        wave.vcd.time(wave.time++);
        std::uint64_t perKind[trace::kKinds] = {};
        for (std::size_t i = 0; i < n; ++i) ++perKind[static_cast<int>(acc[i].kind)];
        for (int k = 0; k < trace::kKinds; ++k) wave.vcd.value(wave.kinds[k], perKind[k]);
      }
      for (const auto& [signal, byte] : wave.words) {
        const std::uint8_t* src = byte >= 1024 ? inputsSeen + (byte - 1024) : regs + byte;
        wave.vcd.value(signal, static_cast<std::uint64_t>(src[0] | src[1] << 8));
      }
    }
    const bool print = !opt.statsOnly && opt.show != "none" && (c == 1 || c == opt.cycles);
    if (print) {
      std::printf("-- cycle %llu\n", static_cast<unsigned long long>(c));
      runner.print();
      if (traced) {
        std::printf("  bus accesses of this cycle: %zu\n", n);
        for (std::size_t i = 0; i < n && i < 200; ++i) std::printf("    %s\n", trace::toText(acc[i]).c_str());
      }
      if (opt.show == "all") {
        printBytes("outputs", 0, regs, 1024);
        printBytes("inputs", 0, regs + 1024, 1024);
      }
    }
    if (opt.loopback()) board.loopback();
  }
  if (tracer && opt.timingCycles > 0) stats.setFaultFloorNanos(tracer->faultFloorNanos(4000));
  g_tracer = nullptr;
  tracer.reset();
  if (traced) {
    std::printf("-- tracing: %s\n",
                opt.dll ? "the emulator's memory hooks" : "page traps, each instruction emulated in the fault handler");
  }
  untraced(driver);
  const std::uint64_t storesBefore = callbackStores(driver);
  for (std::uint64_t i = 0; i < opt.timingCycles; ++i) {
    const std::uint64_t t0 = threadNanos();
    runner.run(opt.cycles + 1 + i, false);
    const std::uint64_t ns = threadNanos() - t0;
    stats.addCpuNanos(ns);
    g_timedNanos.push_back(ns);
    if (opt.loopback()) board.loopback();
  }
  g_timedCallbackStores = callbackStores(driver) - storesBefore;
  std::fputs(stats.text(traced).c_str(), stdout);
  if (!opt.json.empty()) {
    std::FILE* f = opt.json == "-" ? stdout : std::fopen(opt.json.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "iodrv-sim: cannot write %s\n", opt.json.c_str());
      return 1;
    }
    std::fprintf(f, "%s\n", stats.json(traced).c_str());
    if (f != stdout) std::fclose(f);
  }
  return 0;
}

// --- halvex ------------------------------------------------------------------

// The slave whose inputs hold host byte address a, and the byte in them.
std::uint8_t* inputByte(const ProfibusNet& net, ProcessArea& area, std::uint64_t a) {
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    const NetSlave& s = net.slaves[i];
    if (a * 8 >= s.inStart && a * 8 < std::uint64_t{s.inStart} + s.inBits) return area.aModule[i].abInputs + (a - s.inStart / 8);
  }
  return nullptr;
}

// Without a load file: each slave's inputs and outputs as one block.
std::vector<LoadOp> halvexLoad(const Options& opt) {
  if (!opt.loadFile.empty()) return opt.load;
  std::vector<LoadOp> ops;
  for (const NetSlave& s : opt.loadedNet->slaves) {
    if (s.inBits != 0) ops.push_back({LoadOp::In, false, s.inStart / 8, s.inBits / 8});
    if (s.outBits != 0) ops.push_back({LoadOp::Out, false, s.outStart / 8, s.outBits / 8, LoadOp::Count});
  }
  return ops;
}

void configureNet(LoadedDriver& t, const ProfibusNet& net) {
  t.IODrvFctStartConfigureIONet(0);
  for (std::size_t i = 0; i < net.slaves.size(); ++i) t.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
  t.IODrvFctDoneConfigureIONet(0);
  t.IODrvFctConfigureDevice(&net.busDesc, 0);
}

int runHalvex(const Options& opt, LoadedDriver& t) {
  const ProfibusNet& net = *opt.loadedNet;
  SimHost& host = t.host;
  host.log.clear();
  configureNet(t, net);
  std::printf("-- configuration of %s\n%s", opt.net.c_str(), host.log.c_str());
  auto* area = reinterpret_cast<ProcessArea*>(t.word(244));
  std::printf("-- configured records\n");
  for (int i = 0; i < MAX_MODULES && area->aModule[i].ucInUse == 0xFF; ++i) {
    const ModuleRecord& r = area->aModule[i];
    std::printf("  [%d] station %-3d ident 0x%04x  inputs %u bytes, outputs %u bytes, user_prm %u, cfg %u, status 0x%02x\n", i,
                r.ucTag, r.usIdentNumber, r.ucInputBytes, r.ucOutputBytes, r.usUserPrmLen, r.usCfgLen, r.ucStationStatus);
  }
  const std::vector<LoadOp> ops = halvexLoad(opt);
  trace::Stats stats(opt.costs);
  LoadRunner runner(t, ops, stats);
  Waveform wave;
  std::vector<std::pair<int, std::uint8_t*>> bytes;
  if (!opt.vcd.empty()) {
    if (!wave.open(opt.vcd, false)) {
      std::fprintf(stderr, "iodrv-sim: cannot write %s\n", opt.vcd.c_str());
      return 1;
    }
    for (std::size_t i = 0; i < net.slaves.size(); ++i) {
      const NetSlave& s = net.slaves[i];
      for (std::uint32_t b = 0; b < s.inBits / 8; ++b)
        bytes.push_back({wave.vcd.add("st" + std::to_string(s.station) + "_in" + std::to_string(b), 8), area->aModule[i].abInputs + b});
      for (std::uint32_t b = 0; b < s.outBits / 8; ++b)
        bytes.push_back({wave.vcd.add("st" + std::to_string(s.station) + "_out" + std::to_string(b), 8), area->aModule[i].abOutputs + b});
    }
  }
  for (std::uint64_t c = 1; c <= opt.cycles; ++c) {
    for (const Stimulus& s : opt.stimulus) {
      if (s.cycle != c) continue;
      std::uint8_t* p = inputByte(net, *area, s.bit ? s.address / 8 : s.address);
      if (p != nullptr)
        *p = s.bit ? static_cast<std::uint8_t>((*p & ~(1u << (s.address % 8))) | (s.value << (s.address % 8))) : s.value;
    }
    runner.run(c, true);
    stats.addCycle(nullptr, 0, {});
    if (!opt.vcd.empty()) {
      wave.vcd.time(wave.time++);
      for (const auto& [signal, p] : bytes) wave.vcd.value(signal, *p);
    }
    if (!opt.statsOnly && opt.show != "none" && (c == 1 || c == opt.cycles)) {
      std::printf("-- cycle %llu\n", static_cast<unsigned long long>(c));
      runner.print();
      if (opt.show == "all")
        for (std::size_t i = 0; i < net.slaves.size(); ++i) {
          printBytes(("st" + std::to_string(net.slaves[i].station) + " in").c_str(), 0, area->aModule[i].abInputs, 256);
          printBytes(("st" + std::to_string(net.slaves[i].station) + " out").c_str(), 0, area->aModule[i].abOutputs, 256);
        }
    }
    if (opt.loopback()) loopbackArea(*area);
  }
  untraced(t);
  const std::uint64_t storesBefore = callbackStores(t);
  for (std::uint64_t i = 0; i < opt.timingCycles; ++i) {
    const std::uint64_t t0 = threadNanos();
    runner.run(opt.cycles + 1 + i, false);
    const std::uint64_t ns = threadNanos() - t0;
    stats.addCpuNanos(ns);
    g_timedNanos.push_back(ns);
  }
  g_timedCallbackStores = callbackStores(t) - storesBefore;
  std::fputs(stats.text(false).c_str(), stdout);
  if (!opt.json.empty()) {
    std::FILE* f = opt.json == "-" ? stdout : std::fopen(opt.json.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "%s\n", stats.json(false).c_str());
    if (f != stdout) std::fclose(f);
  }
  return 0;
}

double medianMicros(std::vector<std::uint64_t> ns) {
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1000.0;
}

// The timing cycles of the native library on the same board and load, in
// this process: what a DLL cycle is set against.
std::vector<std::uint64_t> nativeCycleNanos(const Options& opt, const char* name, const char* dir,
                                            const std::vector<LoadOp>& ops) {
  LoadedDriver native(opt.libDir + "/" + name + ".so");
  if (!native.loaded()) return {};
  std::unique_ptr<SimBoard> board;
  if (dir != nullptr) {
    board = std::make_unique<SimBoard>(*findBoard(opt.board), dir);
    board->prepareHost(native.host);
    native.host.portDevice = board.get();
  }
  if (native.init() != 1) return {};
  if (dir == nullptr) configureNet(native, *opt.loadedNet);
  trace::Stats unused(opt.costs);
  LoadRunner runner(native, ops, unused);
  runner.run(opt.cycles + 1, false);  // maps the window
  std::vector<std::uint64_t> ns;
  for (std::uint64_t i = 0; i < opt.timingCycles; ++i) {
    const std::uint64_t t0 = threadNanos();
    runner.run(opt.cycles + 1 + i, false);
    ns.push_back(threadNanos() - t0);
    if (board && opt.loopback()) board->loopback();
  }
  return ns;
}

int runDriver(const Options& opt, const char* name) {
  const std::string path = opt.dll ? opt.dllDir + "/" + name + ".dll" : opt.libDir + "/" + name + ".so";
  std::printf("== %s (%s%s)\n", name, path.c_str(), opt.dll ? ", on the emulated i386 CPU" : "");
  LoadedDriver driver(path);
  if (!driver.loaded()) {
    std::fprintf(stderr, "iodrv-sim: %s\n", driver.error().c_str());
    return 1;
  }
  driver.afterDllCall = [](std::size_t offset, const std::string& fault, bool) {
    if (!fault.empty()) std::fprintf(stderr, "iodrv-sim: the entry at table offset %zu faulted: %s\n", offset, fault.c_str());
  };
  SimHost& host = driver.host;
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
    if (kind->hostProgExports > 0) {
      const std::string hp = opt.libDir + "/hostprog" + std::to_string(kind->hostProgExports) + ".so";
      if (dlopen(hp.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "iodrv-sim: %s\n", dlerror());
        return 1;
      }
    }
    board->prepareHost(host);
    host.portDevice = board.get();
    std::printf("board: %s (%s)\n", kind->name, kind->description);
  }
  if (fpga) rtt32SimSetMapHook(watchMapping);
  const std::int32_t rc = driver.init();
  std::printf("-- driver log (IODrvInit returned %d)\n%s", rc, host.log.c_str());
  printTable(driver);
  int result = rc == 1 ? 0 : 1;
  g_timedNanos.clear();
  result |= fpga ? runQmxdrv(opt, driver, *board) : runHalvex(opt, driver);
  rtt32SimSetMapHook(nullptr);
  if (opt.dll && !g_timedNanos.empty()) {
    // The DLL's cost beside its floor: the native library, same board, same
    // load, same number of untraced cycles, in this process right after.
    const double dll = medianMicros(g_timedNanos);
    const std::vector<std::uint64_t> native =
        nativeCycleNanos(opt, name, fpga ? folder->path() : nullptr, fpga ? opt.load : halvexLoad(opt));
    if (native.empty()) {
      std::fprintf(stderr, "iodrv-sim: the native %s.so could not be timed beside the DLL\n", name);
      return 1;
    }
    std::printf(
        "  native, same run       median %.2f us per cycle (%s.so, same board and load, %zu untraced cycles)\n"
        "  DLL against native     %.1f times (median against median)\n"
        "  DLL stack and data     %.0f guest stores per cycle (each a callback of the emulator)\n",
        medianMicros(native), name, native.size(), dll / medianMicros(native),
        static_cast<double>(g_timedCallbackStores) / static_cast<double>(g_timedNanos.size()));
  }
  return result;
}

bool parseCount(const char* text, std::uint64_t lo, std::uint64_t hi, std::uint64_t& v) {
  char* end = nullptr;
  errno = 0;
  if (text[0] == '-' || text[0] == '+') return false;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < lo || n > hi) return false;
  v = n;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options opt;
  auto bad = [](const std::string& why) {
    std::fprintf(stderr, "iodrv-sim: %s\n(iodrv-sim --help lists the options)\n", why.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    const char* v = hasValue ? argv[i + 1] : "";
    auto takesValue = [&] { return a == "--driver" || a == "--board" || a == "--cycles" || a == "--net" || a == "--lib-dir" ||
                                   a == "--dll-dir" || a == "--load" || a == "--inputs" || a == "--show" || a == "--json" ||
                                   a == "--vcd" || a == "--cost" || a == "--timing-cycles"; };
    if (takesValue() && !hasValue) return bad(a + " needs a value");
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--driver") {
      opt.qmxdrv = std::strcmp(v, "qmxdrv") == 0 || std::strcmp(v, "both") == 0;
      opt.halvex = std::strcmp(v, "halvex") == 0 || std::strcmp(v, "both") == 0;
      if (!opt.qmxdrv && !opt.halvex) return bad(std::string("--driver takes qmxdrv, halvex or both, not '") + v + "'");
    } else if (a == "--board") {
      if (findBoard(v) == nullptr) return bad(std::string("--board: unknown board '") + v + "' (--help lists them)");
      opt.board = v;
    } else if (a == "--cycles") {
      if (!parseCount(v, 1, kMaxCycles, opt.cycles)) return bad(std::string("--cycles takes a number from 1 to 10000000, not '") + v + "'");
    } else if (a == "--timing-cycles") {
      if (!parseCount(v, 0, kMaxCycles, opt.timingCycles)) return bad(std::string("--timing-cycles takes a number from 0 to 10000000, not '") + v + "'");
    } else if (a == "--show") {
      if (std::strcmp(v, "first-last") != 0 && std::strcmp(v, "all") != 0 && std::strcmp(v, "none") != 0)
        return bad(std::string("--show takes first-last, all or none, not '") + v + "'");
      opt.show = v;
    } else if (a == "--cost") {
      std::string error;
      if (!opt.costs.set(v, error)) return bad(error);
    } else if (a == "--net") {
      opt.net = v;
    } else if (a == "--lib-dir") {
      opt.libDir = v;
    } else if (a == "--dll-dir") {
      opt.dllDir = v;
      opt.dll = true;
    } else if (a == "--load") {
      opt.loadFile = v;
    } else if (a == "--inputs") {
      opt.inputsFile = v;
    } else if (a == "--json") {
      opt.json = v;
    } else if (a == "--vcd") {
      opt.vcd = v;
    } else if (a == "--vcd-accesses") {
      opt.vcdAccesses = true;
    } else if (a == "--dll") {
      opt.dll = true;
    } else if (a == "--stats") {
      opt.statsOnly = true;
    } else if (a == "--no-trace") {
      opt.trace = false;
    } else {
      std::fprintf(stderr, "iodrv-sim: unknown option '%s'\n\n", a.c_str());
      usage(stderr);
      return 2;
    }
    if (takesValue()) ++i;
  }
  if (opt.vcdAccesses && opt.vcd.empty()) return bad("--vcd-accesses goes with --vcd FILE");
  if (opt.qmxdrv && opt.halvex && (!opt.vcd.empty() || (!opt.json.empty() && opt.json != "-")))
    return bad("--vcd and --json FILE take one driver: add --driver qmxdrv or --driver halvex");
  if (opt.libDir.empty()) opt.libDir = selfDir();
  if (opt.dll && opt.dllDir.empty()) {
#if IODRV_HAVE_EMU
    opt.dllDir = IODRV_DLL_DIR;
#else
    return bad("this build runs no DLLs: it was built without the i386 emulator");
#endif
  }
  // Every input file is read and checked before any library runs.
  std::string error;
  if (!opt.loadFile.empty() && !loadLoadFile(opt.loadFile, opt.load, error)) {
    std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
    return 1;
  }
  if (opt.loadFile.empty()) opt.load = defaultQmxdrvLoad();
  if (!opt.inputsFile.empty() && !loadStimulusFile(opt.inputsFile, opt.stimulus, error)) {
    std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
    return 1;
  }
  if (opt.halvex) {
    if (opt.net.empty()) opt.net = opt.libDir + "/sample.net";
    opt.loadedNet = std::make_unique<ProfibusNet>();
    if (!loadNet(opt.net, *opt.loadedNet, error)) {
      std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
      return 1;
    }
  }
  int rc = 0;
  if (opt.qmxdrv) rc |= runDriver(opt, "qmxdrv");
  if (opt.halvex) rc |= runDriver(opt, "halvex");
  return rc;
}
