// iodrv-soak: many PLC cycles of each driver on each board in the simulated
// host, native and (where the engine is built) the production DLL on the
// emulated CPU, and the native drivers behind the recording proxy (a tenth
// of the cycles), with a counting allocator in front of malloc. Holds that
// the cyclic path allocates nothing, logs nothing and, natively, touches no
// memory for the first time (no page fault), that the looped-back data is
// right in every cycle, and reports the host time per cycle (median, 99th
// percentile, worst), measured with the monotonic clock around each cycle's
// driver calls (wall time: a cycle the machine preempted counts in full).
//
// For a DLL the counting allocator counts the host side of every call too
// (the engine, the simulated host): it must allocate nothing either. Besides,
// the guest heap must not grow, no entry may fault or hand back the interrupt
// flag changed, and the calls the DLL made must keep to the cyclic-path rule
// (offTheCyclicPath in dll_host.h).
//
//   iodrv-soak [CYCLES [DLL_CYCLES]]   cycles per board, native (default
//                                      10000000) and DLL (default CYCLES/10)
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../host/loaded_driver.h"
#include "../world/board.h"
#include "../world/profibus_net.h"
#include "counting_malloc.h"

namespace {

// The monotonic clock: read without a system call, so that the reading
// costs little beside a cycle of about a microsecond.
std::uint64_t nanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Cycle times in 10 ns buckets up to 1 ms, so that the run keeps no list.
struct Histogram {
  static constexpr std::size_t kBuckets = 100000;
  std::uint64_t bucket[kBuckets] = {};
  std::uint64_t n = 0, worst = 0;
  void add(std::uint64_t ns) {
    ++bucket[std::min<std::uint64_t>(ns / 10, kBuckets - 1)];
    ++n;
    worst = std::max(worst, ns);
  }
  double percentile(double p) const {
    const auto want = static_cast<std::uint64_t>(p * static_cast<double>(n));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i)
      if ((seen += bucket[i]) > want) return static_cast<double>(i) * 0.01;
    return static_cast<double>(worst) / 1000.0;
  }
};

// Under a user-mode emulator the thread's page faults are the emulator's too.
#if IODRV_UNDER_EMULATOR
constexpr bool kFaultsAreOthers = true;
#else
constexpr bool kFaultsAreOthers = false;
#endif

struct Result {
  std::string name;
  std::uint64_t cycles = 0;
  long allocations = 0;
  std::size_t logBytes = 0;
  std::uint64_t wrong = 0;  // cycles whose inputs were not last cycle's outputs
  long pageFaults = 0;      // a failure natively: memory first touched on the cyclic path
  Histogram* h = nullptr;
  // DLL only: guest heap growth, entries that faulted or changed the
  // interrupt flag, calls outside the cyclic-path rule.
  bool dll = false;
  long emulatorAllocations = 0;  // not a failure: the emulator's own, per guest store
  long heapGrowth = 0;
  std::uint64_t badEntries = 0;
  std::string offPath;
  bool failed() const {
    return allocations != 0 || logBytes != 0 || wrong != 0 || (!dll && !kFaultsAreOthers && pageFaults != 0) ||
           heapGrowth != 0 || badEntries != 0 || !offPath.empty();
  }
};

void report(const Result& r) {
  std::printf(
      "%-20s %10llu cycles  allocations %ld  log bytes %zu  wrong cycles %llu  page faults %ld  "
      "us/cycle median %.2f  p99 %.2f  worst %.1f",
      r.name.c_str(), static_cast<unsigned long long>(r.cycles), r.allocations, r.logBytes,
      static_cast<unsigned long long>(r.wrong), r.pageFaults, r.h->percentile(0.5), r.h->percentile(0.99),
      static_cast<double>(r.h->worst) / 1000.0);
  if (r.dll)
    std::printf(
        "  guest heap +%ld bytes  bad entries %llu  emulator's own allocations %.0f per cycle  calls off the cyclic "
        "path: %s",
        r.heapGrowth, static_cast<unsigned long long>(r.badEntries),
        static_cast<double>(r.emulatorAllocations) / static_cast<double>(r.cycles),
        r.offPath.empty() ? "none" : r.offPath.c_str());
  std::printf("\n");
  std::fflush(stdout);  // a long run shows each board as it ends
}

// What is counted around the counted cycles: the allocations and the log
// bytes; for a DLL also every entry without a fault and with the interrupt
// flag handed back as found, the guest heap and the calls the DLL made.
class CountedCycles {
 public:
  explicit CountedCycles(LoadedDriver& d) : d_(d) {
#if IODRV_HAVE_EMU
    if (d.dll() == nullptr) return;
    d.dll()->engine().keepAccesses = false;  // the windows are traced: keep no list of their accesses
    d.afterDllCall = [this](std::size_t, const std::string& fault, bool interruptsOff) {
      if (!fault.empty() || interruptsOff != d_.dll()->engine().enteredWithInterruptsOff()) ++bad_;
    };
#endif
  }
  void start() {
    logBefore_ = d_.host.log.size();
#if IODRV_HAVE_EMU
    if (d_.dll() != nullptr) {
      heap_ = d_.dll()->engine().heapUsed();
      d_.dll()->engine().clearCallCounts();
      bad_ = 0;
    }
#endif
    counting_malloc::allocations = 0;
    counting_malloc::emulatorAllocations = 0;
    faultsBefore_ = minorFaults();
    counting_malloc::counting = true;
  }
  void finish(Result& r) {
    counting_malloc::counting = false;
    r.pageFaults = minorFaults() - faultsBefore_;
    r.allocations = counting_malloc::allocations;
    r.emulatorAllocations = counting_malloc::emulatorAllocations;
    r.logBytes = d_.host.log.size() - logBefore_;
#if IODRV_HAVE_EMU
    if (d_.dll() == nullptr) return;
    r.dll = true;
    r.heapGrowth = static_cast<long>(d_.dll()->engine().heapUsed()) - static_cast<long>(heap_);
    r.badEntries = bad_;
    r.offPath = offTheCyclicPath(d_.dll()->engine().callCounts());
#else
    (void)r;
#endif
  }

 private:
  // The page faults this thread has taken: a cycle that touches memory for
  // the first time (a buffer not touched in advance) takes one per page.
  static long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  }
  LoadedDriver& d_;
  long faultsBefore_ = 0;
  std::size_t logBefore_ = 0;
  std::uint32_t heap_ = 0;
  std::uint64_t bad_ = 0;
};

// qmxdrv: the standard cycle (32-byte block in at input byte 16 and 16 bits,
// 32-byte block out at output byte 16 and 16 bits) with the board looping
// outputs back; each cycle's block must read last cycle's block.
Result soakQmxdrv(const char* path, const char* label, const BoardKind& kind, std::uint64_t cycles,
                  const std::string& dir, Histogram& h) {
  SimBoard board(kind, dir, FpgaPorts::Strict);
  LoadedDriver d(path);
  Result r;
  r.name = label + std::string(d.isDll() ? "qmxdrv.dll/" : "qmxdrv/") + kind.name;
  r.cycles = cycles;
  r.h = &h;
  if (!d.loaded()) {
    std::fprintf(stderr, "iodrv-soak: %s\n", d.error().c_str());
    std::exit(1);
  }
  board.prepareHost(d.host);
  d.host.portDevice = &board;
  d.host.keepPorts = false;
  std::memset(board.registers(), 0, 2048);
  if (d.init() != 1) {
    std::fprintf(stderr, "iodrv-soak: %s does not start: %s%s\n", path, d.fault().c_str(), d.takeLog().c_str());
    std::exit(1);
  }
  // The board's row says what the selection ends in; a run on another path
  // would soak something else.
  if (d.host.log.find(std::string("QMXDrv: IODrvFctInit\n") + kind.selectionLog) == std::string::npos) {
    std::fprintf(stderr, "iodrv-soak: %s on board %s did not select what the board's row says:\n%s", path, kind.name,
                 d.host.log.c_str());
    std::exit(1);
  }
  const bool noAccess = kind.path == AccessPath::VirtualMachine;
  static const std::uint8_t kNone[32] = {};
  std::uint8_t out[32], in[32], bits[16], prev[32] = {};
  auto cycle = [&](std::uint64_t c) {
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(c * 7 + i * (i % 2));
    const std::uint64_t t0 = nanos();
    d.IODrvFctStartReadInputs(0);
    d.IODrvFctReadInputs(16, 32, in, 0);
    for (std::uint32_t b = 0; b < 16; ++b) d.IODrvFctReadInputs(b * 8 + b % 8, 0, &bits[b], 0);
    d.IODrvFctDoneReadInputs(0);
    d.IODrvFctStartWriteOutputs(0);
    d.IODrvFctWriteOutputs(16, 32, out, 0);
    for (std::uint32_t b = 0; b < 16; ++b) {
      const std::uint8_t v = static_cast<std::uint8_t>((c + b) % 2 != 0 ? 0xFF : 0);
      d.IODrvFctWriteOutputs(b * 8 + b % 8, 0, &v, 0);
    }
    d.IODrvFctDoneWriteOutputs(0);
    const std::uint64_t ns = nanos() - t0;
    board.loopback();
    return ns;
  };
  // The first cycle, outside the count, maps the window (an allocation of
  // the platform, once) and, for a DLL, the host's buffers for the guest.
  cycle(0);
  std::memcpy(prev, out, 32);
  CountedCycles counted(d);
  counted.start();
  for (std::uint64_t c = 1; c <= cycles; ++c) {
    h.add(cycle(c));
    // Without FPGA access every input reads 0.
    if (std::memcmp(in, noAccess ? kNone : prev, 32) != 0) ++r.wrong;
    std::memcpy(prev, out, 32);
  }
  counted.finish(r);
  return r;
}

// halvex on the sample net: every slave's outputs written, looped back by
// the bus side, read as inputs.
Result soakHalvex(const char* path, const char* label, std::uint64_t cycles, const std::string& netPath, Histogram& h) {
  ProfibusNet net;
  std::string error;
  if (!loadNet(netPath, net, error)) {
    std::fprintf(stderr, "iodrv-soak: %s\n", error.c_str());
    std::exit(1);
  }
  LoadedDriver d(path);
  Result r;
  r.name = label + std::string(d.isDll() ? "halvex.dll" : "halvex");
  r.cycles = cycles;
  r.h = &h;
  if (!d.loaded() || d.init() != 1) {
    std::fprintf(stderr, "iodrv-soak: %s does not start: %s%s\n", path, d.error().c_str(), d.fault().c_str());
    std::exit(1);
  }
  d.IODrvFctStartConfigureIONet(0);
  for (std::size_t i = 0; i < net.slaves.size(); ++i)
    d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
  d.IODrvFctConfigureDevice(&net.busDesc, 0);
  auto* area = reinterpret_cast<ProcessArea*>(static_cast<std::uintptr_t>(d.word(244)));
  std::uint8_t buf[256] = {}, back[256];
  // A first cycle outside the count, as for qmxdrv.
  for (const NetSlave& s : net.slaves) {
    d.IODrvFctWriteOutputs(s.outStart / 8, static_cast<std::int32_t>(s.outBits / 8), buf, 0);
    d.IODrvFctReadInputs(s.inStart / 8, static_cast<std::int32_t>(std::min(s.inBits, s.outBits) / 8), back, 0);
  }
  CountedCycles counted(d);
  counted.start();
  for (std::uint64_t c = 0; c < cycles; ++c) {
    // Timed: the writes of every slave's outputs and the reads of its inputs,
    // not the bus side's loopback between them.
    const std::uint64_t t0 = nanos();
    for (const NetSlave& s : net.slaves) {
      const std::uint32_t n = s.outBits / 8;
      for (std::uint32_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(c + i);
      d.IODrvFctWriteOutputs(s.outStart / 8, static_cast<std::int32_t>(n), buf, 0);
    }
    const std::uint64_t writeNs = nanos() - t0;
    loopbackArea(*area);
    const std::uint64_t t1 = nanos();
    bool ok = true;
    for (const NetSlave& s : net.slaves) {
      const std::uint32_t n = std::min(s.inBits, s.outBits) / 8;
      d.IODrvFctReadInputs(s.inStart / 8, static_cast<std::int32_t>(n), back, 0);
      for (std::uint32_t i = 0; i < n; ++i) ok = ok && back[i] == static_cast<std::uint8_t>(c + i);
    }
    h.add(writeNs + nanos() - t1);
    if (!ok) ++r.wrong;
  }
  counted.finish(r);
  return r;
}

bool parseCycles(const char* text, std::uint64_t& cycles) {
  char* end = nullptr;
  cycles = std::strtoull(text, &end, 10);
  return *end == 0 && cycles != 0 && cycles <= 1000000000;
}

}  // namespace

// A copy of a file; false with the reason said.
bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  if (in && out) return true;
  std::fprintf(stderr, "iodrv-soak: cannot copy %s to %s\n", from.c_str(), to.c_str());
  return false;
}

int main(int argc, char** argv) {
  std::uint64_t cycles = 10000000, dllCycles = 0;
  if (argc > 3 || (argc > 1 && !parseCycles(argv[1], cycles)) || (argc > 2 && !parseCycles(argv[2], dllCycles))) {
    std::fprintf(stderr,
                 "usage: iodrv-soak [CYCLES [DLL_CYCLES]]   (1 to 1000000000 cycles per board; the DLLs "
                 "run CYCLES/10 unless told)\n");
    return 2;
  }
  if (argc <= 2) dllCycles = std::max<std::uint64_t>(1, cycles / 10);
  // The host program with all four board functions; each board sets its answers.
  if (dlopen(HOSTPROG4_SO, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "iodrv-soak: %s\n", dlerror());
    return 1;
  }
  char dir[] = "/tmp/iodrv-soak-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  struct Build {
    std::string qmxdrv;
    std::string halvex;
    std::uint64_t cycles;
    const char* label;
  };
  std::vector<Build> builds{{QMXDRV_SO, HALVEX_SO, cycles, ""}};
#if IODRV_HAVE_EMU
  builds.push_back({IODRV_DLL_DIR "/qmxdrv.dll", IODRV_DLL_DIR "/halvex.dll", dllCycles, ""});
#endif
  // The recording proxy in front of the native drivers, laid out in the
  // soak's folder as a user lays it out, for a tenth of the cycles: its
  // recording (and its passing calls through once its buffer is full) must
  // allocate and log nothing either. Its captures go beside it.
  const std::string proxyDir = std::string(dir) + "/proxy";
  std::vector<std::string> proxyFiles;
  if (mkdir(proxyDir.c_str(), 0755) != 0) return 1;
  for (const std::string name : {"qmxdrv", "halvex"})
    for (const std::string& file : {name + ".so", name + ".wrapped.so"}) {
      if (!copyFile(std::string(IODRV_PROXY_DIR) + "/" + file, proxyDir + "/" + file)) return 1;
      proxyFiles.push_back(proxyDir + "/" + file);
    }
  proxyFiles.insert(proxyFiles.end(), {proxyDir + "/qmxdrv.iocap", proxyDir + "/halvex.iocap"});
  builds.push_back(
      {proxyDir + "/qmxdrv.so", proxyDir + "/halvex.so", std::max<std::uint64_t>(1, cycles / 10), "proxy "});
  std::vector<Histogram> histograms(builds.size() * (kBoardCount + 1));  // each board and halvex, per build
  bool failed = false;
  int k = 0;
  for (const Build& b : builds) {
    // Every board whose host program has board functions: this program's
    // host program has all four, so a board without them would select
    // another path.
    for (int i = 0; i < kBoardCount; ++i) {
      if (kBoards[i].hostProgExports == 0) continue;
      const Result r = soakQmxdrv(b.qmxdrv.c_str(), b.label, kBoards[i], b.cycles, dir, histograms[k++]);
      report(r);
      failed = failed || r.failed();
    }
    const Result r = soakHalvex(b.halvex.c_str(), b.label, b.cycles, SAMPLE_NET, histograms[k++]);
    report(r);
    failed = failed || r.failed();
  }
  std::remove((std::string(dir) + "/DAV3I.CFG").c_str());
  for (const std::string& f : proxyFiles) std::remove(f.c_str());
  rmdir(proxyDir.c_str());
  rmdir(dir);
  std::puts(failed ? "FAILED: an allocation, a log line, wrong data, a page fault or a DLL check on the cyclic path"
                   : "ok");
  return failed ? 1 : 0;
}
