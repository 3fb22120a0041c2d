// The exact window accesses of the two ISA back-ends and of the cyclic
// entries over them.
#include "frame/driver.h"
#include "qmx_unit.h"

namespace {

// FPGA word w holds 0x0101 * (w & 0xFF) + 0x8000-ish pattern: distinct bytes.
void fillPattern(unsigned char* window) {
  // Byte i gets 0xA0 + 7*i, cut to 8 bits: byte 1 is 0xA7, byte 2 0xAE, byte 3 0xB5. Neighbouring
  // bytes differ, so a byte read or kept from the wrong place shows.
  for (std::size_t i = 0; i < 4096; ++i) window[i] = static_cast<unsigned char>(0xA0 + i * 7);
}

// The 16-bit ISA back-end over the fixture's window with the pattern loaded. Each check of
// trace(window) sees the accesses made since the previous check.
class Isa16 : public QmxUnit {
 protected:
  void SetUp() override {
    QmxUnit::SetUp();
    useIsa(false);
    fillPattern(window);
  }
};

// Bytes 3..6 lie in the words at byte addresses 2, 4 and 6, so three aligned 16-bit reads are
// made. Only the high byte of the word at 2 is used.
TEST_F(Isa16, BlockReadAtAnOddByte) {
  std::uint8_t d[4];
  isa16ReadBlock(0, 3, d, 4);
  EXPECT_EQ(trace(window), (Trace{"R16 0x0002", "R16 0x0004", "R16 0x0006"}));
  EXPECT_EQ(0, std::memcmp(d, window + 3, 4));
  for (const BusAccess& a : g_busTrace) EXPECT_TRUE(a.interruptsOff);
}

TEST_F(Isa16, EveryAccessHasInterruptsOffAndRestoresThem) {
  std::uint8_t d[2];
  isa16ReadBlock(0, 0, d, 2);
  isaWriteWord(1, 0x1234);
  ASSERT_EQ(g_busTrace.size(), 2u);
  for (const BusAccess& a : g_busTrace) EXPECT_TRUE(a.interruptsOff);
  EXPECT_FALSE(g_interruptsOff);
}

// Whole aligned words are written without a read; only a word half covered at either end is read
// first. Writing 4 at 3: word 2 becomes 0x11 over the kept 0xAE, word 4 0x3322 whole, and word 6
// 0x44 under the kept 0xD1.
TEST_F(Isa16, BlockWritesReadModifyWriteOnlyPartialEndWords) {
  struct Case {
    std::uint32_t b, n;
    Trace accesses;
  } cases[] = {
      {3, 4, {"R16 0x0002", "W16 0x0002=0x11ae", "W16 0x0004=0x3322", "R16 0x0006", "W16 0x0006=0xd144"}},
      {4, 1, {"R16 0x0004", "W16 0x0004=0xc311"}},
      {4, 2, {"W16 0x0004=0x2211"}},
      {5, 1, {"R16 0x0004", "W16 0x0004=0x11bc"}},
  };
  const std::uint8_t src[] = {0x11, 0x22, 0x33, 0x44};
  for (const Case& c : cases) {
    fillPattern(window);
    g_busTrace.clear();
    isa16WriteBlock(0, c.b, src, c.n);
    EXPECT_EQ(trace(window), c.accesses) << "write " << c.n << " at " << c.b;
    EXPECT_EQ(0, std::memcmp(window + c.b, src, c.n));
  }
}

// Four bytes at 0xFFFE reach only the window's last word, and the two bytes past it come back 0. A
// write starting at 0xFFFFFFFE makes no access at all.
TEST_F(Isa16, ReadsAndWritesBeyondTheWindowAreDropped) {
  std::uint8_t d[4] = {9, 9, 9, 9};
  isa16ReadBlock(0, 0xFFFE, d, 4);
  EXPECT_EQ(trace(window), (Trace{"R16 0xfffe"}));
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(d[3], 0);
  const std::uint8_t src[4] = {1, 2, 3, 4};
  isa16WriteBlock(0, 0xFFFFFFFE, src, 4);
  EXPECT_TRUE(trace(window).empty());
}

TEST_F(Isa16, FlushMergesTheImageBitsAndKeepsTheShadow) {
  // Bit address 127 (bit 15 of word 7) written as 1 and as 0: either value
  // is driven, the other bits of the word stay as the FPGA has them.
  const struct {
    std::uint16_t fpga;
    std::uint32_t value;
    const char* write;
  } cases[] = {{0x0123, 0x80, "W16 0x000e=0x8123"}, {0x8123, 0x00, "W16 0x000e=0x0123"}};
  for (const auto& c : cases) {
    clearDeviceImage(0);
    setWord(window, 14, c.fpga);
    shadowWriteBit(0, 15, c.value, 0x80);
    isa16FlushOutputs(0);
    EXPECT_EQ(trace(window), (Trace{"R16 0x000e", c.write}));
    // A second flush with nothing new written repeats the read and the write, so on this back-end
    // the pending bit stays after a flush.
    isa16FlushOutputs(0);
    EXPECT_EQ(trace(window), (Trace{"R16 0x000e", c.write}));
  }
  // With nothing pending after the clear, a flush makes no access.
  clearDeviceImage(0);
  isa16FlushOutputs(0);
  EXPECT_TRUE(trace(window).empty());
}

// Word 8 has only its low byte pending, yet 0xBEEF goes out whole without a read. Above words
// 0..7, the bit area, the pending value is written as it stands. Devices 16 and 0xFFFFFFFF flush
// nothing.
TEST_F(Isa16, FlushWritesWholeWordsAboveTheBitAreaWithoutReading) {
  setMask(8, 0x00FF);
  setValue(8, 0xBEEF);
  setMask(511, 0xFFFF);
  setValue(511, 0x1234);
  isa16FlushOutputs(0);
  EXPECT_EQ(trace(window), (Trace{"W16 0x0010=0xbeef", "W16 0x03fe=0x1234"}));
  isa16FlushOutputs(16);
  isa16FlushOutputs(0xFFFFFFFF);
  EXPECT_TRUE(trace(window).empty());
}

// Input byte k lies at window byte 1024 + k, low byte first. Byte 1 comes from the word already
// read for byte 0. Input byte 1024 and device 16 read 0 without access.
TEST_F(Isa16, InputBytesAreReadOncePerCycle) {
  setWord(window, 1024, 0xB2A1);
  EXPECT_EQ(isaReadInputByte(0, 0), 0xA1u);
  EXPECT_EQ(isaReadInputByte(0, 1), 0xB2u);
  EXPECT_EQ(trace(window), (Trace{"R16 0x0400"}));
  EXPECT_EQ(isaReadInputByte(0, 1024), 0u);
  EXPECT_EQ(isaReadInputByte(16, 0), 0u);
  EXPECT_TRUE(trace(window).empty());
}

// For both widths the row reads zeros, drops writes, bits and flushes, and reads input bytes as 0
// without touching the window.
TEST_F(Isa16, VirtualMachineRowMakesNoAccess) {
  for (bool wide : {false, true}) {
    useVm(wide);
    std::uint8_t d[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    g_backend.readBlock(0, 1024, d, 8);
    g_backend.readBlock(0, 3, d, 5);
    for (std::uint8_t b : d) EXPECT_EQ(b, 0);
    g_backend.writeBlock(0, 0, d, 8);
    shadowWriteBit(0, 0, 1, 1);
    g_backend.flushOutputs(0);
    EXPECT_EQ(g_backend.readInputByte(0, 0), 0u);
    EXPECT_TRUE(trace(window).empty()) << (wide ? "32-bit" : "16-bit");
  }
}

class Isa32 : public QmxUnit {
 protected:
  void SetUp() override {
    QmxUnit::SetUp();
    useIsa(true);
    fillPattern(window);
  }
  // Marks input word k cached as 0xCAFE, so its bytes read 0xFE then 0xCA from the image rather
  // than from the window.
  void cache(std::uint32_t k) {
    img().inputCache[k] = 0xCAFE;
    setInputCached(img(), k);
  }
};

// An R32 is made only when all four wanted bytes form a 4-aligned pair whose first word is
// uncached; otherwise each missing word is an R16. Cached bytes still come from the cache even
// under an R32. Seven bytes at 1024 give one R32, then two R16 for the three bytes left.
TEST_F(Isa32, BlockReadsThroughTheInputCache) {
  struct Case {
    const char* what;
    std::uint32_t b, n;
    std::vector<std::uint32_t> cached;
    Trace accesses;
    std::uint32_t device = 0;
  } cases[] = {
      {"aligned four, nothing cached", 1024, 4, {}, {"R32 0x0400"}},
      {"two words off the 32-bit grid", 1026, 4, {}, {"R16 0x0402", "R16 0x0404"}},
      {"odd start", 1025, 2, {}, {"R16 0x0400", "R16 0x0402"}},
      {"first word cached", 1024, 4, {0}, {"R16 0x0402"}},
      {"second word cached", 1024, 4, {1}, {"R32 0x0400"}},
      {"both cached", 1024, 4, {0, 1}, {}},
      {"seven bytes", 1024, 7, {}, {"R32 0x0400", "R16 0x0404", "R16 0x0406"}},
      {"output area, never cached", 16, 1, {}, {"R16 0x0010"}},
      {"output area, aligned four", 0, 4, {}, {"R32 0x0000"}},
      {"device without a record reads uncached", 1024, 2, {}, {"R16 0x0400"}, 16},
  };
  for (const Case& c : cases) {
    std::memset(g_deviceImage, 0, sizeof g_deviceImage);
    for (std::uint32_t k : c.cached) cache(k);
    g_busTrace.clear();
    std::uint8_t d[8];
    const std::uint32_t device = c.device;
    isa32ReadBlock(device, c.b, d, c.n);
    EXPECT_EQ(trace(window), c.accesses) << c.what;
    for (std::uint32_t i = 0; i < c.n; ++i) {
      const std::uint32_t x = c.b + i;
      // The cache applies only to input-area bytes whose word cache() marked, and only while
      // inputValid[0] is non-zero. Odd bytes are then 0xCA and even bytes 0xFE.
      const bool fromCache = x >= 1024 && img().inputValid[0] != 0 &&
                             std::find(c.cached.begin(), c.cached.end(), (x - 1024) / 2) != c.cached.end();
      const std::uint8_t want = fromCache ? static_cast<std::uint8_t>(x % 2 ? 0xCA : 0xFE) : window[x];
      EXPECT_EQ(d[i], want) << c.what << ", byte " << i;
    }
    // A repeat of an input-area read in the same cycle must make no access and give the same
    // bytes.
    if (device == 0 && c.b >= 1024) {
      std::uint8_t again[8];
      isa32ReadBlock(0, c.b, again, c.n);
      EXPECT_TRUE(trace(window).empty()) << c.what << ": read again in the same cycle";
      EXPECT_EQ(0, std::memcmp(d, again, c.n)) << c.what;
    }
  }
}

// A block write only records a value and a mask per word. Three bytes at 1 mark the high byte of
// word 0 (0x11) and all of word 1 (0x3322).
TEST_F(Isa32, BlockWritesOnlyFillTheShadow) {
  const std::uint8_t src[] = {0x11, 0x22, 0x33};
  shadowWriteBlock(0, 1, src, 3);
  EXPECT_TRUE(trace(window).empty());
  EXPECT_EQ(img().outputMask[0], 0xFF00);
  EXPECT_EQ(img().outputMask[1], 0xFFFF);
  EXPECT_EQ(img().outputValue[0] & 0xFF00, 0x1100);
  EXPECT_EQ(img().outputValue[1], 0x3322);
  // Beyond the output area, and for a device without a record: dropped.
  shadowWriteBlock(0, 1023, src, 3);
  // At byte 1023 only the high byte of word 511 fits. The bytes past the output area, and writes
  // for devices without a record, are dropped.
  EXPECT_EQ(img().outputMask[511], 0xFF00);
  shadowWriteBlock(16, 0, src, 3);
  shadowWriteBlock(0xFFFFFFFF, 0, src, 3);
}

// A pair of words 2j and 2j+1, both pending, goes out as one W32. A partial word is read first and
// written only if merging changes it. In case 1, 0x5A merged over 0x0000 gives 0x5A00, so W32
// 0x5a5a5a00 is written; with the FPGA already at 0x5A00 only word 1 is written.
TEST_F(Isa32, PairedFlush) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> masks; // word, mask (value 0x5A5A everywhere)
    std::uint16_t fpgaWord0;
    Trace accesses;
  } cases[] = {
      {"3 bytes at 1, word 0 changes", {{0, 0xFF00}, {1, 0xFFFF}}, 0x0000, {"R16 0x0000", "W32 0x0000=0x5a5a5a00"}},
      {"3 bytes at 1, word 0 already so", {{0, 0xFF00}, {1, 0xFFFF}}, 0x5A00, {"R16 0x0000", "W16 0x0002=0x5a5a"}},
      {"words 4 and 5 whole", {{4, 0xFFFF}, {5, 0xFFFF}}, 0, {"W32 0x0008=0x5a5a5a5a"}},
      {"words 5 and 6: two pairs", {{5, 0xFFFF}, {6, 0xFFFF}}, 0, {"W16 0x000a=0x5a5a", "W16 0x000c=0x5a5a"}},
      {"partial, unchanged", {{0, 0x0001}}, 0x0000, {"R16 0x0000"}},
      {"words 510 and 511", {{510, 0xFFFF}, {511, 0xFFFF}}, 0, {"W32 0x03fc=0x5a5a5a5a"}},
  };
  for (const Case& c : cases) {
    std::memset(g_deviceImage, 0, sizeof g_deviceImage);
    setWord(window, 0, c.fpgaWord0);
    for (auto [k, m] : c.masks) {
      setMask(k, m);
      setValue(k, 0x5A5A);
    }
    // The pending bit's value equals the FPGA's 0, so the read is the only access.
    if (std::string(c.what) == "partial, unchanged") setValue(0, 0);
    g_busTrace.clear();
    isa32FlushOutputs(0);
    EXPECT_EQ(trace(window), c.accesses) << c.what;
    // A flush clears every pending mask, so a second flush makes no access.
    for (std::uint32_t k = 0; k < 512; ++k) ASSERT_EQ(img().outputMask[k], 0) << c.what << ", word " << k;
    isa32FlushOutputs(0);
    EXPECT_TRUE(trace(window).empty()) << c.what << ": second flush";
  }
}

// The cyclic entries over the 32-bit back-end.
TEST_F(Isa32, SingleBitsAboveByte15BothReachTheFpga) {
  // Bits 129 and 134 both fall in byte 16. Each single-bit write reads word 0x0010, yet both bits
  // are pending at the flush: 0x02 | 0x40 gives 0x42.
  const std::uint8_t all = 0xFF;
  setWord(window, 16, 0);
  IODrvFctWriteOutputs(16 * 8 + 1, 0, &all, 0);
  IODrvFctWriteOutputs(16 * 8 + 6, 0, &all, 0);
  EXPECT_EQ(trace(window), (Trace{"R16 0x0010", "R16 0x0010"}));
  IODrvFctDoneWriteOutputs(0);
  EXPECT_EQ(window[16], 0x42);
}

TEST_F(Isa32, EntriesOnTheImage) {
  const std::uint8_t one = 0x80;
  // With a length of 0 the call moves one bit. Bit 127 is bit 7 of byte 15, taken from bit 7 of
  // the host byte, so 0x80 sets bit 15 of word 7.
  EXPECT_EQ(IODrvFctWriteOutputs(127, 0, &one, 0), 1);
  EXPECT_EQ(img().outputMask[7], 0x8000);
  EXPECT_EQ(img().outputValue[7], 0x8000);
  const std::uint8_t zero = 0;
  IODrvFctWriteOutputs(3, 0, &zero, 0); // a 0 is pending too: the flush drives it
  EXPECT_EQ(img().outputMask[0] & 0x0008, 0x0008);
  EXPECT_EQ(img().outputValue[0] & 0x0008, 0);
  EXPECT_TRUE(trace(window).empty());

  // A length with a null buffer returns 0. Negative lengths return 1 and leave the buffer alone.
  EXPECT_EQ(IODrvFctWriteOutputs(0, 4, nullptr, 0), 0);
  EXPECT_EQ(IODrvFctReadInputs(0, 4, nullptr, 0), 0);
  std::uint8_t d[4] = {7, 7, 7, 7};
  EXPECT_EQ(IODrvFctWriteOutputs(0, -1, d, 0), 1);
  EXPECT_EQ(IODrvFctReadInputs(0, -5, d, 0), 1);
  EXPECT_EQ(d[0], 7);
  EXPECT_TRUE(trace(window).empty());

  std::uint8_t hostByte = 0x55;
  setWord(window, 1024, 0x0200);
  // Word 0x0200 gives input byte 1 the value 0x02, so bit 9 is set. Only bit 1 of the host byte
  // changes: 0x55 becomes 0x57.
  EXPECT_EQ(IODrvFctReadInputs(9, 0, &hostByte, 0), 1);
  EXPECT_EQ(hostByte, 0x57); // bit 1 set, the other seven as they were
  EXPECT_EQ(trace(window), (Trace{"R16 0x0400"}));
  // Bit 8 of the same word comes from the cache until StartReadInputs begins a new cycle; after
  // that, the word is read again.
  IODrvFctReadInputs(8, 0, &hostByte, 0);
  EXPECT_TRUE(trace(window).empty());
  IODrvFctStartReadInputs(0);
  IODrvFctReadInputs(8, 0, &hostByte, 0);
  EXPECT_EQ(trace(window), (Trace{"R16 0x0400"}));

  // With a non-zero length the first argument counts bytes. Three bytes from input byte 5 are
  // window bytes 1029..1031, in words 0x404 and 0x406.
  IODrvFctReadInputs(5, 3, d, 0);
  EXPECT_EQ(trace(window), (Trace{"R16 0x0404", "R16 0x0406"}));
  EXPECT_EQ(0, std::memcmp(d, window + 1029, 3));

  // Beyond the bit space of the input area: zeros, no access.
  std::memset(d, 9, sizeof d);
  IODrvFctReadInputs(0xFFFFFFFE, 4, d, 0);
  EXPECT_EQ(d[0] | d[1] | d[2] | d[3], 0);
  EXPECT_TRUE(trace(window).empty());
}

TEST_F(Isa32, DevicesWithoutARecord) {
  for (std::uint32_t device : {16u, 0xFFFFFFFFu}) {
    std::uint8_t hostByte = 0xFF;
    setWord(window, 1024, 0xFFFF);
    // Without a record, every entry returns 1 and makes no access. A bit reads as 0, so 0xFF loses
    // bit 3 and becomes 0xF7.
    EXPECT_EQ(IODrvFctReadInputs(3, 0, &hostByte, device), 1);
    EXPECT_EQ(hostByte, 0xF7);
    EXPECT_EQ(IODrvFctWriteOutputs(3, 0, &hostByte, device), 1);
    EXPECT_EQ(IODrvFctStartReadInputs(device), 1);
    EXPECT_EQ(IODrvFctDoneWriteOutputs(device), 1);
    EXPECT_EQ(IODrvFctStartWriteOutputs(device), 1);
    EXPECT_EQ(IODrvFctDoneReadInputs(device), 1);
    EXPECT_TRUE(trace(window).empty());
  }
}

} // namespace

namespace {

// The clear visits only the words the cycle touched: after any mix of
// writes, reads and flushes the image is as zero as a full clear leaves it.
TEST_F(Isa32, ClearLeavesTheWholeImageZero) {
  // The image is compared byte for byte with a value-initialised one after each StartReadInputs.
  // Round 1 skips DoneWriteOutputs, so its pending outputs must still be gone at the next start.
  static const FpgaDeviceImage zero{};
  std::uint8_t buf[64];
  for (std::uint8_t& b : buf) b = 0xA5;
  for (int round = 0; round < 3; ++round) {
    IODrvFctStartReadInputs(0);
    ASSERT_EQ(0, std::memcmp(&img(), &zero, sizeof zero)) << "round " << round;
    IODrvFctReadInputs(static_cast<std::uint32_t>(round * 100), 37, buf, 0);
    IODrvFctReadInputs(static_cast<std::uint32_t>(round * 7), 0, buf, 0);
    IODrvFctWriteOutputs(static_cast<std::uint32_t>(round * 90 + 1), 33, buf, 0);
    IODrvFctWriteOutputs(static_cast<std::uint32_t>(round * 11), 0, buf, 0);
    // Ten bytes from 1020 run past the end of the output area.
    IODrvFctWriteOutputs(1020, 10, buf, 0);
    if (round != 1) IODrvFctDoneWriteOutputs(0);
  }
  IODrvFctStartReadInputs(0);
  EXPECT_EQ(0, std::memcmp(&img(), &zero, sizeof zero));
}

} // namespace
