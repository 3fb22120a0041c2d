// The DP master's bus cycles on a pty, for the cyclic path's checks: the
// sample net's slaves in a child process on the slave end (one of them
// dropping out and coming back), the master in this process's only thread
// on the master end. Once every slave exchanges data, the counted window:
// a getppid() call, --cycles bus cycles under the counting allocator, a
// getppid() call; so a system-call trace of this thread shows the window's
// calls between the two. Prints what the window did; exits 0 when it
// allocated nothing and the slaves were back in data exchange at its end.
// Also prints the window's bus cycles (median, 99th percentile, worst, from
// the line's clock) beside the modeled line's cycle for the same net and
// rate, and the master's CPU time per cycle (this process: the slaves run in
// the child).
//   --cycles N    the window's bus cycles (300)
//   --code C      the baud rate code (6, 1.5 Mbit/s)
//   --dropout N   station 5 drops out after N data exchanges for 3 requests
//                 (40; 0: never, for the figures)
//   --latency US  the line's latency allowance (10000)
//   --slaves 32   32 slaves of 8 input and 8 output octets (stations 3..34)
//                 instead of the sample net's 3
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial_fixture.h"
#include "tools/counting_malloc.h"

namespace {
std::atomic<bool> g_stop{false};
extern "C" void on_term(int) { g_stop.store(true); }

ProcessArea make_area(const std::vector<NetSlave>& net, std::uint32_t code) {
  ProcessArea area{};
  area.ucBusParam2 = 2;
  area.ulBusParam3 = code;
  area.ucBusParam11 = 1;
  for (std::size_t i = 0; i < net.size(); ++i) world::write_record(area.aModule[i], world::setup_of(net[i]));
  return area;
}

// The bus cycle of the same net at the same rate on the modeled line (no
// latency, no scheduling: the wire's own time), bit times.
std::uint64_t modeled_cycle_bits(const std::vector<NetSlave>& net, std::uint32_t code) {
  auto area = std::make_unique<ProcessArea>(make_area(net, code));
  world::ModeledLine line(dp::timing_for_code(code)->baud);
  line.keep_log = false;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  for (const NetSlave& n : net) {
    slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(n)));
    line.attach(*slaves.back());
  }
  dp::Master m(area.get(), line);
  m.start();
  for (int k = 0; k < 20; ++k) m.cycle();
  return m.last_cycle_bits();
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  int cycles = 300, dropout = 40, latency_us = 10000;
  bool thirty_two = false;
  std::uint32_t code = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cycles") == 0 && v > 0)
      cycles = v;
    else if (std::strcmp(argv[i], "--code") == 0 && dp::timing_for_code(static_cast<std::uint32_t>(v)) != nullptr)
      code = static_cast<std::uint32_t>(v);
    else if (std::strcmp(argv[i], "--dropout") == 0 && v >= 0)
      dropout = v;
    else if (std::strcmp(argv[i], "--latency") == 0 && v >= 0)
      latency_us = v;
    else if (std::strcmp(argv[i], "--slaves") == 0 && v == 32)
      thirty_two = true;
    else {
      std::fprintf(stderr, "usage: serial_cycles [--cycles N] [--code C] [--dropout N] [--latency US] [--slaves 32]\n");
      return 2;
    }
  }
  ProfibusNet net;
  std::string error;
  if (!loadNet(SAMPLE_NET, net, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (thirty_two) {
    NetSlave model = net.slaves[0];
    net.slaves.clear();
    for (int k = 0; k < 32; ++k) {
      model.station = 3 + k;
      model.cfg = {0x17, 0x27};
      model.inBits = model.outBits = 64;
      model.inStart = model.outStart = static_cast<std::uint32_t>(64 * k);
      net.slaves.push_back(model);
    }
  }
  const std::uint32_t baud = dp::timing_for_code(code)->baud;
  const std::uint64_t floor_bits = modeled_cycle_bits(net.slaves, code);
  // The second slave (station 5) drops out after some data exchanges for 3 requests: lost and
  // parameterised again inside the window.
  net.slaves[1].faults.dropAfter = static_cast<std::uint32_t>(dropout);
  net.slaves[1].faults.dropFor = dropout != 0 ? 3 : 0;

  dptest::PtyPair pty;
  int ready[2];
  if (pty.slave_path.empty() || pipe(ready) != 0) return 2;
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(ready[0]);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    std::vector<std::unique_ptr<world::DpSlave>> slaves;
    std::vector<world::Station*> stations;
    for (const NetSlave& n : net.slaves) {
      slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(n)));
      stations.push_back(slaves.back().get());
    }
    dp::SerialOptions so;
    so.device = pty.slave_path;
    so.baud = baud;
    so.latency_us = latency_us;
    world::ServeOptions extra;
    extra.opened = [&](const std::string&) {
      const char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(3);
    };
    const int rc = world::serve_stations(so, stations, g_stop, error, extra);
    if (rc != 0) std::fprintf(stderr, "slaves: %s\n", error.c_str());
    _exit(rc);
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) return 2;

  ProcessArea area = make_area(net.slaves, code);
  dp::SerialOptions o;
  o.device = pty.give_master();
  o.baud = baud;
  o.latency_us = latency_us;
  auto line = dp::SerialLine::open(o, error);
  if (!line) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  dp::Master m(&area, *line);
  m.start();
  const int n = static_cast<int>(net.slaves.size());
  auto all_exchanging = [&] {
    for (int i = 0; i < n; ++i)
      if (m.state(i) != dp::SlaveState::data_exch) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!all_exchanging() && std::chrono::steady_clock::now() < until) m.cycle();
  if (!all_exchanging()) {
    std::fprintf(stderr, "the slaves did not reach data exchange\n");
    return 1;
  }
  const std::uint32_t lost_before = m.counters(1).times_lost;

  // The window.
  std::vector<std::uint64_t> bits(static_cast<std::size_t>(cycles));
  const double cpu0 = cpu_seconds();
  (void)getppid();
  counting_malloc::allocations = 0;
  counting_malloc::counting = true;
  for (int k = 0; k < cycles; ++k) {
    area.aModule[0].abOutputs[0] = static_cast<std::uint8_t>(k);
    m.cycle();
    bits[static_cast<std::size_t>(k)] = m.last_cycle_bits();
  }
  counting_malloc::counting = false;
  (void)getppid();
  const double cpu = cpu_seconds() - cpu0;

  // The dropped-out slave may be starting up again right now.
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!all_exchanging() && std::chrono::steady_clock::now() < back) m.cycle();

  kill(child, SIGTERM);
  int st = 0;
  waitpid(child, &st, 0);
  const long allocations = counting_malloc::allocations.load();
  const std::uint32_t lost = m.counters(1).times_lost - lost_before;
  std::printf("cycles %d, allocations %ld, station %d lost %u times, all exchanging at the end: %s\n", cycles,
              allocations, net.slaves[1].station, lost, all_exchanging() ? "yes" : "no");
  std::sort(bits.begin(), bits.end());
  auto us = [&](std::uint64_t b) { return static_cast<double>(b) * 1e6 / baud; };
  const std::size_t p99 = bits.size() * 99 / 100 < bits.size() ? bits.size() * 99 / 100 : bits.size() - 1;
  std::printf(
      "bus cycle of %zu slaves at %u bit/s on the pty (latency allowance %d us): median %.0f us, 99th percentile "
      "%.0f us, worst %.0f us; the modeled line's cycle for the same net: %.0f us; the master's CPU per cycle: %.1f "
      "us\n",
      net.slaves.size(), baud, latency_us, us(bits[bits.size() / 2]), us(bits[p99]), us(bits.back()), us(floor_bits),
      cpu * 1e6 / cycles);
  return allocations == 0 && all_exchanging() && (dropout == 0 || lost > 0) ? 0 : 1;
}
