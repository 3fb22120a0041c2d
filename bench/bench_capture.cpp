// What the recording proxy adds to a call on the cyclic path, beside an
// empty entry call and a memcpy of the bytes the proxy records for it, all
// measured in the same run: halvex loaded directly and, as a second copy,
// behind the proxy (buffer large enough that recording never stops).
//
// The target: the proxy's overhead per recorded call (proxied call minus the
// same direct call) at most 10 empty entry calls plus that memcpy. Times are
// CPU time per call (the machine is shared; wall time also counts the other
// programs' turns).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench_common.h"
#include "capture/capture_format.h"
#include "profibus/halvex.h"
#include "host/sim_host.h"

namespace {

constexpr int kIterations = 1000000;
constexpr std::int32_t kBytes = 32;

// The bytes one recorded call writes: the call fields, the arguments, the
// blobs (capture/FORMAT.md).
constexpr std::size_t recordBytes(std::size_t args, std::size_t dataBlobs, std::size_t dataBytes) {
  return capture::kCallHeaderSize + 8 * args + dataBlobs * (capture::kBlobHeaderSize + capture::padded(dataBytes));
}
constexpr std::size_t kWriteRecord = recordBytes(4, 1, kBytes);
constexpr std::size_t kReadRecord = recordBytes(4, 2, kBytes);
// halvex records the one slave's output bytes at the end of the cycle: its slot, its
// count and the 32 bytes.
constexpr std::size_t kDoneRecord = recordBytes(1, 1, 2 + static_cast<std::size_t>(kBytes));

struct Setup {
  std::string dir;
  SimHost host;
  DriverLib* direct = nullptr;
  DriverLib* proxied = nullptr;
  IODrvFunctionTable directTable{}, proxiedTable{};
  std::uint8_t ioDesc[IO_DESC_SIZE] = {};
  ModConfData record{};
  alignas(64) std::uint8_t data[256] = {};

  Setup() {
    char name[] = "/tmp/iodrv-bench-XXXXXX";
    dir = mkdtemp(name);
    copy(std::string(IODRV_PROXY_DIR) + "/halvex.so", dir + "/halvex.so");
    copy(std::string(IODRV_PROXY_DIR) + "/halvex.wrapped.so", dir + "/halvex.wrapped.so");
    std::ofstream(dir + "/halvex.capture.cfg") << "capture=bench.iocap\nbuffer=400M\n";
    host.onPrint = nullptr;
    direct = new DriverLib(HALVEX_PATH);
    proxied = new DriverLib(dir + "/halvex.so");
    if (!direct->loaded() || !proxied->loaded()) std::fprintf(stderr, "cannot load halvex\n"), std::exit(1);
    direct->init(host, &directTable);
    proxied->init(host, &proxiedTable);
    // One module: 256 output and 256 input bits from address 0.
    IoDesc io{};
    io.ulOutputBitCount = 256;
    io.ulInputBitCount = 256;
    std::memcpy(ioDesc, &io, sizeof io);
    record.pIoDesc = ioDesc;
    for (IODrvFunctionTable* t : {&directTable, &proxiedTable}) {
      t->IODrvFctStartConfigureIONet(0);
      t->IODrvFctConfigureModule(0, &record, 0);
      t->IODrvFctConfigureDevice(nullptr, 0);
    }
    host.log.clear();
  }
  // Unloads the proxy (which writes its capture) and returns the records it dropped.
  std::uint64_t finish() {
    delete proxied;
    delete direct;
    std::ifstream f(dir + "/bench.iocap", std::ios::binary);
    std::uint8_t h[capture::kFileHeaderSize] = {};
    f.read(reinterpret_cast<char*>(h), sizeof h);
    std::remove((dir + "/bench.iocap").c_str());
    for (const char* n : {"/halvex.so", "/halvex.wrapped.so", "/halvex.capture.cfg"}) std::remove((dir + n).c_str());
    rmdir(dir.c_str());
    return f ? capture::get<std::uint64_t>(h + capture::kHdrDropped) : ~std::uint64_t{0};
  }
  static void copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
  }
};

Setup* g_setup;

void BM_EmptyEntry(benchmark::State& state) {
  IODrvFunctionTable& t = g_setup->directTable;
  for (auto _ : state) benchmark::DoNotOptimize(t.IODrvFctDoneReadInputs(0));
}

void BM_Write(benchmark::State& state, bool viaProxy) {
  IODrvFunctionTable& t = viaProxy ? g_setup->proxiedTable : g_setup->directTable;
  for (auto _ : state) benchmark::DoNotOptimize(t.IODrvFctWriteOutputs(0, kBytes, g_setup->data, 0));
}
void BM_Read(benchmark::State& state, bool viaProxy) {
  IODrvFunctionTable& t = viaProxy ? g_setup->proxiedTable : g_setup->directTable;
  for (auto _ : state) benchmark::DoNotOptimize(t.IODrvFctReadInputs(0, kBytes, g_setup->data, 0));
}
void BM_Done(benchmark::State& state, bool viaProxy) {
  IODrvFunctionTable& t = viaProxy ? g_setup->proxiedTable : g_setup->directTable;
  for (auto _ : state) benchmark::DoNotOptimize(t.IODrvFctDoneWriteOutputs(0));
}

}  // namespace

int main(int argc, char** argv) {
  g_setup = new Setup;
  benchmark::RegisterBenchmark("capture/memcpy", BM_memcpy)->Arg(kDoneRecord)->Arg(kWriteRecord)->Arg(kReadRecord);
  benchmark::RegisterBenchmark("capture/empty-entry", BM_EmptyEntry);
  for (bool proxy : {false, true}) {
    const std::string via = proxy ? "proxy" : "direct";
    benchmark::RegisterBenchmark(("capture/" + via + "/WriteOutputs32").c_str(), BM_Write, proxy)
        ->Iterations(kIterations);
    benchmark::RegisterBenchmark(("capture/" + via + "/ReadInputs32").c_str(), BM_Read, proxy)->Iterations(kIterations);
    benchmark::RegisterBenchmark(("capture/" + via + "/DoneWriteOutputs").c_str(), BM_Done, proxy)
        ->Iterations(kIterations);
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const std::uint64_t dropped = g_setup->finish();

  const auto ns = [&](const std::string& n) { return collector.ns.count(n) ? collector.ns.at(n) : 0.0; };
  const double empty = ns("capture/empty-entry");
  if (empty == 0) return 0;  // a filter left the baseline out
  std::printf(
      "\nThe recording proxy, halvex, this run, CPU time per call (an empty entry call: %.2f ns; records dropped: "
      "%llu)\n\n",
      empty, static_cast<unsigned long long>(dropped));
  std::printf(
      "| entry | direct ns | through the proxy ns | overhead ns | record bytes | memcpy of them ns | "
      "budget: 10 empty entries + memcpy, ns | overhead / budget |\n|---|---|---|---|---|---|---|---|\n");
  const struct {
    const char* name;
    std::size_t bytes;
  } rows[] = {{"WriteOutputs32", kWriteRecord}, {"ReadInputs32", kReadRecord}, {"DoneWriteOutputs", kDoneRecord}};
  for (const auto& row : rows) {
    const double d = ns(std::string("capture/direct/") + row.name + "/iterations:" + std::to_string(kIterations));
    const double p = ns(std::string("capture/proxy/") + row.name + "/iterations:" + std::to_string(kIterations));
    const double m = ns("capture/memcpy/" + std::to_string(row.bytes));
    const double budget = 10 * empty + m;
    std::printf("| %s | %.1f | %.1f | %.1f | %zu | %.1f | %.1f | %.2f |\n", row.name, d, p, p - d, row.bytes, m, budget,
                (p - d) / budget);
  }
  return 0;
}
