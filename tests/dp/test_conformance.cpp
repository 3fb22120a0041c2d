// The master and the simulated slave as a standard DP peer sees them. Every
// telegram the peer sends and every answer it expects is written out by hand
// here, octet by octet (the frame check sequences summed by hand: DA up to
// the last data octet, modulo 256); nothing is built with the project's own
// encoders. Master 2, slave 5, ident 0x1234 throughout, as in telegrams.h.
//
// The slave: a standard master's requests go onto the modeled line and the
// octets that come back are compared with what a standard slave answers.
// The master: a scripted standard slave answers it with hand-written
// telegrams, and what the master then sends (or does not send) is checked.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "dp/master.h"
#include "telegrams.h"
#include "world/dp_slave.h"

namespace {

using dp_test::Bytes;

// One request of a standard master and the answer it expects (empty: none
// may come, the line stays quiet).
struct Step {
  const char* what;
  Bytes request;
  Bytes answer;
};

// The slave as configured for these tests: 4 input octets (0x13) and 4
// output octets (0x23), User_Prm_Data 00 E5 16, as SET_PRM_REQ carries.
world::DpSlaveConfig slave5() {
  world::DpSlaveConfig c;
  c.station = 5;
  c.ident = 0x1234;
  c.cfg = {0x13, 0x23};
  c.user_prm = {0x00, 0xE5, 0x16};
  c.inputs = 4;
  c.outputs = 4;
  return c;
}

struct SlaveOnLine {
  world::DpSlave slave{slave5()};
  world::ModeledLine line{1500000};
  SlaveOnLine() { line.attach(slave); }
  // Sends the request after TSYN plus set-up time and returns what the line
  // delivers within the 1.5 Mbit/s slot time.
  Bytes ask(const Bytes& request) {
    line.send(request.data(), request.size(), 37);
    std::uint8_t buf[dp::fdl::MAX_TELEGRAM];
    const std::size_t n = line.receive(buf, sizeof buf, 300);
    return Bytes(buf, buf + n);
  }
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) EXPECT_EQ(ask(s.request), s.answer) << s.what;
  }
};

// Slave_Diag, FCV 1 and the FCB as named.
const Bytes DIAG_REQ_FCB0 = {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x5D, 0x3C, 0x3E, 0xDE, 0x16};
// Slave_Diag answer in data exchange: ready, WD_On and the fixed bit, locked
// to master 2.
const Bytes DIAG_RES_READY = {0xA2, 0x82, 0x85, 0x08, 0x3E, 0x3C, 0x00, 0x0C, 0x00, 0x02, 0x12, 0x34, 0xDD, 0x16};
// Global_Control Operate (Control_Command 0) to every group.
const Bytes GC_OPERATE = {0x68, 0x07, 0x07, 0x68, 0xFF, 0x82, 0x46, 0x3A, 0x3E, 0x00, 0x00, 0x3F, 0x16};
// Data_Exchange with outputs AA BB CC DD (FCB 1) and its answer: the slave's
// inputs, here the echo of the outputs, FC DL.
const Bytes DX_AA = {0x68, 0x07, 0x07, 0x68, 0x05, 0x02, 0x7D, 0xAA, 0xBB, 0xCC, 0xDD, 0x92, 0x16};
const Bytes DX_AA_RES = {0x68, 0x07, 0x07, 0x68, 0x02, 0x05, 0x08, 0xAA, 0xBB, 0xCC, 0xDD, 0x1D, 0x16};
// RS from slave 5: the SAP or the service is not activated; SD1, no SAPs.
const Bytes RS_RES = {0x10, 0x02, 0x05, 0x03, 0x0A, 0x16};
const Bytes NONE = {};

// A standard master's start-up, through to the first Data_Exchange.
std::vector<Step> to_data_exchange() {
  return {{"Slave_Diag at power-up", dp_test::DIAG_REQ, dp_test::DIAG_RES_SD3},
          {"Set_Prm", dp_test::SET_PRM_REQ, dp_test::SHORT_ACK},
          {"Chk_Cfg", dp_test::CHK_CFG_REQ, dp_test::SHORT_ACK},
          {"Slave_Diag after Chk_Cfg", DIAG_REQ_FCB0, DIAG_RES_READY},
          {"Global_Control Operate", GC_OPERATE, NONE},
          {"Data_Exchange", DX_AA, DX_AA_RES}};
}

std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SlaveRow {
  const char* what;
  std::vector<Step> steps;
};

// What a standard slave answers, step by step. SDN asks for no answer and
// never gets one; the DP service SAPs and the default SAP serve SRD alone,
// so SDA to them is answered RS.
TEST(Conformance, SimulatedSlaveAnswersAsAStandardSlave) {
  const std::vector<SlaveRow> rows = {
      {"FDL status request", {{"FDL status", dp_test::FDL_STATUS_REQ, dp_test::FDL_STATUS_RES}}},
      {"start-up to data exchange", to_data_exchange()},
      {"Data_Exchange before parameters", {{"Data_Exchange in Wait_Prm", dp_test::DX_REQ_SD2, RS_RES}}},
      {"Set_Prm with another ident",
       {{"Set_Prm, ident 0x1235",
         {0x68, 0x0F, 0x0F, 0x68, 0x85, 0x82, 0x5D, 0x3D, 0x3E, 0x88, 0x0A,
          0x0A, 0x0B, 0x12, 0x35, 0x00, 0x00, 0xE5, 0x16, 0xC8, 0x16},
         dp_test::SHORT_ACK},
        // Station_Not_Ready and Prm_Fault; Prm_Req and the fixed bit; no master.
        {"Slave_Diag",
         dp_test::DIAG_REQ,
         {0xA2, 0x82, 0x85, 0x08, 0x3E, 0x3C, 0x42, 0x05, 0x00, 0xFF, 0x12, 0x34, 0x15, 0x16}}}},
      {"a repeated request (same FCB) gets the previous answer, its data not taken",
       join(to_data_exchange(), {{"Data_Exchange 11 22 33 44, FCB 0",
                                  {0x68, 0x07, 0x07, 0x68, 0x05, 0x02, 0x5D, 0x11, 0x22, 0x33, 0x44, 0x0E, 0x16},
                                  {0x68, 0x07, 0x07, 0x68, 0x02, 0x05, 0x08, 0x11, 0x22, 0x33, 0x44, 0xB9, 0x16}},
                                 {"FCB 0 again, other outputs",
                                  {0x68, 0x07, 0x07, 0x68, 0x05, 0x02, 0x5D, 0xAA, 0xBB, 0xCC, 0xDD, 0x72, 0x16},
                                  {0x68, 0x07, 0x07, 0x68, 0x02, 0x05, 0x08, 0x11, 0x22, 0x33, 0x44, 0xB9, 0x16}}})},
      // Master_Lock is for the master reading the diagnosis to set (octet
      // 4 names another master); the slave sends it 0.
      {"Slave_Diag from another master while locked to master 2",
       join(to_data_exchange(),
            {{"Slave_Diag from master 3",
              {0x68, 0x05, 0x05, 0x68, 0x85, 0x83, 0x6D, 0x3C, 0x3E, 0xEF, 0x16},
              {0xA2, 0x83, 0x85, 0x08, 0x3E, 0x3C, 0x00, 0x0C, 0x00, 0x02, 0x12, 0x34, 0xDE, 0x16}}})},
      // Rd_Inp and Rd_Outp: the inputs and outputs to any master that asks,
      // once the slave exchanges data (before, the SAPs are not activated).
      {"Rd_Inp before parameters",
       {{"Rd_Inp in Wait_Prm", {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x6D, 0x38, 0x3E, 0xEA, 0x16}, RS_RES}}},
      {"Rd_Inp and Rd_Outp in data exchange",
       join(to_data_exchange(),
            {{"Rd_Inp from master 2",
              {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x5D, 0x38, 0x3E, 0xDA, 0x16},
              {0x68, 0x09, 0x09, 0x68, 0x82, 0x85, 0x08, 0x3E, 0x38, 0xAA, 0xBB, 0xCC, 0xDD, 0x93, 0x16}},
             {"Rd_Outp from master 3",
              {0x68, 0x05, 0x05, 0x68, 0x85, 0x83, 0x6D, 0x39, 0x3E, 0xEC, 0x16},
              {0x68, 0x09, 0x09, 0x68, 0x83, 0x85, 0x08, 0x3E, 0x39, 0xAA, 0xBB, 0xCC, 0xDD, 0x95, 0x16}}})},
      {"SDN to the diagnosis SAP",
       {{"SDN_high, DSAP 60", {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x46, 0x3C, 0x3E, 0xC7, 0x16}, NONE},
        {"SDN_low, DSAP 60", {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x44, 0x3C, 0x3E, 0xC5, 0x16}, NONE}}},
      {"SDA to the diagnosis SAP",
       {{"SDA_high, DSAP 60", {0x68, 0x05, 0x05, 0x68, 0x85, 0x82, 0x45, 0x3C, 0x3E, 0xC6, 0x16}, RS_RES}}},
      {"SDN and SDA to the default SAP in data exchange",
       join(to_data_exchange(), {{"SDN_high with 4 octets",
                                  {0x68, 0x07, 0x07, 0x68, 0x05, 0x02, 0x46, 0x11, 0x22, 0x33, 0x44, 0xF7, 0x16},
                                  NONE},
                                 {"SDA_high, no data", {0x10, 0x05, 0x02, 0x45, 0x4C, 0x16}, RS_RES},
                                 // The exchange goes on with the next FCB.
                                 {"Data_Exchange 11 22 33 44, FCB 0",
                                  {0x68, 0x07, 0x07, 0x68, 0x05, 0x02, 0x5D, 0x11, 0x22, 0x33, 0x44, 0x0E, 0x16},
                                  {0x68, 0x07, 0x07, 0x68, 0x02, 0x05, 0x08, 0x11, 0x22, 0x33, 0x44, 0xB9, 0x16}}})},
  };
  for (const SlaveRow& row : rows) {
    SCOPED_TRACE(row.what);
    SlaveOnLine s;
    s.run(row.steps);
  }
}

// Global_Control reaches the slaves of the groups it selects: Group_Select
// 0 is every slave, otherwise a slave whose Group_Ident (from Set_Prm)
// shares a bit with it. Clear_Data to a group the slave is not in leaves its
// outputs as they are.
TEST(Conformance, GlobalControlOnlyForTheSelectedGroups) {
  struct Row {
    std::uint8_t group_ident, group_select;
    Bytes set_prm, clear;
    bool cleared;
  };
  const Bytes SET_PRM_G0 = dp_test::SET_PRM_REQ;
  const Bytes SET_PRM_G1 = {0x68, 0x0F, 0x0F, 0x68, 0x85, 0x82, 0x5D, 0x3D, 0x3E, 0x88, 0x0A,
                            0x0A, 0x0B, 0x12, 0x34, 0x01, 0x00, 0xE5, 0x16, 0xC8, 0x16};
  const Bytes SET_PRM_G3 = {0x68, 0x0F, 0x0F, 0x68, 0x85, 0x82, 0x5D, 0x3D, 0x3E, 0x88, 0x0A,
                            0x0A, 0x0B, 0x12, 0x34, 0x03, 0x00, 0xE5, 0x16, 0xCA, 0x16};
  const Bytes CLEAR_ALL = dp_test::GLOBAL_CONTROL_CLEAR;
  const Bytes CLEAR_G1 = {0x68, 0x07, 0x07, 0x68, 0xFF, 0x82, 0x46, 0x3A, 0x3E, 0x02, 0x01, 0x42, 0x16};
  const Bytes CLEAR_G2 = {0x68, 0x07, 0x07, 0x68, 0xFF, 0x82, 0x46, 0x3A, 0x3E, 0x02, 0x02, 0x43, 0x16};
  const Row rows[] = {
      {0, 0, SET_PRM_G0, CLEAR_ALL, true}, {0, 1, SET_PRM_G0, CLEAR_G1, false}, {1, 1, SET_PRM_G1, CLEAR_G1, true},
      {1, 2, SET_PRM_G1, CLEAR_G2, false}, {3, 2, SET_PRM_G3, CLEAR_G2, true},  {3, 0, SET_PRM_G3, CLEAR_ALL, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("Group_Ident " + std::to_string(row.group_ident) + ", Group_Select " +
                 std::to_string(row.group_select));
    SlaveOnLine s;
    std::vector<Step> steps = to_data_exchange();
    steps[1].request = row.set_prm;
    steps.push_back({"Clear_Data", row.clear, NONE});
    s.run(steps);
    const std::uint8_t* out = s.slave.outputs();
    const Bytes outputs(out, out + 4);
    EXPECT_EQ(outputs, row.cleared ? (Bytes{0, 0, 0, 0}) : (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(s.slave.clear_data(), row.cleared);
  }
}

// --- the master against a standard slave ------------------------------------

// A standard slave at station 5 whose every answer is a hand-written
// telegram: one for each service, the diagnosis and Data_Exchange answers in
// a sequence (the last one repeated).
class ScriptedSlave : public world::Station {
 public:
  Bytes diag_wait = dp_test::DIAG_RES_SD3;  // Slave_Diag before Set_Prm
  Bytes prm_ack = dp_test::SHORT_ACK, cfg_ack = dp_test::SHORT_ACK;
  std::vector<Bytes> diag_ready = {DIAG_RES_READY};  // Slave_Diag after Chk_Cfg
  std::vector<Bytes> dx;                             // Data_Exchange answers
  int set_prms = 0, data_exchanges = 0;

  std::uint8_t address() const override { return 5; }
  std::size_t answer(const dp::fdl::Telegram& r, std::uint64_t, std::uint32_t, std::uint8_t* out, std::size_t cap,
                     std::uint32_t& delay) override {
    delay = 11;
    if (r.da == dp::fdl::BROADCAST) return 0;
    const Bytes* a = nullptr;
    if ((r.fc & 0x0F) == 9) {
      a = &dp_test::FDL_STATUS_RES;
    } else if (!r.has_dsap) {
      ++data_exchanges;
      a = &next(dx, dx_at_);
    } else if (r.dsap == 60) {
      a = configured_ ? &next(diag_ready, diag_at_) : &diag_wait;
    } else if (r.dsap == 61) {
      ++set_prms;
      configured_ = false;
      a = &prm_ack;
    } else if (r.dsap == 62) {
      configured_ = true;
      a = &cfg_ack;
    }
    if (a == nullptr || a->size() > cap) return 0;
    std::memcpy(out, a->data(), a->size());
    return a->size();
  }

 private:
  static const Bytes& next(const std::vector<Bytes>& v, std::size_t& at) {
    const Bytes& b = v[at < v.size() ? at : v.size() - 1];
    ++at;
    return b;
  }
  bool configured_ = false;
  std::size_t diag_at_ = 0, dx_at_ = 0;
};

// Station 5's record: Lock_Req and WD_On, the configuration as given.
void record5(ModuleRecord& r, const Bytes& cfg, std::uint8_t in, std::uint8_t out) {
  world::DpSlaveSetup s;
  s.station = 5;
  s.ident = 0x1234;
  s.cfg = cfg;
  s.user_prm = {0x00, 0xE5, 0x16};
  s.in = in;
  s.out = out;
  world::write_record(r, s);
}

const Bytes NR_RES = {0x10, 0x02, 0x05, 0x09, 0x10, 0x16};
const Bytes DX_DL_1234 = {0x68, 0x07, 0x07, 0x68, 0x02, 0x05, 0x08, 0x01, 0x02, 0x03, 0x04, 0x19, 0x16};
const Bytes DX_DH_9999 = {0x68, 0x07, 0x07, 0x68, 0x02, 0x05, 0x0A, 0x09, 0x09, 0x09, 0x09, 0x35, 0x16};
// Slave_Diag answers: with FC DH; with Stat_Diag (octet 2 bit 1); from a
// slave in data exchange with master 7 (octet 4; bit 7 of octet 1, which a
// slave leaves to the master that reads it, clear).
const Bytes DIAG_WAIT_DH = {0xA2, 0x82, 0x85, 0x0A, 0x3E, 0x3C, 0x02, 0x05, 0x00, 0xFF, 0x12, 0x34, 0xD7, 0x16};
const Bytes DIAG_READY_DH = {0xA2, 0x82, 0x85, 0x0A, 0x3E, 0x3C, 0x00, 0x0C, 0x00, 0x02, 0x12, 0x34, 0xDF, 0x16};
const Bytes DIAG_STAT = {0xA2, 0x82, 0x85, 0x08, 0x3E, 0x3C, 0x00, 0x0E, 0x00, 0x02, 0x12, 0x34, 0xDF, 0x16};
const Bytes DIAG_LOCKED_7 = {0xA2, 0x82, 0x85, 0x08, 0x3E, 0x3C, 0x00, 0x0C, 0x00, 0x07, 0x12, 0x34, 0xE2, 0x16};

struct MasterRow {
  const char* what;
  bool no_inputs;  // configuration 0x23 (4 out) instead of 0x13 0x23
  Bytes diag_wait, prm_ack, cfg_ack;
  std::vector<Bytes> diag_ready, dx;
  int cycles;
  dp::SlaveState state;  // after the cycles
  int set_prms, data_exchanges;
  int zero_inputs_after;  // cycles after which the inputs are zero (-1: not checked)
};

// How the master goes on with answers a standard slave may give. SD1 with
// NR is a positive answer to a request that gets no data back, as SC is.
// Slave_Diag may come back as DH. A slave locked to another master names it
// in octet 4; the master waits and shows Master_Lock. Stat_Diag: the
// diagnosis is read every cycle until it clears, with no Data_Exchange (and
// the slave's inputs zero) meanwhile.
TEST(Conformance, MasterWithAStandardSlave) {
  const auto S = dp::SlaveState::data_exch;
  const std::vector<MasterRow> rows = {
      {"answers as the simulated slave gives them",
       false,
       dp_test::DIAG_RES_SD3,
       dp_test::SHORT_ACK,
       dp_test::SHORT_ACK,
       {DIAG_RES_READY},
       {DX_DL_1234},
       3,
       S,
       1,
       3,
       -1},
      {"Set_Prm and Chk_Cfg acknowledged by NR",
       false,
       dp_test::DIAG_RES_SD3,
       NR_RES,
       NR_RES,
       {DIAG_RES_READY},
       {DX_DL_1234},
       3,
       S,
       1,
       3,
       -1},
      {"no inputs: Data_Exchange answered by NR",
       true,
       dp_test::DIAG_RES_SD3,
       dp_test::SHORT_ACK,
       dp_test::SHORT_ACK,
       {DIAG_RES_READY},
       {NR_RES},
       3,
       S,
       1,
       3,
       -1},
      {"Slave_Diag answered with DH",
       false,
       DIAG_WAIT_DH,
       dp_test::SHORT_ACK,
       dp_test::SHORT_ACK,
       {DIAG_READY_DH},
       {DX_DL_1234},
       3,
       S,
       1,
       3,
       -1},
      {"locked to master 7",
       false,
       DIAG_LOCKED_7,
       dp_test::SHORT_ACK,
       dp_test::SHORT_ACK,
       {DIAG_RES_READY},
       {DX_DL_1234},
       3,
       dp::SlaveState::wait_diag,
       0,
       0,
       -1},
      // Cycle 1: Slave_Diag, Set_Prm, Chk_Cfg, Slave_Diag (Stat_Diag);
      // cycles 2 and 3 Slave_Diag (Stat_Diag); cycle 4 Slave_Diag (clear),
      // Data_Exchange; cycle 5 Data_Exchange.
      {"Stat_Diag after Chk_Cfg",
       false,
       dp_test::DIAG_RES_SD3,
       dp_test::SHORT_ACK,
       dp_test::SHORT_ACK,
       {DIAG_STAT, DIAG_STAT, DIAG_STAT, DIAG_RES_READY},
       {DX_DL_1234},
       5,
       S,
       1,
       2,
       3},
      // Cycle 1: ... Data_Exchange (DH), Slave_Diag (Stat_Diag); cycle 2
      // Slave_Diag (Stat_Diag); cycle 3 Slave_Diag (clear), Data_Exchange;
      // cycle 4 Data_Exchange.
      {"Stat_Diag in the diagnosis a DH answer fetches",
       false,
       dp_test::DIAG_RES_SD3,
       dp_test::SHORT_ACK,
       dp_test::SHORT_ACK,
       {DIAG_RES_READY, DIAG_STAT, DIAG_STAT, DIAG_RES_READY},
       {DX_DH_9999, DX_DL_1234},
       4,
       S,
       1,
       3,
       2},
  };
  for (const MasterRow& row : rows) {
    SCOPED_TRACE(row.what);
    auto area = std::make_unique<ProcessArea>();
    area->ucBusParam2 = 2;
    area->ulBusParam3 = 6;  // 1.5 Mbit/s
    area->ucBusParam11 = 1;
    if (row.no_inputs)
      record5(area->aModule[0], {0x23}, 0, 4);
    else
      record5(area->aModule[0], {0x13, 0x23}, 4, 4);
    world::ModeledLine line(1500000);
    ScriptedSlave slave;
    slave.diag_wait = row.diag_wait;
    slave.prm_ack = row.prm_ack;
    slave.cfg_ack = row.cfg_ack;
    slave.diag_ready = row.diag_ready;
    slave.dx = row.dx;
    line.attach(slave);
    dp::Master m(area.get(), line);
    m.start();
    ModuleRecord& r = area->aModule[0];
    for (int k = 1; k <= row.cycles; ++k) {
      m.cycle();
      if (k == row.zero_inputs_after) {
        const Bytes inputs(r.abInputs, r.abInputs + 4);
        EXPECT_EQ(inputs, (Bytes{0, 0, 0, 0})) << "after cycle " << k;
      }
    }
    EXPECT_EQ(m.state(0), row.state) << dp::slave_state_name(m.state(0));
    EXPECT_EQ(slave.set_prms, row.set_prms);
    EXPECT_EQ(slave.data_exchanges, row.data_exchanges);
    EXPECT_EQ(m.counters(0).data_exchanges, static_cast<std::uint32_t>(row.data_exchanges));
    if (row.state == dp::SlaveState::data_exch && !row.no_inputs) {
      const Bytes inputs(r.abInputs, r.abInputs + 4);
      EXPECT_EQ(inputs, (Bytes{0x01, 0x02, 0x03, 0x04}));
    }
    if (row.diag_wait == DIAG_LOCKED_7) {
      EXPECT_NE(r.abReserved[dp::status::DIAG] & 0x80, 0) << "Master_Lock in the status";
      EXPECT_EQ(r.abReserved[dp::status::DIAG + 3], 7);
    }
  }
}

// --- the line's timing ----------------------------------------------------------

// Every gap on the wire of a master with two simulated slaves, from the live
// list through start-up, Global_Control and data exchange, against the
// least times the standard allows at the baud rate (the bus parameters'
// defaults written out here): before a request that follows an answer,
// TID1 (at least TSYN + TSET and TQUI + 2 TSET); after the master's own
// broadcast SDN, TID2 (at least max_TSDR); after a request nobody answered,
// the slot time. Before an answer the slave's Tsdr: at least 11 bits and the
// min_Tsdr its Set_Prm gave, and no later than max_TSDR.
TEST(Conformance, IdleTimesOnTheWire) {
  struct Row {
    std::uint32_t code;
    std::uint8_t tset;
    std::uint32_t tid1_least, max_tsdr, slot;
  };
  const Row rows[] = {
      {6, 1, 34, 150, 300},    // 1.5 Mbit/s: TSYN + TSET = 34
      {9, 16, 49, 800, 1000},  // 12 Mbit/s: TSYN + TSET = 49 > TQUI + 2 TSET = 41
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("baud rate code " + std::to_string(row.code));
    dptest::Bus bus(row.code, row.tset);
    dptest::RecordSpec a;
    a.min_tsdr = 0;
    dptest::RecordSpec b;
    b.station = 4;
    b.min_tsdr = 40;
    bus.add(0, a);
    bus.add(1, b);
    bus.start();
    bus.cycles(4);
    const auto& log = bus.line->log;
    int after_answer = 0, after_sdn = 0, after_timeout = 0, answers = 0;
    bool prm4_answered = false;  // station 4 has answered its Set_Prm (min_Tsdr 40)
    for (std::size_t i = 1; i < log.size(); ++i) {
      const auto& prev = log[i - 1];
      const auto& e = log[i];
      ASSERT_GE(e.start, prev.start + prev.bits) << "telegram " << i << " starts on the one before";
      const std::uint64_t gap = e.start - (prev.start + prev.bits);
      if (e.from_master) {
        EXPECT_GE(gap, 33u) << "TSYN before telegram " << i;
        if (!prev.from_master) {
          ++after_answer;
          EXPECT_GE(gap, row.tid1_least) << "TID1 before telegram " << i;
        } else if ((prev.octets[0] == 0x68 ? prev.octets[4] : prev.octets[1]) == 0xFF) {
          ++after_sdn;
          EXPECT_GE(gap, row.max_tsdr) << "TID2 before telegram " << i;
        } else {
          ++after_timeout;
          EXPECT_GE(gap, row.slot) << "slot time before telegram " << i;
        }
      } else {
        ++answers;
        // The answer comes from the station the request before it went to.
        const std::uint8_t to = (prev.octets[0] == 0x68 ? prev.octets[4] : prev.octets[1]) & 0x7F;
        EXPECT_GE(gap, 11u) << "Tsdr before answer " << i;
        if (to == 4 && prm4_answered) {
          EXPECT_GE(gap, 40u) << "station 4's min_Tsdr before answer " << i;
        }
        if (to == 4 && prev.octets[0] == 0x68 && prev.octets[7] == 0x3D) prm4_answered = true;
        EXPECT_LE(gap, row.max_tsdr) << "max_TSDR before answer " << i;
      }
    }
    // Each kind of gap was seen.
    EXPECT_GT(after_answer, 0);
    EXPECT_GT(after_sdn, 0);
    EXPECT_GT(after_timeout, 0);
    EXPECT_GT(answers, 0);
    EXPECT_TRUE(prm4_answered);
  }
}

}  // namespace
