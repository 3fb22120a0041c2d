// The simulated DP slave on its own: requests built by the service layer,
// the state it goes to and the diagnosis it then reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "world/dp_slave.h"

namespace {

using dp::fdl::Telegram;

struct Talk {
  world::DpSlave slave;
  std::uint64_t t = 1000;
  std::uint8_t fcb = dp::fdl::FCB_FIRST;
  Talk() : slave(config()) {}
  static world::DpSlaveConfig config() {
    world::DpSlaveConfig c;
    c.station = 5;
    c.ident = 0x0A12;
    c.cfg = {0x13, 0x20};
    c.inputs = 4;
    c.outputs = 1;
    return c;
  }
  // Sends a request; returns the answer decoded (kind short_ack for SC,
  // fc 0xFF for none).
  Telegram ask(const Telegram& req, std::uint64_t after = 500) {
    t += after;
    std::uint8_t out[dp::fdl::MAX_TELEGRAM];
    std::uint32_t delay = 0;
    const std::size_t n = slave.answer(req, t, 1500000, out, sizeof out, delay);
    Telegram a;
    a.fc = 0xFF;
    if (n != 0) {
      EXPECT_EQ(dp::fdl::decode(out, n, a).error, dp::fdl::Error::none);
    }
    return a;
  }
  std::uint8_t next_fcb() {
    const std::uint8_t f = fcb;
    fcb = dp::fdl::fc::FCV | ((f & dp::fdl::fc::FCB) ? 0 : dp::fdl::fc::FCB);
    return f;
  }
  dp::SlaveDiag diag(std::uint8_t master = 2) {
    Telegram r;
    dp::slave_diag_request(r, 5, master, master == 2 ? next_fcb() : 0);
    const Telegram a = ask(r);
    dp::SlaveDiag d;
    EXPECT_TRUE(dp::parse_slave_diag(a.data, a.length, d));
    return d;
  }
  Telegram set_prm(std::uint16_t ident, std::uint8_t status = 0x88, std::uint8_t master = 2) {
    dp::SetPrm p;
    p.station_status = status;
    p.wd_fact_1 = 1;
    p.wd_fact_2 = 1;  // 10 ms
    p.ident = ident;
    Telegram r;
    dp::set_prm_request(r, 5, master, master == 2 ? next_fcb() : 0, p);
    return ask(r);
  }
  Telegram chk_cfg(std::vector<std::uint8_t> cfg) {
    Telegram r;
    dp::chk_cfg_request(r, 5, 2, next_fcb(), cfg.data(), cfg.size());
    return ask(r);
  }
  Telegram exchange(std::uint64_t after = 500) {
    const std::uint8_t out = 0x7E;
    Telegram r;
    dp::data_exchange_request(r, 5, 2, next_fcb(), &out, 1);
    return ask(r, after);
  }
};

TEST(DpSlave, StateMachineAndDiagnosisBits) {
  Talk k;
  dp::SlaveDiag d = k.diag();
  EXPECT_EQ(d.status1, dp::diag::STATION_NOT_READY);
  EXPECT_EQ(d.status2, dp::diag::PRM_REQ | dp::diag::STATUS2_ONE);
  EXPECT_EQ(d.master_address, dp::diag::NO_MASTER);
  EXPECT_EQ(d.ident, 0x0A12);
  // Data_Exchange before parameters: the SAP is not active.
  EXPECT_EQ(k.exchange().fc & 0x0F, static_cast<int>(dp::fdl::Response::rs));

  // Set_Prm with another ident: SC, but Prm_Fault and still Wait_Prm.
  EXPECT_EQ(k.set_prm(0x0A13).kind, dp::fdl::Kind::short_ack);
  d = k.diag();
  EXPECT_EQ(d.status1, dp::diag::STATION_NOT_READY | dp::diag::PRM_FAULT);
  EXPECT_EQ(k.slave.state(), world::DpSlave::State::wait_prm);

  // Right parameters, wrong configuration: Cfg_Fault, back to Wait_Prm.
  k.set_prm(0x0A12);
  EXPECT_EQ(k.slave.state(), world::DpSlave::State::wait_cfg);
  k.chk_cfg({0x13, 0x21});
  d = k.diag();
  EXPECT_EQ(d.status1, dp::diag::STATION_NOT_READY | dp::diag::CFG_FAULT);
  EXPECT_EQ(d.status2 & dp::diag::PRM_REQ, dp::diag::PRM_REQ);

  // And right: Data_Exch, the diagnosis clear but for WD_On, locked to 2.
  k.set_prm(0x0A12);
  k.chk_cfg({0x13, 0x20});
  d = k.diag();
  EXPECT_EQ(d.status1, 0);
  EXPECT_EQ(d.status2, dp::diag::STATUS2_ONE | dp::diag::WD_ON);
  EXPECT_EQ(d.master_address, 2);
  const Telegram a = k.exchange();
  EXPECT_EQ(a.fc & 0x0F, static_cast<int>(dp::fdl::Response::dl));
  ASSERT_EQ(a.length, 4);
  EXPECT_EQ(a.data[0], 0x7E) << "the echo rule";

  // Another master: the diagnosis names master 2 in octet 4 (Master_Lock is
  // for the reading master to set, the slave sends it 0); its Set_Prm not taken.
  d = k.diag(7);
  EXPECT_EQ(d.status1 & dp::diag::MASTER_LOCK, 0);
  EXPECT_EQ(d.master_address, 2);
  k.set_prm(0x0A12, 0x88, 7);
  EXPECT_EQ(k.slave.state(), world::DpSlave::State::data_exch);
  EXPECT_EQ(k.slave.master(), 2);

  // The watchdog: 10 ms at 1.5 Mbit/s is 15000 bit times without a request.
  EXPECT_EQ(k.exchange(14000).fc & 0x0F, static_cast<int>(dp::fdl::Response::dl));
  EXPECT_EQ(k.exchange(16000).fc & 0x0F, static_cast<int>(dp::fdl::Response::rs));
  EXPECT_EQ(k.slave.watchdog_expiries, 1u);
  EXPECT_EQ(k.slave.state(), world::DpSlave::State::wait_prm);
  EXPECT_EQ(k.diag().master_address, dp::diag::NO_MASTER);
}

// The fault keys of a net file's slave line, read into the slave's faults;
// a value out of range is refused with the key named.
TEST(DpSlave, FaultKeysOfTheNetFile) {
  const std::string base = "bus param=0B,1F,02,06\nstation=3 ident=0x8031 in=0/16 out=0/16 cfg=11,21 ";
  struct Row {
    const char* words;
    bool ok;
    bool silent, cfg_fault;
    std::uint32_t late, bad_fcs, drop_after, drop_for;
    std::size_t ext;
  } rows[] = {
      {"", true, false, false, 0, 0, 0, 0, 0},
      {"silent=1", true, true, false, 0, 0, 0, 0, 0},
      {"late=400 badfcs=7", true, false, false, 400, 7, 0, 0, 0},
      {"cfgfault=1 extdiag=03,AA,BB", true, false, true, 0, 0, 0, 0, 3},
      {"dropout=5,9", true, false, false, 0, 0, 5, 9, 0},
      {"silent=2", false, false, false, 0, 0, 0, 0, 0},
      {"dropout=0,4", false, false, false, 0, 0, 0, 0, 0},
      {"dropout=5", false, false, false, 0, 0, 0, 0, 0},
      {"late=70000", false, false, false, 0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    // Named by the process: the presets' suites may run at once.
    const std::string path = ::testing::TempDir() + "dp_fault_keys_" + std::to_string(getpid()) + ".net";
    std::ofstream(path) << base << row.words << "\n";
    ProfibusNet net;
    std::string error;
    const bool loaded = loadNet(path, net, error);
    std::remove(path.c_str());
    ASSERT_EQ(loaded, row.ok) << error;
    if (!row.ok) {
      const std::string word = row.words;
      EXPECT_NE(error.find(word.substr(0, word.find('='))), std::string::npos) << error;
      continue;
    }
    const world::DpSlaveConfig c = world::slave_config(net.slaves[0]);
    EXPECT_EQ(c.faults.silent, row.silent);
    EXPECT_EQ(c.faults.cfgFault, row.cfg_fault);
    EXPECT_EQ(c.faults.late, row.late);
    EXPECT_EQ(c.faults.badFcs, row.bad_fcs);
    EXPECT_EQ(c.faults.dropAfter, row.drop_after);
    EXPECT_EQ(c.faults.dropFor, row.drop_for);
    EXPECT_EQ(c.faults.extDiag.size(), row.ext);
  }
}

// A repeated request (same FCB) gets the last answer again, whole; into a
// buffer too small for it nothing is written, as for a new answer, never
// the telegram's first octets.
TEST(DpSlave, RepeatedAnswerWholeOrNone) {
  Talk k;
  Telegram r;
  k.next_fcb();  // the first FCB goes without FCV: from the second on it counts
  dp::slave_diag_request(r, 5, 2, k.next_fcb());
  std::uint8_t first[dp::fdl::MAX_TELEGRAM], again[dp::fdl::MAX_TELEGRAM];
  std::uint32_t delay = 0;
  const std::size_t n = k.slave.answer(r, k.t += 500, 1500000, first, sizeof first, delay);
  ASSERT_GT(n, dp::fdl::SD1_SIZE);
  struct Row {
    std::size_t cap, want;
  } rows[] = {{n, n}, {sizeof again, n}, {n - 1, 0}, {5, 0}, {0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cap);
    std::memset(again, 0xEE, sizeof again);
    const std::uint32_t before = k.slave.repeats_answered;
    EXPECT_EQ(k.slave.answer(r, k.t += 500, 1500000, again, row.cap, delay), row.want);
    EXPECT_EQ(k.slave.repeats_answered, before + 1);
    if (row.want != 0) {
      EXPECT_EQ(std::memcmp(again, first, n), 0);
    }
    for (std::size_t i = row.want; i < sizeof again; ++i) ASSERT_EQ(again[i], 0xEE) << i;
  }
}

}  // namespace
