// `iodrv-dp master` and `iodrv-dp slaves` as two processes on the two ends of
// a pty pair, as a user runs them on two machines.
//
// The test opens the pair and keeps both ends open for the whole case. The
// slaves get the pair's master end as an inherited descriptor ("fd:N"): it
// has no path, and because the test holds it, a slaves process killed and
// started again finds the same line, unhung. The master gets the pts path,
// as a user names a serial port.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../capture/tool_run.h"

namespace {

using tool_test::slurp;

struct PtyPair {
  int master = -1, slave = -1;
  std::string pts;
  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    pts = ptsname(master);
    slave = open(pts.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyPair() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool ok() const { return master >= 0 && slave >= 0; }
};

// A child process: its standard output through a pipe the test reads line
// by line (or into a file), its standard error into a file.
class Child {
 public:
  // inherit: a descriptor the child keeps open under its own number.
  Child(const std::vector<std::string>& args, const std::string& err, int inherit = -1, const std::string& out = "") {
    int p[2] = {-1, -1};
    if (out.empty() && pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, 2);
      if (out.empty()) {
        dup2(p[1], 1);
      } else {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
      }
      if (inherit >= 0) fcntl(inherit, F_SETFD, 0);  // kept across exec
      // Under a user-mode emulator (the i386 build) the program runs in it.
      std::vector<std::string> all = tool_test::words(IODRV_EMULATOR);
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (out.empty()) {
      close(p[1]);
      out_ = p[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }
  // Waits until the process holds `path` open (e.g. the line: it has got
  // past loading and configuring); false after `seconds`.
  bool waitForOpen(const std::string& path, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    while (std::chrono::steady_clock::now() < until) {
      if (DIR* d = opendir(fds.c_str())) {
        bool found = false;
        while (const dirent* e = readdir(d)) {
          char target[4096];
          const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
          found = found || (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path);
        }
        closedir(d);
        if (found) return true;
      }
      usleep(10000);
    }
    return false;
  }
  // The reader of the standard output goes away (as `| head` does).
  void closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status, -1 when it did not end by exiting within `seconds`.
  int wait(double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      drain();
      usleep(5000);
    }
  }
  // Waits for a line of the standard output containing `text`; false at
  // the end of the output or after `seconds`.
  bool waitForLine(const std::string& text, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (std::size_t nl; (nl = buf_.find('\n', scanned_)) != std::string::npos;) {
        const std::string line = buf_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        if (line.find(text) != std::string::npos) {
          last_ = line;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Waits for a progress line saying at least `least` of `total` slaves are
  // in data exchange.
  bool waitForExchanging(int least, int total, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const std::string tail = " of " + std::to_string(total) + " slaves in data exchange";
    for (;;) {
      const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !waitForLine(tail, left)) return false;
      const std::string& line = lastLine();
      const std::size_t at = line.find(tail), digits = line.rfind(' ', at - 1) + 1;
      if (std::stoi(line.substr(digits, at - digits)) >= least) return true;
    }
  }
  const std::string& output() {
    drain();
    return buf_;
  }

 private:
  void drain() {
    if (out_ < 0) return;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return;
      char b[4096];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buf_, last_;
  std::size_t scanned_ = 0;
  const std::string& lastLine() const { return last_; }
};

// A slave's object in a JSON document: from `"station":N,` (or with a space
// after the colon) to its closing brace.
std::string slaveObject(const std::string& json, int station) {
  for (const std::string& key :
       {"\"station\":" + std::to_string(station) + ",", "\"station\": " + std::to_string(station) + ","}) {
    const std::size_t at = json.find(key);
    if (at == std::string::npos) continue;
    const std::size_t begin = json.rfind('{', at), end = json.find('}', at);
    return json.substr(begin, end - begin + 1);
  }
  return "";
}

std::string field(const std::string& object, const std::string& key) {
  std::size_t at = object.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  while (at < object.size() && object[at] == ' ') ++at;
  if (object[at] == '[') return object.substr(at, object.find(']', at) - at + 1);
  if (object[at] == '"') return object.substr(at + 1, object.find('"', at + 1) - at - 1);
  std::size_t end = at;
  while (end < object.size() && object[end] != ',' && object[end] != '}') ++end;
  return object.substr(at, end - at);
}

long number(const std::string& object, const std::string& key) {
  const std::string v = field(object, key);
  return v.empty() ? -1 : std::stol(v);
}

std::vector<int> bytes(const std::string& list) {
  std::vector<int> v;
  std::string digits;
  for (const char c : list) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (!digits.empty()) {
      v.push_back(std::stoi(digits));
      digits.clear();
    }
  }
  return v;
}

// The net file's stations and each one's watchdog in ms (0: none), read from
// its lines as the tools read them.
struct NetLine {
  int station = 0;
  long watchdogMs = 0;
  std::size_t in = 0, out = 0;
};
std::vector<NetLine> netLines(const std::string& path) {
  std::vector<NetLine> v;
  std::istringstream f(slurp(path));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("station=", 0) != 0) continue;
    NetLine n;
    std::istringstream w(line);
    int status = 0, wd1 = 0, wd2 = 0;
    for (std::string kv; w >> kv;) {
      const std::string k = kv.substr(0, kv.find('=')), val = kv.substr(kv.find('=') + 1);
      if (k == "station") n.station = std::stoi(val);
      if (k == "status") status = std::stoi(val, nullptr, 0);
      if (k == "wd") std::sscanf(val.c_str(), "%d,%d", &wd1, &wd2);
      if (k == "in") n.in = static_cast<std::size_t>(std::stoi(val.substr(val.find('/') + 1)) / 8);
      if (k == "out") n.out = static_cast<std::size_t>(std::stoi(val.substr(val.find('/') + 1)) / 8);
    }
    n.watchdogMs = (status & 0x08) != 0 ? 10L * wd1 * wd2 : 0;
    v.push_back(n);
  }
  return v;
}

class DpPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()) << "no pty pair: " << std::strerror(errno); }

  // Starts iodrv-dp slaves and waits until it serves the line (it lists
  // its slaves once the port is open), so a master started next finds
  // every slave in its live list however slowly the process came up (a
  // loaded machine, the sanitizers, the emulator).
  std::unique_ptr<Child> startSlaves(const std::string& net, const std::string& tag) {
    const std::string err = dir.dir() + "/slaves-" + tag + ".err";
    unlink(err.c_str());  // a tag used again: not the last process's lines
    auto c =
        std::make_unique<Child>(std::vector<std::string>{IODRV_DP, "slaves", "--line",
                                                         "fd:" + std::to_string(pty.master), "--net", net, "--json"},
                                err, pty.master, dir.dir() + "/slaves-" + tag + ".json");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(err).find("  station ") == std::string::npos && std::chrono::steady_clock::now() < until)
      usleep(10000);
    EXPECT_NE(slurp(err).find("  station "), std::string::npos) << "iodrv-dp slaves did not start: " << slurp(err);
    return c;
  }
  std::unique_ptr<Child> startMaster(const std::string& net, const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {IODRV_DP, "master", "--line", pty.pts, "--net", net, "--json", json()};
    a.insert(a.end(), more.begin(), more.end());
    return std::make_unique<Child>(a, dir.dir() + "/master.err");
  }
  std::string json() const { return dir.dir() + "/master.json"; }
  std::string err() const { return slurp(dir.dir() + "/master.err"); }

  // Every slave in data exchange; the host's outputs echoed by each slave
  // back into the host's reads, but for a slave whose watchdog the master
  // said at start-up is shorter than the net's bus cycle: it drops its
  // outputs between two of its bus cycles (the sample net's station 5 at
  // 45.45 kbit/s), its data exchanges go on.
  void expectExchanged(const std::string& net, const std::string& doc) {
    int echoed = 0;
    for (const NetLine& n : netLines(net)) {
      SCOPED_TRACE("station " + std::to_string(n.station));
      const std::string s = slaveObject(doc, n.station);
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(field(s, "live"), "true");
      EXPECT_GT(number(s, "dataExchanges"), 0);
      const std::vector<int> out = bytes(field(s, "outputs")), in = bytes(field(s, "inputs"));
      ASSERT_EQ(out.size(), n.out);
      ASSERT_EQ(in.size(), n.in);
      if (warned(doc, n)) continue;  // in and out of data exchange
      EXPECT_EQ(field(s, "state"), "data exchange");
      // The slaves' loopback: the outputs copied into the inputs, the rest 0.
      bool any = false;
      for (std::size_t k = 0; k < in.size(); ++k) {
        EXPECT_EQ(in[k], k < out.size() ? out[k] : 0) << "input byte " << k;
        any = any || in[k] != 0;
      }
      EXPECT_TRUE(any || in.empty()) << "inputs all zero";
      ++echoed;
    }
    EXPECT_GT(echoed, 0);
  }

  // The master said at start-up that the slave's watchdog is shorter than
  // the bus cycle the net needs: it drops out of data exchange between its
  // exchanges and is parameterised again.
  static bool warned(const std::string& doc, const NetLine& n) {
    return doc.find("station " + std::to_string(n.station) + ": watchdog " + std::to_string(n.watchdogMs) +
                    " ms is shorter than the bus cycle") != std::string::npos;
  }
  // The master's exit status: 0 with every slave in data exchange at the
  // end, else 3 with only warned slaves out of it.
  static void expectStatus(int status, const std::string& net, const std::string& doc) {
    bool others = true;
    for (const NetLine& n : netLines(net))
      if (!warned(doc, n)) others = others && field(slaveObject(doc, n.station), "state") == "data exchange";
    EXPECT_TRUE(others) << doc;
    EXPECT_EQ(status, field(doc, "allInDataExchange") == "true" ? 0 : 3);
  }

  PtyPair pty;
  tool_test::Folder dir{"dp-pty"};
};

// The sample net at its own rate: every slave reaches data exchange, the
// host's outputs come back as the slaves' inputs in the host's reads.
// (Station 5's watchdog, 10 ms, is shorter than the bus cycle at the net's
// 45.45 kbit/s: it drops out and comes back every bus cycle.)
TEST_F(DpPty, SampleNetReachesDataExchangeAndExchangesTheHostsData) {
  auto slaves = startSlaves(SAMPLE_NET, "1");
  auto master = startMaster(SAMPLE_NET);
  ASSERT_TRUE(master->waitForExchanging(2, 3, 25)) << master->output() << err();
  ASSERT_TRUE(master->waitForLine("slaves in data exchange", 5)) << master->output();
  master->signal(SIGTERM);
  const int status = master->wait();
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  const std::string doc = slurp(json());
  expectExchanged(SAMPLE_NET, doc);
  expectStatus(status, SAMPLE_NET, doc);
  // The slaves' side exchanged data with every one too.
  const std::string side = slurp(dir.dir() + "/slaves-1.json");
  for (const NetLine& n : netLines(SAMPLE_NET)) {
    const std::string s = slaveObject(side, n.station);
    if (!warned(doc, n)) {
      EXPECT_EQ(field(s, "state"), "Data_Exch") << side;
    }
    EXPECT_GT(number(s, "data_exchanges"), 0) << side;
  }
}

TEST_F(DpPty, ThirtyTwoSlavesReachDataExchangeAndExchangeTheHostsData) {
  auto slaves = startSlaves(DP32_NET, "1");
  auto master = startMaster(DP32_NET, {"--stats"});
  ASSERT_TRUE(master->waitForLine("32 of 32 slaves in data exchange", 20)) << master->output() << err();
  master->signal(SIGTERM);
  EXPECT_EQ(master->wait(), 0) << err();
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  const std::string doc = slurp(json());
  expectExchanged(DP32_NET, doc);
  // --stats: the bus cycle beside its floor, the thread's CPU.
  const std::string text = master->output();
  EXPECT_NE(text.find("bus cycle, wall time   median"), std::string::npos) << text;
  EXPECT_NE(text.find("master thread CPU"), std::string::npos) << text;
  EXPECT_NE(text.find("baseline, same run"), std::string::npos) << text;
  EXPECT_GT(std::stod(field(doc, "floorMicros")), 0);
  EXPECT_GE(std::stod(field(doc, "worstMicros")), std::stod(field(doc, "medianMicros")));
}

// The slaves' process killed: the master loses every slave (times lost),
// and the same slaves started again on the line are found and
// parameterised again, back in data exchange.
TEST_F(DpPty, KilledSlavesProcessIsFoundAndParameterisedAgain) {
  auto slaves = startSlaves(DP32_NET, "1");
  auto master = startMaster(DP32_NET);
  ASSERT_TRUE(master->waitForLine("32 of 32 slaves in data exchange", 25)) << master->output() << err();
  slaves->signal(SIGKILL);
  slaves->wait();
  ASSERT_TRUE(master->waitForLine(" 0 of 32 slaves in data exchange", 15)) << master->output();
  slaves = startSlaves(DP32_NET, "2");
  ASSERT_TRUE(master->waitForLine("32 of 32 slaves in data exchange", 25)) << master->output() << err();
  master->signal(SIGTERM);
  EXPECT_EQ(master->wait(), 0) << err();
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  const std::string doc = slurp(json());
  for (const NetLine& n : netLines(DP32_NET)) {
    const std::string s = slaveObject(doc, n.station);
    EXPECT_GE(number(s, "timesLost"), 1) << s;
    EXPECT_EQ(field(s, "state"), "data exchange") << s;
  }
  expectExchanged(DP32_NET, doc);
  // The second slaves process was parameterised afresh and exchanges data.
  const std::string side = slurp(dir.dir() + "/slaves-2.json");
  for (const NetLine& n : netLines(DP32_NET)) {
    const std::string s = slaveObject(side, n.station);
    EXPECT_EQ(field(s, "state"), "Data_Exch") << s;
    EXPECT_GT(number(s, "data_exchanges"), 0) << s;
  }
}

// A slave that never answers: its row says so (waiting for its diagnosis,
// timeouts, not live, no data exchange), the others go on, and the master
// ends with status 3.
TEST_F(DpPty, SilentSlavesRowWhileTheOthersGoOn) {
  const std::string net = dir.dir() + "/silent.net";
  {
    std::istringstream in(slurp(SAMPLE_NET));
    std::ofstream out(net);
    for (std::string line; std::getline(in, line);)
      out << line << (line.rfind("station=5 ", 0) == 0 ? " silent=1" : "") << "\n";
  }
  auto slaves = startSlaves(net, "1");
  auto master = startMaster(net);
  ASSERT_TRUE(master->waitForLine("2 of 3 slaves in data exchange", 20)) << master->output() << err();
  ASSERT_TRUE(master->waitForLine("2 of 3 slaves in data exchange", 5)) << master->output();
  master->signal(SIGTERM);
  EXPECT_EQ(master->wait(), 3) << err();
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  const std::string doc = slurp(json());
  EXPECT_EQ(field(doc, "allInDataExchange"), "false");
  const std::string silent = slaveObject(doc, 5);
  EXPECT_EQ(field(silent, "state"), "wait for diagnosis") << silent;
  EXPECT_EQ(field(silent, "live"), "false");
  EXPECT_EQ(number(silent, "dataExchanges"), 0);
  EXPECT_GT(number(silent, "timeouts"), 0);
  EXPECT_EQ(number(silent, "timeouts"), number(silent, "requests"));
  for (const int station : {3, 12}) {
    const std::string s = slaveObject(doc, station);
    EXPECT_EQ(field(s, "state"), "data exchange") << s;
    EXPECT_GT(number(s, "dataExchanges"), 0);
  }
}

// The example host in plain C (examples/dp_host.c): halvex loaded and
// configured by it, the master through libiodrv-dp's C interface, every
// slave of the 32-slave net in data exchange at the end.
TEST_F(DpPty, ExampleHostInCRunsTheMasterThroughTheCInterface) {
  auto slaves = startSlaves(DP32_NET, "1");
  Child host({DP_HOST, HALVEX_SO, DP32_NET, pty.pts, "4"}, dir.dir() + "/host.err");
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.wait(40), 0) << host.output() << slurp(dir.dir() + "/host.err");
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  const std::string text = host.output();
  EXPECT_NE(text.find("bus cycles at 1500000 bit/s"), std::string::npos) << text;
  for (const NetLine& n : netLines(DP32_NET))
    EXPECT_NE(text.find("station " + std::to_string(n.station) + ": data exchange, "), std::string::npos) << text;
  // The host's messages: the line's description first.
  EXPECT_NE(slurp(dir.dir() + "/host.err").find("dp_host: line: " + pty.pts), std::string::npos);
}

// The example host refuses what it cannot run, before it opens the line: a
// SECONDS that is no time above 0 (a usage error, status 2), and a net file
// it cannot take whole (status 1, with the file and line): a slave with more
// than 244 input or output bytes (the host's buffers hold 244), a bus line
// whose param= does not parse. Each would otherwise run on the pty: the
// bad time as no PLC cycle at all, the large slave's reads past its buffer.
TEST_F(DpPty, ExampleHostRefusesArgumentsItCannotRun) {
  const std::string bus = "bus param=0B,1F,02,06,00,00,15,00,00,00,00,01\n";
  const std::string slave = "station=3 ident=0x1 status=0x88 wd=10,20 tsdr=11 userprm= cfg=17,27 ";
  struct Case {
    const char* name;
    std::string net;  // empty: the sample net
    const char* seconds;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"seconds not a number", "", "abc", 2, "SECONDS takes a time above 0"},
      {"seconds with a tail", "", "2x", 2, "SECONDS takes a time above 0"},
      {"seconds negative", "", "-5", 2, "SECONDS takes a time above 0"},
      {"seconds zero", "", "0", 2, "SECONDS takes a time above 0"},
      {"250 input bytes", bus + slave + "in=0/2000 out=0/64\n", "1", 1,
       ":2: in= and out= take whole bytes, at most 244"},
      {"250 output bytes", bus + slave + "in=0/64 out=0/2000\n", "1", 1,
       ":2: in= and out= take whole bytes, at most 244"},
      {"a bus line that does not parse", "bus param=0B,ZZ\n" + slave + "in=0/64 out=0/64\n", "1", 1,
       ":1: the bus line's param= is not a list"},
      {"no such net file", "-", "1", 1, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string net = SAMPLE_NET;
    if (c.net == "-") {
      net = dir.dir() + "/absent.net";
    } else if (!c.net.empty()) {
      net = dir.dir() + "/case.net";
      std::ofstream(net) << c.net;
    }
    Child host({DP_HOST, HALVEX_SO, net, pty.pts, c.seconds}, dir.dir() + "/host.err");
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.wait(20), c.status) << slurp(dir.dir() + "/host.err");
    const std::string e = slurp(dir.dir() + "/host.err");
    EXPECT_NE(e.find(std::string("dp_host: ") + (c.net == "-" ? net + ": " : "")), std::string::npos) << e;
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    EXPECT_EQ(e.find("dp_host: line: "), std::string::npos) << "the line was opened: " << e;
  }
}

// The reader of the master's standard output goes away (`| head`): the
// master is not killed mid-run by SIGPIPE (which left master.json.incomplete
// behind); it ends the run at the failed write with status 1, says so on
// standard error, and leaves no JSON file at all.
TEST_F(DpPty, MasterWhoseOutputReaderGoesAwayEndsCleanly) {
  auto slaves = startSlaves(SAMPLE_NET, "1");
  auto master = startMaster(SAMPLE_NET, {"--baud", "1500000", "--seconds", "60"});
  ASSERT_TRUE(master->started());
  master->closeOutput();
  EXPECT_EQ(master->wait(30), 1) << err();
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  EXPECT_NE(err().find("cannot write the standard output"), std::string::npos) << err();
  EXPECT_NE(access(json().c_str(), F_OK), 0) << "a JSON file of a failed run";
  EXPECT_NE(access((json() + ".incomplete").c_str(), F_OK), 0) << "a cut JSON file left behind";
}

// A stop signal during the master's start-up is taken at once. At 9.6 kbit/s
// the live list's 126 polls take seconds (each a slot time of 100 bits and
// the pty's latency allowance): SIGINT or SIGTERM 1 s in ends the master
// within 1.5 s, with status 3 (no slave started), saying so, and no JSON
// file; before, the signal waited for the whole live list.
TEST_F(DpPty, StopSignalDuringTheLiveListEndsTheMasterAtOnce) {
  const std::string net = dir.dir() + "/9k6.net";
  {
    std::ifstream in(SAMPLE_NET);
    std::ofstream out(net);
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("bus", 0) == 0 ? "bus param=0B,1F,02,00,64,00,15,00,00,00,00,03" : line) << "\n";
  }
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto slaves = startSlaves(net, "1");
    auto master = startMaster(net);
    ASSERT_TRUE(master->started());
    // In the live list: the line open (however long loading took on a
    // loaded machine or under the emulator), a few addresses polled.
    ASSERT_TRUE(master->waitForOpen(pty.pts, 20)) << err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    master->signal(sig);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = master->wait(30);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    slaves->signal(SIGTERM);
    EXPECT_EQ(slaves->wait(), 0);
    EXPECT_EQ(status, 3) << err();
    EXPECT_LT(took, 1.5) << err();
    EXPECT_NE(err().find("stopped during the master's start-up"), std::string::npos) << err();
    EXPECT_NE(access(json().c_str(), F_OK), 0);
    EXPECT_NE(access((json() + ".incomplete").c_str(), F_OK), 0);
  }
}

// --json to a path that is no regular file (a FIFO here; /dev/null or a
// shell's >(...) alike) is written as it is. It was written beside it and
// renamed over it: the FIFO's reader got nothing and the FIFO was replaced
// by a regular file (as root, /dev/null by a file).
TEST_F(DpPty, JsonToAFifoIsWrittenThroughIt) {
  const std::string fifo = dir.dir() + "/run.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto slaves = startSlaves(SAMPLE_NET, "1");
  Child master({IODRV_DP, "master", "--line", pty.pts, "--net", SAMPLE_NET, "--baud", "1500000", "--seconds", "2",
                "--json", fifo},
               dir.dir() + "/master.err");
  ASSERT_TRUE(master.started());
  std::string doc;
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (;;) {
    char b[4096];
    const ssize_t n = read(reader, b, sizeof b);
    if (n > 0) doc.append(b, static_cast<std::size_t>(n));
    if (n <= 0 && status >= 0) break;  // ended, and the pipe drained
    if (status < 0 && (status = master.wait(0.05)) < 0 && std::chrono::steady_clock::now() >= until) break;
  }
  close(reader);
  slaves->signal(SIGTERM);
  EXPECT_EQ(slaves->wait(), 0);
  EXPECT_TRUE(status == 0 || status == 3) << status << err();
  EXPECT_EQ(doc.rfind("{\"line\":", 0), 0u) << doc;
  EXPECT_NE(doc.find("\"slaves\":["), std::string::npos) << doc;
  EXPECT_EQ(doc.substr(doc.size() >= 3 ? doc.size() - 3 : 0), "]}\n") << doc;
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_NE(access((fifo + ".incomplete").c_str(), F_OK), 0);
}

// On a terminal the view is drawn in place: the header and a row per slave,
// the cursor taken back up over them for the next drawing.
TEST_F(DpPty, OnATerminalTheViewIsRedrawnInPlace) {
  PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  auto slaves = startSlaves(SAMPLE_NET, "1");
  Child master({IODRV_DP, "master", "--line", pty.pts, "--net", SAMPLE_NET}, dir.dir() + "/master.err", -1,
               terminal.pts);
  std::string screen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while ((screen.find("\033[4A") == std::string::npos || screen.find("st12 ") == std::string::npos) &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{terminal.master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    const ssize_t n = read(terminal.master, b, sizeof b);
    if (n > 0) screen.append(b, static_cast<std::size_t>(n));
  }
  master.signal(SIGTERM);
  for (int k = 0; k < 100; ++k) {  // what it draws while it ends
    pollfd p{terminal.master, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char b[4096];
    const ssize_t n = read(terminal.master, b, sizeof b);
    if (n > 0) screen.append(b, static_cast<std::size_t>(n));
  }
  const int status = master.wait();
  EXPECT_TRUE(status == 0 || status == 3) << err();
  ASSERT_NE(screen.find(" of 3 slaves in data exchange"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\033[4A"), std::string::npos);  // back up over the header and 3 rows
  EXPECT_NE(screen.find("\033[K  st12 "), std::string::npos);
  // Not a line a second: one header line per drawing, drawn over.
  EXPECT_EQ(screen.find("\n"
                        "iodrv-dp master:"),
            std::string::npos);
}

struct ToolCase {
  std::vector<std::string> args;
  int status;
  const char* says;  // in the standard error
};

// iodrv-dp master's usage errors (2) and failures (1), each said on the
// standard error; no JSON file is left behind by a run that did not start.
TEST(DpMasterTool, UsageErrorsAndFailuresSayWhy) {
  tool_test::Folder dir{"dp-pty"};
  const std::string json = dir.dir() + "/run.json";
  const ToolCase cases[] = {
      {{"master", "--net", SAMPLE_NET}, 2, "--line DEVICE is needed"},
      {{"master", "--line", "/dev/null"}, 2, "--net FILE is needed"},
      {{"master", "--line", "x", "--net", SAMPLE_NET, "--inputs", SAMPLE_NET}, 2, "a stimulus goes to the slaves"},
      {{"master", "--line", "x", "--net", SAMPLE_NET, "--period", "5"}, 2, "--period takes a number from 100"},
      {{"master", "--line", "x", "--net", SAMPLE_NET, "--rs485", "maybe"}, 2, "--rs485 takes auto, kernel or adapter"},
      {{"master", "--line", "x,baud=19200", "--net", SAMPLE_NET, "--baud", "9600"}, 2, "say the same"},
      {{"master", "--line", "x", "--net", SAMPLE_NET, "--cycles", "3", "--cycles", "4"}, 2, "given twice"},
      {{"master", "--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {{"bogus"}, 2, "unknown command 'bogus'"},
      {{"master", "--line", "x", "--net", "/no/such.net"}, 1, "/no/such.net"},
      {{"master", "--line", "/dev/no-such-port", "--net", SAMPLE_NET, "--json", json}, 1, "/dev/no-such-port"},
      {{"master", "--line", "x", "--net", SAMPLE_NET, "--lib-dir", "/no/such/dir"}, 1, "/no/such/dir/halvex.so"},
  };
  for (const ToolCase& c : cases) {
    std::vector<std::string> args = {IODRV_DP};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    Child tool(args, dir.dir() + "/err");
    EXPECT_EQ(tool.wait(), c.status);
    const std::string err = slurp(dir.dir() + "/err");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  EXPECT_EQ(access(json.c_str(), F_OK), -1);
  EXPECT_EQ(access((json + ".incomplete").c_str(), F_OK), -1);
}

}  // namespace
