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

}  // namespace
