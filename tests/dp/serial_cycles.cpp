// The DP master's bus cycles on a pty, for the cyclic path's checks: the
// sample net's slaves in a child process on the slave end (one of them
// dropping out and coming back), the master in this process's only thread
// on the master end. Once every slave exchanges data, the counted window:
// a getppid() call, --cycles bus cycles under the counting allocator, a
// getppid() call; so a system-call trace of this thread shows the window's
// calls between the two. Prints what the window did; exits 0 when it
// allocated nothing and the slaves were back in data exchange at its end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
}  // namespace

int main(int argc, char** argv) {
  int cycles = 300;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[i + 1]);
  ProfibusNet net;
  std::string error;
  if (!loadNet(SAMPLE_NET, net, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // Station 5 drops out after 40 data exchanges for 3 requests: lost and
  // parameterised again inside the window.
  net.slaves[1].faults.dropAfter = 40;
  net.slaves[1].faults.dropFor = 3;
  const std::uint32_t code = 6, baud = dp::timing_for_code(code)->baud;
  const int latency_us = 10000;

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

  ProcessArea area{};
  area.ucBusParam2 = 2;
  area.ulBusParam3 = code;
  area.ucBusParam11 = 1;
  for (std::size_t i = 0; i < net.slaves.size(); ++i)
    world::write_record(area.aModule[i], dptest::setup_of(net.slaves[i]));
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
  (void)getppid();
  counting_malloc::allocations = 0;
  counting_malloc::counting = true;
  for (int k = 0; k < cycles; ++k) {
    area.aModule[0].abOutputs[0] = static_cast<std::uint8_t>(k);
    m.cycle();
  }
  counting_malloc::counting = false;
  (void)getppid();

  // The dropped-out slave may be starting up again right now.
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!all_exchanging() && std::chrono::steady_clock::now() < back) m.cycle();

  kill(child, SIGTERM);
  int st = 0;
  waitpid(child, &st, 0);
  const long allocations = counting_malloc::allocations.load();
  const std::uint32_t lost = m.counters(1).times_lost - lost_before;
  std::printf("cycles %d, allocations %ld, station 5 lost %u times, all exchanging at the end: %s\n", cycles,
              allocations, lost, all_exchanging() ? "yes" : "no");
  return allocations == 0 && all_exchanging() && lost > 0 ? 0 : 1;
}
