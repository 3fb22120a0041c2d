// The DP master on a pty pair, the simulated slaves on its other end: the
// same master as on the modeled line, on a serial line's timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "bus_fixture.h"
#include "serial_fixture.h"

namespace {

using dptest::SerialBus;

// The sample net, its watchdogs at least 100 ms: station 5's 10 ms is
// shorter than a bus cycle on a pty on a loaded machine or under the
// sanitizers (the processes' round trip, not the wire, sets the cycle
// there), and it would fall out of data exchange at random. The 10 ms
// watchdog's expiry is tested on the modeled line, whose time is exact.
std::vector<NetSlave> sample_net() {
  ProfibusNet net;
  std::string error;
  EXPECT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
  for (NetSlave& s : net.slaves)
    if (s.wdFact1 * s.wdFact2 < 10) s.wdFact1 = 10, s.wdFact2 = 1;
  return net.slaves;
}

std::uint32_t counter(const ModuleRecord& r, std::size_t at) {
  const std::uint8_t* p = r.abReserved + at;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Cycles until `done` holds or `seconds` pass; true when it held.
template <class F>
bool cycle_until(dp::Master& m, F done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    m.cycle();
    if (done()) return true;
  }
  return false;
}

// The sample net's slaves reach data exchange; the outputs written into the
// area arrive at every slave, and their inputs (the echo rule: the outputs
// copied, the rest zero) come back into the area.
TEST(SerialBus, SampleNetExchangesDataOnAPty) {
  const std::vector<NetSlave> net = sample_net();
  ASSERT_EQ(net.size(), 3u);
  SerialBus bus(6, net);
  std::string error;
  ASSERT_TRUE(bus.open(10000, error)) << error;
  bus.master = std::make_unique<dp::Master>(bus.area.get(), *bus.line);
  bus.master->start();
  for (std::size_t i = 0; i < net.size(); ++i)
    EXPECT_TRUE(bus.master->live(static_cast<std::uint8_t>(net[i].station))) << net[i].station;
  auto all_exchanging = [&] {
    for (std::size_t i = 0; i < net.size(); ++i)
      if (bus.master->state(static_cast<int>(i)) != dp::SlaveState::data_exch) return false;
    return true;
  };
  ASSERT_TRUE(cycle_until(*bus.master, all_exchanging, 10)) << bus.line->describe();
  // Each slave's outputs a pattern of its own.
  for (std::size_t i = 0; i < net.size(); ++i)
    for (std::size_t k = 0; k < net[i].outBits / 8; ++k)
      bus.area->aModule[i].abOutputs[k] = static_cast<std::uint8_t>(0x10 * (i + 1) + k + 1);
  auto inputs_echoed = [&] {
    for (std::size_t i = 0; i < net.size(); ++i) {
      const ModuleRecord& r = bus.area->aModule[i];
      for (std::size_t k = 0; k < net[i].inBits / 8; ++k)
        if (r.abInputs[k] != (k < net[i].outBits / 8 ? r.abOutputs[k] : 0)) return false;
    }
    return all_exchanging();
  };
  ASSERT_TRUE(cycle_until(*bus.master, inputs_echoed, 10));
  // Global_Control Operate went out after the new outputs; a few more
  // cycles, so every slave has taken outputs in Operate (each cycle's last
  // telegram is then a Data_Exchange the slaves answered).
  EXPECT_TRUE(bus.master->operating());
  for (int k = 0; k < 3; ++k) bus.master->cycle();
  bus.halt();
  for (std::size_t i = 0; i < net.size(); ++i) {
    const world::DpSlave& s = *bus.slaves[i];
    EXPECT_EQ(s.state(), world::DpSlave::State::data_exch) << net[i].station;
    EXPECT_EQ(0, std::memcmp(s.outputs(), bus.area->aModule[i].abOutputs, net[i].outBits / 8)) << net[i].station;
    EXPECT_GT(counter(bus.area->aModule[i], dp::status::DATA_EXCHANGES), 0u);
    EXPECT_EQ(counter(bus.area->aModule[i], dp::status::FRAME_ERRORS), 0u) << net[i].station;
  }
  EXPECT_EQ(bus.line->counters().hangups, 0u);
  EXPECT_GT(bus.served.answers, 0u);
}

// A slave that never answers: its status row shows every request timed
// out, the slave lost again and again, and never live; the others go on.
TEST(SerialBus, SilentSlaveStatusRow) {
  std::vector<NetSlave> net = sample_net();
  net[1].faults.silent = true;
  SerialBus bus(6, net);
  std::string error;
  ASSERT_TRUE(bus.open(10000, error)) << error;
  bus.master = std::make_unique<dp::Master>(bus.area.get(), *bus.line);
  bus.master->start();
  EXPECT_FALSE(bus.master->live(static_cast<std::uint8_t>(net[1].station)));
  auto others_exchanging = [&] {
    return bus.master->state(0) == dp::SlaveState::data_exch && bus.master->state(2) == dp::SlaveState::data_exch &&
           counter(bus.area->aModule[1], dp::status::TIMES_LOST) >= 3;
  };
  ASSERT_TRUE(cycle_until(*bus.master, others_exchanging, 10));
  const ModuleRecord& r = bus.area->aModule[1];
  EXPECT_EQ(r.abReserved[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::wait_diag));
  EXPECT_EQ(r.abReserved[dp::status::LIVE], 0);
  const std::uint32_t requests = counter(r, dp::status::REQUESTS);
  EXPECT_GT(requests, 0u);
  EXPECT_EQ(counter(r, dp::status::TIMEOUTS), requests);
  EXPECT_EQ(counter(r, dp::status::RETRIES), requests / 2);  // retry limit 1 at 1.5 Mbit/s
  EXPECT_EQ(counter(r, dp::status::TIMES_LOST), requests / 2);
  EXPECT_EQ(counter(r, dp::status::FRAME_ERRORS), 0u);
  EXPECT_EQ(counter(r, dp::status::DATA_EXCHANGES), 0u);
}

// A line that reports parity or framing errors on the answers it is told
// to (the modeled line underneath carries them whole).
class DamagingLine : public dptest::Borrowed {
 public:
  using Borrowed::Borrowed;
  std::size_t receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot) override {
    const std::size_t n = Borrowed::receive(buf, cap, slot);
    damaged_ = n != 0 && damage_next > 0;
    if (damaged_) --damage_next;
    return n;
  }
  bool last_receive_damaged() const override { return damaged_; }
  int damage_next = 0;

 private:
  bool damaged_ = false;
};

// An answer the port saw a parity error in is a frame error of the slave,
// never data: its inputs stay out of the area, the request is repeated, and
// with every answer damaged the slave is lost.
TEST(SerialBus, DamagedAnswerIsAFrameErrorNeverData) {
  dptest::Bus bus(6);
  world::DpSlave* s = bus.add(0, dptest::RecordSpec{});
  DamagingLine line(*bus.line);
  dp::Master m(bus.area.get(), line);
  m.start();
  for (int k = 0; k < 3; ++k) m.cycle();
  ASSERT_EQ(m.state(0), dp::SlaveState::data_exch);
  s->echo = false;
  s->inputs()[0] = 0xA5;
  s->inputs()[1] = 0x5A;
  line.damage_next = 1;  // the first answer damaged, its repeat whole
  m.cycle();
  EXPECT_EQ(m.counters(0).frame_errors, 1u);
  EXPECT_EQ(m.counters(0).retries, 1u);
  EXPECT_EQ(bus.rec(0).abInputs[0], 0xA5);  // from the repeat
  s->inputs()[0] = 0x33;
  line.damage_next = 2;  // the request and its one repeat: lost
  m.cycle();
  EXPECT_EQ(m.counters(0).frame_errors, 3u);
  EXPECT_EQ(m.counters(0).times_lost, 1u);
  EXPECT_NE(bus.rec(0).abInputs[0], 0x33);
  EXPECT_NE(m.state(0), dp::SlaveState::data_exch);
  // The live list takes no damaged answer either.
  dptest::Bus other(6);
  other.add(0, dptest::RecordSpec{});
  DamagingLine all(*other.line);
  all.damage_next = 1000;
  dp::Master m2(other.area.get(), all);
  m2.start();
  EXPECT_FALSE(m2.live(3));
}

}  // namespace
