// halvex through the built library: the store, the process area byte by
// byte, and the process data exchange by address.
#include "driver_fixture.h"
#include "world/profibus_net.h"

namespace {

// Fixture over the halvex area. The store holds 128 module records of 1302 bytes behind an 8-byte
// header, 166664 bytes in all. Each test builds its modules with addSlave, then runs configure,
// then reads the records or exchanges data by address.
class Halvex : public ::testing::TestWithParam<Library> {
 protected:
  // One driver per build parameter. SetUp requires its init to return 1 before any test step runs.
  TestedDriver d{GetParam()};
  // Held through unique_ptr so each slave's record keeps its address while the vector grows, since
  // configure hands the driver &record.
  std::vector<std::unique_ptr<NetSlave>> slaves;
  BusDescEntry first{};
  // Points at first from SetUp on, so configure always passes a description with one empty entry
  // unless a test changes it.
  BusDesc bus{};
  unsigned char* area = nullptr;

  void SetUp() override {
    ASSERT_EQ(d.init(), 1);
    // The area is read from the driver's word table, not from a configure call. It is the same
    // pointer GetIORange reports as the offset.
    area = reinterpret_cast<unsigned char*>(d.word(244));
    ASSERT_NE(area, nullptr);
    bus.pFirstEntry = &first;
  }
  NetSlave& addSlave(std::uint32_t inStart, std::uint32_t inBits, std::uint32_t outStart, std::uint32_t outBits) {
    auto s = std::make_unique<NetSlave>();
    s->inStart = inStart;
    s->inBits = inBits;
    s->outStart = outStart;
    s->outBits = outBits;
    // Fills the slave's data blocks from the fields set just above. Tests that change fields
    // afterwards call buildBlocks again so the blocks follow.
    s->buildBlocks();
    slaves.push_back(std::move(s));
    return *slaves.back();
  }
  // Order matters: the start call resets the store, modules go in by vector index, and only
  // ConfigureDevice writes the area, including the header.
  void configure() {
    d.IODrvFctStartConfigureIONet(0);
    for (std::size_t i = 0; i < slaves.size(); ++i)
      d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &slaves[i]->record, 0);
    d.IODrvFctConfigureDevice(&bus, 0);
  }
  // Record i begins 8 + 1302*i bytes into the area. For example, record(127) is area + 165362, and
  // its 1302 bytes end exactly at area + 166664.
  unsigned char* record(int i) { return area + 8 + 1302 * i; }
  // Inputs and outputs are 256-byte sub-areas at record offsets 278 and 534. User parameters
  // follow at 790 and config bytes at 1046.
  unsigned char* inputs(int i) { return record(i) + 278; }
  unsigned char* outputs(int i) { return record(i) + 534; }
  // The address is a byte address when n > 0. With n == 0 it is a bit address and a single bit
  // moves.
  std::int32_t write(std::uint32_t a, std::int32_t n, const void* p) {
    return d.IODrvFctWriteOutputs(a, n, static_cast<const std::uint8_t*>(p), 0);
  }
  std::int32_t read(std::uint32_t a, std::int32_t n, void* p) {
    return d.IODrvFctReadInputs(a, n, static_cast<std::uint8_t*>(p), 0);
  }
};

// Runs every test once for each build that builds() yields for kHalvex.
INSTANTIATE_TEST_SUITE_P(Builds, Halvex, ::testing::ValuesIn(builds({&kHalvex})), buildName);

TEST_P(Halvex, RecordAndHeaderByteByByte) {
  NetSlave& s = addSlave(0, 12, 8, 2048);
  s.station = 0x21;
  s.ident = 0x1234;
  s.status = 0xA8;
  s.wdFact1 = 0x0A;
  s.wdFact2 = 0x14;
  s.minTsdr = 0x0B;
  s.userPrm = {0xE1, 0xE2};
  s.cfg = {0xC1, 0xC2, 0xC3};
  s.buildBlocks();
  for (int i = 0; i < 67; ++i) bus.abBusParam[i] = static_cast<std::uint8_t>(0x40 + i);
  bus.abBusParam[3] = 0x0B;
  configure();

  // Byte 1 is abBusParam[3], which was overwritten after the 0x40+i fill. The other nonzero bytes
  // lie within that fill.
  const unsigned char header[8] = {0x42, 0x0B, 0, 0, 0, 0x4B, 0x44, 0x46};
  EXPECT_EQ(0, std::memcmp(area, header, 8));
  // Byte 2 is the station, bytes 4 to 6 are the watchdog factors and minTsdr, and 7 to 8 hold
  // ident low byte first. Bytes 17 to 18 and 19 to 20 are the user-parameter and config lengths, 2
  // and 3, and byte 21 is the status.
  const unsigned char head[22] = {0xFF, 0x42, 0x21, 0,    0x0A, 0x14, 0x0B, 0x34, 0x12, 1, 1,
                                  1,    0,    1,    0,    0,    0,    2,    0,    3,    0, 0xA8};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(record(0)[i], head[i]) << "record byte " << i;
  EXPECT_EQ(record(0)[790], 0xE1);
  EXPECT_EQ(record(0)[791], 0xE2);
  EXPECT_EQ(record(0)[792], 0);
  EXPECT_EQ(0, std::memcmp(record(0) + 1046, "\xC1\xC2\xC3\0", 4));
  // Only record 0 may be written: from offset 1302 up to the area's end everything stays zero.
  for (int i = 1302; i < 166664 - 8; ++i) ASSERT_EQ(record(0)[i], 0) << "past record 0 at " << i;
}

TEST_P(Halvex, StationStatusBitsAndLengthsOutsideTheirRanges) {
  NetSlave& s = addSlave(0, 8, 0, 8);
  s.status = 0x50;
  s.buildBlocks();
  // Lengths claiming more than the blocks hold, and less than their headers.
  NetSlave& t = addSlave(0, 8, 0, 8);
  t.buildBlocks();
  t.prmData[0] = 0xFF;
  t.prmData[1] = 0x7F;
  t.cfgData[0] = 0x2C;
  t.cfgData[1] = 0x01; // 300
  std::fill(t.prmData.begin() + 9, t.prmData.end(), 0x77);
  std::fill(t.cfgData.begin() + 2, t.cfgData.end(), 0x66);
  NetSlave& u = addSlave(0, 8, 0, 8);
  u.prmData[0] = 5;
  u.cfgData[0] = 1;
  configure();
  // Status 0xA8 gave 1 in bytes 9 to 11, and 0x50 gives 0 there.
  EXPECT_EQ(record(0)[9] | record(0)[10] | record(0)[11], 0);
  // A prm length of 0x7FFF is capped at 242 user bytes, copied from the 0x77 run that starts at
  // prmData byte 9.
  EXPECT_EQ(record(1)[17] | record(1)[18] << 8, 242);
  // The claimed 300 config bytes are capped at 255. Byte 255 stays 0.
  EXPECT_EQ(record(1)[19] | record(1)[20] << 8, 255);
  EXPECT_EQ(record(1)[790 + 241], 0x77);
  EXPECT_EQ(record(1)[790 + 242], 0);
  EXPECT_EQ(record(1)[1046 + 254], 0x66);
  EXPECT_EQ(record(1)[1046 + 255], 0);
  // Lengths 5 and 1 are below the block headers, so both stored lengths are 0.
  EXPECT_EQ(record(2)[17] | record(2)[18] | record(2)[19] | record(2)[20], 0);
}

TEST_P(Halvex, FullStoreAndEmptyStore) {
  // Module i takes input bits 16*i onward, so its two input bytes are host bytes 2i and 2i+1. Of
  // the 130 modules, only 128 fit the store.
  for (int i = 0; i < 130; ++i) addSlave(static_cast<std::uint32_t>(16 * i), 16, 0, 8).station = i;
  for (auto& s : slaves) s->buildBlocks();
  d.IODrvFctStartConfigureIONet(0);
  for (std::size_t i = 0; i < slaves.size(); ++i)
    EXPECT_EQ(d.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &slaves[i]->record, 0), 1);
  d.IODrvFctConfigureDevice(&bus, 0);
  EXPECT_EQ(record(127)[0], 0xFF);
  EXPECT_EQ(record(127)[2], 127);
  EXPECT_EQ(record(127) + 1302, area + 166664);
  // Modules 129 and 130 left no trace: their input ranges find nothing.
  inputs(127)[0] = 0x5A;
  std::uint8_t b[2] = {1, 1};
  read(2 * 127, 2, b);
  EXPECT_EQ(b[0], 0x5A);
  // Nothing answers byte 256, so b keeps the 0x5A left by the read just before.
  read(2 * 128, 2, b);
  EXPECT_EQ(b[0], 0x5A) << "module 129 was stored";

  // A reset hides the old modules, and configuring an empty store clears all.
  d.IODrvFctStartConfigureIONet(0);
  b[0] = 3;
  // b keeps 3 because nothing is configured after the reset.
  read(0, 1, b);
  EXPECT_EQ(b[0], 3);
  d.IODrvFctConfigureDevice(&bus, 0);
  for (int i = 8; i < 166664; ++i) ASSERT_EQ(area[i], 0) << i;
}

TEST_P(Halvex, ConfigurationLogAndArrivalOrder) {
  addSlave(0, 8, 0, 8).station = 5;
  addSlave(0, 8, 0, 8).station = 2;
  for (auto& s : slaves) s->buildBlocks();
  d.takeLog();
  d.IODrvFctStartConfigureIONet(7);
  d.IODrvFctConfigureIONet(1, nullptr, 9);
  d.IODrvFctConfigureModule(5, &slaves[0]->record, 3);
  d.IODrvFctConfigureModule(2, &slaves[1]->record, 3);
  d.IODrvFctDoneConfigureIONet(7);
  d.IODrvFctConfigureDevice(nullptr, 4);
  char expect[600];
  std::snprintf(expect, sizeof expect,
                "Halvex: IODrvFctStartConfigureIONet(ulDeviceNr=7)\n"
                "Halvex: IODrvFctConfigureIONet(ulDeviceNr=1, pccm=%p, ulParam=9)\n"
                "Halvex: IODrvFctConfigureModule(iModule=5, pModConfData=%p, ulDeviceNr=3)\n"
                "Halvex: IODrvFctConfigureModule(iModule=2, pModConfData=%p, ulDeviceNr=3)\n"
                "Halvex: IODrvFctDoneConfigureIONet(ulDeviceNr=7)\n"
                "Halvex: IODrvFctConfigureDevice(pBusDesc=%p, ulDeviceNr=4)\n",
                static_cast<void*>(nullptr), d.seen(&slaves[0]->record), d.seen(&slaves[1]->record),
                static_cast<void*>(nullptr));
  EXPECT_EQ(d.takeLog(), expect);
  // Records fill in call order, whatever iModule is: the call with iModule 5 lands in record 0.
  EXPECT_EQ(record(0)[2], 5);
  EXPECT_EQ(record(1)[2], 2);
  // With a null description the header stays zero while the records are still written.
  EXPECT_EQ(area[0], 0) << "no bus description: a zero header";

  // A null record resets the store like StartConfigureIONet.
  EXPECT_EQ(d.IODrvFctConfigureModule(0, nullptr, 0), 1);
  d.IODrvFctConfigureDevice(&bus, 0);
  EXPECT_EQ(record(0)[0], 0);
  // The host is 32-bit: its %ld of 0xFFFFFFFF is -1, on every build.
  d.takeLog();
  d.IODrvFctStartConfigureIONet(0xFFFFFFFF);
  d.IODrvFctGetDeviceFlags(0xFFFFFFFF);
  // 0x80000000 read as a signed 32-bit value prints as -2147483648.
  d.IODrvFctConfigureIONet(0xFFFFFFFF, nullptr, 0x80000000);
  d.IODrvFctConfigureModule(-1, nullptr, 0xFFFFFFFF);
  d.IODrvFctDoneConfigureIONet(0xFFFFFFFE);
  d.IODrvFctConfigureDevice(nullptr, 0xFFFFFFFF);
  std::snprintf(expect, sizeof expect,
                "Halvex: IODrvFctStartConfigureIONet(ulDeviceNr=-1)\n"
                "Halvex: IODrvFctGetDeviceFlags(ulDeviceNr=-1)\n"
                "Halvex: IODrvFctConfigureIONet(ulDeviceNr=-1, pccm=%p, ulParam=-2147483648)\n"
                "Halvex: IODrvFctConfigureModule(iModule=-1, pModConfData=%p, ulDeviceNr=-1)\n"
                "Halvex: IODrvFctDoneConfigureIONet(ulDeviceNr=-2)\n"
                "Halvex: IODrvFctConfigureDevice(pBusDesc=%p, ulDeviceNr=-1)\n",
                static_cast<void*>(nullptr), static_cast<void*>(nullptr), static_cast<void*>(nullptr));
  EXPECT_EQ(d.takeLog(), expect);
}

TEST_P(Halvex, ProcessDataByAddress) {
  // Addresses are in bits: bit 16 with 16 bits is bytes 2 and 3.
  addSlave(0, 0, 16, 16);    // module 0: outputs are host bytes 2 and 3
  addSlave(4, 16, 32, 16);   // module 1: inputs from bit 4; outputs bytes 4 and 5
  addSlave(4, 16, 32, 8);    // module 2 overlaps module 1
  configure();
  const std::uint8_t two[2] = {0xA1, 0xB2};
  struct Case {
    std::uint32_t address;
    std::int32_t size;
    int module;           // -1: nothing copied
    int offset;
  } cases[] = {{2, 2, 0, 0}, {3, 2, -1, 0}, {1, 1, -1, 0}, {3, 1, 0, 1}, {3, 2, -1, 0}, {4, 2, 1, 0}, {5, 1, 1, 1}};
  for (const Case& c : cases) {
    std::memset(outputs(0), 0, 4);
    std::memset(outputs(1), 0, 4);
    std::memset(outputs(2), 0, 4);
    // The write returns 1 whether or not any module took the bytes.
    EXPECT_EQ(write(c.address, c.size, two), 1);
    for (int m = 0; m < 3; ++m) {
      for (int i = 0; i < 4; ++i) {
        const bool hit = m == c.module && i >= c.offset && i < c.offset + c.size;
        EXPECT_EQ(outputs(m)[i], hit ? two[i - c.offset] : 0) << "write " << c.size << " at " << c.address;
      }
    }
  }
  // Single bits: the bit from the absolute address, the byte from the module's start.
  const std::uint8_t set = 0xFF, clear = 0;
  std::memset(outputs(0), 0x0F, 2);
  // Bit 19 is (19-16)/8 = byte 0 of module 0, bit 19%8 = 3. Bit 31 is byte 1, bit 7, and bit 17
  // clears byte 0 bit 1: 0x0F becomes 0x0D, and bit 3 was already set.
  write(19, 0, &set);
  write(31, 0, &set);
  write(17, 0, &clear);
  write(32, 0, &set); // module 1's byte 0: its range starts at 32
  EXPECT_EQ(outputs(0)[0], 0x0D | 0x08);
  EXPECT_EQ(outputs(0)[1], 0x8F);
  EXPECT_EQ(outputs(1)[0], 0x01);

  inputs(1)[0] = 0x02;
  inputs(1)[1] = 0x10;
  std::uint8_t hostByte = 0xF0;
  // Bit 9 is byte (9-4)/8 = 0 of module 1's inputs, bit 9%8 = 1. That bit of 0x02 is set, and only
  // bit 1 of hostByte changes. Module 1 answers, not module 2, whose inputs are zero.
  read(9, 0, &hostByte);
  EXPECT_EQ(hostByte, 0xF2); // bit 1 of abInputs byte 0
  // Bit 12 is byte (12-4)/8 = 1, bit 4. 0x10 has bit 4 set.
  read(12, 0, &hostByte);
  EXPECT_EQ(hostByte, 0xF2 | 0x10);
  // Module 1's inputs end at bit 4 + 16 = 20, so bit 20 is outside.
  read(20, 0, &hostByte); // beyond the range: untouched
  EXPECT_EQ(hostByte, 0xF2 | 0x10);
}

TEST_P(Halvex, RequestsThatMustNotMatch) {
  addSlave(0xFFFFFFF0u, 0x20, 0xFFFFFFF0u, 0x20); // runs past the 32-bit bit space
  // 4096 bits are 512 bytes, but only the first 256 are addressable.
  addSlave(0, 4096, 0, 4096);                      // longer than its 256-byte sub-area
  configure();
  std::uint8_t buf[300];
  std::memset(buf, 0x77, sizeof buf);
  EXPECT_EQ(write(0x1FFFFFFE, 2, buf), 1); // bits up to 2^32 + 15
  EXPECT_EQ(write(255, 2, buf), 1);        // crosses the end of module 1's sub-area
  EXPECT_EQ(write(300, 1, buf), 1);
  EXPECT_EQ(write(0, 300, buf), 1);
  // The writes at 255, 300 and (0, 300) all reach past byte 255, and none copied a byte.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(outputs(1)[i], 0) << i;
  EXPECT_EQ(write(254, 2, buf), 1);
  EXPECT_EQ(outputs(1)[255], 0x77);

  // Negative sizes move nothing yet return 1. buf[0] stays 0x77 after the read.
  EXPECT_EQ(write(0, -1, buf), 1);
  EXPECT_EQ(write(0, -2, buf), 1);
  EXPECT_EQ(read(0, -7, buf), 1);
  EXPECT_EQ(buf[0], 0x77);
  for (std::int32_t size : {-2, -1, 0, 1}) {
    // Null data gives 0 for sizes from -2 to 1.
    EXPECT_EQ(write(0, size, nullptr), 0);
    EXPECT_EQ(read(0, size, nullptr), 0);
  }
  EXPECT_EQ(d.IODrvFctStartReadInputs(0) + d.IODrvFctDoneReadInputs(0) +
                d.IODrvFctStartWriteOutputs(0) + d.IODrvFctDoneWriteOutputs(0),
            4);
}

TEST_P(Halvex, ReconfigurationClearsOutputsAndTheRangeStaysPut) {
  addSlave(0, 16, 0, 16);
  configure();
  const std::uint8_t v[2] = {1, 2};
  write(0, 2, v);
  EXPECT_EQ(outputs(0)[1], 2);
  configure();
  // A second configure zeroes the written outputs.
  EXPECT_EQ(outputs(0)[1], 0);
  IODrvWord offset = 0, size = 0;
  d.IODrvFctGetIORange(&offset, &size);
  EXPECT_EQ(offset, reinterpret_cast<IODrvWord>(area));
  // The reported size is the whole area, 8 + 128*1302.
  EXPECT_EQ(size, 166664u);
}

TEST_P(Halvex, NullPointersInsideTheRecords) {
  NetSlave& s = addSlave(0, 16, 0, 16);
  s.record.pPrmData = nullptr;
  s.record.pBlock492 = nullptr;
  first.ppEntries = nullptr;
  first.usEntryCount = 5;
  configure();
  // Null data pointers in the record and a null entry list with a count of 5 still store the
  // record, with user length 0.
  EXPECT_EQ(record(0)[0], 0xFF);
  EXPECT_EQ(record(0)[17], 0);
  bus.pFirstEntry = nullptr;
  d.IODrvFctConfigureDevice(&bus, 0);
  EXPECT_EQ(record(0)[0], 0xFF);
}

// A range that ends exactly at bit 2^32 is reachable: its sums are taken
// wider than 32 bits, so the end does not wrap to 0.
TEST_P(Halvex, ModuleEndingAtTheTopOfTheBitSpace) {
  // 0xFFFFF800 + 2048 bits ends at 2^32. As a byte address, 0xFFFFF800/8 is 0x1FFFFF00.
  addSlave(0xFFFFF800u, 2048, 0xFFFFF800u, 2048);
  configure();
  std::uint8_t block[256];
  for (int i = 0; i < 256; ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(write(0x1FFFFF00, 256, block), 1);
  EXPECT_EQ(0, std::memcmp(outputs(0), block, 256));
  const std::uint8_t clear = 0;
  // Bit 0xFFFFFFFF is bit 7 of the module's byte 255.
  write(0xFFFFFFFF, 0, &clear); // the very last bit
  EXPECT_EQ(outputs(0)[255], 0x00);
  inputs(0)[255] = 0x80;
  std::uint8_t bit = 0, last = 0;
  read(0xFFFFFFFF, 0, &bit);
  read(0x1FFFFFFF, 1, &last);
  EXPECT_EQ(bit, 0x80);
  EXPECT_EQ(last, 0x80);
}

// Every record the host hands over lies against an inaccessible page, after
// it and once before it: halvex reads exactly the blocks' sizes, the listed
// entry pointers up to the entry count, and exactly the host's data buffers.
TEST_P(Halvex, ReadsNoHostByteOutsideWhatTheHostGave) {
  for (auto edge : {GuardedMemory::GuardAfter, GuardedMemory::GuardBefore}) {
    NetSlave& s = addSlave(0, 16, 0, 24);
    // Copies each block into its own guarded allocation, so a read past its size (or before it, on
    // the second pass) hits the inaccessible page.
    auto guarded = [&](const void* src, std::size_t n) {
      auto m = std::make_unique<GuardedMemory>(n, edge);
      std::memcpy(m->data(), src, n);
      return m;
    };
    auto ioDesc = guarded(s.ioDesc.data(), IO_DESC_SIZE);
    auto block16 = guarded(s.block16.data(), BLOCK16_SIZE);
    auto prm = guarded(s.prmData.data(), PRM_DATA_SIZE);
    auto cfg = guarded(s.cfgData.data(), CFG_DATA_SIZE);
    auto block492 = guarded(s.block492.data(), BLOCK492_SIZE);
    auto block102 = guarded(s.block102.data(), BLOCK102_SIZE);
    const ModConfData conf{ioDesc->data(), block16->data(), prm->data(), cfg->data(), block492->data(), block102->data()};
    auto confRecord = guarded(&conf, sizeof conf);

    BusDescEntry entries[2]{};
    entries[1].abCarried0[0] = 0x42;
    auto entry0 = guarded(&entries[0], sizeof entries[0]);
    auto entry1 = guarded(&entries[1], sizeof entries[1]);
    const BusDescEntry* pointers[2] = {entry0->as<BusDescEntry>(), entry1->as<BusDescEntry>()};
    auto pointerList = guarded(pointers, sizeof pointers);
    BusDescEntry head{};
    // The count matches the two listed pointers, so reading entries up to the count stays inside
    // the guarded list.
    head.usEntryCount = 2;
    head.ppEntries = pointerList->as<const BusDescEntry* const>();
    auto firstEntry = guarded(&head, sizeof head);
    BusDesc desc{};
    desc.pFirstEntry = firstEntry->as<BusDescEntry>();
    auto busDesc = guarded(&desc, sizeof desc);

    d.IODrvFctStartConfigureIONet(0);
    d.IODrvFctConfigureModule(0, confRecord->as<ModConfData>(), 0);
    d.IODrvFctConfigureDevice(busDesc->as<BusDesc>(), 0);
    EXPECT_EQ(record(0)[0], 0xFF);

    // Each host buffer is exactly as large as the request it serves.
    GuardedMemory out(3, edge), in(2, edge), bit(1, edge);
    std::memcpy(out.data(), "\x01\x02\x03", 3);
    EXPECT_EQ(write(0, 3, out.data()), 1);
    EXPECT_EQ(0, std::memcmp(outputs(0), "\x01\x02\x03", 3));
    inputs(0)[0] = 0x55;
    inputs(0)[1] = 0x66;
    EXPECT_EQ(read(0, 2, in.data()), 1);
    EXPECT_EQ(in.data()[1], 0x66);
    EXPECT_EQ(read(2, 0, bit.data()), 1);
    // Bit 2 is byte 0 bit 2. 0x55 has it set, giving 0x04.
    EXPECT_EQ(bit.data()[0], 0x04);
    // The guarded copies end with this pass, and the next pass's start call resets the store, so
    // its module is record 0 again.
    slaves.clear();
  }
}

} // namespace
