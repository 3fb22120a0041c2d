// The real halvex library in the simulated host, configured from the sample
// net, with the master on its area (by the address IODrvFctGetIORange
// reports) and the net's simulated slaves on the modeled line: the host's
// outputs reach every slave, every slave's inputs reach the host's reads.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "dp/master.h"
#include "tests/integration/driver_fixture.h"
#include "world/dp_slave.h"
#include "world/profibus_net.h"

namespace {

// The sample net, with its bus line's baud rate code replaced when asked.
std::string sample_net(const char* code = nullptr) {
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
  const std::string path = ::testing::TempDir() + "dp_bus_" + (code ? code : "sample") + ".net";
  std::ofstream(path) << s;
  return path;
}

class HalvexBus : public ::testing::Test {
 protected:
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
    ASSERT_TRUE(loadNet(path, net, error)) << error;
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
  EXPECT_TRUE(has(V{0x68, 0x0C, 0x0C, 0x68, 0x85, 0x82, 0x5D, 0x3D, 0x3E, 0xB8, 0x01, 0x01, 0x00, 0x0A, 0x12, 0x00,
                    0xB5, 0x16}));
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

}  // namespace
