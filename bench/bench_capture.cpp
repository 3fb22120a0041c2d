// What the recording proxy adds to a call on the cyclic path, beside an
// empty entry call and a memcpy of the bytes the proxy records for it, all
// measured in the same run: halvex loaded directly and, as a second copy,
// behind the proxy (buffer large enough that recording never stops).
//
// The target: the proxy's overhead per recorded call (proxied call minus the
// same direct call) at most 10 empty entry calls plus that memcpy. Times are
// CPU time per call (the machine is shared; wall time also counts the other
// programs' turns).
//
// Then the capture the proxy wrote of those calls is replayed by
// iodrv-sim --replay against the same halvex: its CPU time (user and
// system, the whole process: reading the capture, loading the driver,
// comparing) per recorded entry call, beside the driver's own CPU time per
// call of the same entries made directly just before it; five such pairs,
// the least of each compared. The target: at most 20 times.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench_common.h"
#include "capture/capture_format.h"
#include "host/sim_host.h"
#include "profibus/halvex.h"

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
  // Unloads the proxy (which writes its capture) and returns the records it
  // dropped; the driver loaded directly stays for the timing beside the
  // replay.
  std::uint64_t finish() {
    delete proxied;
    proxied = nullptr;
    std::ifstream f(capturePath(), std::ios::binary);
    std::uint8_t h[capture::kFileHeaderSize] = {};
    f.read(reinterpret_cast<char*>(h), sizeof h);
    return f ? capture::get<std::uint64_t>(h + capture::kHdrDropped) : ~std::uint64_t{0};
  }
  std::string capturePath() const { return dir + "/bench.iocap"; }
  void remove() {
    delete direct;
    direct = nullptr;
    std::remove(capturePath().c_str());
    for (const char* n : {"/halvex.so", "/halvex.wrapped.so", "/halvex.capture.cfg"}) std::remove((dir + n).c_str());
    rmdir(dir.c_str());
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

// iodrv-sim --replay of the capture against halvex from LIB_DIR: its CPU
// time (user + system) in seconds, the entry calls it compared and its
// verdict line; false if it could not be run.
struct ReplayRun {
  double cpuSeconds = 0, wallSeconds = 0;
  unsigned long long entries = 0;
  std::string verdict;
};
bool replay(const std::string& capture, const std::string& libDir, ReplayRun& out) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return false;
  // Spawned, not forked: a forked child's CPU time would also count the copy
  // of this process's address space it tears down at exec, no part of the
  // replay.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFd[1]);
  const std::string sim = IODRV_SIM;
  const char* const argv[] = {sim.c_str(),   "--replay", capture.c_str(), "--lib-dir", libDir.c_str(),
                              "--max-diffs", "1",        nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, sim.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFd[1]);
  if (spawned != 0) {
    close(pipeFd[0]);
    return false;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  out.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  const std::size_t at = text.find("compared: ");
  if (at != std::string::npos) out.entries = std::strtoull(text.c_str() + at + 10, nullptr, 10);
  for (const char* v : {"\nidentical\n", "\ndifferent", "\nnot replayed", "\nnothing compared"})
    if (const std::size_t k = text.find(v); k != std::string::npos && out.verdict.empty())
      out.verdict = text.substr(k + 1, text.find('\n', k + 1) - k - 1);
  return WIFEXITED(status) && out.entries != 0;
}

// The driver's own CPU time per call, in ns, for the entries the proxy rows
// recorded (as many calls of each): made directly, right before a replay.
double ownTimePerCall() {
  IODrvFunctionTable& t = g_setup->directTable;
  std::uint8_t* const data = g_setup->data;
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  const double start = cpu();
  for (int i = 0; i < kIterations; ++i) benchmark::DoNotOptimize(t.IODrvFctWriteOutputs(0, kBytes, data, 0));
  for (int i = 0; i < kIterations; ++i) benchmark::DoNotOptimize(t.IODrvFctReadInputs(0, kBytes, data, 0));
  for (int i = 0; i < kIterations; ++i) benchmark::DoNotOptimize(t.IODrvFctDoneWriteOutputs(0));
  return (cpu() - start) / (3.0 * kIterations);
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
  if (empty == 0) {  // a filter left the baseline out
    g_setup->remove();
    return 0;
  }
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

  // The replay of what the proxy recorded, five times, each right after the
  // driver's own time for the same calls: the machine's speed drifts from
  // one second to the next (measured apart, the two figures gave ratios
  // from 12.1 to 27.7 in three runs in a row), so each replay is set beside the own
  // time measured just before it, and the least of each is taken.
  if (ns("capture/direct/WriteOutputs32/iterations:" + std::to_string(kIterations)) == 0) {
    g_setup->remove();
    std::printf("\nThe replay of the capture did not run (a filter left the direct rows out)\n");
    return 0;
  }
  std::string libDir = HALVEX_PATH;
  libDir.erase(libDir.rfind('/'));
  constexpr int kPairs = 5;
  double own[kPairs] = {}, perCall[kPairs] = {};
  ReplayRun runs[kPairs];
  for (int k = 0; k < kPairs; ++k) {
    own[k] = ownTimePerCall();
    if (!replay(g_setup->capturePath(), libDir, runs[k])) {
      g_setup->remove();
      std::printf("\nThe replay of the capture did not run (%s)\n", IODRV_SIM);
      return 1;
    }
    perCall[k] = runs[k].cpuSeconds * 1e9 / static_cast<double>(runs[k].entries);
  }
  g_setup->remove();
  std::printf(
      "\nThe replay of the proxy rows' capture, this run: iodrv-sim --replay, %llu recorded entry calls; %s\n"
      "CPU time (user + system, the whole process) per recorded call, beside the driver's own CPU time per call "
      "of the same entries made directly just before it\n\n",
      runs[0].entries, runs[0].verdict.c_str());
  std::printf(
      "| run | the driver's own ns per call | replay ns per recorded call | replay / own | replay wall s |\n"
      "|---|---|---|---|---|\n");
  for (int k = 0; k < kPairs; ++k)
    std::printf("| %d | %.2f | %.1f | %.1f | %.2f |\n", k + 1, own[k], perCall[k], perCall[k] / own[k],
                runs[k].wallSeconds);
  const double leastOwn = *std::min_element(own, own + kPairs);
  const double leastReplay = *std::min_element(perCall, perCall + kPairs);
  std::printf(
      "\n| least own ns | least replay ns | replay / own | target |\n|---|---|---|---|\n"
      "| %.2f | %.1f | %.1f | at most 20 |\n",
      leastOwn, leastReplay, leastReplay / leastOwn);
  return 0;
}
