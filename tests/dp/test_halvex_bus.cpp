// The real halvex library in the simulated host, configured from the sample
// net, with the master on its area (by the address IODrvFctGetIORange
// reports) and the net's simulated slaves on the modeled line: the host's
// outputs reach every slave, every slave's inputs reach the host's reads.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "dp/master.h"
#include "tests/integration/driver_fixture.h"
#include "world/dp_slave.h"
#include "world/profibus_net.h"

namespace {

// The sample net, with its bus line's baud rate code replaced when asked,
// and words added to the slave lines of the stations given.
std::string sample_net(const char* code = nullptr, std::vector<std::pair<int, std::string>> add = {}) {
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
  for (const auto& [station, words] : add) {
    const std::string key = "station=" + std::to_string(station) + " ";
    const std::size_t at = s.find(key);
    if (at == std::string::npos) return "";
    s.insert(s.find('\n', at), " " + words);
  }
  // ctest runs each case in a process of its own, several at once: the
  // process id keeps one case's net file from another's.
  static int files = 0;
  const std::string path =
      ::testing::TempDir() + "dp_bus_" + std::to_string(getpid()) + "_" + std::to_string(files++) + ".net";
  std::ofstream(path) << s;
  return path;
}

// (Public, with a body of its own, so the fault table can make a fresh one
// per row.)
class HalvexBus : public ::testing::Test {
 public:
  void TestBody() override {}

  TestedDriver d{Library{&kHalvex, Build::Native}};
  ProfibusNet net;
  std::unique_ptr<world::ModeledLine> line;
  std::vector<std::unique_ptr<world::DpSlave>> slaves;
  std::unique_ptr<dp::Master> master;
  void* area = nullptr;

  void configure() {
    d.IODrvFctStartConfigureIONet(0);
    for (std::size_t i = 0; i < net.slaves.size(); ++i)
      d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
    d.IODrvFctConfigureDevice(&net.busDesc, 0);
  }
  void bring_up(const std::string& path) {
    std::string error;
    const bool loaded = loadNet(path, net, error);
    std::remove(path.c_str());
    ASSERT_TRUE(loaded) << error;
    ASSERT_TRUE(d.loaded()) << d.error();
    ASSERT_EQ(d.init(), 1);
    configure();
    IODrvWord offset = 0, size = 0;
    ASSERT_EQ(d.IODrvFctGetIORange(&offset, &size), 1);
    ASSERT_EQ(size, sizeof(ProcessArea));
    area = reinterpret_cast<void*>(offset);
    const std::uint32_t code = static_cast<const ProcessArea*>(area)->ulBusParam3;
    ASSERT_NE(dp::timing_for_code(code), nullptr);
    line = std::make_unique<world::ModeledLine>(dp::timing_for_code(code)->baud);
    for (const NetSlave& s : net.slaves) {
      slaves.push_back(std::make_unique<world::DpSlave>(world::slave_config(s)));
      line->attach(*slaves.back());
    }
    master = std::make_unique<dp::Master>(area, *line);
    master->start();
  }
  void cycles(int n) {
    for (int k = 0; k < n; ++k) master->cycle();
  }
};

TEST_F(HalvexBus, SampleNetAtOnePointFiveMbitExchangesTheHostsData) {
  bring_up(sample_net("06"));
  EXPECT_EQ(master->address(), 2);
  for (const NetSlave& s : net.slaves) EXPECT_TRUE(master->live(static_cast<std::uint8_t>(s.station))) << s.station;
  EXPECT_FALSE(master->live(4));
  cycles(3);
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    EXPECT_EQ(master->state(static_cast<int>(i)), dp::SlaveState::data_exch) << master->describe(static_cast<int>(i));
    EXPECT_EQ(slaves[i]->state(), world::DpSlave::State::data_exch);
  }
  EXPECT_FALSE(master->operating());
  // The host's PLC cycle writes each slave's outputs through halvex.
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    const NetSlave& s = net.slaves[i];
    std::vector<std::uint8_t> out(s.outBits / 8);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(0x10 * (i + 1) + k + 1);
    ASSERT_EQ(d.IODrvFctWriteOutputs(s.outStart / 8, static_cast<std::int32_t>(out.size()), out.data(), 0), 1);
  }
  cycles(2);
  EXPECT_TRUE(master->operating());
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    const NetSlave& s = net.slaves[i];
    EXPECT_FALSE(slaves[i]->clear_data());
    for (std::size_t k = 0; k < s.outBits / 8; ++k)
      EXPECT_EQ(slaves[i]->outputs()[k], 0x10 * (i + 1) + k + 1) << "station " << s.station << " output " << k;
    // By the echo rule the outputs come back as inputs, the rest zero.
    std::vector<std::uint8_t> in(s.inBits / 8, 0xEE);
    ASSERT_EQ(d.IODrvFctReadInputs(s.inStart / 8, static_cast<std::int32_t>(in.size()), in.data(), 0), 1);
    for (std::size_t k = 0; k < in.size(); ++k)
      EXPECT_EQ(in[k], k < s.outBits / 8 ? 0x10 * (i + 1) + k + 1 : 0) << "station " << s.station << " input " << k;
  }
  // Inputs the test sets on each slave.
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    slaves[i]->echo = false;
    for (std::size_t k = 0; k < dp::MAX_IO; ++k) slaves[i]->inputs()[k] = static_cast<std::uint8_t>(0xA0 + i * 16 + k);
  }
  cycles(1);
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    const NetSlave& s = net.slaves[i];
    std::vector<std::uint8_t> in(s.inBits / 8);
    ASSERT_EQ(d.IODrvFctReadInputs(s.inStart / 8, static_cast<std::int32_t>(in.size()), in.data(), 0), 1);
    for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(in[k], 0xA0 + i * 16 + k) << "station " << s.station;
    const auto& rec = static_cast<ProcessArea*>(area)->aModule[i];
    EXPECT_EQ(rec.abReserved[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::data_exch));
    EXPECT_EQ(rec.abReserved[dp::status::DATA_EXCHANGES], 6);
    EXPECT_EQ(rec.abReserved[dp::status::LIVE], 1);
  }
  // Records not in use are left as halvex built them.
  const ProcessArea& a = *static_cast<ProcessArea*>(area);
  for (int i = 3; i < MAX_MODULES; ++i)
    for (std::size_t k = 0; k < sizeof a.aModule[i]; ++k)
      ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(&a.aModule[i])[k], 0) << "record " << i << " byte " << k;
}

// At its own 45.45 kbit/s the sample net's bus cycle is longer than station
// 5's 10 ms watchdog: reported at start-up with both figures, with station
// 5's min_Tsdr of 0 and station 12's record without Lock_Req; the slave's
// watchdog expires, and the other two exchange data undisturbed.
TEST_F(HalvexBus, SampleNetAtItsOwnRateReportsWhatItCannotMeet) {
  bring_up(sample_net());
  std::string all;
  for (const std::string& m : master->messages) all += m + "\n";
  EXPECT_NE(all.find("station 5: min_Tsdr 0 is below 11 bit times"), std::string::npos) << all;
  EXPECT_NE(all.find("station 5: watchdog 10 ms is shorter than the bus cycle of"), std::string::npos) << all;
  EXPECT_NE(all.find("station 12: the record asks for no Lock_Req"), std::string::npos) << all;
  EXPECT_EQ(all.find("station 3: watchdog"), std::string::npos) << all;
  cycles(6);
  // Set_Prm from halvex's records, byte for byte: station 12 without
  // Lock_Req as its record asks (Station_Status 08), station 5 with its
  // min_Tsdr of 0 unchanged.
  std::vector<std::vector<std::uint8_t>> prm;
  for (const auto& e : line->log)
    if (e.from_master && e.octets.size() > 9 && e.octets[0] == 0x68 && e.octets[7] == dp::sap::SET_PRM)
      prm.push_back(e.octets);
  using V = std::vector<std::uint8_t>;
  auto has = [&](const V& v) { return std::find(prm.begin(), prm.end(), v) != prm.end(); };
  EXPECT_TRUE(has(V{0x68, 0x0D, 0x0D, 0x68, 0x8C, 0x82, 0x5D, 0x3D, 0x3E, 0x08, 0x05, 0x02, 0x07, 0x47, 0x11, 0x00,
                    0x01, 0x55, 0x16}));
  EXPECT_TRUE(has(
      V{0x68, 0x0C, 0x0C, 0x68, 0x85, 0x82, 0x5D, 0x3D, 0x3E, 0xB8, 0x01, 0x01, 0x00, 0x0A, 0x12, 0x00, 0xB5, 0x16}));
  EXPECT_GT(slaves[1]->watchdog_expiries, 0u);
  for (int i : {0, 2}) {
    EXPECT_EQ(master->state(i), dp::SlaveState::data_exch);
    EXPECT_EQ(master->counters(i).times_lost, 0u);
    EXPECT_EQ(master->counters(i).data_exchanges, 6u);
  }
  const double cycle_ms = 1000.0 * static_cast<double>(master->last_cycle_bits()) / 45450.0;
  EXPECT_GT(cycle_ms, 10.0);
}

// IODrvFctConfigureDevice rebuilds the area while the master runs (and
// clears it first): a record whose ident changed is parameterised again
// (the slave, still the old one, answers with Prm_Fault), the others go on,
// and the status comes back into abReserved.
TEST_F(HalvexBus, RebuiltAreaParameterisesTheChangedSlaveAgain) {
  bring_up(sample_net("06"));
  cycles(2);
  auto set_prms = [&](std::uint8_t station) {
    int n = 0;
    for (const auto& e : line->log)
      if (e.from_master && e.octets.size() > 9 && e.octets[0] == 0x68 && (e.octets[4] & 0x7F) == station &&
          e.octets[7] == dp::sap::SET_PRM)
        ++n;
    return n;
  };
  EXPECT_EQ(set_prms(3), 1);
  EXPECT_EQ(set_prms(12), 1);
  // Station 12's record gets another Ident_Number; the slave keeps its own.
  net.slaves[2].ident = 0x4712;
  net.slaves[2].buildBlocks();
  configure();
  EXPECT_EQ(static_cast<ProcessArea*>(area)->aModule[0].abReserved[dp::status::STATE], 0);
  cycles(1);
  EXPECT_EQ(set_prms(3), 1);
  EXPECT_EQ(set_prms(12), 2);
  const ProcessArea& a = *static_cast<ProcessArea*>(area);
  EXPECT_EQ(master->state(0), dp::SlaveState::data_exch);
  EXPECT_EQ(a.aModule[0].abReserved[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::data_exch));
  EXPECT_EQ(master->state(2), dp::SlaveState::wait_diag);
  EXPECT_EQ(a.aModule[2].abReserved[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::wait_diag));
  EXPECT_NE(a.aModule[2].abReserved[dp::status::DIAG] & dp::diag::PRM_FAULT, 0);
  EXPECT_EQ(a.aModule[2].abInputs[0], 0);
}

// The slave faults of the net file, alone and two at once: the status the
// master writes for the faulty slave, what its inputs hold, every other
// slave exchanging on with its inputs, the bus cycle bounded, and recovery
// when the fault ends.
TEST_F(HalvexBus, FaultTable) {
  struct Fault {
    int record;  // 0: station 3, 1: station 5, 2: station 12
    const char* words;
  };
  enum class Expect { lost, exchanging, cfg_fault };
  struct Row {
    const char* name;
    std::vector<Fault> faults;
    std::vector<Expect> expect;
  } rows[] = {
      {"never answers", {{0, "silent=1"}}, {Expect::lost}},
      {"answers after the slot time", {{1, "late=400"}}, {Expect::lost}},
      {"answers late within the slot time", {{1, "late=90"}}, {Expect::exchanging}},
      {"every 3rd FCS wrong", {{2, "badfcs=3"}}, {Expect::exchanging}},
      {"Cfg_Fault", {{0, "cfgfault=1"}}, {Expect::cfg_fault}},
      {"extended diagnosis", {{2, "extdiag=03,AA,BB"}}, {Expect::exchanging}},
      {"drops out after 3 exchanges for 4 requests", {{1, "dropout=3,4"}}, {Expect::exchanging}},
      {"silent and every 2nd FCS wrong", {{0, "silent=1"}, {2, "badfcs=2"}}, {Expect::lost, Expect::exchanging}},
      {"Cfg_Fault and late", {{0, "cfgfault=1"}, {1, "late=400"}}, {Expect::cfg_fault, Expect::lost}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<int, std::string>> add;
    const int stations[3] = {3, 5, 12};
    for (const Fault& f : row.faults) add.push_back({stations[f.record], f.words});
    HalvexBus t;  // a fresh host, net and line per row
    t.bring_up(sample_net("06", add));
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < 3; ++i) {
      t.slaves[i]->echo = false;
      for (std::size_t k = 0; k < dp::MAX_IO; ++k)
        t.slaves[i]->inputs()[k] = static_cast<std::uint8_t>(0x30 * (i + 1) + k);
    }
    auto faulty = [&](int i) {
      for (const Fault& f : row.faults)
        if (f.record == i) return true;
      return false;
    };
    // The bound: per slave at most seven transactions a cycle (the start-up
    // sequence and a diagnosis), each repeated up to the retry limit, each
    // at most the longest request here, the slot time or the answer, TID1.
    const dp::Master& m = *t.master;
    const std::uint32_t per_try =
        dp::wire_bits(21) + std::max<std::uint32_t>(m.slot_bits(), 400 + dp::wire_bits(17)) + m.tid1_bits();
    const std::uint64_t bound = 3u * 7u * (1u + m.timing().retry_limit) * per_try;
    const ProcessArea& a = *static_cast<ProcessArea*>(t.area);
    for (int c = 0; c < 12; ++c) {
      t.cycles(1);
      EXPECT_LE(m.last_cycle_bits(), bound);
    }
    for (int i = 0; i < 3; ++i) {
      const ModuleRecord& r = a.aModule[i];
      const NetSlave& s = t.net.slaves[i];
      std::vector<std::uint8_t> in(s.inBits / 8);
      t.d.IODrvFctReadInputs(s.inStart / 8, static_cast<std::int32_t>(in.size()), in.data(), 0);
      EXPECT_EQ(r.abReserved[dp::status::STATE], static_cast<std::uint8_t>(m.state(i)));
      if (!faulty(i)) {
        EXPECT_EQ(m.state(i), dp::SlaveState::data_exch) << "station " << s.station;
        EXPECT_EQ(m.counters(i).times_lost + m.counters(i).retries, 0u) << "station " << s.station;
        for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(in[k], 0x30 * (i + 1) + k) << "station " << s.station;
        continue;
      }
      std::size_t which = 0;
      while (row.faults[which].record != i) ++which;
      const Expect e = row.expect[which];
      const bool zero = std::all_of(in.begin(), in.end(), [](std::uint8_t b) { return b == 0; });
      switch (e) {
        case Expect::lost:
          EXPECT_NE(m.state(i), dp::SlaveState::data_exch);
          EXPECT_GE(m.counters(i).times_lost, 1u);
          EXPECT_TRUE(zero) << "a lost slave's inputs are zero";
          break;
        case Expect::cfg_fault:
          EXPECT_NE(m.state(i), dp::SlaveState::data_exch);
          EXPECT_NE(r.abReserved[dp::status::DIAG] & dp::diag::CFG_FAULT, 0);
          EXPECT_EQ(m.counters(i).times_lost, 0u);
          EXPECT_TRUE(zero);
          break;
        case Expect::exchanging:
          EXPECT_GE(m.counters(i).data_exchanges, 6u);
          for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(in[k], 0x30 * (i + 1) + k) << "station " << s.station;
          break;
      }
    }
    const std::string words = row.faults[0].words;
    if (words.rfind("badfcs", 0) == 0) {
      EXPECT_GT(m.counters(row.faults[0].record).frame_errors, 0u);
    }
    if (words.rfind("extdiag", 0) == 0) {
      EXPECT_EQ(a.aModule[2].abReserved[dp::status::EXT_DIAG_LENGTH], 3);
      EXPECT_NE(a.aModule[2].abReserved[dp::status::DIAG] & dp::diag::EXT_DIAG, 0);
      // The slave announced it with a DH answer, and Slave_Diag came next.
      int fetched = 0;
      const auto& log = t.line->log;
      for (std::size_t k = 0; k + 1 < log.size(); ++k)
        if (const auto& o = log[k].octets;
            !log[k].from_master && o.size() > 6 && o[0] != 0x10 && o[o[0] == 0x68 ? 5 : 2] == 12 &&
            (o[o[0] == 0x68 ? 6 : 3] & 0x0F) == static_cast<int>(dp::fdl::Response::dh) &&
            log[k + 1].octets.size() > 7 && log[k + 1].octets[4] == (0x80 | 12) &&
            log[k + 1].octets[7] == dp::sap::SLAVE_DIAG)
          ++fetched;
      EXPECT_EQ(fetched, 1);
    }
    if (words.rfind("dropout", 0) == 0) {
      EXPECT_GE(t.slaves[1]->dropouts, 1u);
      EXPECT_GE(m.counters(1).times_lost, 1u);
    }
    // The faults end: every slave back in data exchange.
    for (auto& sl : t.slaves) sl->faults() = NetFaults{};
    t.cycles(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.state(i), dp::SlaveState::data_exch) << "recovery of record " << i;
  }
}

}  // namespace
