// What carries the traced accesses on: the text of a record, the statistics
// beside the fault floor, and 128-bit values in the VCD file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "trace/bus_access.h"
#include "trace/stats.h"
#include "trace/vcd.h"

namespace {

TEST(Records, TextOfWideValuesAndOffsetsBeforeTheWindow) {
  using trace::BusAccess;
  using trace::Kind;
  EXPECT_EQ(trace::toText(BusAccess{Kind::IsaWindow, false, 16, 0x402, 0x1234}), "isa R16 0x0402=0x1234");
  EXPECT_EQ(trace::toText(BusAccess{Kind::Pci, true, 64, 0x10, 0x0102030405060708}),
            "pci W64 0x0010=0x0102030405060708");
  EXPECT_EQ(trace::toText(BusAccess{Kind::FirmwareWindow, false, 128, 0x20, 0x1011121314151617, 0x18191a1b1c1d1e1f}),
            "firmware R128 0x0020=0x18191a1b1c1d1e1f1011121314151617");
  EXPECT_EQ(trace::toText(BusAccess{Kind::IsaWindow, false, 32, 0xFFFFFFFEu, 0x4140fffe}),
            "isa R32 -0x0002=0x4140fffe");
  // A port number is a port number, however high.
  EXPECT_EQ(trace::toText(BusAccess{Kind::Port, true, 16, 0xFFFFFFFEu, 0x42}), "port W16 0xfffffffe=0x0042");
}

TEST(Records, TracingCostPerWindowAccessBesideTheFloor) {
  trace::Stats s{trace::Costs{}};
  const trace::BusAccess cycle[] = {
      {trace::Kind::IsaWindow, false, 16, 0x400, 1},
      {trace::Kind::IsaWindow, true, 16, 0x0, 2},
      {trace::Kind::Port, true, 16, 0x300, 3},  // seen through the host services, not traced
  };
  s.addCycle(cycle, 3, trace::LowerBound{});
  s.addCpuNanos(1000);         // the untraced median: 1 us
  s.addTracedCpuNanos(21000);  // 20 us more when traced, for 2 window accesses
  s.setFaultFloorNanos(5000);
  const std::string text = s.text(true);
  EXPECT_NE(text.find("tracing cost           10.00 us of host CPU per traced window access"), std::string::npos)
      << text;
  EXPECT_NE(text.find("fault floor            5.00 us per bare fault round trip, measured in this run; tracing cost "
                      "/ floor 2.00"),
            std::string::npos)
      << text;
  const std::string json = s.json(true);
  EXPECT_NE(json.find("\"tracingMicrosPerAccess\":10.000,\"faultFloorMicros\":5.000,\"tracingToFloor\":2.000"),
            std::string::npos)
      << json;
}

// Each access class priced apart (every cost a different power of two), so a
// class priced at another class's cost shows in its own row; the lower
// bound's accesses are all four of its counts.
TEST(Records, ModeledTimeAndBoundPriceEachClassApart) {
  using trace::BusAccess;
  using trace::Kind;
  trace::Costs costs;
  for (const char* c : {"isa16=1", "isa32=2", "port-out16=4", "port-out32=8", "port-in16=16", "firmware=32",
                        "pci-read=64", "pci-write=128"}) {
    std::string error;
    ASSERT_TRUE(costs.set(c, error)) << error;
  }
  const struct {
    BusAccess access;
    double micros;
  } classes[] = {
      {{Kind::IsaWindow, false, 16, 0x400, 0}, 1},
      {{Kind::IsaWindow, true, 16, 0, 0}, 1},
      {{Kind::IsaWindow, false, 32, 0x400, 0}, 2},
      {{Kind::IsaWindow, true, 32, 0, 0}, 2},
      {{Kind::Port, true, 16, 0x1000, 0}, 4},
      {{Kind::Port, true, 32, 0x1000, 0}, 8},
      {{Kind::Port, false, 16, 0x1400, 0}, 16},
      {{Kind::FirmwareWindow, false, 16, 0x1400, 0}, 32},
      {{Kind::FirmwareWindow, true, 16, 0x1000, 0}, 32},
      {{Kind::Pci, false, 32, 0x400, 0}, 64},
      {{Kind::Pci, false, 16, 0x400, 0}, 64},
      {{Kind::Pci, true, 32, 0, 0}, 128},
      {{Kind::Pci, true, 16, 0, 0}, 128},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(trace::toText(c.access));
    EXPECT_EQ(costs.of(c.access.kind, c.access.write, c.access.width), c.micros);
    trace::Stats s{costs};
    s.addCycle(&c.access, 1, trace::LowerBound{});
    s.addCycle(&c.access, 1, trace::LowerBound{});
    EXPECT_EQ(s.microsPerCycle(), c.micros);
  }

  // Two cycles: the first with one PCI read and two PCI writes, the second
  // with none; the bounds of 1 + 2 + 4 + 8 and 0 + 0 + 0 + 2 accesses.
  trace::Stats s{costs};
  const BusAccess cycle[] = {
      {Kind::Pci, false, 32, 0x400, 0}, {Kind::Pci, true, 32, 0, 0}, {Kind::Pci, true, 32, 4, 0}};
  s.addCycle(cycle, 3, trace::LowerBound{1, 2, 4, 8, 3.5});
  s.addCycle(cycle, 0, trace::LowerBound{0, 0, 0, 2, 0.5});
  EXPECT_EQ(s.microsPerCycle(), (64 + 2 * 128) / 2.0);
  EXPECT_EQ(s.boundMicrosPerCycle(), 2.0);
  const std::string text = s.text(true);
  EXPECT_NE(text.find("  modeled bus time       160.0 us per cycle\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  lower bound            2.0 us per cycle, 8.5 accesses\n"), std::string::npos) << text;
  const std::string json = s.json(true);
  EXPECT_NE(json.find("\"busMicrosPerCycle\":160.000,\"lowerBoundMicrosPerCycle\":2.000,"
                      "\"lowerBoundAccessesPerCycle\":8.500,"),
            std::string::npos)
      << json;
}

TEST(Records, VcdCarries128BitValues) {
  char path[] = "/tmp/vcd-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    trace::VcdWriter w;
    ASSERT_TRUE(w.open(path));
    const int wide = w.add("bus_pci", 128);
    w.time(0);
    w.value(wide, 0x8000000000000001, 0xC000000000000000);
    EXPECT_TRUE(w.ok());
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::remove(path);
  const std::string want = "b11" + std::string(62, '0') + "1" + std::string(62, '0') + "1 !";
  EXPECT_NE(all.str().find("$var wire 128 ! bus_pci $end"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find(want), std::string::npos) << all.str();
}

}  // namespace
