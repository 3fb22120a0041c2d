// iodrv-sim's outputs read back: the VCD file, the JSON statistics, the load
// and the stimulus as they reach the board, and the checking of every option
// and input file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SimRun {
  int status;
  std::string output;
};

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

// A VCD file read back: each signal's value at each timestep.
struct Vcd {
  std::map<std::string, std::string> nameOf; // id -> name
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> values;
  std::uint64_t lastTime = 0;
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
      } else if (!w.empty() && w[0] == '#') {
        now = std::stoull(w.substr(1));
        lastTime = now;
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
  // The value in force at time t.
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
  const SimRun r = sim("--driver qmxdrv --board isa16 --cycles 4 --timing-cycles 10 --load " + load + " --inputs " + inputs +
                    " --vcd " + vcd + " --json " + json);
  ASSERT_EQ(r.status, 0) << r.output;
  const Vcd v(vcd);
  ASSERT_EQ(v.timesteps, 4);
  for (std::uint64_t t = 0; t < 4; ++t) {
    EXPECT_EQ(v.at("out_w008", t), 0x5A5Au) << t;
    EXPECT_EQ(v.at("out_w000", t), (t + 1) % 2 == 1 ? 0x08u : 0u) << t; // bit 3 follows the cycle's parity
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
  EXPECT_NEAR(jsonNumber(text, "busMicrosPerCycle"), perCycle, 1e-6); // 1 us per ISA access
  EXPECT_GT(jsonNumber(text, "lowerBoundMicrosPerCycle"), 0);
  EXPECT_NE(text.find("\"cpuMicrosPerCycle\":{\"median\":"), std::string::npos);

  // Per access: one timestep each, and the costs as given.
  const SimRun r2 = sim("--driver qmxdrv --board isa16 --cycles 4 --timing-cycles 0 --load " + load + " --inputs " + inputs +
                     " --vcd " + vcd + " --vcd-accesses --cost isa16=0.5 --json " + json);
  ASSERT_EQ(r2.status, 0) << r2.output;
  EXPECT_EQ(Vcd(vcd).timesteps, static_cast<int>(4 * perCycle));
  std::ifstream j2(json);
  const std::string text2((std::istreambuf_iterator<char>(j2)), std::istreambuf_iterator<char>());
  EXPECT_NEAR(jsonNumber(text2, "busMicrosPerCycle"), perCycle * 0.5, 1e-6);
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
      {"--load " + file("a", "in block 0\n"), 1, "a:1: fields: block BYTE SIZE"},
      {"--load " + file("b", "# c\nout bit 3 light\nout block 5 70000\n"), 1, "b:3: SIZE: a byte count from 1 to 65536"},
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

} // namespace
