// dp-soak: many modeled bus cycles of the DP master on the sample net's
// slaves, with faults switched on and off on random slaves over time
// (seeded), and a counting allocator in front of malloc. Holds, in every
// cycle:
//   - the bus cycles allocate nothing (the host's output writes, the fault
//     switching and the checks included);
//   - no slave is stuck: a slave whose fault has ended is back in data
//     exchange within ANSWER_BOUND cycles of answering again, and within
//     RECOVERY_BOUND cycles of the fault's end;
//   - the counters hold together: each record's status in the area equals
//     the master's counters, timeouts + frame errors + data exchanges and
//     retries never exceed the requests, the master counts no more data
//     exchanges than the slave took;
//   - a slave that exchanged data in the cycle has in the area the echo of
//     the outputs the host wrote (the slaves echo their outputs), and the
//     inputs of a slave not in data exchange are zero.
// Prints the counts, the worst recovery seen and the modeled bus time per
// cycle (all deterministic for a seed).
//
//   dp-soak [CYCLES [SEED]]   cycles (default 1000000), seed (default 1)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../dp/master.h"
#include "../world/dp_slave.h"
#include "../world/profibus_net.h"
#include "counting_malloc.h"

namespace {

// A slave is back in data exchange within ANSWER_BOUND cycles of the first
// cycle it answers again after its fault ended (a dropout's silence may
// outlast the fault by its requests), and within RECOVERY_BOUND cycles of
// the fault's end in any case.
constexpr std::uint64_t ANSWER_BOUND = 3;
constexpr std::uint64_t RECOVERY_BOUND = 25;
constexpr std::uint32_t BAUD_CODE = 6;  // 1.5 Mbit/s

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

enum Fault : int { none, silent, bad_fcs, late, dropout, kinds };
const char* const kFaultName[] = {"none", "silent", "badfcs", "late", "dropout"};

struct Watch {
  Fault fault = none;
  std::uint64_t until = 0;         // the cycle the fault is switched off
  std::uint64_t back_by = 0;       // 0, or the cycle by which it must be exchanging again
  std::uint64_t ended_at = 0;      // the cycle its last fault ended
  std::uint64_t answering_at = 0;  // 0, or the first cycle it answered again since
  std::uint32_t answers_then = 0;  // its answers when the fault ended
  std::uint32_t last_exchanges = 0;
  std::uint64_t faults[kinds] = {};
};

int failures = 0;
void fail(std::uint64_t cycle, int record, const char* what) {
  if (failures++ < 20)
    std::fprintf(stderr, "dp-soak: cycle %llu, record %d: %s\n", static_cast<unsigned long long>(cycle), record, what);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t cycles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  ProfibusNet net;
  std::string error;
  if (!loadNet(SAMPLE_NET, net, error)) {
    std::fprintf(stderr, "dp-soak: %s\n", error.c_str());
    return 2;
  }
  const int count = static_cast<int>(net.slaves.size());
  auto area = std::make_unique<ProcessArea>();
  area->ucBusParam2 = 2;
  area->ulBusParam3 = BAUD_CODE;
  area->ucBusParam11 = 1;
  world::ModeledLine line(dp::timing_for_code(BAUD_CODE)->baud);
  line.keep_log = false;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  for (int i = 0; i < count; ++i) {
    const NetSlave& n = net.slaves[static_cast<std::size_t>(i)];
    const world::DpSlaveConfig c = world::slave_config(n);
    ModuleRecord& r = area->aModule[i];
    r.ucInUse = 0xFF;
    r.ucTag = static_cast<std::uint8_t>(n.station);
    r.usIdentNumber = n.ident;
    r.ucStationStatus = n.status;
    r.ucLockReq = (n.status & 0x80) ? 1 : 0;
    r.ucWdFact1 = n.wdFact1;
    r.ucWdFact2 = n.wdFact2;
    r.ucMinTsdr = n.minTsdr;
    r.ucInputBytes = static_cast<std::uint8_t>(c.inputs);
    r.ucOutputBytes = static_cast<std::uint8_t>(c.outputs);
    r.usCfgLen = static_cast<std::uint16_t>(c.cfg.size());
    std::memcpy(r.abCfg, c.cfg.data(), c.cfg.size());
    r.usUserPrmLen = static_cast<std::uint16_t>(c.user_prm.size());
    if (!c.user_prm.empty()) std::memcpy(r.abUserPrm, c.user_prm.data(), c.user_prm.size());
    slaves.push_back(std::make_unique<world::DpSlave>(c));
    line.attach(*slaves.back());
  }
  dp::Master master(area.get(), line);
  master.start();
  for (const std::string& m : master.messages) std::printf("master: %s\n", m.c_str());
  for (int k = 0; k < 20; ++k) master.cycle();
  for (int i = 0; i < count; ++i)
    if (master.state(i) != dp::SlaveState::data_exch) fail(0, i, "not in data exchange after start-up");
  const std::uint32_t slot = master.slot_bits();

  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<Watch> watch(static_cast<std::size_t>(count));
  std::uint64_t switched = 0, worst_recovery = 0, worst_after_answer = 0, exchanges_checked = 0;
  const std::uint64_t bits0 = line.now();
  counting_malloc::allocations = 0;
  counting_malloc::counting = true;
  for (std::uint64_t cy = 1; cy <= cycles; ++cy) {
    // The host writes its outputs: a pattern that moves every cycle.
    for (int i = 0; i < count; ++i) {
      ModuleRecord& r = area->aModule[i];
      for (int k = 0; k < r.ucOutputBytes; ++k) r.abOutputs[k] = static_cast<std::uint8_t>(cy * 7 + i * 31 + k);
    }
    // Faults: off when their time is up; now and then one on a random slave
    // that has none.
    for (int i = 0; i < count; ++i) {
      Watch& w = watch[static_cast<std::size_t>(i)];
      if (w.fault != none && cy >= w.until) {
        world::DpSlave& s = *slaves[static_cast<std::size_t>(i)];
        s.faults() = NetFaults{};
        w.fault = none;
        w.ended_at = cy;
        w.back_by = cy + RECOVERY_BOUND;
        w.answering_at = 0;
        w.answers_then = s.answers;
      }
    }
    if (rng.below(500) == 0) {
      const int i = static_cast<int>(rng.below(static_cast<std::uint64_t>(count)));
      Watch& w = watch[static_cast<std::size_t>(i)];
      if (w.fault == none) {
        NetFaults& f = slaves[static_cast<std::size_t>(i)]->faults();
        w.fault = static_cast<Fault>(1 + rng.below(kinds - 1));
        switch (w.fault) {
          case silent:
            f.silent = true;
            break;
          case bad_fcs:
            f.badFcs = static_cast<std::uint32_t>(1 + rng.below(4));
            break;
          case late:
            f.late = slot + static_cast<std::uint32_t>(rng.below(2 * slot));
            break;
          case dropout:
            f.dropAfter = static_cast<std::uint32_t>(1 + rng.below(50));
            f.dropFor = static_cast<std::uint32_t>(1 + rng.below(20));
            break;
          default:
            break;
        }
        w.until = cy + 1 + rng.below(3000);
        w.back_by = 0;
        ++w.faults[w.fault];
        ++switched;
      }
    }

    master.cycle();

    for (int i = 0; i < count; ++i) {
      Watch& w = watch[static_cast<std::size_t>(i)];
      const ModuleRecord& r = area->aModule[i];
      const world::DpSlave& s = *slaves[static_cast<std::size_t>(i)];
      const dp::SlaveCounters& n = master.counters(i);
      const std::uint8_t* st = r.abReserved;
      if (st[dp::status::STATE] != static_cast<std::uint8_t>(master.state(i)) ||
          get32(st + dp::status::REQUESTS) != n.requests || get32(st + dp::status::RETRIES) != n.retries ||
          get32(st + dp::status::TIMEOUTS) != n.timeouts || get32(st + dp::status::FRAME_ERRORS) != n.frame_errors ||
          get32(st + dp::status::TIMES_LOST) != n.times_lost ||
          get32(st + dp::status::DATA_EXCHANGES) != n.data_exchanges)
        fail(cy, i, "status in the area differs from the master's");
      if (std::uint64_t{n.timeouts} + n.frame_errors + n.data_exchanges > n.requests || n.retries > n.requests)
        fail(cy, i, "counters exceed the requests");
      if (n.data_exchanges > s.data_exchanges) fail(cy, i, "more data exchanges than the slave took");
      const bool exchanging = master.state(i) == dp::SlaveState::data_exch;
      if (n.data_exchanges != w.last_exchanges && exchanging) {
        ++exchanges_checked;
        for (int k = 0; k < r.ucInputBytes; ++k) {
          const std::uint8_t want = k < r.ucOutputBytes ? r.abOutputs[k] : 0;
          if (r.abInputs[k] != want) {
            fail(cy, i, "inputs are not the echo of the outputs");
            break;
          }
        }
      }
      if (!exchanging)
        for (std::size_t k = 0; k < MODULE_DATA_SIZE; ++k)
          if (r.abInputs[k] != 0) {
            fail(cy, i, "inputs not zero out of data exchange");
            break;
          }
      w.last_exchanges = n.data_exchanges;
      if (w.back_by != 0) {
        if (w.answering_at == 0 && s.answers != w.answers_then) w.answering_at = cy;
        if (exchanging) {
          worst_recovery = std::max(worst_recovery, cy - w.ended_at);
          worst_after_answer = std::max(worst_after_answer, cy - w.answering_at);
          w.back_by = 0;
        } else if (cy >= w.back_by || (w.answering_at != 0 && cy - w.answering_at >= ANSWER_BOUND)) {
          fail(cy, i, "stuck: not back in data exchange after its fault ended");
          w.back_by = 0;
        }
      }
    }
  }
  counting_malloc::counting = false;
  const long allocations = counting_malloc::allocations.load();
  if (allocations != 0) fail(cycles, -1, "the bus cycles allocated");

  const std::uint64_t bits = line.now() - bits0;
  std::printf("dp-soak: %llu bus cycles, seed %llu, %d slaves, %llu faults switched on, %llu exchanges checked\n",
              static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(seed), count,
              static_cast<unsigned long long>(switched), static_cast<unsigned long long>(exchanges_checked));
  for (int i = 0; i < count; ++i) {
    const dp::SlaveCounters& n = master.counters(i);
    const Watch& w = watch[static_cast<std::size_t>(i)];
    std::printf("  station %3u: requests %u retries %u timeouts %u frame errors %u lost %u data exchanges %u; faults",
                area->aModule[i].ucTag, n.requests, n.retries, n.timeouts, n.frame_errors, n.times_lost,
                n.data_exchanges);
    for (int f = 1; f < kinds; ++f)
      std::printf(" %s %llu", kFaultName[f], static_cast<unsigned long long>(w.faults[f]));
    std::printf("\n");
  }
  std::printf(
      "  worst recovery after a fault ended: %llu cycles (bound %llu), after the slave answered again: %llu "
      "(bound %llu)\n",
      static_cast<unsigned long long>(worst_recovery), static_cast<unsigned long long>(RECOVERY_BOUND),
      static_cast<unsigned long long>(worst_after_answer), static_cast<unsigned long long>(ANSWER_BOUND));
  std::printf("  allocations in the bus cycles: %ld\n", allocations);
  std::printf("  modeled bus time %.1f us per cycle at %u bit/s\n",
              static_cast<double>(bits) / static_cast<double>(cycles ? cycles : 1) * 1e6 / line.baud(), line.baud());
  if (failures != 0) {
    std::printf("dp-soak: FAILED (%d findings)\n", failures);
    return 1;
  }
  std::printf("dp-soak: passed\n");
  return 0;
}
