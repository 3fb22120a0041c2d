// iodrv-sim's outputs read back: the VCD file, the JSON statistics, the load
// and the stimulus as they reach the board, the checking of every option
// and input file, the memory a long run holds, and the cycle views.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SimRun {
  int status;
  std::string output;
};

// Standard output and standard error apart.
struct SplitRun {
  int status;
  std::string out, err;
};

SplitRun simSplit(const std::string& args, const std::string& dir) {
  const std::string errFile = dir + "/stderr";
  const SimRun r = [&] {
    const std::string cmd = std::string(IODRV_SIM) + " " + args + " 2>" + errFile;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int rc = pclose(p);
    return SimRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
  }();
  std::ifstream e(errFile);
  return {r.status, r.output, std::string((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>())};
}

// The largest resident set of a run of iodrv-sim, in KiB (the child's
// ru_maxrss through wait4), and its exit status.
std::pair<long, int> maxRss(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::istringstream cmd(IODRV_SIM);  // an emulator may come first
  for (std::string w; cmd >> w;) words.push_back(w);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

SimRun sim(const std::string& args) {
  const std::string cmd = std::string(IODRV_SIM) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

class SimOutputs : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/sim-out-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

// A VCD file read back: each signal's value at each timestep, the
// timesteps counted from 0 in the order of the file (the times themselves
// are modeled nanoseconds, in times).
struct Vcd {
  std::map<std::string, std::string> nameOf;  // id -> name
  std::map<std::string, std::string> typeOf;  // name -> $var type
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> values;
  std::vector<std::uint64_t> times;
  std::string timescale;
  bool header = false, dumpvars = false;
  int timesteps = 0;
  explicit Vcd(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::uint64_t now = 0;
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string w;
      ss >> w;
      if (w == "$var") {
        std::string type, width, id, name;
        ss >> type >> width >> id >> name;
        nameOf[id] = name;
        typeOf[name] = type;
      } else if (w == "$timescale") {
        ss >> timescale;
      } else if (w == "$enddefinitions") {
        header = true;
      } else if (w == "$dumpvars") {
        dumpvars = timesteps == 1;
      } else if (!w.empty() && w[0] == '#') {
        times.push_back(std::stoull(w.substr(1)));
        now = static_cast<std::uint64_t>(timesteps);
        ++timesteps;
      } else if (!w.empty() && w[0] == 'b') {
        std::string id;
        ss >> id;
        values[nameOf[id]][now] = std::stoull(w.substr(1), nullptr, 2);
      } else if (!w.empty() && (w[0] == '0' || w[0] == '1') && nameOf.count(w.substr(1))) {
        values[nameOf[w.substr(1)]][now] = static_cast<std::uint64_t>(w[0] - '0');
      }
    }
  }
  // The value in force at timestep t.
  std::uint64_t at(const std::string& name, std::uint64_t t) const {
    const auto& v = values.at(name);
    auto it = v.upper_bound(t);
    return it == v.begin() ? ~0ull : std::prev(it)->second;
  }
};

double jsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stod(json.substr(at + key.size() + 3));
}

TEST_F(SimOutputs, LoadStimulusVcdAndJsonOfQmxdrv) {
  const std::string load = file("l", "out block 16 2 0x5A  # FPGA word 8\nin block 0 2\nout bit 3 count\n");
  const std::string inputs = file("i", "2 byte 0 0x11\n3 bit 9 1\n");
  const std::string vcd = dir + "/run.vcd", json = dir + "/run.json";
  const SimRun r = sim("--driver qmxdrv --board isa16 --cycles 4 --timing-cycles 10 --load " + load + " --inputs " +
                       inputs + " --vcd " + vcd + " --json " + json);
  ASSERT_EQ(r.status, 0) << r.output;
  const Vcd v(vcd);
  ASSERT_EQ(v.timesteps, 4);
  for (std::uint64_t t = 0; t < 4; ++t) {
    EXPECT_EQ(v.at("out_w008", t), 0x5A5Au) << t;
    EXPECT_EQ(v.at("out_w000", t), (t + 1) % 2 == 1 ? 0x08u : 0u) << t;  // bit 3 follows the cycle's parity
  }
  // No loopback with a stimulus: the inputs are what the stimulus set, from its cycle on.
  EXPECT_EQ(v.at("in_w000", 0), 0u);
  EXPECT_EQ(v.at("in_w000", 1), 0x0011u);
  EXPECT_EQ(v.at("in_w000", 2), 0x0211u);
  EXPECT_EQ(v.at("in_w000", 3), 0x0211u);

  std::ifstream j(json);
  const std::string text((std::istreambuf_iterator<char>(j)), std::istreambuf_iterator<char>());
  EXPECT_EQ(jsonNumber(text, "cycles"), 4);
#if !defined(__x86_64__)
  GTEST_SKIP() << "the window accesses are traced on x86_64 only (the page tracer)";
#endif
  const double perCycle = jsonNumber(text, "accessesPerCycle");
  EXPECT_GT(perCycle, 0);
  double total = 0;
  for (std::uint64_t t = 0; t < 4; ++t) total += static_cast<double>(v.at("bus_isa", t));
  EXPECT_DOUBLE_EQ(total, 4 * perCycle);
  EXPECT_NEAR(jsonNumber(text, "busMicrosPerCycle"), perCycle, 1e-6);  // 1 us per ISA access
  EXPECT_GT(jsonNumber(text, "lowerBoundMicrosPerCycle"), 0);
  EXPECT_NE(text.find("\"cpuMicrosPerCycle\":{\"median\":"), std::string::npos);

  // Per access: one timestep each, and the costs as given.
  const SimRun r2 = sim("--driver qmxdrv --board isa16 --cycles 4 --timing-cycles 0 --load " + load + " --inputs " +
                        inputs + " --vcd " + vcd + " --vcd-accesses --cost isa16=0.5 --json " + json);
  ASSERT_EQ(r2.status, 0) << r2.output;
  EXPECT_EQ(Vcd(vcd).timesteps, static_cast<int>(4 * perCycle));
  std::ifstream j2(json);
  const std::string text2((std::istreambuf_iterator<char>(j2)), std::istreambuf_iterator<char>());
  EXPECT_NEAR(jsonNumber(text2, "busMicrosPerCycle"), perCycle * 0.5, 1e-6);
}

// The headline figures of every board against values worked out by hand.
// The load writes output bytes 0..3 (the constant 0x5A: both words change in
// the first cycle only) and reads input bytes 8..11 (two words), for two
// cycles; each access class costs its own power of two, so a class priced at
// another's cost, or a count of the bound left out, changes a figure.
TEST_F(SimOutputs, ModeledTimeAndBoundOfEveryBoardByHand) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the window accesses are traced on x86_64 only (the page tracer)";
#endif
  const std::string costs =
      " --cost isa16=1 --cost isa32=2 --cost port-out16=4 --cost port-out32=8 --cost port-in16=16"
      " --cost firmware=32 --cost pci-read=64 --cost pci-write=128";
  const std::string load = file("figures.load", "out block 0 4 0x5A\nin block 8 4\n");
  const struct {
    const char* boards;
    std::vector<std::string> classes;  // accesses per cycle by class
    const char *bus, *bound;           // modeled time; lower bound: time and accesses
    double defaultBus, defaultBound;   // the same with the default costs, in the JSON
  } rows[] = {
      // Two 16-bit reads and writes at 1 us: 4 us. Bound: the two input
      // words every cycle, the two output words in one cycle of two: 2 + 1 us.
      // By default a 16-bit ISA access costs 1 us too.
      {"isa16 legacy", {"isa R16         2.0", "isa W16         2.0"}, "4.0", "3.0 us per cycle, 3.0 accesses", 4, 3},
      // One 32-bit read and one write at 2 us; bound: the read each cycle,
      // the write in one of two: 2 + 1 us, 1.5 accesses.
      // By default 1 us each: 2, bound 1 + 0.5.
      {"isa32", {"isa R32         1.0", "isa W32         1.0"}, "4.0", "3.0 us per cycle, 1.5 accesses", 2, 1.5},
      // Inputs through the firmware window (32 us a word), outputs as one
      // 32-bit port write (8 us): 64 + 8; bound 64 + 8 / 2, 2 + 0.5 accesses.
      // By default 1 us a firmware read, 1.5 us the port write: 2 + 1.5, bound 2 + 0.75.
      {"lpc", {"firmware R16    2.0", "port W32        1.0"}, "72.0", "68.0 us per cycle, 2.5 accesses", 3.5, 2.75},
      // Port reads at 16 us: 32 + 8; bound 32 + 4.
      // By default 1.5 us each: 3 + 1.5, bound 3 + 0.75.
      {"lpc-port",
       {"port R16        2.0", "port W32        1.0"},
       "40.0",
       "36.0 us per cycle, 2.5 accesses",
       4.5,
       3.75},
      // PCI reads at 64 us, a PCI write at 128 us: 128 + 128; bound 128 + 64.
      // By default 0.8 us a PCI read, 0.1 us a write: 1.6 + 0.1, bound 1.6 + 0.05.
      {"pci", {"pci R16         2.0", "pci W32         1.0"}, "256.0", "192.0 us per cycle, 2.5 accesses", 1.7, 1.65},
      // The FPGA in a virtual machine: no bus at all.
      {"vmware vmware32", {}, "0.0", "0.0 us per cycle, 0.0 accesses", 0, 0},
  };
  const SimRun help = sim("--help");
  std::istringstream lines(help.output.substr(help.output.find("  --board ")));
  std::string line;
  std::getline(lines, line);
  std::string seen = " ";
  while (std::getline(lines, line) && line.rfind("  --", 0) != 0) {
    const std::string board = line.substr(line.find_first_not_of(' '), line.find(' ', 22) - 22);
    seen += board + " ";
    SCOPED_TRACE(board);
    const auto* row = std::find_if(std::begin(rows), std::end(rows), [&](const auto& r) {
      return (" " + std::string(r.boards) + " ").find(" " + board + " ") != std::string::npos;
    });
    ASSERT_NE(row, std::end(rows)) << "no figures worked out for board " << board;
    const SimRun r =
        sim("--driver qmxdrv --board " + board + " --load " + load + " --cycles 2 --timing-cycles 0 --stats" + costs);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::size_t from = r.output.find("  accesses per cycle"), to = r.output.find("  modeled bus time");
    ASSERT_NE(from, std::string::npos) << r.output;
    std::vector<std::string> classes;
    std::istringstream c(r.output.substr(from, to - from));
    std::getline(c, line);
    while (std::getline(c, line)) classes.push_back(line.substr(4));
    EXPECT_EQ(classes, row->classes) << r.output;
    EXPECT_NE(r.output.find("  modeled bus time       " + std::string(row->bus) + " us per cycle\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("  lower bound            " + std::string(row->bound) + "\n"), std::string::npos)
        << r.output;
    const SimRun d =
        sim("--driver qmxdrv --board " + board + " --load " + load + " --cycles 2 --timing-cycles 0 --json -");
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_NEAR(jsonNumber(d.output, "busMicrosPerCycle"), row->defaultBus, 1e-9) << d.output;
    EXPECT_NEAR(jsonNumber(d.output, "lowerBoundMicrosPerCycle"), row->defaultBound, 1e-9) << d.output;
  }
  for (const auto& row : rows) {
    std::istringstream names(row.boards);
    for (std::string name; names >> name;)
      EXPECT_NE(seen.find(" " + name + " "), std::string::npos) << name << " is not in --help's board list";
  }
}

TEST_F(SimOutputs, HalvexSlaveBytesInTheVcd) {
  const std::string vcd = dir + "/h.vcd";
  const SimRun r = sim("--driver halvex --cycles 3 --timing-cycles 0 --vcd " + vcd);
  ASSERT_EQ(r.status, 0) << r.output;
  const Vcd v(vcd);
  // The sample net's station 12 has 8 output bytes; the default load writes
  // byte i of cycle c as c + i, and the loopback brings them back as inputs.
  for (std::uint64_t t = 0; t < 3; ++t) {
    EXPECT_EQ(v.at("st12_out0", t), t + 1);
    EXPECT_EQ(v.at("st12_out7", t), t + 8);
  }
}

TEST_F(SimOutputs, EveryOptionAndFileIsChecked) {
  const struct {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"--cycles 0", 2, "--cycles takes a number from 1 to 10000000"},
      {"--cycles 10000001", 2, "--cycles takes"},
      {"--cycles 12x", 2, "--cycles takes"},
      {"--board nope", 2, "unknown board 'nope'"},
      {"--cost isa=1", 2, "KEY one of isa16"},
      {"--cost isa16=-1", 2, "from 0 to 1000000"},
      {"--show some", 2, "--show takes first-last, all or none"},
      {"--vcd-accesses", 2, "goes with --vcd"},
      {"--frobnicate", 2, "unknown option"},
      {"--net", 2, "--net needs a value"},
      {"--net ''", 2, "--net needs a value, not an empty one"},
      {"--replay ''", 2, "--replay needs a value, not an empty one"},
      {"--load " + file("a", "in block 0\n"), 1, "a:1: fields: block BYTE SIZE"},
      {"--load " + file("b", "# c\nout bit 3 light\nout block 5 70000\n"), 1,
       "b:3: SIZE: a byte count from 1 to 65536"},
      {"--load " + file("c", "sideways block 1 1\n"), 1, "c:1: direction: in or out"},
      {"--load " + file("d", "out block 0 4 0x100\n"), 1, "d:1: VALUE: light, count, half or a byte"},
      {"--load " + file("e", "# nothing\n"), 1, "names no access"},
      {"--inputs " + file("f", "0 byte 1 2\n"), 1, "f:1: CYCLE: a cycle from 1 to 10000000"},
      {"--inputs " + file("g", "1 bit 9 2\n"), 1, "g:1: VALUE: 0 or 1"},
      {"--inputs " + file("h", "1 word 9 2\n"), 1, "h:1: kind: byte or bit"},
      {"--load " + dir + "/missing", 1, "cannot read the load file"},
  };
  for (const auto& c : cases) {
    const SimRun r = sim("--driver qmxdrv " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("== qmxdrv"), std::string::npos) << c.args << ": a library ran before the check";
  }
}

// A long run holds what a short one holds: the port accesses of the port
// boards are not kept, the timed cycles' CPU times are a bounded sample.
TEST(SimMemory, LongRunsHoldWhatShortRunsHold) {
  const struct {
    std::vector<std::string> args;
    std::string shortRun, longRun;
  } cases[] = {
      {{"--driver", "qmxdrv", "--board", "lpc-port", "--no-trace", "--timing-cycles", "0", "--cycles"},
       "2000",
       "30000"},
      {{"--driver", "halvex", "--cycles", "1", "--timing-cycles"}, "2000", "300000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = c.args, b = c.args;
    a.push_back(c.shortRun);
    b.push_back(c.longRun);
    const auto [small, smallStatus] = maxRss(a);
    const auto [large, largeStatus] = maxRss(b);
    ASSERT_EQ(smallStatus, 0);
    ASSERT_EQ(largeStatus, 0);
    std::cout << c.args[1] << " " << c.args.back() << ": max RSS " << small << " KiB for " << c.shortRun << ", "
              << large << " KiB for " << c.longRun << "\n";
    EXPECT_LT(large - small, 2 * 1024) << c.args[1] << " " << c.args.back() << ": " << small << " KiB for "
                                       << c.shortRun << ", " << large << " KiB for " << c.longRun;
  }
}

TEST_F(SimOutputs, VcdHeaderInitialValuesAndModeledTime) {
  // halvex: no bus signals, every slave byte from time 0 on, 1 us a cycle.
  const std::string vcd = dir + "/h.vcd";
  ASSERT_EQ(sim("--driver halvex --cycles 3 --timing-cycles 0 --vcd " + vcd).status, 0);
  const Vcd h(vcd);
  EXPECT_TRUE(h.header);
  EXPECT_TRUE(h.dumpvars);
  EXPECT_EQ(h.timescale, "1ns");
  EXPECT_EQ(h.times, (std::vector<std::uint64_t>{0, 1000, 2000}));
  EXPECT_FALSE(h.nameOf.empty());
  for (const auto& [id, name] : h.nameOf) {
    EXPECT_NE(name.rfind("bus_", 0), 0u) << name << " is declared and never set";
    EXPECT_TRUE(h.values.count(name) != 0 && h.values.at(name).count(0) != 0) << name << " has no value at time 0";
  }
  // A fixed period.
  ASSERT_EQ(sim("--driver halvex --cycles 3 --timing-cycles 0 --period 250 --vcd " + vcd).status, 0);
  EXPECT_EQ(Vcd(vcd).times, (std::vector<std::uint64_t>{0, 250000, 500000}));
  // Untraced qmxdrv: words only, valued from time 0 on.
  ASSERT_EQ(sim("--driver qmxdrv --no-trace --cycles 2 --timing-cycles 0 --vcd " + vcd).status, 0);
  const Vcd u(vcd);
  EXPECT_TRUE(u.header && u.dumpvars);
  EXPECT_EQ(u.times, (std::vector<std::uint64_t>{0, 1000}));
  for (const auto& [id, name] : u.nameOf) {
    EXPECT_NE(name.rfind("bus_", 0), 0u) << name << " is declared and never set";
    EXPECT_TRUE(u.values.count(name) != 0 && u.values.at(name).count(0) != 0) << name << " has no value at time 0";
  }
#if !defined(__x86_64__)
  GTEST_SKIP() << "the window accesses are traced on x86_64 only (the page tracer)";
#endif
  // Traced: each cycle lasts its modeled bus time, 1 us per 16-bit ISA access;
  // the access counts are decimal integers.
  ASSERT_EQ(sim("--driver qmxdrv --board isa16 --cycles 3 --timing-cycles 0 --vcd " + vcd).status, 0);
  const Vcd q(vcd);
  EXPECT_TRUE(q.header && q.dumpvars);
  EXPECT_EQ(q.typeOf.at("bus_isa"), "integer");
  ASSERT_EQ(q.times.size(), 3u);
  for (std::uint64_t t = 0; t < 2; ++t) {
    EXPECT_GT(q.at("bus_isa", t), 0u);
    EXPECT_EQ(q.times[t + 1] - q.times[t], 1000 * q.at("bus_isa", t)) << "cycle " << t + 1;
  }
  for (const auto& [id, name] : q.nameOf)
    EXPECT_TRUE(q.values.count(name) != 0 && q.values.at(name).count(0) != 0) << name << " has no value at time 0";
  // Per access: each at its modeled start, 0.5 us apart, and times rise even
  // where accesses cost nothing.
  ASSERT_EQ(
      sim("--driver qmxdrv --board isa16 --cycles 2 --timing-cycles 0 --vcd-accesses --cost isa16=0.5 --vcd " + vcd)
          .status,
      0);
  const Vcd a(vcd);
  ASSERT_GT(a.times.size(), 2u);
  EXPECT_TRUE(a.dumpvars);
  for (std::size_t i = 1; i < a.times.size(); ++i) EXPECT_EQ(a.times[i] - a.times[i - 1], 500u) << i;
  ASSERT_EQ(sim("--driver qmxdrv --board isa16 --cycles 2 --timing-cycles 0 --vcd-accesses --cost isa16=0 --vcd " + vcd)
                .status,
            0);
  const Vcd z(vcd);
  for (std::size_t i = 1; i < z.times.size(); ++i) EXPECT_GT(z.times[i], z.times[i - 1]) << i;
}

TEST_F(SimOutputs, JsonOnStandardOutputIsOneDocumentOfTheWholeRun) {
  const SplitRun q =
      simSplit("--driver qmxdrv --board isa16 --cycles 3 --timing-cycles 5 --cost pci-read=0.7 --json -", dir);
  ASSERT_EQ(q.status, 0) << q.err;
  ASSERT_FALSE(q.out.empty());
  EXPECT_EQ(q.out.front(), '{');
  EXPECT_EQ(q.out.find('\n'), q.out.size() - 1) << q.out;  // one line: the document
  EXPECT_EQ(q.out.substr(q.out.size() - 2), "}\n");
  for (const char* key : {"\"driver\":\"qmxdrv\"", "\"board\":\"isa16\"",
                          "\"options\":{\"cycles\":3,\"timingCycles\":5", "\"costsMicros\":{\"isa16\":1.000",
                          "\"pci-read\":0.700", "\"--cost pci-read=0.7\"", "\"statistics\":{\"cycles\":3"})
    EXPECT_NE(q.out.find(key), std::string::npos) << key << " missing in " << q.out;
  EXPECT_NE(q.err.find("== qmxdrv"), std::string::npos) << "the text goes to standard error";
  EXPECT_NE(q.err.find("-- statistics"), std::string::npos);
  const SplitRun h = simSplit("--driver halvex --cycles 2 --timing-cycles 0 --json -", dir);
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out.front(), '{');
  EXPECT_NE(h.out.find("\"driver\":\"halvex\""), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("sample.net\""), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("== halvex"), std::string::npos);
}

// What people read: each view says what the driver did, with halvex's bytes
// labelled by their slave's station and addresses in one style (host bytes;
// a bit by its bit address and as byte and bit side by side).
TEST_F(SimOutputs, CycleViewsAndStatsOnly) {
  const SimRun h = sim("--driver halvex --cycles 1 --timing-cycles 0 --show all");
  ASSERT_EQ(h.status, 0) << h.output;
  // The sample net's station 12: outputs at host byte 3 (8 bytes), inputs at byte 6.
  for (const char* line : {"  out st12  @3     01 02 03 04 05 06 07 08\n", "  in st3    @0     00 00\n",
                           "  st12 out  @3     01 02 03 04 05 06 07 08\n", "  st5 in    @2     00 00 00 00\n"})
    EXPECT_NE(h.output.find(line), std::string::npos) << line << "missing in\n" << h.output;
  const std::string load = file("bits.load", "in bit 72\nout bit 12 1\n");
  const SimRun b = sim("--driver halvex --load " + load + " --cycles 1 --timing-cycles 0");
  EXPECT_NE(b.output.find("  in bit    72     = byte 9 bit 0: 0 (st12)\n"), std::string::npos) << b.output;
  EXPECT_NE(b.output.find("  out bit   12     = byte 1 bit 4: 1 (st3)\n"), std::string::npos) << b.output;

  // --stats: each driver's heading and its statistics, nothing else.
  const SimRun s = sim("--stats --cycles 2 --timing-cycles 0");
  ASSERT_EQ(s.status, 0) << s.output;
  std::istringstream lines(s.output);
  int headings = 0, statistics = 0;
  for (std::string line; std::getline(lines, line);) {
    headings += line.rfind("== ", 0) == 0;
    statistics += line == "-- statistics";
    EXPECT_TRUE(line.rfind("== ", 0) == 0 || line == "-- statistics" || line.rfind("  ", 0) == 0) << line;
  }
  EXPECT_EQ(headings, 2);
  EXPECT_EQ(statistics, 2);
  for (const char* part : {"-- driver log", "-- table words", "-- cycle", "-- configuration"})
    EXPECT_EQ(s.output.find(part), std::string::npos) << part;
}

// The built-in load's running light, as world/load.h and docs/simulator.md state
// it: output bit op i (one in each of output bytes 0..15) is on in the
// cycles c with c mod 16 = i, each coming on again 16 cycles later; the
// block's byte i is 1 << ((c + i) mod 8).
TEST_F(SimOutputs, RunningLightPeriod) {
  const std::string vcd = dir + "/l.vcd";
  ASSERT_EQ(sim("--driver qmxdrv --no-trace --cycles 34 --timing-cycles 0 --vcd " + vcd).status, 0);
  const Vcd v(vcd);
  for (std::uint64_t c = 1; c <= 34; ++c) {
    for (std::uint32_t byte = 0; byte < 16; ++byte) {
      const std::uint64_t word =
          v.at("out_w" + std::string(byte / 2 < 10 ? "00" : "0") + std::to_string(byte / 2), c - 1);
      const std::uint64_t bits = byte % 2 == 0 ? word & 0xFF : word >> 8;
      EXPECT_EQ(bits, c % 16 == byte ? 1u << (byte % 8) : 0u) << "cycle " << c << ", output byte " << byte;
    }
    EXPECT_EQ(v.at("out_w008", c - 1) & 0xFF, 1u << (c % 8)) << "cycle " << c << ", block byte 0";
  }
}

// Settings take effect from their cycle on, whatever their order in the file.
TEST_F(SimOutputs, StimulusInAnyLineOrder) {
  const std::string load = file("s.load", "in block 0 2\n");
  const std::string inputs = file("s.stim", "3 byte 0 0x33\n1 byte 1 0x11\n2 byte 0 0x22\n");
  const std::string vcd = dir + "/s.vcd";
  ASSERT_EQ(sim("--driver qmxdrv --no-trace --cycles 4 --timing-cycles 0 --load " + load + " --inputs " + inputs +
                " --vcd " + vcd)
                .status,
            0);
  const Vcd v(vcd);
  EXPECT_EQ(v.at("in_w000", 0), 0x1100u);
  EXPECT_EQ(v.at("in_w000", 1), 0x1122u);
  EXPECT_EQ(v.at("in_w000", 2), 0x1133u);
  EXPECT_EQ(v.at("in_w000", 3), 0x1133u);
}

// --- the bus (--bus): the master on halvex's area, the net's slaves on the
// modeled line ---------------------------------------------------------------

// The sample net with its baud rate code replaced when asked (06: 1.5
// Mbit/s) and words added to the line of one station.
std::string busNet(const std::string& dir, const char* code, int station = 0, const std::string& words = "") {
  std::ifstream in(SAMPLE_NET);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (code != nullptr) {
    const std::string from = "param=0B,1F,02,0B,";
    const std::size_t at = s.find(from);
    if (at == std::string::npos) return "";
    s.replace(at, from.size(), std::string("param=0B,1F,02,") + code + ",");
  }
  if (station != 0) {
    const std::size_t at = s.find("station=" + std::to_string(station) + " ");
    if (at == std::string::npos) return "";
    s.insert(s.find('\n', at), " " + words);
  }
  const std::string path = dir + "/bus" + (code ? code : "") + "_" + std::to_string(station) + ".net";
  std::ofstream(path) << s;
  return path;
}

// One slave's object in the JSON's bus section.
std::string busSlave(const std::string& json, int station) {
  const std::size_t bus = json.find("\"bus\":{");
  if (bus == std::string::npos) return "";
  const std::size_t at = json.find("{\"station\":" + std::to_string(station) + ",", bus);
  return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at + 1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "  LABEL @ADDR xx xx": the bytes of the first line that starts so after `from`.
std::vector<int> shownBytes(const std::string& text, const std::string& label, std::size_t from) {
  const std::size_t at = text.find("  " + label + " ", from);
  if (at == std::string::npos) return {};
  std::istringstream line(text.substr(at, text.find('\n', at) - at));
  std::string w;
  std::vector<int> v;
  while (line >> w)
    if (w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
        std::isxdigit(static_cast<unsigned char>(w[1])))
      v.push_back(std::stoi(w, nullptr, 16));
  return v;
}

// The sample net at 1.5 Mbit/s with two bus cycles a PLC cycle: every slave
// in data exchange, the host's outputs at every slave, the slaves' echo in
// the host's reads one PLC cycle later, the status in the JSON, the
// signals in the VCD, the bus cycle beside its floor.
TEST_F(SimOutputs, BusExchangesTheHostsDataWithEverySlave) {
  const std::string net = busNet(dir, "06"), json = dir + "/bus.json", vcd = dir + "/bus.vcd";
  const SplitRun r = simSplit("--driver halvex --net " + net +
                                  " --bus --bus-cycles 2 --cycles 6 --timing-cycles 0 --json " + json + " --vcd " + vcd,
                              dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string j = readFile(json);
  EXPECT_EQ(jsonNumber(j, "baud"), 1500000);
  EXPECT_EQ(jsonNumber(j, "busCyclesPerPlcCycle"), 2);
  EXPECT_EQ(jsonNumber(j, "busCycles"), 12);
  // The floor by hand: Data_Exchange request and answer characters, Tsdr
  // (at least 11) and TID1 (the net's TSET 3, TQUI 0: 35 + 2 x 3 + 0 = 41):
  // station 3 (2 out, 2 in): 11 + 11 characters; station 5 (1 out, 4 in):
  // 10 + 13; station 12 (8 out, 8 in, SD3 both ways): 14 + 14. 73 x 11 + 3
  // x 11 + 3 x 41 = 959. The steady cycle is the floor: nothing else on
  // the wire, no gap longer than the bus parameters ask for.
  EXPECT_EQ(jsonNumber(j, "floorBits"), 959);
  EXPECT_EQ(jsonNumber(j, "last"), 959);
  EXPECT_NE(r.out.find("  floor                  959 bit times = 639.3 us"), std::string::npos) << r.out;
  const std::size_t last = r.out.find("-- cycle 6\n");
  ASSERT_NE(last, std::string::npos) << r.out;
  const Vcd v(vcd);
  const struct {
    int station;
    std::size_t in, out;
  } slaves[] = {{3, 2, 2}, {5, 4, 1}, {12, 8, 8}};
  for (const auto& s : slaves) {
    SCOPED_TRACE("station " + std::to_string(s.station));
    const std::string st = "st" + std::to_string(s.station);
    const std::string js = busSlave(j, s.station);
    EXPECT_NE(js.find("\"state\":\"data exchange\""), std::string::npos) << js;
    EXPECT_EQ(jsonNumber(js, "dataExchanges"), 12) << js;
    EXPECT_EQ(jsonNumber(js, "slaveDataExchanges"), 12) << js;
    EXPECT_EQ(jsonNumber(js, "timeouts"), 0) << js;
    EXPECT_EQ(jsonNumber(js, "timesLost"), 0) << js;
    // The default load writes byte i of cycle c as c + i: the slave holds
    // cycle 6's, the host read cycle 5's back (the rest of the inputs zero).
    std::string at;
    for (std::size_t k = 0; k < s.out; ++k) at += (k ? "," : "") + std::to_string(6 + k);
    EXPECT_NE(js.find("\"outputsAtSlave\":[" + at + "]"), std::string::npos) << js;
    std::vector<int> slave, in;
    for (std::size_t k = 0; k < s.out; ++k) slave.push_back(static_cast<int>(6 + k));
    for (std::size_t k = 0; k < s.in; ++k) in.push_back(k < s.out ? static_cast<int>(5 + k) : 0);
    EXPECT_EQ(shownBytes(r.out, "at slave", r.out.find("  " + st + " ", r.out.find("-- bus"))), slave);
    EXPECT_EQ(shownBytes(r.out, "in " + st, last), in);
    EXPECT_NE(r.out.find("  " + st + std::string(5 - st.size() + 1, ' ') + "data exchange "), std::string::npos);
    // The VCD: the state (6, data exchange) and two requests a PLC cycle.
    EXPECT_EQ(v.typeOf.count(st + "_state"), 1u);
    EXPECT_EQ(v.typeOf.count(st + "_requests"), 1u);
    EXPECT_EQ(v.at(st + "_state", 5), 6u);
    EXPECT_EQ(v.at(st + "_requests", 5) - v.at(st + "_requests", 4), 2u);
  }
  EXPECT_NE(r.err.find("station 5: min_Tsdr 0 is below 11 bit times"), std::string::npos) << r.err;
}

// The bus's refusals, the sample net at its own rate, and a slave fault of
// the net file in the status.
TEST_F(SimOutputs, BusRefusalsRatesAndFaults) {
  const struct {
    std::string args;
    int status;
    std::string says;
  } refused[] = {
      {"--driver qmxdrv --bus", 2, "--bus has an effect on halvex only"},
      {"--driver halvex --bus-cycles 2", 2, "--bus-cycles goes with --bus"},
      {"--driver halvex --bus --bus-cycles 0", 2, "--bus-cycles takes a number from 1 to 1000"},
  };
  for (const auto& c : refused) {
    const SimRun r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
  EXPECT_NE(sim("--help").output.find("  --bus-cycles N"), std::string::npos);

  // At its own 45.45 kbit/s the sample net's bus cycle is longer than
  // station 5's watchdog: said at start-up, and station 5 drops out.
  const std::string json = dir + "/own.json";
  SplitRun r = simSplit("--driver halvex --bus --cycles 6 --timing-cycles 0 --json " + json, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("iodrv-sim: halvex: bus: station 5: watchdog 10 ms is shorter than the bus cycle"),
            std::string::npos)
      << r.err;
  std::string j = readFile(json);
  EXPECT_EQ(jsonNumber(j, "baud"), 45450);
  EXPECT_GT(jsonNumber(busSlave(j, 5), "watchdogExpiries"), 0) << j;
  EXPECT_NE(j.find("\"startUpReport\":[\""), std::string::npos) << j;

  // Station 3 never answers: not in data exchange, its timeouts counted,
  // its inputs in the host's reads zero; the others exchange every cycle.
  r = simSplit("--driver halvex --net " + busNet(dir, "06", 3, "silent=1") +
                   " --bus --cycles 4 --timing-cycles 0 --json " + json,
               dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  j = readFile(json);
  const std::string s3 = busSlave(j, 3);
  EXPECT_EQ(s3.find("\"state\":\"data exchange\""), std::string::npos) << s3;
  EXPECT_GT(jsonNumber(s3, "timeouts"), 0) << s3;
  EXPECT_EQ(jsonNumber(s3, "dataExchanges"), 0) << s3;
  EXPECT_EQ(shownBytes(r.out, "in st3", r.out.find("-- cycle 4\n")), (std::vector<int>{0, 0}));
  for (int st : {5, 12}) {
    EXPECT_NE(busSlave(j, st).find("\"state\":\"data exchange\""), std::string::npos) << j;
    EXPECT_EQ(jsonNumber(busSlave(j, st), "dataExchanges"), 4) << j;
  }

  // The stimulus sets the slaves' inputs (no echo then): station 12's first
  // input byte (host byte 6) from cycle 2 on reaches the host's reads by
  // Data_Exchange; its other inputs stay zero.
  r = simSplit("--driver halvex --net " + busNet(dir, "06") + " --bus --cycles 4 --timing-cycles 0 --inputs " +
                   file("bus.stim", "2 byte 6 0x5A\n2 byte 2 7\n"),
               dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(shownBytes(r.out, "in st12", r.out.find("-- cycle 4\n")), (std::vector<int>{0x5A, 0, 0, 0, 0, 0, 0, 0}))
      << r.out;
  EXPECT_EQ(shownBytes(r.out, "in st5", r.out.find("-- cycle 4\n")), (std::vector<int>{7, 0, 0, 0})) << r.out;

  // --stats: the bus cycle and its floor among the statistics.
  const SimRun st = sim("--driver halvex --bus --stats --cycles 2 --timing-cycles 0");
  EXPECT_NE(st.output.find("-- statistics\n"), std::string::npos) << st.output;
  EXPECT_NE(st.output.find("\n  bus cycle, last "), std::string::npos) << st.output;
  EXPECT_NE(st.output.find("\n  floor                  959 bit times = 21100.1 us"), std::string::npos) << st.output;
  EXPECT_EQ(st.output.find("-- bus"), std::string::npos) << st.output;

  // Without --bus: no bus section, no bus in the JSON.
  r = simSplit("--driver halvex --cycles 2 --timing-cycles 0 --json " + json, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("-- bus"), std::string::npos);
  EXPECT_EQ(readFile(json).find("\"bus\""), std::string::npos);
}

}  // namespace
