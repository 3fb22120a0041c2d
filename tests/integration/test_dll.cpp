// What only the emulated CPU shows of the production DLLs, on every board
// and on the sample net: what a DLL calls on its cyclic path, and that the
// accesses of the memory functions it imports are seen like its own.
#include <unistd.h>

#include <cstdio>

#include "driver_fixture.h"
#include "world/profibus_net.h"
#include "world/board.h"

namespace {

const std::string kDlls = IODRV_DLL_DIR;

// One cyclic call and whether the driver's range holds what it asks for.
struct Step {
  const char* what;
  bool write;
  std::uint32_t address;  // bit calls: the bit number
  std::int32_t size;      // 0: one bit
};

// Block and bit calls, in and out of range, both directions, between the
// Start and Done entries.
void runSteps(LoadedDriver& d, const std::vector<Step>& steps) {
  std::uint8_t buf[64] = {};
  d.IODrvFctStartReadInputs(0);
  for (const Step& s : steps)
    if (!s.write) d.IODrvFctReadInputs(s.address, s.size, buf, 0);
  d.IODrvFctDoneReadInputs(0);
  d.IODrvFctStartWriteOutputs(0);
  for (const Step& s : steps) {
    for (std::uint8_t& b : buf) b = static_cast<std::uint8_t>(b * 5 + 1);
    if (s.write) d.IODrvFctWriteOutputs(s.address, s.size, buf, 0);
  }
  d.IODrvFctDoneWriteOutputs(0);
}

const std::vector<Step> kQmxSteps = {
    {"block in", false, 16, 32},
    {"block partly beyond the inputs", false, 1008, 32},
    {"block beyond the FPGA", false, 5000, 8},
    {"block beyond FPGA byte 2^32", false, 0xFFFFFF00, 8},
    {"bit in", false, 3 * 8 + 5, 0},
    {"bit beyond", false, 0x1000 * 8 + 1, 0},
    {"block out", true, 16, 32},
    {"block partly beyond the outputs", true, 1010, 32},
    {"block out beyond", true, 70000, 4},
    {"bit out", true, 2 * 8 + 3, 0},
    {"bit out beyond", true, 0x10000 * 8 + 7, 0},
};

class DllCyclicPath : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(InterruptsAtEntry, DllCyclicPath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Off" : "On"; });

// qmxdrv on every board: after the first cycle, which maps the window
// through RTT32DLL once, nothing outside the rule (offTheCyclicPath).
// Behind the proxy DLL the same: the proxy calls nothing on the cyclic path
// but the driver's entries, so the calls counted are exactly the driver's.
TEST_P(DllCyclicPath, QmxdrvOnEveryBoard) {
  char dir[] = "/tmp/dll-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (int k = 0; k < kBoardCount; ++k) {
    const BoardKind& kind = kBoards[k];
    // A host without board functions: this program has them all (the
    // ISA boards show that path's cyclic calls).
    if (kind.hostProgExports == 0) continue;
    std::map<std::string, std::uint32_t> driverAlone;
    for (const Build build : {Build::Dll, Build::DllProxy}) {
      SCOPED_TRACE(std::string(kind.name) + (build == Build::DllProxy ? " behind the proxy" : ""));
      SimBoard board(kind, dir, FpgaPorts::Strict);
      TestedDriver d({&kQmxdrv, build});
      ASSERT_TRUE(d.loaded()) << d.error();
      board.prepareHost(d.host);
      d.host.portDevice = &board;
      ASSERT_EQ(d.init(), 1);
      d.takeLog();
      d.dll()->interruptsOffAtEntry = GetParam();
      emu::Engine& e = d.dll()->engine();

      e.clearCallCounts();
      runSteps(d, kQmxSteps);
      const std::string first = offTheCyclicPath(e.callCounts());
      // The paths that reach the FPGA through a physical window (the PCI
      // window is the host program's, and port input maps nothing).
      const bool window =
          kind.path == AccessPath::Isa16 || kind.path == AccessPath::Isa32 || kind.path == AccessPath::LpcMem;
      EXPECT_EQ(first, window ? "RTT32DLL.dll!RTFindPhysMem x1, RTT32DLL.dll!RTMapMem x1, "
                                "RTT32DLL.dll!RTReserveVirtualAddress x1"
                              : "")
          << "the first cycle maps the window, and only where the board has one";

      e.clearCallCounts();
      for (int i = 0; i < 2; ++i) runSteps(d, kQmxSteps);
      const auto calls = e.callCounts();
      EXPECT_EQ(offTheCyclicPath(calls), "");
      // A read beyond FPGA byte 2^32 clears the caller's bytes.
      EXPECT_NE(calls.count("msvcrt.dll!memset"), 0u);
      EXPECT_EQ(d.takeLog(), "");
      if (build == Build::Dll)
        driverAlone = calls;
      else
        EXPECT_EQ(calls, driverAlone);
    }
  }
  std::remove((std::string(dir) + "/DAV3I.CFG").c_str());
  rmdir(dir);
}

// halvex on the sample net: block and bit calls inside a slave's ranges and
// outside every slave.
TEST_P(DllCyclicPath, HalvexOnTheSampleNet) {
  ProfibusNet net;
  std::string error;
  ASSERT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
  std::map<std::string, std::uint32_t> driverAlone;
  for (const Build build : {Build::Dll, Build::DllProxy}) {
    SCOPED_TRACE(build == Build::DllProxy ? "behind the proxy" : "the driver alone");
    TestedDriver d({&kHalvex, build});
    ASSERT_TRUE(d.loaded()) << d.error();
    ASSERT_EQ(d.init(), 1);
    d.IODrvFctStartConfigureIONet(0);
    for (std::size_t i = 0; i < net.slaves.size(); ++i)
      d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
    d.IODrvFctConfigureDevice(&net.busDesc, 0);
    d.takeLog();
    d.dll()->interruptsOffAtEntry = GetParam();
    std::vector<Step> steps;
    for (const NetSlave& s : net.slaves) {
      steps.push_back({"slave inputs", false, s.inStart / 8, static_cast<std::int32_t>(s.inBits / 8)});
      steps.push_back({"slave input bit", false, s.inStart + 1, 0});
      steps.push_back({"slave outputs", true, s.outStart / 8, static_cast<std::int32_t>(s.outBits / 8)});
      steps.push_back({"slave output bit", true, s.outStart + 1, 0});
    }
    for (bool write : {false, true}) {
      steps.push_back({"block outside every slave", write, 60000, 8});
      steps.push_back({"bit outside every slave", write, 60000 * 8 + 3, 0});
    }
    emu::Engine& e = d.dll()->engine();
    e.clearCallCounts();
    for (int i = 0; i < 2; ++i) runSteps(d, steps);
    const auto calls = e.callCounts();
    EXPECT_EQ(offTheCyclicPath(calls), "");
    EXPECT_NE(calls.count("msvcrt.dll!memcpy"), 0u) << "blocks are copied with memcpy";
    EXPECT_EQ(d.takeLog(), "");
    if (build == Build::Dll)
      driverAlone = calls;
    else
      EXPECT_EQ(calls, driverAlone);
  }
}

// halvex's process area traced: the bytes memcpy moves for a block, and the
// read and write of a single bit, are recorded like the driver's own
// accesses, with the interrupt flag the caller gave.
TEST_P(DllCyclicPath, HalvexBlocksAndBitsAreTraced) {
  ProfibusNet net;
  std::string error;
  ASSERT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
  TestedDriver d({&kHalvex, Build::Dll});
  ASSERT_EQ(d.init(), 1);
  d.IODrvFctStartConfigureIONet(0);
  for (std::size_t i = 0; i < net.slaves.size(); ++i)
    d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
  d.IODrvFctConfigureDevice(&net.busDesc, 0);
  d.dll()->interruptsOffAtEntry = GetParam();
  const auto area = static_cast<emu::GuestAddr>(d.word(244));
  emu::Engine& e = d.dll()->engine();
  e.traceRange(area, area + 166664);
  // The slave with 8 bytes each way (station 12, the third record).
  const NetSlave& s = net.slaves[2];
  ASSERT_EQ(s.outBits, 64u);
  const emu::GuestAddr outputs = area + 8 + 1302 * 2 + 534, inputs = area + 8 + 1302 * 2 + 278;

  const std::uint8_t out[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  e.accesses.clear();
  ASSERT_EQ(d.IODrvFctWriteOutputs(s.outStart / 8, 8, out, 0), 1);
  std::vector<emu::GuestAccess> want;
  for (std::uint32_t i = 0; i < 8; ++i) want.push_back({true, 8, outputs + i, out[i], GetParam()});
  EXPECT_EQ(e.accesses, want) << "block write";

  std::uint8_t* in = emu::hostPtr<std::uint8_t>(inputs);
  for (int i = 0; i < 8; ++i) in[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::uint8_t back[8] = {};
  e.accesses.clear();
  ASSERT_EQ(d.IODrvFctReadInputs(s.inStart / 8, 8, back, 0), 1);
  want.clear();
  for (std::uint32_t i = 0; i < 8; ++i) want.push_back({false, 8, inputs + i, 0xA0u + i, GetParam()});
  EXPECT_EQ(e.accesses, want) << "block read";

  // Bit 2 of output byte 2: the byte read (the driver reads it twice), then
  // written with the bit set.
  const std::uint8_t ones = 0xFF;
  e.accesses.clear();
  ASSERT_EQ(d.IODrvFctWriteOutputs(s.outStart + 2 * 8 + 2, 0, &ones, 0), 1);
  std::vector<emu::GuestAccess> bytes;
  for (const emu::GuestAccess& a : e.accesses)
    if (a.address == outputs + 2) bytes.push_back(a);
  EXPECT_EQ(bytes, (std::vector<emu::GuestAccess>{{false, 8, outputs + 2, 0x33, GetParam()},
                                                  {false, 8, outputs + 2, 0x33, GetParam()},
                                                  {true, 8, outputs + 2, 0x33 | 0x04, GetParam()}}))
      << "bit write";

  e.accesses.clear();
  std::uint8_t bit = 0;
  ASSERT_EQ(d.IODrvFctReadInputs(s.inStart + 3 * 8 + 1, 0, &bit, 0), 1);
  std::size_t reads = 0;
  for (const emu::GuestAccess& a : e.accesses) reads += !a.write && a.address == inputs + 3 ? 1 : 0;
  EXPECT_EQ(reads, 1u) << "bit read";
  EXPECT_EQ(bit & 0x02, 0xA3 & 0x02);
}

}  // namespace
