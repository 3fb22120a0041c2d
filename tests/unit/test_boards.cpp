// The board table's costs as the lower bound of a load prices them, and the
// FPGA's port device every board and test serves the port services with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "world/board_table.h"
#include "world/fpga_ports.h"
#include "world/load.h"

namespace {

// One load on every board: input words 0 and 1 (an aligned pair) and 3
// read, output words 0 and 1 (a pair) and 5 changed. Each cost class is
// priced apart, so the sum shows which class each access was taken from.
TEST(BoardTable, LowerBoundTakesEachPathsCheapestAccesses) {
  trace::Costs costs;
  costs.isa16 = 1;
  costs.isa32 = 2;
  costs.portOut16 = 4;
  costs.portOut32 = 8;
  costs.portIn16 = 16;
  costs.firmware = 32;
  costs.pciRead = 64;
  costs.pciWrite = 128;
  const std::vector<LoadOp> ops = {{LoadOp::In, false, 0, 4}, {LoadOp::In, true, 6 * 8 + 1, 0}};
  std::uint8_t before[1024] = {}, after[1024] = {};
  after[0] = after[3] = after[10] = 1;
  const struct {
    AccessPath path;
    int reads16, reads32, writes16, writes32;
    double micros;
  } expected[] = {
      {AccessPath::Isa16, 3, 0, 3, 0, 3 * 1 + 3 * 1},    {AccessPath::Isa32, 1, 1, 1, 1, 1 + 2 + 1 + 2},
      {AccessPath::VirtualMachine, 0, 0, 0, 0, 0},       {AccessPath::LpcMem, 3, 0, 1, 1, 3 * 32 + 4 + 8},
      {AccessPath::LpcPort, 3, 0, 1, 1, 3 * 16 + 4 + 8}, {AccessPath::Pci, 3, 0, 1, 1, 3 * 64 + 128 + 128},
  };
  for (int i = 0; i < kBoardCount; ++i) {
    const BoardKind& row = kBoards[i];
    SCOPED_TRACE(row.name);
    const auto* e =
        std::find_if(std::begin(expected), std::end(expected), [&](const auto& x) { return x.path == row.path; });
    ASSERT_NE(e, std::end(expected));
    const trace::LowerBound b = loadLowerBound(row, costs, ops, before, after);
    EXPECT_EQ(b.reads16, e->reads16);
    EXPECT_EQ(b.reads32, e->reads32);
    EXPECT_EQ(b.writes16, e->writes16);
    EXPECT_EQ(b.writes32, e->writes32);
    EXPECT_EQ(b.micros, e->micros);
  }
}

class FpgaPortsTest : public ::testing::Test {
 protected:
  std::uint8_t regs[2048];
  std::uint8_t was[2048];
  void SetUp() override {
    for (int i = 0; i < 2048; ++i) regs[i] = was[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
};

TEST_F(FpgaPortsTest, PortIsFpgaByteAbove0x1000) {
  FpgaPorts ports(regs, FpgaPorts::Strict);
  EXPECT_EQ(ports.in16(0x1000), was[0] | was[1] << 8);
  EXPECT_EQ(ports.in16(0x1402), was[0x402] | was[0x403] << 8);
  EXPECT_EQ(ports.in16(0x17FE), was[0x7FE] | was[0x7FF] << 8);
  ports.out16(0x1402, 0xBEEF);
  ports.out32(0x13FC, 0x12345678);  // the word at 0x13FC, then the one at 0x13FE
  was[0x402] = 0xEF;
  was[0x403] = 0xBE;
  const std::uint8_t dword[4] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(was + 0x3FC, dword, 4);
  EXPECT_EQ(0, std::memcmp(regs, was, sizeof regs));
}

// Where nothing answers on the bus: reads give 0, writes change nothing, and
// a 32-bit write half inside the FPGA's ports sets that half's word only.
TEST_F(FpgaPortsTest, LenientPortsOutsideTheFpgaReadZeroAndKeepTheRegisters) {
  FpgaPorts ports(regs, FpgaPorts::Lenient);
  for (std::uint32_t port : {0x0u, 0x0FFEu, 0x0FFFu, 0x17FFu, 0x1800u, 0x2000u, 0xFFFFFFFEu}) {
    EXPECT_EQ(ports.in16(port), 0) << std::hex << port;
    ports.out16(port, 0xA5A5);
  }
  for (std::uint32_t port : {0x0FFCu, 0x1800u, 0xFFFFFFFCu}) ports.out32(port, 0xA5A5A5A5);
  EXPECT_EQ(0, std::memcmp(regs, was, sizeof regs));
  ports.out32(0x17FE, 0xAAAA5555);
  ports.out32(0x0FFE, 0x66669999);
  was[0x7FE] = was[0x7FF] = 0x55;
  was[0] = was[1] = 0x66;
  EXPECT_EQ(0, std::memcmp(regs, was, sizeof regs));
}

using FpgaPortsDeathTest = FpgaPortsTest;

TEST_F(FpgaPortsDeathTest, StrictStopsOnAnyPortThatIsNotAnFpgaWord) {
  FpgaPorts ports(regs, FpgaPorts::Strict);
  EXPECT_DEATH(ports.in16(0x1800), "in16 at port 0x1800,");
  EXPECT_DEATH(ports.in16(0x0FFE), "in16 at port 0xffe,");
  EXPECT_DEATH(ports.out16(0x1001, 1), "out16 at port 0x1001,");
  EXPECT_DEATH(ports.out16(0xFFFFFFFE, 1), "out16 at port 0xfffffffe,");
  EXPECT_DEATH(ports.out32(0x17FE, 1), "out32 \\(its high word\\) at port 0x1800,");
}

}  // namespace
