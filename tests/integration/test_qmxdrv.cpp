// qmxdrv through the built library in the simulated host. This file is built
// once per host program: HOSTPROG_LEVEL is how many of the four board
// functions the test program exports (0: none).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <tuple>

#include "driver_fixture.h"
#include "fuzz/fpga_model.h"
#include "world/board.h"
#include "world/hostprog.h"
#include "world/rtt32_sim.h"

namespace {

constexpr const char* kWidth16 = "QMXDrv: ISABus standard 16 bit\n";
constexpr const char* kWidth32 = "QMXDrv: ISABus optimized for 32 bit with cache\n";

class Qmx : public ::testing::TestWithParam<Library> {
 protected:
  char dir[32] = "/tmp/qmx-it-XXXXXX";
  std::unique_ptr<TestedDriver> d;
  // The FPGA's registers where the ISA and LPC boards have them.
  unsigned char* isa = static_cast<unsigned char*>(rtt32SimPhysView(kIsaRegisters.physical, kIsaRegisters.size));
  unsigned char* lpc = static_cast<unsigned char*>(rtt32SimPhysView(kLpcRegisters.physical, kLpcRegisters.size)) +
                       kLpcRegisters.fpgaOffset;
  GuardedMemory pciMemory{2048};
  unsigned char* pci = pciMemory.data(); // the PCI window the host program hands out

  void SetUp() override {
    ASSERT_NE(mkdtemp(dir), nullptr);
    rtt32SimReset();
    std::memset(isa, 0, 0x10000);
    std::memset(lpc, 0, 0x800);
  }
  void TearDown() override {
    d.reset();
    std::remove((std::string(dir) + "/DAV3I.CFG").c_str());
    rmdir(dir);
  }
  void config(const std::string& text) {
    FILE* f = std::fopen((std::string(dir) + "/DAV3I.CFG").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Loads qmxdrv afresh, lets prepare give its host what a board gives, and
  // starts it; returns the selection's log lines.
  std::string launch(const std::function<void(SimHost&)>& prepare) {
    d.reset();
    d = std::make_unique<TestedDriver>(GetParam());
    EXPECT_TRUE(d->loaded()) << d->error();
    d->host.setFileRoot(dir);
    prepare(d->host);
    EXPECT_EQ(d->init(), 1);
    std::string log = d->takeLog();
    const std::size_t init = std::string("QMXDrv: IODrvFctInit\n").size();
    const std::size_t range = log.find("QMXDrv: IODrvFctGetIORange");
    return log.substr(init, range - init);
  }
  // The same with the host program's answers given here (and the file as it is).
  std::string start(std::int32_t vmware = 0, std::int32_t congatec = 0, std::int32_t usePci = 0,
                    std::uintptr_t base = 0) {
    hostProgSetAnswers(vmware, congatec, usePci, base);
    return launch([](SimHost&) {});
  }
  TestedDriver& t() { return *d; }

  // One cycle of device 0: 4 output bytes at 0 as a block and 16 bytes from
  // byte 2 of the input area read back as a block.
  void cycle(const std::uint8_t (&out)[4], std::uint8_t (&in)[4]) {
    t().IODrvFctStartReadInputs(0);
    t().IODrvFctReadInputs(2, 4, in, 0);
    t().IODrvFctStartWriteOutputs(0);
    t().IODrvFctWriteOutputs(0, 4, out, 0);
    t().IODrvFctDoneWriteOutputs(0);
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, Qmx, ::testing::ValuesIn(builds({&kQmxdrv})), buildName);

const char* pathName(AccessPath p) {
  switch (p) {
    case AccessPath::Isa16:
      return "ISA 16-bit";
    case AccessPath::Isa32:
      return "ISA 32-bit";
    case AccessPath::VirtualMachine:
      return "virtual machine";
    case AccessPath::LpcMem:
      return "LPC, firmware-window input";
    case AccessPath::LpcPort:
      return "LPC, port input";
    case AccessPath::Pci:
      return "PCI";
  }
  return "?";
}

// Every row of the board table whose host program exports what this
// program's does: the row's host side makes the driver log exactly the row's
// lines, and one cycle shows the row's path: which of the ISA window, the LPC
// register file and the PCI window the outputs reach (written through at
// once, or at the flush), whether the ports carry them and the inputs, or
// whether nothing is reached at all. The inputs come from where the row says
// the registers are.
TEST_P(Qmx, EachBoardOfThisHostSelectsItsRowsPath) {
  int rows = 0;
  for (int i = 0; i < kBoardCount; ++i) {
    const BoardKind& row = kBoards[i];
    if (row.hostProgExports != HOSTPROG_LEVEL) continue;
    SCOPED_TRACE(row.name);
    ++rows;
    SimBoard board(row, dir, FpgaPorts::Strict);
    auto* pciWindow = reinterpret_cast<unsigned char*>(board.pciWindow());
    for (unsigned char* regs : {isa, lpc, pciWindow}) std::memset(regs, 0, 2048);
    board.registers()[1024 + 2] = 0x5A;
    EXPECT_EQ(launch([&](SimHost& h) {
                board.prepareHost(h);
                h.portDevice = &board;
              }),
              row.selectionLog);
    const std::uint8_t out[4] = {0x11, 0x22, 0x33, 0x44};
    std::uint8_t in[2] = {};
    t().IODrvFctStartReadInputs(0);
    t().IODrvFctReadInputs(2, 2, in, 0);
    t().IODrvFctStartWriteOutputs(0);
    t().IODrvFctWriteOutputs(0, 4, out, 0);
    const bool writtenThrough = std::memcmp(isa, out, 4) == 0;
    t().IODrvFctDoneWriteOutputs(0);
    bool portIn = false, portOut = false;
    for (const PortAccess& p : d->host.ports) (p.kind == PortAccess::In ? portIn : portOut) = true;
    AccessPath seen = AccessPath::VirtualMachine;
    if (std::memcmp(isa, out, 4) == 0) seen = writtenThrough ? AccessPath::Isa16 : AccessPath::Isa32;
    if (std::memcmp(pciWindow, out, 4) == 0) seen = AccessPath::Pci;
    if (std::memcmp(lpc, out, 4) == 0 && portOut) seen = portIn ? AccessPath::LpcPort : AccessPath::LpcMem;
    EXPECT_STREQ(pathName(seen), pathName(row.path));
    EXPECT_EQ(in[0], row.path == AccessPath::VirtualMachine ? 0 : 0x5A) << "the input from the row's registers";
    d.reset();
  }
  if (rows == 0) GTEST_SKIP() << "no board's host program exports " << HOSTPROG_LEVEL << " functions";
}

#if HOSTPROG_LEVEL == 0
TEST_P(Qmx, HostWithoutBoardFunctionsKeepsTheProbedIsaWidth) {
  EXPECT_EQ(start(), std::string(kWidth16) + "cannot find function 'isVMWare'\n");
  config("ISABusWidth=32");
  EXPECT_EQ(start(), std::string(kWidth32) + "cannot find function 'isVMWare'\n");
  const std::uint8_t out[4] = {1, 2, 3, 4};
  std::uint8_t in[4];
  isa[1026] = 0x77;
  cycle(out, in);
  EXPECT_EQ(in[0], 0x77);
  EXPECT_EQ(0, std::memcmp(isa, out, 4));
}

TEST_P(Qmx, ConfigurationKeyIsAnyExactOccurrenceBeforeA0Byte) {
  const struct {
    std::string file;
    const char* width;
  } cases[] = {
      {"ISABusWidth=32", kWidth32},
      {"ISABusWidth=320", kWidth32},
      {"; ISABusWidth=32 as a comment", kWidth32},
      {"[x]\r\nISABusWidth=32\r\n", kWidth32},
      {"ISABusWidth = 32", kWidth16},
      {"isabuswidth=32", kWidth16},
      {std::string("x\0ISABusWidth=32", 16), kWidth16},
      {"ISABusWidth=16", kWidth16},
      {"", kWidth16},
  };
  for (const auto& c : cases) {
    config(c.file);
    EXPECT_EQ(start(), std::string(c.width) + "cannot find function 'isVMWare'\n") << c.file;
  }
}

TEST_P(Qmx, FailedMappingAtEachStep) {
  // RTFindPhysMem finds an existing mapping: nothing else is called.
  rtt32SimSetFindExisting(1);
  start();
  std::uint8_t in[4];
  isa[1024] = 0x5A;
  t().IODrvFctReadInputs(0, 1, in, 0);
  EXPECT_EQ(in[0], 0x5A);
  EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_FIND), 1);
  EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_RESERVE), 0);
  EXPECT_EQ(rtt32SimLastFlags(RTT32_SIM_FIND), 7u);

  for (int failing : {RTT32_SIM_RESERVE, RTT32_SIM_MAP}) {
    rtt32SimReset();
    rtt32SimSetFail(failing, 1);
    start();
    std::uint8_t d4[4] = {9, 9, 9, 9};
    const std::uint8_t one = 1;
    t().IODrvFctReadInputs(0, 4, d4, 0);
    t().IODrvFctReadInputs(0, 0, d4, 0);
    t().IODrvFctWriteOutputs(0, 4, d4, 0);
    t().IODrvFctWriteOutputs(0, 0, &one, 0);
    t().IODrvFctDoneWriteOutputs(0);
    EXPECT_EQ(d4[0] | d4[1] | d4[2] | d4[3], 0) << "step " << failing;
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_FIND), 1) << "mapping is tried once only";
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_RESERVE), 1);
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_MAP), failing == RTT32_SIM_MAP ? 1 : 0);
    EXPECT_EQ(isa[0], 0);
  }
}
#endif

#if HOSTPROG_LEVEL == 1
TEST_P(Qmx, HostWithoutIsCongatec) {
  EXPECT_EQ(start(0), std::string(kWidth16) + "cannot find function 'isCongatec'\n");
  EXPECT_EQ(start(1), std::string(kWidth16) + "no FPGA access in WMWare\n");
}
#endif

#if HOSTPROG_LEVEL == 2
TEST_P(Qmx, FullCycleOnEachIsaWidth) {
  for (bool wide : {false, true}) {
    std::memset(isa, 0, 0x10000);
    rtt32SimReset();
    if (wide) config("ISABusWidth=32");
    EXPECT_EQ(start(), std::string(wide ? kWidth32 : kWidth16) + "FPGA access via memory mapped IO\n");
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_MAP), 0) << "nothing mapped before the first access";
    const std::uint8_t out[4] = {0x11, 0x22, 0x33, 0x44};
    std::uint8_t in[4];
    isa[1026] = 0xAB;
    isa[1029] = 0xCD;
    cycle(out, in);
    EXPECT_EQ(0, std::memcmp(isa, out, 4));
    EXPECT_EQ(in[0], 0xAB);
    EXPECT_EQ(in[3], 0xCD);
    // The input cache: a change of the FPGA's inputs within the cycle is not seen.
    std::uint8_t bit = 0;
    t().IODrvFctStartReadInputs(0);
    t().IODrvFctReadInputs(2 * 8, 0, &bit, 0);
    EXPECT_EQ(bit, 1);
    isa[1026] = 0;
    t().IODrvFctReadInputs(2 * 8 + 1, 0, &bit, 0);
    EXPECT_EQ(bit, 3);
    t().IODrvFctStartReadInputs(0);
    t().IODrvFctReadInputs(2 * 8, 0, &bit, 0);
    EXPECT_EQ(bit, 2);
    // Pending outputs are discarded by the next StartReadInputs.
    const std::uint8_t ones = 0xFF;
    t().IODrvFctWriteOutputs(5, 0, &ones, 0);
    if (wide) t().IODrvFctWriteOutputs(1, 1, &ones, 0);
    t().IODrvFctStartReadInputs(0);
    t().IODrvFctDoneWriteOutputs(0);
    EXPECT_EQ(0, std::memcmp(isa, out, 4)) << (wide ? "32-bit" : "16-bit");
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_MAP), 1);
  }
}

TEST_P(Qmx, VirtualMachineMakesNoAccessOnEitherWidth) {
  for (bool wide : {false, true}) {
    if (wide) config("ISABusWidth=32");
    EXPECT_EQ(start(1), std::string(wide ? kWidth32 : kWidth16) + "no FPGA access in WMWare\n");
    std::memset(isa, 0x5A, 4096);
    const std::uint8_t out[4] = {1, 2, 3, 4};
    std::uint8_t in[4];
    cycle(out, in);
    std::uint8_t bit = 0xFF;
    t().IODrvFctReadInputs(3, 0, &bit, 0);
    t().IODrvFctWriteOutputs(200, 0, out, 0);
    t().IODrvFctDoneWriteOutputs(0);
    EXPECT_EQ(in[0] | in[1] | in[2] | in[3], 0);
    EXPECT_EQ(bit, 0xF7);
    EXPECT_EQ(isa[0], 0x5A);
    EXPECT_EQ(isa[25], 0x5A);
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_FIND), 0) << "not even a mapping";
  }
}

TEST_P(Qmx, RepeatedFctInitRunsTheSelectionAgain) {
  start();
  config("ISABusWidth=32");
  EXPECT_EQ(d->fctInit(), 1);
  EXPECT_EQ(d->takeLog(), std::string("QMXDrv: IODrvFctInit\n") + kWidth32 + "FPGA access via memory mapped IO\n");
  // Now the 32-bit back-end: a block write waits for the flush.
  const std::uint8_t v[2] = {7, 8};
  t().IODrvFctStartReadInputs(0);
  t().IODrvFctWriteOutputs(100, 2, v, 0);
  EXPECT_EQ(isa[100], 0);
  t().IODrvFctDoneWriteOutputs(0);
  EXPECT_EQ(isa[100], 7);
  EXPECT_EQ(isa[101], 8);
}
#endif

#if HOSTPROG_LEVEL == 3
TEST_P(Qmx, CongatecWithoutPciBaseFunctionIsLpcWithoutAWord) {
  const std::string lpcLines = "LPCBus output to FPGA via port IO\nQMXDrv: LPCBus input from FPGA via firmware memory read (FF801000h)\n";
  EXPECT_EQ(start(0, 1, 1), std::string(kWidth16) + lpcLines);
  EXPECT_EQ(start(0, 1, 0), std::string(kWidth16) + lpcLines);
  EXPECT_EQ(hostProgCallCount(HOSTPROG_USE_PCI), 2);
}
#endif

#if HOSTPROG_LEVEL == 4
const std::string kLpcM = "LPCBus output to FPGA via port IO\nQMXDrv: LPCBus input from FPGA via firmware memory read (FF801000h)\n";
const std::string kLpcP = "LPCBus output to FPGA via port IO\nQMXDrv: LPCBus input from FPGA via port IO\n";

TEST_P(Qmx, SelectionOutcomes) {
  const struct {
    std::int32_t vm, cg, usePci;
    const char* file;
    std::string lines;
  } cases[] = {
      {1, 1, 1, "", std::string(kWidth16) + "no FPGA access in WMWare\n"},
      {0, 0, 1, "LPCInputFunc=P", std::string(kWidth16) + "FPGA access via memory mapped IO\n"},
      {0, 1, 1, "", std::string(kWidth16) + "FPGA access via PCI-Bus\n"},
      {0, 1, 1, "ISABusWidth=32", std::string(kWidth32) + "FPGA access via PCI-Bus\n"},
      {0, 1, 0, "", std::string(kWidth16) + kLpcM},
      {0, 1, 0, "LPCInputFunc=P\nISABusWidth=32", std::string(kWidth32) + kLpcP},
  };
  for (const auto& c : cases) {
    config(c.file);
    const int congatecCalls = hostProgCallCount(HOSTPROG_IS_CONGATEC);
    EXPECT_EQ(start(c.vm, c.cg, c.usePci, reinterpret_cast<std::uintptr_t>(pci)), c.lines) << c.file;
    if (c.vm != 0) {
      EXPECT_EQ(hostProgCallCount(HOSTPROG_IS_CONGATEC), congatecCalls) << "asked about the board under VMware";
    }
  }
}

TEST_P(Qmx, LpcCycleInBothInputModes) {
  for (const char* file : {"", "LPCInputFunc=P"}) {
    config(file);
    start(0, 1, 0);
    // The ports serve the register file the firmware window mirrors.
    FpgaPorts board(lpc, FpgaPorts::Strict);
    d->host.portDevice = &board;
    std::memset(lpc, 0, 2048);
    lpc[1026] = 0x42;
    const std::uint8_t out[4] = {1, 2, 3, 4};
    std::uint8_t in[4];
    cycle(out, in);
    EXPECT_EQ(in[0], 0x42) << file;
    EXPECT_EQ(0, std::memcmp(lpc, out, 4)) << file;
    const bool portMode = std::string(file).size() > 0;
    std::vector<PortAccess> expected;
    if (portMode) expected = {{PortAccess::In, 0x1402, 0x0042}, {PortAccess::In, 0x1404, 0}};
    expected.push_back({PortAccess::Out32, 0x1000, 0x04030201});
    EXPECT_EQ(d->host.ports, expected) << file;
    EXPECT_EQ(rtt32SimCallCount(RTT32_SIM_MAP), portMode ? 0 : 1) << file;
    rtt32SimReset();
  }
}

TEST_P(Qmx, PciCycleAndAZeroBase) {
  start(0, 1, 1, reinterpret_cast<std::uintptr_t>(pci));
  pci[1026] = 0x99;
  const std::uint8_t out[4] = {5, 6, 7, 8};
  std::uint8_t in[4];
  cycle(out, in);
  EXPECT_EQ(in[0], 0x99);
  EXPECT_EQ(0, std::memcmp(pci, out, 4));
  EXPECT_TRUE(d->host.ports.empty());

  start(0, 1, 1, 0);
  in[0] = 1;
  cycle(out, in);
  EXPECT_EQ(in[0], 0);
}
// A board of the board table by name.
const BoardKind& row(const char* name) {
  const BoardKind* b = findBoard(name);
  if (b == nullptr) {
    std::fprintf(stderr, "no board '%s' in the board table\n", name);
    std::abort();
  }
  return *b;
}
// Each back-end the selection can end in: a board of each path.
const BoardKind* const kBackEnds[] = {&row("isa16"),    &row("isa32"), &row("lpc"),
                                      &row("lpc-port"), &row("pci"),   &row("vmware")};

// The devices the tables run on, each beside another device whose pending
// output word must stay its own: the next device, and for 15 the one before.
struct DevicePair {
  std::uint32_t device, other;
};
const DevicePair kDevicePairs[] = {{0, 1}, {5, 6}, {15, 14}};

class QmxBackEnds : public Qmx {
 protected:
  void edgePositions(const DevicePair& dp);
  // The LPC ports over the register file the firmware window mirrors; no
  // other port may be touched.
  FpgaPorts board{lpc, FpgaPorts::Strict};
  unsigned char* regs = nullptr; // FPGA byte 0 as the back-end reaches it
  // The window the board's registers lie in, as this test has it: the PCI
  // window the host program hands out here, or the physical one.
  unsigned char* windowOf(const BoardKind& b) {
    const RegisterHome& home = *b.registers;
    return home.window == trace::Kind::Pci ? pci
                                           : static_cast<unsigned char*>(rtt32SimPhysView(home.physical, home.size));
  }
  void startOn(const BoardKind& b) {
    launch([&](SimHost& h) { prepareHostSide(b, h, dir, reinterpret_cast<std::uintptr_t>(pci)); });
    d->host.portDevice = &board;
    regs = windowOf(b) + b.registers->fpgaOffset;
    std::memset(regs, 0, 2048);
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, QmxBackEnds, ::testing::ValuesIn(builds({&kQmxdrv})), buildName);

TEST_P(QmxBackEnds, SingleInputBitsAboveByte15ComeFromTheInputArea) {
  for (const BoardKind* b : kBackEnds) {
    if (b->path == AccessPath::VirtualMachine) continue;
    startOn(*b);
    for (const DevicePair& dp : kDevicePairs) {
      for (auto [output, input, want] : {std::tuple{0x00, 0x04, 1}, std::tuple{0xFF, 0xFB, 0}}) {
        regs[16] = static_cast<unsigned char>(output);
        regs[1024 + 16] = static_cast<unsigned char>(input);
        GuardedMemory bit(1);
        bit.data()[0] = want != 0 ? 0 : 0xFF;
        t().IODrvFctStartReadInputs(dp.device);
        EXPECT_EQ(t().IODrvFctReadInputs(16 * 8 + 2, 0, bit.data(), dp.device), 1);
        EXPECT_EQ(bit.data()[0], want != 0 ? 0x04 : 0xFB)
            << b->name << ", device " << dp.device << ", input byte 16 = " << input;
      }
    }
  }
}

// Nothing is read or written, and the pending bit of the other device stays
// where it is, in that device's shadow.
TEST_P(QmxBackEnds, NegativeSizesAskForNothing) {
  for (const BoardKind* b : kBackEnds) {
    for (const DevicePair& dp : kDevicePairs) {
      startOn(*b);
      std::memset(regs, 0x3C, 2048);
      const std::uint8_t one = 1;
      t().IODrvFctStartReadInputs(dp.other);
      t().IODrvFctWriteOutputs(0, 0, &one, dp.other);
      d->host.ports.clear();
      const std::uint32_t dv = dp.device;
      for (std::int32_t size : {-1, -2, INT32_MIN}) {
        GuardedMemory buf(1);
        buf.data()[0] = 0xA5;
        t().IODrvFctStartReadInputs(dv);
        EXPECT_EQ(t().IODrvFctReadInputs(0, size, buf.data(), dv), 1);
        EXPECT_EQ(t().IODrvFctReadInputs(2000, size, buf.data(), dv), 1);
        EXPECT_EQ(buf.data()[0], 0xA5) << b->name << " read, size " << size << ", device " << dv;
        EXPECT_EQ(t().IODrvFctWriteOutputs(0, size, buf.data(), dv), 1);
        EXPECT_EQ(t().IODrvFctWriteOutputs(17, size, buf.data(), dv), 1);
        t().IODrvFctDoneWriteOutputs(dv);
      }
      for (int i = 0; i < 2048; ++i) ASSERT_EQ(regs[i], 0x3C) << b->name << ", device " << dv << ", FPGA byte " << i;
      EXPECT_TRUE(d->host.ports.empty()) << b->name << ", device " << dv;
    }
  }
}

TEST_P(QmxBackEnds, PortModeReadsNoPortBeyondTheFpga) {
  startOn(row("lpc-port"));
  for (std::uint32_t a : {0x3FEu, 0x400u, 0x8000u, 0xFFFFu, 0xFFFFFFF0u}) {
    GuardedMemory buf(4);
    std::memset(buf.data(), 0x11, 4);
    t().IODrvFctStartReadInputs(0);
    d->host.ports.clear();
    t().IODrvFctReadInputs(a, 4, buf.data(), 0);
    for (const PortAccess& p : d->host.ports)
      EXPECT_TRUE(p.port >= 0x1000 && p.port <= 0x17FE) << "input byte " << a << " read port " << p.port;
    if (a >= 0x400) {
      EXPECT_EQ(buf.data()[0] | buf.data()[1] | buf.data()[2] | buf.data()[3], 0) << a;
    }
  }
}

// Block and bit positions around every edge of the register space (the
// output area's end at 1024, the FPGA's at 2048, the LPC window's and the
// ISA window's ends, 0xFFFE, and input bytes whose FPGA address reaches
// 2^32) written, flushed and read back on each back-end, against the plain
// model of the register space that the fuzz targets also use. Each position
// is a cycle of its own on the device under test, with what can hide a
// record mixed up between devices or a cache that is stale or bypassed:
// the board's inputs change as the cycle starts and again between two reads
// of the same inputs; the device has a pending bit in output word 0 when the
// position is written (so a write across byte 1024 meets it), and another
// device, whose cycle runs around it, has one too and reads its input word 0
// after the position was written and flushed.
void QmxBackEnds::edgePositions(const DevicePair& dp) {
  const std::uint32_t edges[] = {0,      1022,   2046,   0xEBFE, 0xEFFE,     0xF7FE,
                                 0xFBFE, 0xFFFE, 0x10000, 0xFFFFFBFE, 0xFFFFFFFC};
  const std::uint32_t bitBytes[] = {14, 1022, 0xEBFE, 0xFBFE, 0x1FFFFFFE};
  const std::uint32_t dv = dp.device;
  for (const BoardKind* b : kBackEnds) {
    SCOPED_TRACE(b->name);
    startOn(*b);
    unsigned char* mem = windowOf(*b);
    const std::size_t memSize = b->registers->size;
    for (std::size_t k = 0; k < memSize; ++k) mem[k] = static_cast<unsigned char>(k * 37 + 11);
    model::Fpga m(b->path, mem, memSize);
    std::uint8_t fill = 0;
    std::uint32_t seed = 1;
    auto changeInputs = [&] {
      for (std::uint32_t a = 0; a < 1024; ++a) {
        seed = seed * 1103515245u + 12345u;
        m.changeInput(mem, a, static_cast<std::uint8_t>(seed >> 16));
      }
    };
    auto write = [&](std::uint32_t address, std::int32_t size, const std::uint8_t* data, std::uint32_t device) {
      t().IODrvFctWriteOutputs(address, size, data, device);
      m.writeOutputs(address, size, data, device);
    };
    auto bitOfWord0 = [&](std::uint32_t device) {
      const std::uint8_t value = fill % 3 == 0 ? 0x00 : 0xFF;
      write((fill * 5u + device) % 16, 0, &value, device);
    };
    auto done = [&](std::uint32_t device, const char* what, std::uint32_t address, std::int32_t size) {
      t().IODrvFctDoneWriteOutputs(device);
      m.doneWriteOutputs(device);
      ASSERT_EQ(0, std::memcmp(mem, m.memory().data(), memSize))
          << what << " of device " << device << " after a write of " << size << " at " << address;
    };
    auto read = [&](std::uint32_t address, std::int32_t size, std::uint32_t device, const char* what) {
      const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 1;
      GuardedMemory in(n), expected(n);
      std::memset(in.data(), 0xA5, n);
      std::memset(expected.data(), 0xA5, n);
      t().IODrvFctReadInputs(address, size, in.data(), device);
      m.readInputs(address, size, expected.data(), device);
      ASSERT_EQ(0, std::memcmp(in.data(), expected.data(), n))
          << what << " of device " << device << ": " << size << " at " << address;
    };
    auto step = [&](std::uint32_t address, std::int32_t size) {
      const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 1;
      GuardedMemory out(n);
      for (std::size_t k = 0; k < n; ++k) out.data()[k] = static_cast<std::uint8_t>(++fill * 13);
      changeInputs();
      t().IODrvFctStartReadInputs(dp.other);
      m.startReadInputs(dp.other);
      bitOfWord0(dp.other);
      t().IODrvFctStartReadInputs(dv);
      m.startReadInputs(dv);
      bitOfWord0(dv);
      write(address, size, out.data(), dv);
      if (size == 0) {  // a second bit of the same byte, the other way
        out.data()[0] = static_cast<std::uint8_t>(~out.data()[0]);
        write(address ^ 1, 0, out.data(), dv);
      }
      ASSERT_NO_FATAL_FAILURE(done(dv, "flush", address, size));
      ASSERT_NO_FATAL_FAILURE(read(address, size, dv, "read"));
      changeInputs();
      ASSERT_NO_FATAL_FAILURE(read(address, size, dv, "read again after the inputs changed within the cycle"));
      ASSERT_NO_FATAL_FAILURE(read(0, 2, dp.other, "input word 0"));
      ASSERT_NO_FATAL_FAILURE(done(dp.other, "flush", address, size));
    };
    for (std::uint32_t e : edges)
      for (std::uint32_t delta = 0; delta < 7; ++delta)
        for (std::int32_t size : {1, 2, 3, 4, 5, 8})
          ASSERT_NO_FATAL_FAILURE(step(e + delta - 3, size));
    for (std::uint32_t byte : bitBytes)
      for (std::uint32_t bit = 0; bit < 32; bit += 3) ASSERT_NO_FATAL_FAILURE(step(byte * 8 + bit, 0));
  }
}

TEST_P(QmxBackEnds, EdgePositionsMatchThePlainModelOnDevice0) { edgePositions(kDevicePairs[0]); }
TEST_P(QmxBackEnds, EdgePositionsMatchThePlainModelOnDevice5) { edgePositions(kDevicePairs[1]); }
TEST_P(QmxBackEnds, EdgePositionsMatchThePlainModelOnDevice15) { edgePositions(kDevicePairs[2]); }

#if IODRV_HAVE_EMU
// What only the emulated CPU shows of the production DLL: each window access
// with the guest's interrupt flag at that moment, and every import it calls.
TEST_P(QmxBackEnds, DllWindowAccessesAndNoImportsOnTheCyclicPath) {
  if (!GetParam().dll()) GTEST_SKIP() << "the emulated CPU runs the DLL only";
  const struct {
    const BoardKind& backEnd;
    bool interruptsOff; // the ISA window is only touched with interrupts off
    std::vector<std::string> window; // empty: not stated here
  } cases[] = {
      {row("isa16"), true, {"R16 0x0402", "R16 0x0404", "W16 0x0000=0x0201", "W16 0x0002=0x0403"}},
      {row("isa32"), true, {}},
      {row("lpc"), false, {"R16 0x1402", "R16 0x1404"}},
      {row("lpc-port"), false, {}},
      {row("pci"), false, {"R16 0x0402", "R16 0x0404", "W32 0x0000=0x04030201"}},
  };
  // Each case with interrupts on and with them off at entry.
  for (std::size_t run = 0; run < 2 * std::size(cases); ++run) {
    const auto& c = cases[run / 2];
    const bool offAtEntry = run % 2 == 1;
    SCOPED_TRACE(std::string(c.backEnd.name) + (offAtEntry ? ", interrupts off at entry" : ""));
    startOn(c.backEnd);
    d->dll()->interruptsOffAtEntry = offAtEntry;
    emu::Engine& e = d->dll()->engine();
    const trace::Kind window = c.backEnd.registers->window;
    if (window == trace::Kind::Pci) e.traceAlso(emu::guestAddr(pci), emu::guestAddr(pci) + 2048);
    const std::uint8_t out[4] = {1, 2, 3, 4};
    std::uint8_t in[4];
    cycle(out, in); // the first cycle maps the window
    e.accesses.clear();
    e.clearCallCounts();
    for (int i = 0; i < 3; ++i) cycle(out, in);
    ASSERT_FALSE(e.accesses.empty() && window == trace::Kind::IsaWindow);
    for (const emu::GuestAccess& a : e.accesses)
      EXPECT_EQ(a.interruptsOff, c.interruptsOff || offAtEntry) << (a.write ? "write" : "read") << " at " << a.address;
    EXPECT_EQ(offTheCyclicPath(e.callCounts()), "");
    if (!c.window.empty()) {
      const emu::GuestAddr base = window == trace::Kind::Pci
                                      ? emu::guestAddr(pci)
                                      : (d->dll()->windows.empty() ? 0 : d->dll()->windows[0].first);
      const std::size_t perCycle = c.window.size();
      ASSERT_EQ(e.accesses.size(), 3 * perCycle);
      for (std::size_t i = 0; i < perCycle; ++i) {
        const emu::GuestAccess& a = e.accesses[i];
        char text[40];
        if (a.write)
          std::snprintf(text, sizeof text, "W%d 0x%04x=0x%0*x", a.width, a.address - base, a.width / 4, a.value);
        else
          std::snprintf(text, sizeof text, "R%d 0x%04x", a.width, a.address - base);
        EXPECT_EQ(text, c.window[i]);
      }
    }
  }
}
#endif
#endif

} // namespace
