// What the cyclic entries cost on the host CPU, against a memcpy of the same
// bytes measured in the same run, and the standard cycle per back-end with
// its accesses and modeled bus time beside the lower bound of its load.
//
// The core objects are linked in directly with a counting bus (plain
// volatile accesses plus a counter), over the RTT32 stand-in's simulated
// memory and a port file that answers without recording.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "counting_bus.h"
#include "fpga/backend_select.h"
#include "fpga/backends.h"
#include "frame/driver.h"
#include "frame/frame_state.h"
#include "frame/host_services.h"
#include "profibus/halvex.h"
#include "world/board_table.h"
#include "world/fpga_ports.h"
#include "world/load.h"
#include "world/rtt32_sim.h"

namespace {

// --- the host side -------------------------------------------------------------

// The FPGA's ports over the LPC register file, counted. The driver reaches
// no other port: one would stop the run.
std::unique_ptr<FpgaPorts> g_ports;
std::uint64_t g_portReads, g_portWrites16, g_portWrites32;

IODrvSWord IODRV_CALL portIn(IODrvWord port) {
  ++g_portReads;
  return g_ports->in16(static_cast<std::uint32_t>(port));
}
IODrvSWord IODRV_CALL portOut16(IODrvWord port, std::uint16_t v) {
  ++g_portWrites16;
  g_ports->out16(static_cast<std::uint32_t>(port), v);
  return 0;
}
IODrvSWord IODRV_CALL portOut32(IODrvWord port, IODrvWord v) {
  ++g_portWrites32;
  g_ports->out32(static_cast<std::uint32_t>(port), static_cast<std::uint32_t>(v));
  return 0;
}

IODrvHostServices g_services;
alignas(64) std::uint8_t g_pci[2048];

// The driver's slots for a path (the selection itself does not run here).
const FpgaAccessBackend* slotsOf(AccessPath path) {
  switch (path) {
    case AccessPath::Isa16:
      return &kIsa16Backend;
    case AccessPath::Isa32:
      return &kIsa32Backend;
    case AccessPath::LpcMem:
      return &kLpcMemBackend;
    case AccessPath::LpcPort:
      return &kLpcPortBackend;
    case AccessPath::Pci:
      return &kPciBackend;
    case AccessPath::VirtualMachine:
      break;  // makes no access to time
  }
  return nullptr;
}

// The back-ends measured: the first board of the board table on each path
// that makes accesses.
std::vector<const BoardKind*> backEnds() {
  std::vector<const BoardKind*> out;
  for (int i = 0; i < kBoardCount; ++i) {
    const BoardKind& b = kBoards[i];
    bool seen = false;
    for (const BoardKind* o : out) seen = seen || o->path == b.path;
    if (!seen && slotsOf(b.path) != nullptr) out.push_back(&b);
  }
  return out;
}
const std::vector<const BoardKind*> kBackEnds = backEnds();

// The FPGA's register file as the board's path reaches it (the one window
// of the process serves ISA and the LPC firmware alike).
std::uint8_t* registers(const RegisterHome& home) {
  if (home.window == trace::Kind::Pci) return g_pci;
  auto* window = static_cast<std::uint8_t*>(getPhysicalWindow(ISA_WINDOW_PHYS, PHYS_WINDOW_SIZE));
  return window + home.fpgaOffset;
}
std::uint8_t* registers(const BoardKind& b) { return registers(*b.registers); }

void useBackEnd(const BoardKind& b) {
  if (!g_ports) g_ports = std::make_unique<FpgaPorts>(registers(kLpcRegisters), FpgaPorts::Strict);
  g_services.pfnInWord = portIn;
  g_services.pfnOutWord = portOut16;
  g_services.pfnOutDword = portOut32;
  g_pHostServices = &g_services;
  pciBase = reinterpret_cast<std::uintptr_t>(g_pci);
  installBackend(*slotsOf(b.path));
  std::memset(g_deviceImage, 0, sizeof g_deviceImage);
}

// The standard cycle: StartReadInputs; a 32-byte block read at input byte 0
// and 16 single input bits over input bytes 0..15; a 32-byte block write at
// output byte 16 and 16 single output bits over output bytes 0..15, half of
// the bytes and bits changing; DoneWriteOutputs. 68 bytes move.
const std::vector<LoadOp> kStandard = standardQmxdrvLoad();

struct CycleBuffers {
  std::uint8_t data[34][32];
};

void standardCycle(std::uint64_t c, CycleBuffers& b) {
  IODrvFctStartReadInputs(0);
  for (std::size_t i = 0; i < kStandard.size(); ++i) {
    const LoadOp& op = kStandard[i];
    if (op.dir == LoadOp::In) IODrvFctReadInputs(op.address, op.bit ? 0 : static_cast<std::int32_t>(op.size), b.data[i], 0);
  }
  IODrvFctDoneReadInputs(0);
  IODrvFctStartWriteOutputs(0);
  for (std::size_t i = 0; i < kStandard.size(); ++i) {
    const LoadOp& op = kStandard[i];
    if (op.dir != LoadOp::Out) continue;
    op.fill(c, b.data[i]);
    IODrvFctWriteOutputs(op.address, op.bit ? 0 : static_cast<std::int32_t>(op.size), b.data[i], 0);
  }
  IODrvFctDoneWriteOutputs(0);
}

// --- benchmarks ----------------------------------------------------------------

BENCHMARK(BM_memcpy)->Arg(8)->Arg(32)->Arg(68);

void BM_EmptyEntry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IODrvFctDoneReadInputs(0));
}
BENCHMARK(BM_EmptyEntry);

// Each entry on each back-end, the image warm (inputs cached, nothing pending).
void BM_Entry(benchmark::State& state, const BoardKind* b, int entry) {
  useBackEnd(*b);
  CycleBuffers buf{};
  standardCycle(1, buf);
  if (entry == 5) IODrvFctStartReadInputs(0); // nothing pending: a fresh write phase
  std::uint8_t block[32] = {}, bit = 0;
  for (auto _ : state) {
    switch (entry) {
      case 0: IODrvFctStartReadInputs(0); break;
      case 1: IODrvFctReadInputs(0, 32, block, 0); break;
      case 2: IODrvFctReadInputs(9, 0, &bit, 0); break;
      case 3: IODrvFctWriteOutputs(16, 32, block, 0); break;
      case 4: IODrvFctWriteOutputs(9, 0, &bit, 0); break;
      case 5: IODrvFctDoneWriteOutputs(0); break;
    }
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
  }
}

void BM_StandardCycle(benchmark::State& state, const BoardKind* b) {
  useBackEnd(*b);
  CycleBuffers buf{};
  std::uint64_t c = 0;
  for (auto _ : state) standardCycle(++c, buf);
}

} // namespace

// halvex's entries live in another library; this program links qmxdrv's,
// so halvex's are reached through its built .so.
#include <dlfcn.h>
namespace {

struct Halvex {
  void* lib = dlopen(HALVEX_PATH, RTLD_NOW | RTLD_LOCAL);
  IODrvFunctionTable table{};
  IODrvHostServices services{};
  Halvex() {
    auto init = reinterpret_cast<PFN_IODrvInit>(dlsym(lib, "_IODrvInit"));
    init(&services, &table);
  }
  void configure(int n) {
    std::vector<std::vector<std::uint8_t>> blocks;
    table.IODrvFctStartConfigureIONet(0);
    for (int i = 0; i < n; ++i) {
      IoDesc io{};
      io.ulInputBitStart = io.ulOutputBitStart = static_cast<std::uint32_t>(64 * i);
      io.ulInputBitCount = io.ulOutputBitCount = 64;
      blocks.emplace_back(IO_DESC_SIZE);
      std::memcpy(blocks.back().data(), &io, IO_DESC_SIZE);
      const ModConfData rec{blocks.back().data(), nullptr, nullptr, nullptr, nullptr, nullptr};
      table.IODrvFctConfigureModule(i, &rec, 0);
    }
    table.IODrvFctConfigureDevice(nullptr, 0);
  }
};
Halvex& halvex() {
  static Halvex h;
  return h;
}

void BM_Halvex(benchmark::State& state, bool write, bool last) {
  const int n = static_cast<int>(state.range(0));
  Halvex& h = halvex();
  h.configure(n);
  std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint32_t address = last ? static_cast<std::uint32_t>(8 * (n - 1)) : 0;
  for (auto _ : state) {
    if (write)
      h.table.IODrvFctWriteOutputs(address, 8, data, 0);
    else
      h.table.IODrvFctReadInputs(address, 8, data, 0);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
}


// One standard cycle on the counting bus: accesses by direction and width,
// and the lower bound of its load.
struct CycleCost {
  double accesses = 0, micros = 0, boundMicros = 0;
};
CycleCost measureCycle(const BoardKind& b) {
  useBackEnd(b);
  const trace::Costs costs;
  CycleBuffers buf{};
  CycleCost total;
  constexpr int kCycles = 64;
  std::uint8_t before[1024];
  for (int c = 1; c <= kCycles; ++c) {
    std::memcpy(before, registers(b), sizeof before);
    bench::resetCounts();
    g_portReads = g_portWrites16 = g_portWrites32 = 0;
    standardCycle(static_cast<std::uint64_t>(c), buf);
    const bench::Counts& n = bench::counts();
    // Window and port accesses of one shape cost what the board's row says
    // (a path makes its reads of one shape either way, not both).
    const auto reads16 = static_cast<double>(n.read16 + g_portReads);
    const auto writes16 = static_cast<double>(n.write16 + g_portWrites16);
    const auto reads32 = static_cast<double>(n.read32), writes32 = static_cast<double>(n.write32 + g_portWrites32);
    total.accesses += reads16 + writes16 + reads32 + writes32;
    total.micros += b.micros(costs, reads16, writes16, reads32, writes32);
    total.boundMicros += loadLowerBound(b, costs, kStandard, before, registers(b)).micros;
    std::memmove(registers(b) + 1024, registers(b), 1024); // the board's loopback
  }
  return {total.accesses / kCycles, total.micros / kCycles, total.boundMicros / kCycles};
}

} // namespace

int main(int argc, char** argv) {
  for (const BoardKind* b : kBackEnds) {
    const char* names[] = {"StartReadInputs", "ReadInputs/32", "ReadInputs/bit", "WriteOutputs/32", "WriteOutputs/bit",
                           "DoneWriteOutputs/none"};
    for (int e = 0; e < 6; ++e)
      benchmark::RegisterBenchmark((std::string("qmxdrv/") + b->name + "/" + names[e]).c_str(), BM_Entry, b, e);
    benchmark::RegisterBenchmark((std::string("qmxdrv/") + b->name + "/standard-cycle").c_str(), BM_StandardCycle, b);
  }
  for (bool write : {true, false})
    for (bool last : {false, true})
      benchmark::RegisterBenchmark((std::string("halvex/") + (write ? "write8" : "read8") + (last ? "/last" : "/first")).c_str(),
                                   BM_Halvex, write, last)
          ->Arg(1)
          ->Arg(32)
          ->Arg(128);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  const auto ns = [&](const std::string& n) { return collector.ns.count(n) ? collector.ns.at(n) : 0.0; };
  const double m8 = ns("BM_memcpy/8"), m32 = ns("BM_memcpy/32"), m68 = ns("BM_memcpy/68");
  if (m8 == 0) return 0; // a filter left the baseline out
  std::printf("\nRatios to a run-time-sized memcpy of the same bytes, this run (memcpy 8: %.2f ns, 32: %.2f ns, 68: %.2f ns)\n\n",
              m8, m32, m68);
  std::printf("| back-end | StartReadInputs | ReadInputs 32 B | WriteOutputs 32 B | DoneWriteOutputs, none pending | "
              "standard cycle | ns per cycle | accesses | modeled us | lower bound us |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const BoardKind* b : kBackEnds) {
    const std::string p = std::string("qmxdrv/") + b->name + "/";
    const CycleCost cost = measureCycle(*b);
    std::printf("| %s | %.1fx | %.1fx | %.1fx | %.1fx | %.0fx | %.0f | %.1f | %.1f | %.1f |\n", b->name,
                ns(p + "StartReadInputs") / m8, ns(p + "ReadInputs/32") / m32, ns(p + "WriteOutputs/32") / m32,
                ns(p + "DoneWriteOutputs/none") / m8, ns(p + "standard-cycle") / m68, ns(p + "standard-cycle"),
                cost.accesses, cost.micros, cost.boundMicros);
  }
  std::printf("\n| halvex, 8 bytes | 1 module | 32 modules | 128 modules |\n|---|---|---|---|\n");
  for (const char* what : {"write8/first", "write8/last", "read8/first", "read8/last"})
    std::printf("| %s | %.1fx | %.1fx | %.1fx |\n", what, ns(std::string("halvex/") + what + "/1") / m8,
                ns(std::string("halvex/") + what + "/32") / m8, ns(std::string("halvex/") + what + "/128") / m8);
  return 0;
}
