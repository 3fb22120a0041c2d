// The LPC back-end's port and firmware-window accesses, and the PCI back-end
// through the same block read and input byte.
#include "qmx_unit.h"
#include "world/fpga_ports.h"

namespace {

using Ports = std::vector<PortAccess>;
// A port input with the value it returned, and port writes of 16 or 32 bits.
PortAccess in(std::uint32_t port, std::uint32_t v) { return {PortAccess::In, port, v}; }
PortAccess out16(std::uint32_t port, std::uint32_t v) { return {PortAccess::Out16, port, v}; }
PortAccess out32(std::uint32_t port, std::uint32_t v) { return {PortAccess::Out32, port, v}; }

// The port device holds the FPGA's 2048 register bytes. The firmware window copy at window +
// 0x1000 starts with the same bytes, so both paths are checked against regs.
class Lpc : public QmxUnit {
 protected:
  // Port side of the board: FPGA byte x at port 0x1000 + x, and no other
  // port may be touched.
  std::uint8_t portRegs[2048] = {};
  FpgaPorts board{portRegs, FpgaPorts::Strict};
  unsigned char* regs = nullptr; // the register file as the firmware window mirrors it
  void SetUp() override {
    QmxUnit::SetUp();
    host.portDevice = &board;
    regs = window + 0x1000;
    for (int i = 0; i < 2048; ++i) regs[i] = portRegs[i] = static_cast<std::uint8_t>(i * 3 + 1);
  }
  // Returns the port accesses recorded so far and empties the record by swapping it out.
  Ports ports() {
    Ports p;
    p.swap(host.ports);
    return p;
  }
};

// Mode 'M' reads the firmware window at 0x1000 + byte, one R16 per touched word, with interrupts
// left on. A second read in the same cycle repeats only the words below 0x1400, the output area.
TEST_F(Lpc, BlockReadFetchesEachWordOnceInAscendingOrder) {
  struct Case {
    std::uint32_t b, n;
    Trace firmware;
  } cases[] = {
      {1025, 3, {"R16 0x1400", "R16 0x1402"}},
      {16, 1, {"R16 0x1010"}},
      {1022, 4, {"R16 0x13fe", "R16 0x1400"}},
      {1024, 8, {"R16 0x1400", "R16 0x1402", "R16 0x1404", "R16 0x1406"}},
  };
  useLpc('M');
  for (const Case& c : cases) {
    std::memset(g_deviceImage, 0, sizeof g_deviceImage);
    std::uint8_t d[8];
    lpcReadBlock(0, c.b, d, c.n);
    EXPECT_EQ(trace(window), c.firmware) << c.b;
    EXPECT_EQ(0, std::memcmp(d, regs + c.b, c.n)) << c.b;
    for (const BusAccess& a : g_busTrace) EXPECT_FALSE(a.interruptsOff);
    lpcReadBlock(0, c.b, d, c.n);
    Trace again;
    for (const std::string& s : c.firmware)
      if (s < "R16 0x1400") again.push_back(s); // the output area is never cached
    EXPECT_EQ(trace(window), again) << c.b << " again";
  }
  EXPECT_TRUE(inputCached(img(), 0));
  EXPECT_TRUE(ports().empty());
}

// Mode 'P' reads the same words from ports 0x1000 + byte with no window access. Input byte 5 comes
// from port 0x1404.
TEST_F(Lpc, PortModeReadsTheSameWordsThroughThePorts) {
  useLpc('P');
  std::uint8_t d[3];
  lpcReadBlock(0, 1025, d, 3);
  EXPECT_EQ(ports(), (Ports{in(0x1400, wordAt(regs, 1024)), in(0x1402, wordAt(regs, 1026))}));
  EXPECT_EQ(0, std::memcmp(d, regs + 1025, 3));
  EXPECT_EQ(lpcReadInputByte(0, 5), regs[1029]);
  EXPECT_EQ(ports(), (Ports{in(0x1404, wordAt(regs, 1028))}));
  EXPECT_TRUE(trace(window).empty());
}

// Even in mode 'M' the writes go to ports, and only the reads of partial words use the window. For
// word 511, 0x0BFE merged under 0x00FF with 0xA55A gives 0x0B5A. For pair 510/511, 0x0BFB under
// 0xFF00 gives 0xA5FB, so 0xA55AA5FB is written.
TEST_F(Lpc, PairedFlushThroughThePorts) {
  useLpc('M');
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> pending; // word, mask; value 0xA55A
    Trace reads;
    Ports writes;
  } cases[] = {
      {"pair 0/1 whole", {{0, 0xFFFF}, {1, 0xFFFF}}, {}, {out32(0x1000, 0xA55AA55A)}},
      {"word 511 low byte", {{511, 0x00FF}}, {"R16 0x13fe"}, {out16(0x13FE, 0x0B5A)}},
      {"word 3 bit 8 already so", {{3, 0x0100}}, {"R16 0x1006"}, {}},
      {"pair 510/511 partly", {{510, 0xFF00}, {511, 0xFFFF}}, {"R16 0x13fc"}, {out32(0x13FC, 0xA55AA5FB)}},
  };
  for (const Case& c : cases) {
    std::memset(g_deviceImage, 0, sizeof g_deviceImage);
    setWord(regs, 6, 0x0100);
    setWord(regs, 1022, 0x0BFE);
    setWord(regs, 1020, 0x0BFB);
    for (auto [k, m] : c.pending) {
      setMask(k, m);
      setValue(k, 0xA55A);
    }
    if (std::string(c.what).find("already") != std::string::npos) setValue(3, 0x0100);
    g_busTrace.clear();
    // Drops port accesses left from earlier cases.
    ports();
    lpcFlushOutputs(0);
    EXPECT_EQ(trace(window), c.reads) << c.what;
    EXPECT_EQ(ports(), c.writes) << c.what;
    for (std::uint32_t k = 0; k < 512; ++k) ASSERT_EQ(img().outputMask[k], 0) << c.what;
  }
}

// Device 16 flushes nothing and reads input bytes as 0, and so does input byte 1024. Its block
// reads make both port reads, since nothing is cached for it.
TEST_F(Lpc, DeviceWithoutARecord) {
  useLpc('P');
  setMask(0, 0xFFFF);
  lpcFlushOutputs(16);
  EXPECT_EQ(lpcReadInputByte(16, 0), 0u);
  EXPECT_EQ(lpcReadInputByte(0, 1024), 0u);
  EXPECT_TRUE(ports().empty());
  // The block read still reaches the register space, uncached.
  std::uint8_t d[2];
  lpcReadBlock(16, 1024, d, 2);
  lpcReadBlock(16, 1024, d, 2);
  EXPECT_EQ(ports().size(), 2u);
}

// The ports above the FPGA's 2048 bytes belong to other devices: in port
// mode a word there is 0 and no port is read. The firmware window is still
// read up to its end, and nothing at all beyond it.
TEST_F(Lpc, ReadsBeyondTheFpgaOrTheWindow) {
  const struct {
    std::uint32_t b, n;
    Ports ports;
    Trace firmware;
  } cases[] = {
      {0x7FE, 4, {in(0x17FE, wordAt(regs, 0x7FE))}, {"R16 0x17fe", "R16 0x1800"}},
      {0x800, 2, {}, {"R16 0x1800"}},
      {0x8400, 2, {}, {"R16 0x9400"}},
      {0xEFFE, 4, {}, {"R16 0xfffe"}},
      {0xFFFFFFFE, 4, {}, {}},
  };
  for (char mode : {'P', 'M'}) {
    useLpc(mode);
    for (const auto& c : cases) {
      std::memset(g_deviceImage, 0, sizeof g_deviceImage);
      g_busTrace.clear();
      ports();
      std::uint8_t d[4] = {1, 1, 1, 1};
      lpcReadBlock(0, c.b, d, c.n);
      if (mode == 'P') {
        EXPECT_EQ(ports(), c.ports) << c.b;
        EXPECT_TRUE(trace(window).empty()) << c.b;
        // Bytes from 0x800 on lie past the FPGA's registers and must read 0; the loop starts at
        // the first such byte.
        for (std::uint32_t i = 0x800 > c.b ? 0x800 - c.b : 0; i < c.n; ++i) EXPECT_EQ(d[i], 0) << c.b << "+" << i;
      } else {
        EXPECT_EQ(trace(window), c.firmware) << c.b;
        EXPECT_TRUE(ports().empty()) << c.b;
      }
    }
  }
  // Ports outside 0x1000..0x17FF read 0 without access. The memory read at 0xFFFF and the word
  // write at 0x7800 make no window access.
  EXPECT_EQ(lpcReadInputWordPort(0x1800), 0);
  EXPECT_EQ(lpcReadInputWordPort(0x0FFE), 0);
  EXPECT_TRUE(ports().empty());
  EXPECT_EQ(lpcReadInputWordMem(0xFFFF), 0);
  lpcWriteWord(0x7800, 1);
  EXPECT_TRUE(trace(window).empty());
}

class Pci : public QmxUnit {
 protected:
  alignas(8) unsigned char pci[2048];
  void SetUp() override {
    QmxUnit::SetUp();
    // The PCI window's byte i is 5*i + 2, cut to 8 bits.
    for (int i = 0; i < 2048; ++i) pci[i] = static_cast<unsigned char>(i * 5 + 2);
    usePci(pci);
  }
};

// Input-area words are cached after one read, while output-area words at 16 are read each time.
// The shared input byte read takes byte 3 from word 0x402, and address 2048 reads word 0 again.
TEST_F(Pci, BlockReadAndInputByte) {
  std::uint8_t d[2];
  pciReadBlock(0, 1024, d, 2);
  EXPECT_EQ(trace(pci), (Trace{"R16 0x0400"}));
  EXPECT_EQ(0, std::memcmp(d, pci + 1024, 2));
  pciReadBlock(0, 16, d, 2);
  pciReadBlock(0, 16, d, 2);
  EXPECT_EQ(trace(pci), (Trace{"R16 0x0010", "R16 0x0010"}));
  EXPECT_EQ(lpcReadInputByte(0, 3), pci[1027]);
  EXPECT_EQ(trace(pci), (Trace{"R16 0x0402"}));
  EXPECT_EQ(pciReadWord(2048), pciReadWord(0));
  EXPECT_EQ(trace(pci), (Trace{"R16 0x0000", "R16 0x0000"}));
}

// The FPGA decodes 11 address bits: every FPGA byte address, however high,
// reads the register at its low 11 bits, uncached outside the input area.
TEST_F(Pci, EveryAddressIsTakenModulo2048) {
  const struct {
    std::uint32_t b, n;
    Trace reads;
  } cases[] = {
      {0x800 + 16, 2, {"R16 0x0010"}},
      {0xEBFE, 2, {"R16 0x03fe"}},
      {0xF000, 2, {"R16 0x0000"}},
      {0xFFFE, 4, {"R16 0x07fe", "R16 0x0000"}},
      {0xFFFFFFFE, 4, {"R16 0x07fe", "R16 0x0000"}},
  };
  for (const auto& c : cases) {
    std::memset(g_deviceImage, 0, sizeof g_deviceImage);
    std::uint8_t d[4];
    pciReadBlock(0, c.b, d, c.n);
    EXPECT_EQ(trace(pci), c.reads) << c.b;
    for (std::uint32_t i = 0; i < c.n; ++i) EXPECT_EQ(d[i], pci[(c.b + i) & 0x7FF]) << c.b << "+" << i;
  }
}

// Whole pairs 0/1 and 510/511 go out as W32 with the lower word in the low half. Word 7's partial
// mask reads 0x0e first and writes the merged 0x00F0. The accesses come in ascending word order.
TEST_F(Pci, PairedFlushThroughTheWindow) {
  setMask(0, 0xFFFF);
  setMask(1, 0xFFFF);
  setValue(0, 0x1111);
  setValue(1, 0x2222);
  setMask(510, 0xFFFF);
  setMask(511, 0xFFFF);
  setValue(510, 0x3333);
  setValue(511, 0x4444);
  setMask(7, 0x00F0);
  setValue(7, 0x00F0);
  setWord(pci, 14, 0x0000);
  pciFlushOutputs(0);
  EXPECT_EQ(trace(pci), (Trace{"W32 0x0000=0x22221111", "R16 0x000e", "W16 0x000e=0x00f0", "W32 0x03fc=0x44443333"}));
}

// With no base, nothing is flushed or read and the block read fills zeros.
TEST_F(Pci, NoBaseNoAccess) {
  usePci(nullptr);
  setMask(0, 0xFFFF);
  pciFlushOutputs(0);
  std::uint8_t d[2] = {5, 5};
  pciReadBlock(0, 1024, d, 2);
  EXPECT_EQ(d[0] | d[1], 0);
  EXPECT_TRUE(g_busTrace.empty());
}

} // namespace
