// iodrv-dp slaves: a net file's simulated DP slaves, with their fault keys,
// answering on a serial line until SIGINT or SIGTERM: the other side of a
// master on a real bus, or of `iodrv-dp master` on a pty pair.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dp/serial_line.h"
#include "dp/timing.h"
#include "world/dp_serial.h"
#include "world/dp_slave.h"
#include "world/profibus_net.h"

namespace {

// Only on_stop_signal sets this flag, and it is handed to serve_stations as the stop flag. The
// static_assert below requires it to be lock-free because a signal handler writes it.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int) { g_stop.store(true); }

// Gives the names that both the state-change lines and the JSON use for the three slave states. A
// value outside the enum falls through the switch and reads as "?".
const char* state_name(world::DpSlave::State s) {
  switch (s) {
    case world::DpSlave::State::wait_prm:
      return "Wait_Prm";
    case world::DpSlave::State::wait_cfg:
      return "Wait_Cfg";
    case world::DpSlave::State::data_exch:
      return "Data_Exch";
  }
  return "?";
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: iodrv-dp slaves --line DEVICE --net FILE [--baud N] [--json]\n"
               "  Serves the net file's DP slaves (with their fault keys) on a serial line\n"
               "  until SIGINT or SIGTERM, printing each slave's state changes.\n"
               "  --line DEVICE  the port: DEVICE[,baud=N][,rs485=auto|kernel|adapter][,latency=US]\n"
               "                 (a path such as /dev/ttyUSB0 or /dev/pts/3, or fd:N)\n"
               "  --net FILE     the net (see sample.net); its bus line's baud rate code sets the rate\n"
               "  --baud N       the rate in bit/s instead of the net's\n"
               "  --json         a JSON document of the slaves' counters on the standard output at the end\n"
               "Exit status: 0 stopped by a signal, 1 the net or the port failed, 2 a usage error.\n");
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "iodrv-dp slaves: %s\n(iodrv-dp slaves --help lists the options)\n", why.c_str());
  return 2;
}

// Rejects an empty string, trailing text, zero and anything above 12000000. For example, "19200"
// gives 19200, while "19200x", "0" and "" return false. errno is cleared first so that a stale
// value is not read as a range error from strtoul.
bool parse_baud(const char* s, std::uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || end == s || *end != 0 || v == 0 || v > 12000000 || s[0] == '-') return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// The steps run in a fixed order: the options, then the line description, then the net, then the
// rate, then the slaves. The signal handlers are installed next, then the stations are served, and
// the report comes last. Exit 2 is for usage errors, exit 1 for a net or port failure.
int dp_slaves_main(int argc, char** argv) {
  std::string line_text, net_path;
  std::uint32_t baud = 0;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--line" || a == "--net" || a == "--baud") {
      if (i + 1 >= argc) return usage_error(a + " needs a value");
      const char* v = argv[++i];
      if (a == "--line")
        line_text = v;
      else if (a == "--net")
        net_path = v;
      else if (!parse_baud(v, baud))
        return usage_error(std::string("--baud ") + v + ": a rate of 1..12000000 bit/s");
      continue;
    }
    return usage_error("unknown option " + a);
  }
  // Both options must be given, in any order. These checks run only after the whole argument list
  // has been read.
  if (line_text.empty()) return usage_error("--line DEVICE is needed");
  if (net_path.empty()) return usage_error("--net FILE is needed");
  dp::SerialOptions o;
  std::string error;
  // An error in the line description, such as a bad ",baud=" or ",rs485=" field, counts as a usage
  // error (exit 2), not a port failure.
  if (!dp::parse_line_description(line_text, o, error)) return usage_error(error);

  ProfibusNet net;
  if (!loadNet(net_path, net, error)) {
    std::fprintf(stderr, "iodrv-dp slaves: %s\n", error.c_str());
    return 1;
  }
  // The rate comes from --baud first, then from the line description. The bus line's code in the
  // net is used only when neither gave a rate and o.baud is still 0.
  if (baud != 0) o.baud = baud;
  if (o.baud == 0) {
    // The net's bus parameters carry the baud rate code in element 3. A code that timing_for_code
    // does not know ends the run with exit 1 and asks for --baud.
    const std::uint32_t code = net.busDesc.abBusParam[3];
    const dp::BusTiming* t = dp::timing_for_code(code);
    if (t == nullptr) {
      std::fprintf(stderr, "iodrv-dp slaves: %s: baud rate code %u has no rate; give --baud\n", net_path.c_str(), code);
      return 1;
    }
    o.baud = t->baud;
  }

  // slaves owns the slave objects. stations holds plain pointers to the same objects, in the same
  // order, for serve_stations. Because they sit behind unique_ptr, the objects stay at fixed
  // addresses while the vector grows.
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  std::vector<world::Station*> stations;
  for (const NetSlave& n : net.slaves) {
    slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(n)));
    stations.push_back(slaves.back().get());
  }
  // seen runs parallel to slaves by index and holds each slave's last reported state. It starts
  // from the current states, so only later changes are printed.
  std::vector<world::DpSlave::State> seen;
  for (const auto& s : slaves) seen.push_back(s->state());

  // The action is value-initialised, so sa_flags is zero. The same handler serves both SIGINT and
  // SIGTERM, and all it does is set g_stop.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  world::ServeCounters counters;
  world::ServeOptions extra;
  extra.counters = &counters;
  // Runs with the port's description once serve_stations has opened it. It lists every station on
  // stderr, adding ", silent" when that fault is set and ", with faults" when any other fault key
  // is set.
  extra.opened = [&](const std::string& d) {
    std::fprintf(stderr, "iodrv-dp slaves: %s\n", d.c_str());
    for (const auto& s : slaves) {
      const world::DpSlaveConfig& c = s->config();
      std::fprintf(stderr, "  station %u: ident 0x%04X, %zu input and %zu output bytes%s%s\n", c.station, c.ident,
                   c.inputs, c.outputs, c.faults.silent ? ", silent" : "",
                   c.faults.late != 0 || c.faults.badFcs != 0 || c.faults.cfgFault || c.faults.dropAfter != 0 ||
                           !c.faults.extDiag.empty()
                       ? ", with faults"
                       : "");
    }
  };
  // Runs after each request. It compares every slave's state with seen and prints each change with
  // the seconds since t0. stdout is flushed after each line so that a reader on a pipe sees it at
  // once.
  extra.after_request = [&] {
    for (std::size_t i = 0; i < slaves.size(); ++i) {
      const world::DpSlave::State now = slaves[i]->state();
      if (now == seen[i]) continue;
      std::printf("%9.3f s  station %u: %s -> %s\n", seconds(), slaves[i]->address(), state_name(seen[i]),
                  state_name(now));
      std::fflush(stdout);
      seen[i] = now;
    }
  };
  // A nonzero result means serving failed and error says why, giving exit 1. When it returns 0,
  // the summary and counters are printed.
  const int rc = world::serve_stations(o, stations, g_stop, error, extra);
  if (rc != 0) {
    std::fprintf(stderr, "iodrv-dp slaves: %s\n", error.c_str());
    return 1;
  }

  // The summary and the per-station counters go to stderr. stdout then holds only the state-change
  // lines and, with --json, the JSON document.
  std::fprintf(stderr, "iodrv-dp slaves: stopped after %.3f s: %u requests, %u answers, %u octets dropped\n", seconds(),
               counters.requests, counters.answers, counters.dropped);
  for (const auto& s : slaves)
    std::fprintf(stderr,
                 "  station %u: %s, %u answers, %u data exchanges, %u watchdog expiries, %u repeats answered, %u "
                 "dropouts\n",
                 s->address(), state_name(s->state()), s->answers, s->data_exchanges, s->watchdog_expiries,
                 s->repeats_answered, s->dropouts);
  // The JSON document follows the state-change lines on stdout. Only here are hangups and the rate
  // in use reported.
  if (json) {
    std::printf("{\"line\": {\"baud\": %u, \"requests\": %u, \"answers\": %u, \"dropped\": %u, \"hangups\": %u},\n",
                o.baud, counters.requests, counters.answers, counters.dropped, counters.hangups);
    std::printf(" \"slaves\": [");
    // Every element except the first gets a comma before it, so the array has no trailing comma.
    for (std::size_t i = 0; i < slaves.size(); ++i) {
      const world::DpSlave& s = *slaves[i];
      std::printf(
          "%s\n  {\"station\": %u, \"state\": \"%s\", \"answers\": %u, \"data_exchanges\": %u, "
          "\"watchdog_expiries\": %u, \"repeats_answered\": %u, \"dropouts\": %u}",
          i == 0 ? "" : ",", s.address(), state_name(s.state()), s.answers, s.data_exchanges, s.watchdog_expiries,
          s.repeats_answered, s.dropouts);
    }
    std::printf("\n]}\n");
  }
  // The exit status also depends on the final flush of stdout. A write error there, such as a
  // closed pipe, turns a signal stop into exit 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
