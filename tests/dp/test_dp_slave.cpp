// The simulated DP slave on its own: requests built by the service layer,
// the state it goes to and the diagnosis it then reports.
#include <gtest/gtest.h>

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

  // Another master: Master_Lock in its diagnosis, its Set_Prm not taken.
  d = k.diag(7);
  EXPECT_EQ(d.status1 & dp::diag::MASTER_LOCK, dp::diag::MASTER_LOCK);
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

}  // namespace
