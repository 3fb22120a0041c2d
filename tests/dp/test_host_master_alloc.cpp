// dp::HostMaster's bus cycle (what its thread runs) under the counting
// allocator: the status published, the wall time counted, the host's
// "outputs written" taken, and nothing allocated.
#include "bus_fixture.h"
#include "dp/host_master.h"
#include "tools/counting_malloc.h"

namespace {

using dptest::Bus;
using dptest::RecordSpec;

using dptest::Borrowed;

TEST(HostMaster, BusCyclesAllocateNothing) {
  Bus bus(6);
  bus.line->keep_log = false;
  world::DpSlave* a = bus.add(0, RecordSpec{});
  dp::HostMaster h(bus.area.get(), std::make_unique<Borrowed>(*bus.line));
  h.start();
  h.cycle_once();  // the first: every slave started
  counting_malloc::allocations = 0;
  counting_malloc::counting = true;
  for (int k = 0; k < 5; ++k) h.cycle_once();
  h.outputs_written();
  h.restart_histogram();
  a->faults().silent = true;
  for (int k = 0; k < 3; ++k) h.cycle_once();
  a->faults().silent = false;
  for (int k = 0; k < 3; ++k) h.cycle_once();
  counting_malloc::counting = false;
  EXPECT_EQ(counting_malloc::allocations.load(), 0);
  EXPECT_EQ(h.stats().bus_cycles, 12u);
  EXPECT_EQ(h.stats().measured, 6u);  // since the restart
  EXPECT_TRUE(h.stats().operating);
  dp::RecordStatus r;
  std::uint64_t n = 0;
  ASSERT_TRUE(h.record(0, r, n));
  EXPECT_EQ(r.bytes[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::data_exch));
  EXPECT_GE(r.bytes[dp::status::TIMES_LOST], 1);
}

}  // namespace
