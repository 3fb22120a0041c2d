// The DP master with simulated slaves on the modeled line, every slave in
// data exchange, no retries, no diagnosis, no Global_Control.
//
// Wire efficiency: one bus cycle as the modeled line's clock counts it,
// beside the least time the same exchanges can take on the wire, computed
// here from the telegram lengths and the bus timing written out below (not
// taken from the master or from dp/timing.h). The target: at most 1.01 times
// that floor.
//
// CPU: the host CPU time of one bus cycle (the master and the simulated
// slaves together), beside the wire time of that cycle, for 32 slaves of
// 8 input and 8 output octets at 12 Mbit/s. The target: at most 5 %.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dp/master.h"
#include "world/dp_slave.h"
#include "world/profibus_net.h"

namespace {

// --- The floor, from the telegrams and the bus timing alone ---------------
//
// A Data_Exchange request with `out` output octets: SD1 DA SA FC FCS ED (6)
// when there are none, SD3 DA SA FC, 8 octets, FCS ED (14) for exactly 8,
// otherwise SD2 LE LEr SD2 DA SA FC, the octets, FCS ED (9 + out). Its
// answer with `in` input octets: the short acknowledgement SC (1) when the
// slave has no inputs, 14 for exactly 8, otherwise 9 + in.
constexpr std::uint64_t request_octets(std::uint64_t out) { return out == 0 ? 6 : out == 8 ? 14 : 9 + out; }
constexpr std::uint64_t answer_octets(std::uint64_t in) { return in == 0 ? 1 : in == 8 ? 14 : 9 + in; }
constexpr std::uint64_t kCharacterBits = 11;  // start, 8 data, even parity, stop
constexpr std::uint64_t kTsyn = 33;           // idle line before every request
constexpr std::uint64_t kLeastTsdr = 11;      // no responder answers sooner

// The set-up and quiet times of the rates measured here (bit times), as the
// bus parameter sets for these rates commonly carry them.
struct Rate {
  const char* name;
  std::uint32_t code;  // baud rate code of the bus parameter set
  std::uint64_t baud;  // bit/s
  std::uint64_t tset, tqui;
};
constexpr Rate k45k45{"45.45 kbit/s", 11, 45450, 95, 0};
constexpr Rate k1M5{"1.5 Mbit/s", 6, 1500000, 1, 0};
constexpr Rate k12M{"12 Mbit/s", 9, 12000000, 16, 9};

// TID1, the idle line after an answer before the next request, as the bus
// parameters give it: TSYN with the set-up time on both sides and the quiet
// time, 35 + 2 TSET + TQUI (37 bit times at 1.5 Mbit/s, the figure bus
// configuration tools show). This is the floor's TID1.
constexpr std::uint64_t bus_tid1(const Rate& r) { return 35 + 2 * r.tset + r.tqui; }
// The least idle time anyone would argue for, max(TSYN + TSET, TQUI + 2
// TSET): shown beside, for what a master that idles only that long would
// save (it no longer holds TSYN and the quiet time together).
constexpr std::uint64_t least_tid1(const Rate& r) { return std::max(kTsyn + r.tset, r.tqui + 2 * r.tset); }

using SlaveSpec = world::DpSlaveSetup;

// Σ over slaves: the request's and the answer's characters, the slave's
// Tsdr (its min_Tsdr, never below 11) and TID1 before the request.
std::uint64_t floor_bits(const std::vector<SlaveSpec>& net, std::uint64_t tid1) {
  std::uint64_t bits = 0;
  for (const SlaveSpec& s : net)
    bits += kCharacterBits * (request_octets(s.out) + answer_octets(s.in)) +
            std::max<std::uint64_t>(kLeastTsdr, s.min_tsdr) + tid1;
  return bits;
}

// --- The nets --------------------------------------------------------------

// Configuration octets for `n` input and `n` output octets: 16-octet
// input/output identifiers (0x3F), then one for the rest.
std::vector<std::uint8_t> cfg_inout(std::size_t n) {
  std::vector<std::uint8_t> c(n / 16, 0x3F);
  if (n % 16 != 0) c.push_back(static_cast<std::uint8_t>(0x30 | (n % 16 - 1)));
  return c;
}

// `count` slaves of `n` input and `n` output octets, at the station
// addresses from 0 on, leaving out the master's own (2).
std::vector<SlaveSpec> uniform_net(int count, std::uint8_t n) {
  std::vector<SlaveSpec> net;
  for (int a = 0; static_cast<int>(net.size()) < count; ++a) {
    if (a == 2) continue;
    SlaveSpec s;
    s.station = static_cast<std::uint8_t>(a);
    s.ident = 0x4711;
    s.cfg = cfg_inout(n);
    s.in = s.out = n;
    s.status = 0x88;  // Lock_Req, no watchdog
    s.min_tsdr = 11;
    net.push_back(s);
  }
  return net;
}

std::vector<SlaveSpec> sample_net() {
  ProfibusNet net;
  std::string error;
  if (!loadNet(SAMPLE_NET, net, error)) {
    std::fprintf(stderr, "bench_dp: %s: %s\n", SAMPLE_NET, error.c_str());
    std::exit(1);
  }
  std::vector<SlaveSpec> v;
  for (const NetSlave& n : net.slaves) v.push_back(world::setup_of(n));
  return v;
}

// The net with every watchdog shorter than `ms` lengthened to it: at 45.45
// kbit/s the sample net's bus cycle is longer than station 5's 10 ms, which
// then expires every cycle and the slave never stays in data exchange.
std::vector<SlaveSpec> watchdogs_at_least(std::vector<SlaveSpec> net, std::uint32_t ms) {
  for (SlaveSpec& s : net)
    if ((s.status & 0x08) != 0 && 10u * s.wd1 * s.wd2 < ms) {
      s.wd1 = 1;
      s.wd2 = static_cast<std::uint8_t>((ms + 9) / 10);
    }
  return net;
}

// A process area laid out as halvex builds it (master 2, the rate's code,
// its TSET, the default slot time), the records of a net, a simulated slave
// on the modeled line for each, and the master; brought into data exchange
// with outputs written (Global_Control Operate sent).
struct Rig {
  std::unique_ptr<ProcessArea> area = std::make_unique<ProcessArea>();
  std::unique_ptr<world::ModeledLine> line;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  std::unique_ptr<dp::Master> master;
  std::vector<SlaveSpec> net;

  Rig(const Rate& rate, std::vector<SlaveSpec> slaves_of_net) : net(std::move(slaves_of_net)) {
    std::memset(area.get(), 0, sizeof *area);
    area->ucBusParam2 = 2;
    area->ulBusParam3 = rate.code;
    area->ucBusParam11 = static_cast<std::uint8_t>(rate.tset);
    line = std::make_unique<world::ModeledLine>(static_cast<std::uint32_t>(rate.baud));
    for (std::size_t i = 0; i < net.size(); ++i) {
      const SlaveSpec& s = net[i];
      world::write_record(area->aModule[i], s);
      slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(s)));
      line->attach(*slaves.back());
    }
    master = std::make_unique<dp::Master>(area.get(), *line);
    master->start();
    for (std::size_t i = 0; i < net.size(); ++i)
      for (std::size_t k = 0; k < net[i].out; ++k) area->aModule[i].abOutputs[k] = static_cast<std::uint8_t>(i + k + 1);
    master->outputs_written();
    for (int c = 0; c < 50 && !steady(); ++c) master->cycle();
    for (int c = 0; c < 3; ++c) master->cycle();  // past the last Global_Control
    if (!steady()) fail("does not reach data exchange with Operate sent");
  }
  bool steady() const {
    if (!master->operating()) return false;
    for (std::size_t i = 0; i < net.size(); ++i)
      if (master->state(static_cast<int>(i)) != dp::SlaveState::data_exch) return false;
    return true;
  }
  [[noreturn]] void fail(const char* what) const {
    std::fprintf(stderr, "bench_dp: %zu slaves: %s\n", net.size(), what);
    std::exit(1);
  }

  // One bus cycle on the line's clock, checked to be the steady one: one
  // request and one answer per slave (no retry, no Global_Control), each
  // of the lengths the floor counts.
  std::uint64_t measured_cycle_bits() {
    const std::size_t from = line->log.size();
    const std::uint64_t t0 = line->now();
    master->cycle();
    const std::uint64_t bits = line->now() - t0;
    if (line->log.size() - from != 2 * net.size()) fail("a bus cycle has telegrams besides the data exchanges");
    for (std::size_t i = 0; i < net.size(); ++i) {
      const auto& req = line->log[from + 2 * i];
      const auto& ans = line->log[from + 2 * i + 1];
      if (!req.from_master || req.octets.size() != request_octets(net[i].out) || ans.from_master ||
          ans.octets.size() != answer_octets(net[i].in))
        fail("a telegram's length differs from the one the floor counts");
    }
    return bits;
  }
};

struct WireRow {
  std::string net;
  const Rate* rate;
  std::uint64_t cycle_bits, floor_bits, least_bits;
};

WireRow wire_row(const std::string& name, const Rate& rate, std::vector<SlaveSpec> net) {
  Rig rig(rate, std::move(net));
  WireRow r{name, &rate, rig.measured_cycle_bits(), floor_bits(rig.net, bus_tid1(rate)),
            floor_bits(rig.net, least_tid1(rate))};
  if (rig.measured_cycle_bits() != r.cycle_bits) rig.fail("two steady bus cycles differ");
  return r;
}

double bits_to_us(std::uint64_t bits, std::uint64_t baud) { return static_cast<double>(bits) * 1e6 / baud; }

// --- CPU per bus cycle -------------------------------------------------------

std::uint64_t g_cpu_cycle_bits = 0;  // the wire time of the cycle timed below

void BM_bus_cycle_32x8(benchmark::State& state) {
  Rig rig(k12M, uniform_net(32, 8));
  rig.line->keep_log = false;
  std::uint64_t cycles = 0;
  const std::uint64_t t0 = rig.line->now();
  for (auto _ : state) {
    rig.master->cycle();
    ++cycles;
  }
  if (!rig.steady()) rig.fail("left data exchange while timed");
  for (std::size_t i = 0; i < rig.net.size(); ++i) {
    const dp::SlaveCounters& n = rig.master->counters(static_cast<int>(i));
    if (n.retries != 0 || n.timeouts != 0 || n.frame_errors != 0) rig.fail("a retry while timed");
  }
  g_cpu_cycle_bits = cycles == 0 ? 0 : (rig.line->now() - t0) / cycles;
  state.counters["wire_us"] = bits_to_us(g_cpu_cycle_bits, k12M.baud);
}
BENCHMARK(BM_bus_cycle_32x8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::vector<WireRow> rows;
  rows.push_back(
      wire_row("sample net (3 slaves), watchdogs at least 100 ms", k45k45, watchdogs_at_least(sample_net(), 100)));
  rows.push_back(wire_row("sample net (3 slaves)", k1M5, sample_net()));
  rows.push_back(wire_row("32 slaves, 8 in / 8 out", k12M, uniform_net(32, 8)));
  rows.push_back(wire_row("125 slaves, 244 in / 244 out", k12M, uniform_net(125, 244)));

  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\nBus cycle on the modeled line, every slave in data exchange, beside its floor\n");
  std::printf("(floor: t_bit x sum over slaves of 11 x (request + answer octets) + max(11, min_Tsdr) + TID1,\n");
  std::printf(
      " TID1 = 35 + 2 TSET + TQUI, TSYN 33; the last three columns with the least TID1, max(TSYN + TSET, TQUI + 2 "
      "TSET))\n\n");
  std::printf(
      "| net | rate | TID1 | bus cycle | floor | ratio (target <= 1.01) | least TID1 | floor with it | ratio "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const WireRow& r : rows) {
    const std::uint64_t baud = r.rate->baud;
    std::printf("| %s | %s | %llu bit | %llu bit = %.1f us | %llu bit = %.1f us | %.4f | %llu bit | %.1f us | %.4f |\n",
                r.net.c_str(), r.rate->name, static_cast<unsigned long long>(bus_tid1(*r.rate)),
                static_cast<unsigned long long>(r.cycle_bits), bits_to_us(r.cycle_bits, baud),
                static_cast<unsigned long long>(r.floor_bits), bits_to_us(r.floor_bits, baud),
                static_cast<double>(r.cycle_bits) / static_cast<double>(r.floor_bits),
                static_cast<unsigned long long>(least_tid1(*r.rate)), bits_to_us(r.least_bits, baud),
                static_cast<double>(r.cycle_bits) / static_cast<double>(r.least_bits));
  }

  const auto it = collector.ns.find("BM_bus_cycle_32x8");
  if (it != collector.ns.end() && g_cpu_cycle_bits != 0) {
    const double wire_ns = bits_to_us(g_cpu_cycle_bits, k12M.baud) * 1000.0;
    std::printf("\nHost CPU per bus cycle (master and simulated slaves) beside the cycle's wire time, this run\n\n");
    std::printf("| net | rate | CPU per bus cycle | wire time of the cycle | CPU / wire (target <= 5 %%) |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| 32 slaves, 8 in / 8 out | 12 Mbit/s | %.2f us | %.2f us | %.2f %% |\n", it->second / 1000.0,
                wire_ns / 1000.0, 100.0 * it->second / wire_ns);
  }
  return 0;
}
