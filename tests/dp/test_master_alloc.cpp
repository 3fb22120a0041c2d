// The master's cyclic path under a counting allocator (tools/counting_malloc):
// every malloc-family call of the process is counted while it runs.
#include "bus_fixture.h"
#include "tools/counting_malloc.h"

namespace {

using dptest::Bus;
using dptest::RecordSpec;

// The cyclic path allocates nothing: bus cycles with slaves starting up,
// exchanging, lost and found again, with the line keeping no log.
TEST(Master, BusCyclesAllocateNothing) {
  Bus bus(6);
  bus.line->keep_log = false;
  world::DpSlave* a = bus.add(0, RecordSpec{});
  RecordSpec other;
  other.station = 7;
  other.cfg = {0x17, 0x27};
  other.in = other.out = 8;
  bus.add(1, other);
  bus.start();
  counting_malloc::allocations = 0;
  counting_malloc::counting = true;
  bus.cycles(3);
  a->faults().silent = true;
  bus.rec(1).abOutputs[0] = 9;
  bus.cycles(3);
  a->faults().silent = false;
  bus.cycles(3);
  counting_malloc::counting = false;
  EXPECT_EQ(counting_malloc::allocations.load(), 0);
  EXPECT_EQ(bus.master->state(0), dp::SlaveState::data_exch);
  EXPECT_EQ(bus.master->counters(0).times_lost, 3u);
}

}  // namespace
