// The PE engine: a production DLL loaded and started, its imports bound to
// stand-ins, and every way a guest can go wrong turned into a failure that
// names the guest address instead of a hang or a crash.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/pe_engine.h"
#include "sim/dll_host.h"

namespace {

const std::string kDlls = IODRV_DLL_DIR;

TEST(PeEngine, LoadsAndStartsBothDlls) {
  for (const char* name : {"qmxdrv", "halvex"}) {
    SimHost host;
    DllDriver d(kDlls + "/" + name + ".dll", host);
    ASSERT_TRUE(d.loaded()) << d.error();
    EXPECT_EQ(d.engine().attachCount, 1);
    for (const char* e : {"_IODrvInit", "_IODrvFctInit"}) EXPECT_NE(d.engine().exportAddress(e), 0u) << e;
    EXPECT_EQ(d.engine().exportAddress("IODrvInit"), 0u);
    EXPECT_EQ(d.init(), 1) << d.engine().fault();
    EXPECT_EQ(d.word(0), 2402u);
    EXPECT_EQ(d.word(212), 1u);
    EXPECT_EQ(d.word(264), std::strcmp(name, "halvex") == 0 ? 166664u : 65536u);
    EXPECT_TRUE(d.engine().unload());
    EXPECT_EQ(d.engine().detachCount, 1);
  }
}

// A second copy cannot sit at the preferred base the first one holds: it is
// relocated and works the same.
TEST(PeEngine, RelocatedWhenThePreferredBaseIsTaken) {
  SimHost host;
  DllDriver first(kDlls + "/halvex.dll", host), second(kDlls + "/halvex.dll", host);
  ASSERT_TRUE(first.loaded() && second.loaded()) << first.error() << second.error();
  EXPECT_FALSE(first.engine().relocated());
  EXPECT_TRUE(second.engine().relocated());
  EXPECT_NE(second.engine().imageBase(), first.engine().imageBase());
  EXPECT_EQ(second.init(), 1) << second.engine().fault();
  EXPECT_EQ(second.word(264), 166664u);
  // The process area it reports lies in its own image.
  EXPECT_GE(second.word(244), second.engine().imageBase());
  EXPECT_LT(second.word(244), second.engine().imageBase() + second.engine().imageSize());
  EXPECT_EQ(host.log.rfind("Halvex: IODrvFctInit\n", 0), 0u);
}

TEST(PeEngine, AnImportWithoutAStandInRefusesTheLoad) {
  SimHost host;
  emu::Engine e;
  emu::provideWin32(e);
  EXPECT_FALSE(e.load(kDlls + "/qmxdrv.dll"));
  EXPECT_FALSE(e.loaded());
  EXPECT_NE(e.error().find("RTT32DLL.dll!RT"), std::string::npos) << e.error();
  EXPECT_NE(e.error().find("no stand-in"), std::string::npos) << e.error();
}

TEST(PeEngine, GuestFaultsNameTheAddress) {
  emu::Engine e;
  auto* code = static_cast<unsigned char*>(e.alloc(64));
  const emu::GuestAddr at = emu::guestAddr(code);
  const struct {
    std::vector<unsigned char> bytes;
    const char* says;
  } cases[] = {
      {{0xA1, 0x00, 0x10, 0x00, 0x00, 0xC3}, "read of 4 bytes at unmapped 0x00001000"},  // mov eax, [0x1000]
      {{0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 1, 0, 0, 0, 0xC3}, "write of 4 bytes at unmapped 0x00000010"},
      {{0x0F, 0x0B}, "EIP 0x"},                                                           // ud2
      {{0xEB, 0xFE}, "budget"},                                                           // jmp $
      {{0xB8, 0, 0, 0, 0, 0xFF, 0xE0}, "fetch"},                                          // jmp 0
  };
  e.blockBudget = 100000;
  for (const auto& c : cases) {
    std::memcpy(code, c.bytes.data(), c.bytes.size());
    e.codeChanged(at, 64);
    EXPECT_EQ(e.call(at, {}), 0u);
    EXPECT_TRUE(e.faulted());
    EXPECT_NE(e.fault().find(c.says), std::string::npos) << e.fault();
  }
  code[0] = 0xB8;  // mov eax, 42; ret
  const std::uint32_t v = 42;
  std::memcpy(code + 1, &v, 4);
  code[5] = 0xC3;
  e.codeChanged(at, 64);
  EXPECT_EQ(e.call(at, {}), 42u);
  EXPECT_FALSE(e.faulted()) << e.fault();
}

}  // namespace
