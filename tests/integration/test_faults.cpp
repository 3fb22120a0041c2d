// Faults of the host and the platform, as one table: each row injects one
// fault into a host that then runs both drivers through PLC cycles, and says
// what must still hold. Every row runs against the built libraries and,
// where the engine is built, the production DLLs.
#include <unistd.h>

#include <functional>

#include "driver_fixture.h"
#include "world/rtt32_sim.h"
#include "world/profibus_net.h"
#include "world/board.h"

namespace {

// How qmxdrv's flush brings a partly pending output word (one bit of it) to
// the FPGA: merged with the word the board holds, merged with 0 because the
// read of the current word gives 0, or not at all.
enum class Merge { WithBoard, WithZero, Lost };

// What survives a row: which of the six output bytes of a cycle reach the
// FPGA (bit i for byte i), whether inputs can be read at all (else they read
// 0), how a partly pending word is merged, whether the driver may log; and
// the qmxdrv board the row runs on: "lpc" reads through the firmware window,
// "lpc-port" through the host's port input.
struct Fault {
  const char* name;
  std::function<void(SimHost&)> inject;
  unsigned reaching;
  bool inputs;
  Merge merge;
  bool logs;
  const char* board = "lpc";
};

template <class M>
std::function<void(SimHost&)> emptySlot(M IODrvHostServices::*slot) {
  return [slot](SimHost& h) { h.services.*slot = nullptr; };
}

// Six bytes at output byte 0: words 0 and 1 go as one 32-bit port write,
// word 2 as a 16-bit one; losing a port service loses exactly its bytes,
// silently, and nothing else. One bit of word 4 is pending alone: the flush
// reads the word, merges the bit and writes the word as a 16-bit one.
const Fault kFaults[] = {
    {"no fault", [](SimHost&) {}, 0x3F, true, Merge::WithBoard, true},
    {"no fault, port input", [](SimHost&) {}, 0x3F, true, Merge::WithBoard, true, "lpc-port"},
    {"print slot empty", emptySlot(&IODrvHostServices::pfnPrint), 0x3F, true, Merge::WithBoard, false},
    {"file size slot empty", emptySlot(&IODrvHostServices::pfnFileGetSize), 0x3F, true, Merge::WithBoard, true},
    {"file open slot empty", emptySlot(&IODrvHostServices::pfnFileOpen), 0x3F, true, Merge::WithBoard, true},
    {"file read slot empty", emptySlot(&IODrvHostServices::pfnFileRead), 0x3F, true, Merge::WithBoard, true},
    {"file close slot empty", emptySlot(&IODrvHostServices::pfnFileClose), 0x3F, true, Merge::WithBoard, true},
    // Where inputs come through the ports: every input reads 0, and the
    // current value of a partly pending word is 0, so its other bits are
    // cleared; whole words still go out.
    {"port input slot empty", emptySlot(&IODrvHostServices::pfnInWord), 0x3F, false, Merge::WithZero, true, "lpc-port"},
    {"16-bit port output slot empty", emptySlot(&IODrvHostServices::pfnOutWord), 0x0F, true, Merge::Lost, true},
    {"32-bit port output slot empty", emptySlot(&IODrvHostServices::pfnOutDword), 0x30, true, Merge::WithBoard, true},
    {"every slot empty", [](SimHost& h) { h.clearServices(); }, 0x00, true, Merge::Lost, false},
    // The firmware window cannot be mapped: inputs read 0 (and so does the
    // current value of a partly pending word), outputs still go out through
    // the ports.
    {"RTT32 reserve fails", [](SimHost&) { rtt32SimSetFail(RTT32_SIM_RESERVE, 1); }, 0x3F, false, Merge::WithZero,
     true},
    {"RTT32 map fails", [](SimHost&) { rtt32SimSetFail(RTT32_SIM_MAP, 1); }, 0x3F, false, Merge::WithZero, true},
};

class Faults : public ::testing::TestWithParam<Library> {
 protected:
  char dir[32] = "/tmp/iodrv-faults-XXXXXX";
  void SetUp() override { ASSERT_NE(mkdtemp(dir), nullptr); }
  void TearDown() override {
    rtt32SimReset();
    std::remove((std::string(dir) + "/DAV3I.CFG").c_str());
    rmdir(dir);
  }

  // qmxdrv on an LPC board (ports out, the row's way in): three cycles of
  // six bytes out and back through the board's loopback, and one bit of
  // output word 4, whose other bits only the board sets.
  void qmxdrvCycles(const Fault& f) {
    const BoardKind* row = findBoard(f.board);
    ASSERT_NE(row, nullptr) << f.board;
    SimBoard board(*row, dir, FpgaPorts::Strict);  // no port outside the FPGA's
    std::memset(board.registers(), 0, 2048); // the simulated memory outlives the board
    board.registers()[8] = board.registers()[9] = 0x5A;
    TestedDriver d(GetParam());
    ASSERT_TRUE(d.loaded()) << d.error();
    board.prepareHost(d.host);
    d.host.portDevice = &board;
    f.inject(d.host);
    ASSERT_EQ(d.init(), 1);
    EXPECT_EQ(d.word(0), 2402u);
    for (std::uint8_t c = 1; c <= 3; ++c) {
      GuardedMemory out(6), in(6);
      for (int i = 0; i < 6; ++i) out.data()[i] = static_cast<std::uint8_t>(c * 16 + i);
      EXPECT_EQ(d.IODrvFctStartReadInputs(0), 1);
      EXPECT_EQ(d.IODrvFctReadInputs(0, 6, in.data(), 0), 1);
      // Last cycle's outputs, looped back by the board.
      for (unsigned i = 0; i < 6 && c > 1; ++i) {
        const bool back = (f.reaching >> i & 1) != 0 && f.inputs;
        EXPECT_EQ(in.data()[i], back ? static_cast<std::uint8_t>((c - 1) * 16 + i) : 0) << "cycle " << int{c};
      }
      EXPECT_EQ(d.IODrvFctStartWriteOutputs(0), 1);
      EXPECT_EQ(d.IODrvFctWriteOutputs(0, 6, out.data(), 0), 1);
      const std::uint8_t bit0 = 1;
      EXPECT_EQ(d.IODrvFctWriteOutputs(8 * 8, 0, &bit0, 0), 1);
      EXPECT_EQ(d.IODrvFctDoneWriteOutputs(0), 1);
      for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(board.registers()[i] == out.data()[i], (f.reaching >> i & 1) != 0) << "cycle " << int{c} << " byte " << i;
      const std::uint8_t word4[3][2] = {{0x5B, 0x5A}, {0x01, 0x00}, {0x5A, 0x5A}};
      const std::uint8_t* want = word4[static_cast<int>(f.merge)];
      EXPECT_EQ(board.registers()[8], want[0]) << "cycle " << int{c};
      EXPECT_EQ(board.registers()[9], want[1]) << "cycle " << int{c};
      board.loopback();
    }
    EXPECT_EQ(!d.host.log.empty(), f.logs);
  }

  // halvex with one slave: its outputs written, looped back by the bus
  // side, read as inputs.
  void halvexCycles(const Fault& f) {
    TestedDriver d(GetParam());
    ASSERT_TRUE(d.loaded()) << d.error();
    f.inject(d.host);
    ASSERT_EQ(d.init(), 1);
    IoDesc io{};
    io.ulInputBitStart = 64;
    io.ulInputBitCount = 32;
    io.ulOutputBitStart = 128;
    io.ulOutputBitCount = 32;
    GuardedMemory ioBlock(IO_DESC_SIZE);
    std::memcpy(ioBlock.data(), &io, IO_DESC_SIZE);
    GuardedMemory record(sizeof(ModConfData));
    record.as<ModConfData>()->pIoDesc = ioBlock.data();
    EXPECT_EQ(d.IODrvFctStartConfigureIONet(0), 1);
    EXPECT_EQ(d.IODrvFctConfigureModule(0, record.as<ModConfData>(), 0), 1);
    EXPECT_EQ(d.IODrvFctConfigureDevice(nullptr, 0), 1);
    auto* area = reinterpret_cast<ProcessArea*>(static_cast<std::uintptr_t>(d.word(244)));
    for (std::uint8_t c = 1; c <= 3; ++c) {
      GuardedMemory out(4), in(4);
      for (int i = 0; i < 4; ++i) out.data()[i] = static_cast<std::uint8_t>(c * 16 + i);
      EXPECT_EQ(d.IODrvFctWriteOutputs(16, 4, out.data(), 0), 1);
      loopbackArea(*area);
      EXPECT_EQ(d.IODrvFctReadInputs(8, 4, in.data(), 0), 1);
      EXPECT_EQ(0, std::memcmp(in.data(), out.data(), 4)) << "cycle " << int{c};
    }
    EXPECT_EQ(!d.host.log.empty(), f.logs);
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, Faults, ::testing::ValuesIn(builds({&kQmxdrv, &kHalvex})), buildName);

TEST_P(Faults, EachFaultLeavesWhatMustHold) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    rtt32SimReset();
    if (GetParam().info == &kQmxdrv)
      qmxdrvCycles(f);
    else
      halvexCycles(f); // halvex maps nothing: the RTT32 rows change nothing for it
  }
}

} // namespace
