// iodrv-dp master: a Linux host with a DP master on a serial line. Loads
// halvex as iodrv-sim does, configures it from a net file, opens the master
// (libiodrv-dp) on the area IODrvFctGetIORange reports and on the line, and
// runs the host's PLC cycle (a load through halvex's table) while the master
// thread exchanges the slaves' data. Each slave's state and counters are
// shown live (redrawn in place on a terminal, a line a second otherwise) and
// at the end; --json for scripts, --stats for the bus cycle's wall time
// beside the modeled line's floor and the master thread's CPU.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../dp/iodrv_dp.h"
#include "../dp/master.h"
#include "../host/loaded_driver.h"
#include "../trace/stats.h"
#include "../world/dp_slave.h"
#include "../world/load.h"
#include "../world/profibus_net.h"
#include "host_cycle.h"

namespace {

// SIGINT and SIGTERM are blocked in every thread from the start and taken
// by the PLC loop when it looks (between two cycles), never delivered
// asynchronously: a handler interrupting a thread in the middle of a wait
// is what a user-mode emulator (the i386 build's tests) handles worst.
sigset_t g_stopSignals;
bool g_stop = false;

bool stopRequested() {
  if (g_stop) return true;
  const timespec zero{};
  g_stop = sigtimedwait(&g_stopSignals, nullptr, &zero) > 0;
  return g_stop;
}

constexpr int kStatusDone = 0, kStatusFailed = 1, kStatusUsage = 2, kStatusNotAllExchanging = 3;

struct MasterOptions {
  std::string line, net, load, json, libDir;
  std::uint32_t baud = 0;
  std::string rs485;
  int latency = -1;
  int tsl = -1, maxTsdr = -1, tqui = -1, retryLimit = -1;
  std::uint64_t periodUs = 10000, busPeriodUs = 0, cycles = 0;
  double seconds = 0;
  int rtPriority = 0;
  bool stats = false;
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: iodrv-dp master --line DEVICE --net FILE [options]\n"
               "  Loads halvex, configures it from the net file and runs the host's PLC cycle\n"
               "  with the DP master (libiodrv-dp) exchanging the slaves' data on the line.\n"
               "  --line DEVICE      the port: a path (/dev/ttyUSB0, /dev/pts/3) or fd:N, an inherited\n"
               "                     descriptor; DEVICE[,baud=N][,rs485=auto|kernel|adapter][,latency=US]\n"
               "  --net FILE         the net (see sample.net); its bus line's baud rate code sets the rate\n"
               "  --baud N           the rate in bit/s instead of the net's\n"
               "  --rs485 MODE       auto (the kernel's RS-485 mode where the port has it), kernel\n"
               "                     (required), adapter (the adapter switches by itself)\n"
               "  --latency US       the adapter's delivery latency allowance (default: the port's)\n"
               "  --tsl BITS, --max-tsdr BITS, --tqui BITS, --retry-limit N\n"
               "                     bus timing instead of the net's or the baud rate's default\n"
               "  --period US        the host's PLC cycle (default 10000)\n"
               "  --bus-period US    the least bus cycle (default 0: bus cycles back to back)\n"
               "  --cycles N         end after N PLC cycles\n"
               "  --seconds S        end after S seconds (without either: at SIGINT or SIGTERM)\n"
               "  --load FILE        the host's reads and writes each PLC cycle (iodrv-sim's load format;\n"
               "                     default: each slave's inputs and outputs as one block, outputs counting)\n"
               "  --rt-priority N    the master thread at SCHED_FIFO priority N (1..99), where permitted\n"
               "  --json FILE        a JSON document of the run ('-': standard output, the text then on\n"
               "                     standard error)\n"
               "  --stats            the bus cycle's wall time (median, 99th percentile, worst) beside the\n"
               "                     modeled line's floor, and the master thread's CPU per bus cycle\n"
               "  --lib-dir DIR      where halvex.so is (default: beside this program)\n"
               "The stimulus of iodrv-sim (--inputs) belongs to the slaves' side here: the inputs come\n"
               "from the slaves on the line.\n"
               "Exit status: 0 every configured slave in data exchange at the end, 3 the run ended with\n"
               "a slave that is not, 1 the net, the load, halvex, the line or an output failed, 2 a usage\n"
               "error.\n");
}

int usageError(const std::string& why) {
  std::fprintf(stderr, "iodrv-dp master: %s\n(iodrv-dp master --help lists the options)\n", why.c_str());
  return kStatusUsage;
}

int failed(const std::string& why) {
  std::fprintf(stderr, "iodrv-dp master: %s\n", why.c_str());
  return kStatusFailed;
}

bool number(const std::string& v, std::uint64_t lo, std::uint64_t hi, std::uint64_t& out) {
  std::uint64_t n = 0;
  if (!parseNumber(v, hi, n) || n < lo) return false;
  out = n;
  return true;
}

std::uint64_t monoNanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void sleepUntil(std::uint64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000u);
  t.tv_nsec = static_cast<long>(ns % 1000000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// Fills o from the command line (argv[0] is "master"); 0, 2 for a usage
// error (said), -1 after --help.
int parse(int argc, char** argv, MasterOptions& o) {
  std::vector<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return -1;
    }
    for (const std::string& s : seen)
      if (s == a) return usageError(a + " is given twice; each option at most once");
    seen.push_back(a);
    if (a == "--stats") {
      o.stats = true;
      continue;
    }
    static const char* const kValued[] = {"--line",       "--net",         "--baud",    "--rs485",       "--latency",
                                          "--tsl",        "--max-tsdr",    "--tqui",    "--retry-limit", "--period",
                                          "--bus-period", "--cycles",      "--seconds", "--load",        "--json",
                                          "--lib-dir",    "--rt-priority", "--inputs"};
    bool valued = false;
    for (const char* k : kValued) valued = valued || a == k;
    if (!valued) return usageError("unknown option '" + a + "'");
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return usageError(a + " needs a value");
    const std::string v = argv[++i];
    std::uint64_t n = 0;
    const auto num = [&](std::uint64_t lo, std::uint64_t hi) {
      if (number(v, lo, hi, n)) return true;
      return false;
    };
    const auto range = [&](std::uint64_t lo, std::uint64_t hi) {
      return usageError(a + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                        " (decimal, or hexadecimal with 0x), not " + quoted(v));
    };
    if (a == "--line") {
      o.line = v;
    } else if (a == "--net") {
      o.net = v;
    } else if (a == "--load") {
      o.load = v;
    } else if (a == "--json") {
      o.json = v;
    } else if (a == "--lib-dir") {
      o.libDir = v;
    } else if (a == "--inputs") {
      return usageError(
          "--inputs: the inputs come from the slaves on the line here; a stimulus goes to the slaves' side");
    } else if (a == "--rs485") {
      if (v != "auto" && v != "kernel" && v != "adapter")
        return usageError("--rs485 takes auto, kernel or adapter, not " + quoted(v));
      o.rs485 = v;
    } else if (a == "--baud") {
      if (!num(1, 12000000)) return range(1, 12000000);
      o.baud = static_cast<std::uint32_t>(n);
    } else if (a == "--latency") {
      if (!num(0, 1000000)) return range(0, 1000000);
      o.latency = static_cast<int>(n);
    } else if (a == "--tsl" || a == "--max-tsdr") {
      if (!num(1, 65535)) return range(1, 65535);
      (a == "--tsl" ? o.tsl : o.maxTsdr) = static_cast<int>(n);
    } else if (a == "--tqui" || a == "--retry-limit") {
      if (!num(0, 255)) return range(0, 255);
      (a == "--tqui" ? o.tqui : o.retryLimit) = static_cast<int>(n);
    } else if (a == "--period") {
      if (!num(100, 10000000)) return range(100, 10000000);
      o.periodUs = n;
    } else if (a == "--bus-period") {
      if (!num(0, 10000000)) return range(0, 10000000);
      o.busPeriodUs = n;
    } else if (a == "--cycles") {
      if (!num(1, 100000000)) return range(1, 100000000);
      o.cycles = n;
    } else if (a == "--rt-priority") {
      if (!num(1, 99)) return range(1, 99);
      o.rtPriority = static_cast<int>(n);
    } else if (a == "--seconds") {
      char* end = nullptr;
      errno = 0;
      const double s = std::strtod(v.c_str(), &end);
      if (errno != 0 || end == v.c_str() || *end != '\0' || !(s > 0) || s > 1e7)
        return usageError("--seconds takes a time in seconds above 0 (e.g. 2.5), not " + quoted(v));
      o.seconds = s;
    }
  }
  if (o.line.empty()) return usageError("--line DEVICE is needed");
  if (o.net.empty()) return usageError("--net FILE is needed");
  // What --baud, --rs485 and --latency say goes into the line description;
  // the same key in both would leave one of them unused.
  const std::string tail = o.line.find(',') == std::string::npos ? "" : o.line.substr(o.line.find(','));
  for (const char* key : {"baud", "rs485", "latency"}) {
    const bool option = (std::strcmp(key, "baud") == 0 && o.baud != 0) ||
                        (std::strcmp(key, "rs485") == 0 && !o.rs485.empty()) ||
                        (std::strcmp(key, "latency") == 0 && o.latency >= 0);
    if (option && tail.find(std::string(",") + key + "=") != std::string::npos)
      return usageError(std::string("--") + key + " and the line description's " + key + "= say the same; give one");
  }
  return 0;
}

std::string lineDescription(const MasterOptions& o) {
  std::string d = o.line;
  if (o.baud != 0) d += ",baud=" + std::to_string(o.baud);
  if (!o.rs485.empty()) d += ",rs485=" + o.rs485;
  if (o.latency >= 0) d += ",latency=" + std::to_string(o.latency);
  return d;
}

double micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The live view and the end's table: one row per slave of the net.
class StatusView {
 public:
  StatusView(const ProfibusNet& net, std::FILE* out, bool tty) : net_(net), out_(out), tty_(tty) {}

  // Every configured record in data exchange.
  static bool allExchanging(const iodrv_dp_slave_status* r, int& configured, int& exchanging) {
    configured = exchanging = 0;
    for (int i = 0; i < MAX_MODULES; ++i) {
      if (r[i].in_use != 0xFF) continue;
      ++configured;
      if (r[i].state == IODRV_DP_DATA_EXCH) ++exchanging;
    }
    return configured > 0 && exchanging == configured;
  }

  void rows(const iodrv_dp_slave_status* r) {
    for (std::size_t i = 0; i < net_.slaves.size() && i < MAX_MODULES; ++i) {
      const iodrv_dp_slave_status& s = r[i];
      std::fprintf(out_,
                   "%s  st%-3u %-18s requests %u, retries %u, timeouts %u, frame errors %u, times lost %u, data "
                   "exchanges %u; diag %02x %02x %02x %02x %02x %02x\n",
                   tty_ ? "\033[K" : "", s.station, iodrv_dp_state_name(s.state), s.requests, s.retries, s.timeouts,
                   s.frame_errors, s.times_lost, s.data_exchanges, s.diag[0], s.diag[1], s.diag[2], s.diag[3],
                   s.diag[4], s.diag[5]);
    }
  }

  // On a terminal: the header line and the rows, drawn over the last ones.
  void redraw(const std::string& header, const iodrv_dp_slave_status* r) {
    if (drawn_ > 0) std::fprintf(out_, "\033[%dA", drawn_);
    std::fprintf(out_, "\033[K%s\n", header.c_str());
    rows(r);
    drawn_ = 1 + static_cast<int>(std::min<std::size_t>(net_.slaves.size(), MAX_MODULES));
    std::fflush(out_);
  }
  void line(const std::string& header) {
    std::fprintf(out_, "%s\n", header.c_str());
    std::fflush(out_);
  }

 private:
  const ProfibusNet& net_;
  std::FILE* out_;
  bool tty_;
  int drawn_ = 0;
};

std::string header(double seconds, std::uint64_t plc, const iodrv_dp_cycle_stats& st, int configured, int exchanging) {
  char b[256];
  std::snprintf(b, sizeof b,
                "iodrv-dp master: %.1f s: %llu PLC cycles, %llu bus cycles, %d of %d slaves in data exchange, "
                "bus cycle last %.0f us, median %.0f us, worst %.0f us",
                seconds, static_cast<unsigned long long>(plc), static_cast<unsigned long long>(st.bus_cycles),
                exchanging, configured, micros(st.last_ns), micros(st.median_ns), micros(st.worst_ns));
  return b;
}

std::string bytesJson(const std::uint8_t* p, std::size_t n) {
  std::string s = "[";
  for (std::size_t k = 0; k < n; ++k) {
    if (k != 0) s += ',';
    s += std::to_string(p[k]);
  }
  return s + "]";
}

// The baseline of the master thread's CPU: the same master on a copy of
// the area, with the net's simulated slaves on the modeled line in this
// thread (no system call, no wait), every slave in data exchange; CPU time
// per bus cycle over `cycles` bus cycles (CLOCK_THREAD_CPUTIME_ID).
double modeledCpuMicrosPerBusCycle(const ProcessArea& area, const ProfibusNet& net, std::uint32_t baud, int cycles) {
  auto copy = std::make_unique<ProcessArea>(area);
  world::ModeledLine line(baud);
  line.keep_log = false;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  for (const NetSlave& n : net.slaves) {
    slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(n)));
    line.attach(*slaves.back());
  }
  dp::Master master(copy.get(), line);
  master.start();
  for (int k = 0; k < 10; ++k) master.cycle();  // every slave started
  timespec a, b;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int k = 0; k < cycles; ++k) master.cycle();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  const double ns = static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec);
  return ns / 1000 / cycles;
}

}  // namespace

int dp_master_main(int argc, char** argv) {
  MasterOptions o;
  if (const int rc = parse(argc, argv, o); rc != 0) return rc < 0 ? kStatusDone : rc;
  if (o.libDir.empty()) o.libDir = selfDir();
  // SIGINT and SIGTERM end the run as its end does (the last outputs
  // exchanged, the report, the JSON); during the master's start-up (the live
  // list) they end it at once, no slave started.
  sigemptyset(&g_stopSignals);
  sigaddset(&g_stopSignals, SIGINT);
  sigaddset(&g_stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
  // A reader that goes away (`| head`) makes the next write fail instead of
  // killing the process mid-run: the run then ends as at a stop signal,
  // with status 1 and no JSON file left behind.
  signal(SIGPIPE, SIG_IGN);
  std::FILE* text = o.json == "-" ? stderr : stdout;

  // Every input file is read and checked before halvex runs.
  std::string error;
  ProfibusNet net;
  if (!loadNet(o.net, net, error)) return failed(error);
  for (const std::string& w : net.warnings) std::fprintf(stderr, "iodrv-dp master: warning: %s\n", w.c_str());
  std::vector<LoadOp> load;
  if (!o.load.empty() && !loadLoadFile(o.load, load, error)) return failed(error);
  if (o.load.empty()) load = netBlockLoad(net);
  std::FILE* json = nullptr;
  // A run that fails leaves no JSON file behind, not even a cut one.
  struct Abandon {
    std::FILE*& f;
    std::string temp;
    bool keep = false;
    ~Abandon() {
      if (keep || f == nullptr || f == stdout) return;
      std::fclose(f);
      if (!temp.empty()) std::remove(temp.c_str());
    }
  } abandon{json, o.json + ".incomplete"};
  // A path that is there and no regular file (/dev/null, /dev/stdout, a
  // FIFO, a shell's >(...)) is written as it is: a file renamed over it
  // would replace the device or the pipe.
  struct stat jsonStat {};
  const bool direct = !o.json.empty() && o.json != "-" && stat(o.json.c_str(), &jsonStat) == 0 &&
                      !S_ISREG(jsonStat.st_mode) && !S_ISDIR(jsonStat.st_mode);
  if (o.json == "-") {
    json = stdout;
  } else if (direct) {
    abandon.temp.clear();
    json = std::fopen(o.json.c_str(), "w");
    if (json == nullptr) return failed("cannot write " + o.json + ": " + std::strerror(errno));
  } else if (!o.json.empty()) {
    // Written under a name of its own and put in place when whole.
    json = std::fopen((o.json + ".incomplete").c_str(), "w");
    if (json == nullptr) return failed("cannot write " + o.json + ".incomplete: " + std::strerror(errno));
  }

  // halvex as the runtime starts it, configured from the net.
  const std::string path = o.libDir + "/halvex.so";
  LoadedDriver driver(path);
  if (!driver.loaded()) return failed(driver.error());
  if (const std::int32_t rc = driver.init(); rc != 1)
    return failed(path + ": IODrvInit returned " + std::to_string(rc) + ": the driver did not start");
  configureHalvex(driver, net);
  IODrvWord offset = 0, size = 0;
  driver.IODrvFctGetIORange(&offset, &size);
  void* area = reinterpret_cast<void*>(offset);
  if (area == nullptr || size < sizeof(ProcessArea))
    return failed("halvex reported no process area (IODrvFctGetIORange: size " + std::to_string(size) + ")");

  // The master on the area and the line.
  iodrv_dp_options mo;
  iodrv_dp_default_options(&mo);
  mo.tsl = o.tsl;
  mo.max_tsdr = o.maxTsdr;
  mo.tqui = o.tqui;
  mo.retry_limit = o.retryLimit;
  mo.rt_priority = o.rtPriority;
  mo.min_cycle_us = static_cast<std::uint32_t>(o.busPeriodUs);
  iodrv_dp_master* m = nullptr;
  char why[512] = "";
  const std::string description = lineDescription(o);
  // The master's start-up (the live list: 126 polls, each a slot time and
  // the adapter's latency allowance; seconds at 9.6 kbit/s) runs on a
  // helper thread, so that a stop signal during it is taken at once: the
  // run ends there, no slave started (status 3), no JSON file.
  std::atomic<bool> opened{false};
  int openRc = IODRV_DP_OK;
  std::thread opener([&] {
    openRc = iodrv_dp_open(area, description.c_str(), &mo, &m, why, sizeof why);
    opened.store(true, std::memory_order_release);
  });
  while (!opened.load(std::memory_order_acquire)) {
    const timespec wait{0, 20'000'000};
    if (sigtimedwait(&g_stopSignals, nullptr, &wait) <= 0) continue;
    std::fprintf(stderr,
                 "iodrv-dp master: stopped during the master's start-up (the live list on %s); no slave was "
                 "started\n",
                 description.c_str());
    if (json != nullptr && json != stdout && !direct) std::remove((o.json + ".incomplete").c_str());
    std::fflush(nullptr);
    _exit(kStatusNotAllExchanging);  // the start-up's thread holds the line until its poll ends
  }
  opener.join();
  if (openRc != IODRV_DP_OK) return failed(why);

  if (iodrv_dp_run(m, why, sizeof why) != IODRV_DP_OK) {
    iodrv_dp_close(m);
    return failed(why);
  }
  for (std::size_t i = 0; i < iodrv_dp_message_count(m); ++i)
    std::fprintf(stderr, "iodrv-dp master: %s\n", iodrv_dp_message(m, i));

  // The host's PLC cycle, with the view drawn between cycles.
  const bool tty = isatty(fileno(text)) == 1;
  StatusView view(net, text, tty);
  trace::Stats calls({});
  LoadRunner runner(driver, load, calls);
  std::vector<iodrv_dp_slave_status> records(MAX_MODULES);
  const std::uint64_t start = monoNanos();
  const std::uint64_t period = o.periodUs * 1000;
  std::uint64_t next = start, nextView = start + (tty ? 250'000'000u : 1'000'000'000u);
  std::uint64_t plc = 0;
  bool steady = false;  // every slave in data exchange once: the bus cycle measured from then on
  iodrv_dp_cycle_stats atSteady{};
  int configured = 0, exchanging = 0;
  for (;;) {
    if (stopRequested()) break;
    if (o.cycles != 0 && plc >= o.cycles) break;
    const std::uint64_t now = monoNanos();
    if (o.seconds > 0 && static_cast<double>(now - start) / 1e9 >= o.seconds) break;
    runner.run(plc + 1, false);
    iodrv_dp_outputs_written(m);
    ++plc;
    iodrv_dp_snapshot(m, records.data(), nullptr);
    if (StatusView::allExchanging(records.data(), configured, exchanging) && !steady) {
      steady = true;
      iodrv_dp_restart_stats(m);
      iodrv_dp_read_stats(m, &atSteady);
    }
    if (now >= nextView) {
      iodrv_dp_cycle_stats st;
      iodrv_dp_read_stats(m, &st);
      const std::string h = header(static_cast<double>(now - start) / 1e9, plc, st, configured, exchanging);
      if (tty)
        view.redraw(h, records.data());
      else
        view.line(h);
      nextView += tty ? 250'000'000u : 1'000'000'000u;
      if (nextView < now) nextView = now;
      if (std::ferror(text) != 0) break;  // nobody reads the view any more
    }
    next += period;
    const std::uint64_t after = monoNanos();
    if (next <= after)
      next = after;  // late: no cycle is made up
    else
      sleepUntil(next);
  }

  // The end: the outputs of the last PLC cycle go out for a few more bus
  // cycles, so every slave in data exchange holds them and echoes them (the
  // slaves' loopback); then the host reads every slave's inputs once more.
  // A slave has settled after three bus cycles of nothing but its
  // Data_Exchange: no repeat, no new start-up (whose first exchange comes
  // before Global_Control says Operate again) in them. Two seconds at most:
  // a slave whose watchdog is shorter than the bus cycle never settles.
  iodrv_dp_snapshot(m, records.data(), nullptr);
  std::vector<iodrv_dp_slave_status> base(records);
  const std::uint64_t settleUntil = monoNanos() + 2'000'000'000u;
  for (;;) {
    iodrv_dp_snapshot(m, records.data(), nullptr);
    bool settled = true;
    for (int i = 0; i < MAX_MODULES; ++i) {
      const iodrv_dp_slave_status &r = records[i], &b = base[i];
      if (r.in_use != 0xFF || r.state != IODRV_DP_DATA_EXCH) continue;
      if (r.requests - b.requests != r.data_exchanges - b.data_exchanges) base[i] = r;  // start the window again
      if (records[i].data_exchanges - base[i].data_exchanges < 3) settled = false;
    }
    if (settled || monoNanos() >= settleUntil) break;
    sleepUntil(monoNanos() + 2'000'000u);
  }
  std::vector<std::vector<std::uint8_t>> inputs(net.slaves.size());
  driver.IODrvFctStartReadInputs(0);
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    const NetSlave& n = net.slaves[i];
    inputs[i].assign(n.inBits / 8, 0);
    if (!inputs[i].empty())
      driver.IODrvFctReadInputs(n.inStart / 8, static_cast<std::int32_t>(inputs[i].size()), inputs[i].data(), 0);
  }
  driver.IODrvFctDoneReadInputs(0);
  iodrv_dp_stop(m);
  iodrv_dp_cycle_stats st;
  iodrv_dp_read_stats(m, &st);
  iodrv_dp_snapshot(m, records.data(), nullptr);
  const bool all = StatusView::allExchanging(records.data(), configured, exchanging);
  const double seconds = static_cast<double>(monoNanos() - start) / 1e9;

  if (tty) {
    view.redraw(header(seconds, plc, st, configured, exchanging), records.data());
  } else {
    view.line(header(seconds, plc, st, configured, exchanging));
    view.rows(records.data());
  }
  const auto* pa = static_cast<const ProcessArea*>(area);
  std::uint64_t tid1 = 0;
  const std::uint64_t floorBits = netFloorBits(net, *pa, tid1);
  const double floorUs = static_cast<double>(floorBits) * 1e6 / st.baud;
  const std::uint64_t cycles = steady ? st.bus_cycles - atSteady.bus_cycles : st.bus_cycles;
  const std::uint64_t cpu = steady ? st.thread_cpu_ns - atSteady.thread_cpu_ns : st.thread_cpu_ns;
  const double cpuPerCycle = cycles != 0 ? micros(cpu) / static_cast<double>(cycles) : 0;
  const char* from = steady ? "from the first with every slave in data exchange" : "from the start";
  const int baselineCycles = 1000;
  const double baseline = o.stats ? modeledCpuMicrosPerBusCycle(*pa, net, st.baud, baselineCycles) : 0;
  if (o.stats) {
    std::fprintf(text,
                 "-- statistics\n"
                 "  PLC cycles             %llu (period %llu us)\n"
                 "  bus cycles             %llu, %llu measured (%s)\n"
                 "  bus cycle, wall time   median %.1f us, 99th percentile %.1f us, worst %.1f us\n"
                 "                         (quantiles within 1.6 %%)\n"
                 "  floor                  %llu bit times = %.1f us at %u bit/s (the modeled line, every slave\n"
                 "                         in data exchange: request and answer characters, Tsdr, TID1 %llu)\n"
                 "  median against floor   %.2f\n"
                 "  master thread CPU      %.2f us per bus cycle (CLOCK_THREAD_CPUTIME_ID over %llu bus cycles)\n"
                 "  baseline, same run     %.2f us per bus cycle: the same master and net on the modeled line\n"
                 "                         (no system call, no wait; %d bus cycles)\n",
                 static_cast<unsigned long long>(plc), static_cast<unsigned long long>(o.periodUs),
                 static_cast<unsigned long long>(st.bus_cycles), static_cast<unsigned long long>(st.measured), from,
                 micros(st.median_ns), micros(st.p99_ns), micros(st.worst_ns),
                 static_cast<unsigned long long>(floorBits), floorUs, st.baud, static_cast<unsigned long long>(tid1),
                 floorUs > 0 ? micros(st.median_ns) / floorUs : 0.0, cpuPerCycle,
                 static_cast<unsigned long long>(cycles), baseline, baselineCycles);
  }
  int rc = all ? kStatusDone : kStatusNotAllExchanging;
  const bool textFailed = std::fflush(text) != 0 || std::ferror(text) != 0;
  if (textFailed) {
    rc = failed(std::string("cannot write the ") + (text == stdout ? "standard output" : "standard error") +
                " (the status view); the run ended there, no JSON written");
  } else if (json != nullptr) {
    std::string js = "{\"line\":" + jsonText(description) + ",\"net\":" + jsonText(o.net) +
                     ",\"baud\":" + std::to_string(st.baud) + ",\"masterAddress\":" + std::to_string(pa->ucBusParam2) +
                     ",\"plcCycles\":" + std::to_string(plc) + ",\"periodMicros\":" + std::to_string(o.periodUs) +
                     ",\"busCycles\":" + std::to_string(st.bus_cycles) + ",\"messages\":[";
    for (std::size_t i = 0; i < iodrv_dp_message_count(m); ++i) js += (i ? "," : "") + jsonText(iodrv_dp_message(m, i));
    char b[768];
    std::snprintf(b, sizeof b,
                  "],\"busCycle\":{\"measured\":%llu,\"measuredFrom\":\"%s\",\"medianMicros\":%.3f,"
                  "\"p99Micros\":%.3f,\"worstMicros\":%.3f,\"floorBits\":%llu,\"floorMicros\":%.3f,\"tid1Bits\":%llu},"
                  "\"cpuMicrosPerBusCycle\":%.4f,\"allInDataExchange\":%s,\"slaves\":[",
                  static_cast<unsigned long long>(st.measured), steady ? "all in data exchange" : "start",
                  micros(st.median_ns), micros(st.p99_ns), micros(st.worst_ns),
                  static_cast<unsigned long long>(floorBits), floorUs, static_cast<unsigned long long>(tid1),
                  cpuPerCycle, all ? "true" : "false");
    js += b;
    for (std::size_t i = 0; i < net.slaves.size() && i < MAX_MODULES; ++i) {
      const iodrv_dp_slave_status& s = records[i];
      std::snprintf(b, sizeof b,
                    "%s{\"record\":%zu,\"station\":%u,\"state\":\"%s\",\"live\":%s,\"diag\":[%u,%u,%u,%u,%u,%u],"
                    "\"requests\":%u,\"retries\":%u,\"timeouts\":%u,\"frameErrors\":%u,\"timesLost\":%u,"
                    "\"dataExchanges\":%u,\"outputs\":",
                    i ? "," : "", i, s.station, iodrv_dp_state_name(s.state), s.live ? "true" : "false", s.diag[0],
                    s.diag[1], s.diag[2], s.diag[3], s.diag[4], s.diag[5], s.requests, s.retries, s.timeouts,
                    s.frame_errors, s.times_lost, s.data_exchanges);
      js += b;
      js += bytesJson(pa->aModule[i].abOutputs, net.slaves[i].outBits / 8);
      js += ",\"inputs\":";
      js += bytesJson(inputs[i].data(), inputs[i].size());
      js += "}";
    }
    js += "]}\n";
    std::fputs(js.c_str(), json);
    abandon.keep = true;
    if (json != stdout) {
      const bool written = std::ferror(json) == 0;
      if (std::fclose(json) != 0 || !written ||
          (!direct && std::rename((o.json + ".incomplete").c_str(), o.json.c_str()) != 0)) {
        rc = failed("cannot write " + o.json + ": " + std::strerror(errno));
        if (!direct) std::remove((o.json + ".incomplete").c_str());
      }
    }
  }
  iodrv_dp_close(m);
  if (!textFailed && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0))
    rc = failed(std::string("cannot write the standard output: ") + std::strerror(errno));
  return rc;
}
