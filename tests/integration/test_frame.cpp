// Start-up, table layout, identity entries and host-service defaults of both
// drivers, through the built libraries.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <tuple>

#include "capture/capture_reader.h"
#include "driver_fixture.h"

namespace {

// Each test gets a fresh TestedDriver as a member, so the library (or the proxy in its place) is
// loaded before SetUp runs, and SetUp stops the test with the loader's error when that load
// failed.
class FrameTest : public ::testing::TestWithParam<Library> {
 protected:
  TestedDriver d{GetParam()};
  void SetUp() override { ASSERT_TRUE(d.loaded()) << d.error(); }
  // Prepends the driver's log prefix, so pfx("IODrvFctExit()\n") is "QMXDrv: IODrvFctExit()\n" for
  // qmxdrv.
  std::string pfx(const std::string& s) const { return GetParam().info->prefix + s; }
  const DriverInfo& info() const { return *GetParam().info; }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, FrameTest, ::testing::ValuesIn(builds({&kQmxdrv, &kHalvex})), buildName);

// Byte offsets of the table words that must hold a non-zero entry after IODrvInit; word 4 is
// further checked to be _IODrvInit's own export address.
constexpr std::size_t kEntryOffsets[] = {4,  8,  12, 16, 20, 24, 28, 32,  36,  40,  44,  48,
                                         52, 56, 60, 64, 72, 76, 80, 136, 140, 144, 176};
// Words the driver must leave zero after IODrvInit, although they lie among its entries.
constexpr std::size_t kNullOffsets[] = {68, 84, 88, 92};
// Words the driver fills with data rather than entries: 0 gets 2402, 212 gets 1, 224 the device
// flags, 244 and 264 the offset and size of the I/O range.
constexpr std::size_t kDriverWritten[] = {0, 212, 224, 244, 264};

TEST_P(FrameTest, InitFillsTheTableAndLeavesTheHostWordsAlone) {
  // Every word the driver must not touch carries a pattern the host put there.
  std::set<std::size_t> driverWords(std::begin(kEntryOffsets), std::end(kEntryOffsets));
  driverWords.insert(std::begin(kNullOffsets), std::end(kNullOffsets));
  driverWords.insert(std::begin(kDriverWritten), std::end(kDriverWritten));
  // 572 bytes are 143 words; each host word gets 0x5A5A0000 plus its own offset (word 100 holds
  // 0x5A5A0064), so a word that was moved or overwritten shows which. Word 544 is kept zero
  // because a non-zero word there is taken as the host's own range query.
  for (std::size_t n = 0; n < 572; n += 4)
    d.setWord(n, driverWords.count(n) != 0 || n == 544 ? 0 : IODrvWord{0x5A5A0000} + n);

  EXPECT_EQ(d.init(), 1);

  EXPECT_EQ(d.word(0), 2402u);
  for (std::size_t n : kEntryOffsets) EXPECT_NE(d.word(n), 0u) << "entry at " << n;
  for (std::size_t n : kNullOffsets) EXPECT_EQ(d.word(n), 0u) << "word " << n;
  EXPECT_EQ(d.word(4), d.exportAddress("_IODrvInit"));
  EXPECT_EQ(static_cast<IODrvSWord>(d.word(212)), 1);
  EXPECT_EQ(static_cast<IODrvSWord>(d.word(224)), info().deviceFlags);
  EXPECT_EQ(d.word(544), 0u);
  for (std::size_t n = 0; n < 572; n += 4)
    if (driverWords.count(n) == 0 && n != 544) {
      EXPECT_EQ(d.word(n), IODrvWord{0x5A5A0000} + n) << "host word " << n;
    }
}

// The offset and size are preset to 1 so an entry that left them untouched fails. They must equal
// the words 244 and 264 that init wrote: 0 and 65536 for qmxdrv (flags 0), a non-zero offset and
// 166664 for halvex.
TEST_P(FrameTest, ReportedRangeIsTheDriversOwn) {
  ASSERT_EQ(d.init(), 1);
  IODrvWord offset = 1, size = 1;
  EXPECT_EQ(d.IODrvFctGetIORange(&offset, &size), 1);
  EXPECT_EQ(d.word(244), offset);
  EXPECT_EQ(d.word(264), size);
  if (info().deviceFlags == 0) {
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 65536u);
  } else {
    EXPECT_NE(offset, 0u);
    EXPECT_EQ(size, 166664u);
  }
}

// The host's own four-pointer range query, placed at 544 before IODrvInit.
IODrvWord* g_rangeExArgs[4];
int g_rangeExCalls = 0;
std::int32_t IODRV_CALL hostRangeEx(IODrvWord* a, IODrvWord* b, IODrvWord* c, IODrvWord* e) {
  ++g_rangeExCalls;
  g_rangeExArgs[0] = a;
  g_rangeExArgs[1] = b;
  g_rangeExArgs[2] = c;
  g_rangeExArgs[3] = e;
  return 1;
}

TEST_P(FrameTest, RangeQueryAt544ReplacesTheDriversOwn) {
  g_rangeExCalls = 0;
  // A non-zero word 544 set before IODrvInit makes the driver call it with four word pointers
  // instead of running its own GetIORange.
  d.setWord(544, d.hostEntry(reinterpret_cast<void*>(hostRangeEx), 4));
  ASSERT_EQ(d.init(), 1);
  ASSERT_EQ(g_rangeExCalls, 1);
  // The four pointers must be the addresses of table words 244, 264, 548 and 568, in that order.
  // Behind the proxy they point into the proxy's copy, so only the address check is skipped.
  const std::size_t offsets[] = {244, 264, 548, 568};
  if (!hides(GetParam(), ProxyHides::TableAddress)) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reinterpret_cast<IODrvWord>(g_rangeExArgs[i]), d.wordAddress(offsets[i]));
  }
  // The driver's own range entry is neither logged nor used, and since the host function writes
  // nothing, word 264 stays zero.
  EXPECT_EQ(d.host.log.find("GetIORange"), std::string::npos) << d.host.log;
  EXPECT_EQ(d.word(264), 0u);
}

TEST_P(FrameTest, DescriptionIsCutToTheBuffer) {
  ASSERT_EQ(d.init(), 1);
  const std::string text = info().description;
  const auto t = static_cast<std::uint32_t>(text.size());
  // A null buffer still answers with the whole text's length plus its zero.
  EXPECT_EQ(d.IODrvFctGetDescription(nullptr, 5), static_cast<std::int32_t>(t + 1));
  struct Case {
    std::uint32_t length;
    std::string stored;
  } cases[] = {{0, ""}, {1, ""}, {2, text.substr(0, 1)}, {10, text.substr(0, 9)}, {t, text.substr(0, t - 1)},
               {t + 1, text}, {t + 2, text}, {200, text}};
  for (const Case& c : cases) {
    GuardedMemory memory(256);
    char* buf = memory.as<char>();
    std::memset(buf, '#', 256);
    const std::int32_t rc = d.IODrvFctGetDescription(buf, c.length);
    // A zero length writes nothing, not even the terminating zero, and still returns t + 1.
    if (c.length == 0) {
      EXPECT_EQ(rc, static_cast<std::int32_t>(t + 1));
      EXPECT_EQ(buf[0], '#') << "a zero-length buffer was written";
      continue;
    }
    EXPECT_EQ(std::string(buf), c.stored) << "length " << c.length;
    EXPECT_EQ(rc, static_cast<std::int32_t>(c.stored.size() + 1)) << "length " << c.length;
    // Every byte from the given length on must still be '#', so nothing is written past the buffer
    // the host declared.
    for (std::uint32_t i = c.length; i < 256; ++i) ASSERT_EQ(buf[i], '#') << "length " << c.length << " wrote at " << i;
  }
}

// A host buffer that holds exactly the module name and its zero, against an
// inaccessible page and, on 64-bit builds, above 4 GiB (where the DLL writes
// into a copy): the name arrives and nothing beyond its zero is touched.
TEST_P(FrameTest, ModuleNameIntoABufferOfExactlyItsSize) {
  ASSERT_EQ(d.init(), 1);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Two pages, the second made inaccessible; the name is placed so that its zero is the last byte
  // of the first page, and any write past it faults.
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(m) + page, page, PROT_NONE), 0);
  const std::size_t size = std::strlen(info().moduleName) + 1;
  char* name = static_cast<char*>(m) + page - size;
  // On 64-bit builds the mapping is expected above 4 GiB, which a 32-bit DLL cannot address
  // directly.
  if (sizeof(void*) == 8) {
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(name), std::uintptr_t{0xFFFFFFFF});
  }
  std::memset(m, '#', page);
  EXPECT_EQ(d.IODrvFctGetModuleName(name), static_cast<std::int32_t>(size));
  EXPECT_STREQ(name, info().moduleName);
  // The byte before the buffer must be untouched as well.
  EXPECT_EQ(name[-1], '#');
  munmap(m, 2 * page);
  emu::noteHostMemoryReleased();
}

TEST_P(FrameTest, IdentityEntries) {
  ASSERT_EQ(d.init(), 1);
  d.takeLog();
  const DriverInfo& info = this->info();

  const char* version = nullptr;
  EXPECT_EQ(d.IODrvFctGetVersion(&version), info.versionNumber);
  EXPECT_STREQ(version, info.versionText);
  char expected[160];
  // seen() gives the address of the pointer as the driver receives it, which is what the driver
  // prints.
  std::snprintf(expected, sizeof expected, "%s->IODrvFctGetVersion(ppszVersion=0x%p)\n%s<-IODrvFctGetVersion()=%ld\n",
                info.prefix, d.seen(&version), info.prefix, static_cast<long>(info.versionNumber));
  EXPECT_EQ(d.takeLog(), expected);
  EXPECT_EQ(d.IODrvFctGetVersion(nullptr), info.versionNumber);
  d.takeLog();

  char name[16];
  const auto nameSize = static_cast<std::int32_t>(std::strlen(info.moduleName) + 1);
  EXPECT_EQ(d.IODrvFctGetModuleName(name), nameSize);
  EXPECT_STREQ(name, info.moduleName);
  EXPECT_EQ(d.takeLog(), pfx("IODrvFctGetModuleName(pszModuleName=") + info.moduleName + ")\n");
  EXPECT_EQ(d.IODrvFctGetModuleName(nullptr), nameSize);
  EXPECT_EQ(d.takeLog(), pfx("IODrvFctGetModuleName(pszModuleName=(null))\n"));

  std::uint32_t revision = 1, build = 1;
  EXPECT_TRUE(d.IODrvFctGetRevision(&revision, &build));
  EXPECT_EQ(revision, 26500u);
  EXPECT_EQ(build, 0u);
  EXPECT_TRUE(d.IODrvFctGetRevision(nullptr, nullptr));

  IODrvSWord count = 0;
  EXPECT_EQ(d.IODrvFctGetId(&count), 10278);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(d.IODrvFctGetId(nullptr), 10278);

  // The table is 36 zero bytes, and each call returns the same pointer.
  const auto* ext = static_cast<const unsigned char*>(d.IODrvFctGetExtRefTable());
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(d.IODrvFctGetExtRefTable(), ext);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(ext[i], 0) << i;

  EXPECT_EQ(d.IODrvFctLibReserved(), 1);
  EXPECT_EQ(d.IODrvFctLibGetState(), 1);
  EXPECT_EQ(d.IODrvFctGetDeviceFlags(7), info.deviceFlags);
  EXPECT_EQ(d.IODrvFctExit(), 1);

  // Only halvex logs these identity entries; GetId and GetExtRefTable appear twice, once for the
  // call with a pointer and once without, while GetRevision and LibReserved log nothing. qmxdrv
  // logs only Exit.
  const bool halvex = info.deviceFlags == 3;
  const std::string expectedLog =
      halvex ? pfx("IODrvFctGetId()\n") + pfx("IODrvFctGetId()\n") + pfx("IODrvFctGetExtRefTable()\n") +
                   pfx("IODrvFctGetExtRefTable()\n") + pfx("IODrvFctLibGetState()\n") +
                   pfx("IODrvFctGetDeviceFlags(ulDeviceNr=7)\n") + pfx("IODrvFctExit()\n")
             : pfx("IODrvFctExit()\n");
  EXPECT_EQ(d.takeLog(), expectedLog);
}

// With no service slot filled, init must still succeed and fill the range size, with nothing
// printed and no file touched.
TEST_P(FrameTest, HostWithEveryServiceSlotEmpty) {
  d.host.clearServices();
  EXPECT_EQ(d.init(), 1);
  EXPECT_EQ(d.word(0), 2402u);
  EXPECT_EQ(static_cast<IODrvSWord>(d.word(212)), 1);
  EXPECT_NE(d.word(264), 0u);
  EXPECT_EQ(d.IODrvFctExit(), 1);
  EXPECT_TRUE(d.host.log.empty());
  EXPECT_TRUE(d.host.fileCalls.empty());

  // A slot the host fills afterwards is used from the next call on.
  d.host.services.pfnPrint = SimHost::svcPrint;
  EXPECT_EQ(d.IODrvFctExit(), 1);
  EXPECT_EQ(d.takeLog(), pfx("IODrvFctExit()\n"));
}

// Before IODrvInit the driver has no host services, and a call of IODrvFctInit must still return 1
// and print nothing.
TEST_P(FrameTest, FctInitBeforeIODrvInitIsHarmless) {
  ASSERT_NE(d.exportAddress("_IODrvFctInit"), 0u);
  EXPECT_EQ(d.fctInit(), 1);
  EXPECT_TRUE(d.host.log.empty());
}

// A host that starts the driver a second time with another table: the new
// table is filled and used from then on; the first is left as it was.
TEST_P(FrameTest, SecondInitWithAnotherTable) {
  // The DLL would need the second table in guest memory.
  if (GetParam().dll()) GTEST_SKIP() << "a second table in guest memory is not set up here";
  ASSERT_EQ(d.init(), 1);
  std::vector<IODrvWord> first(sizeof(IODrvFunctionTable) / sizeof(IODrvWord));
  // A snapshot of the first table, compared after the second init to show that it was not written
  // again.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = d.word(i * 4);
  GuardedMemory other(sizeof(IODrvFunctionTable));
  auto init = reinterpret_cast<std::int32_t (*)(IODrvHostServices*, IODrvFunctionTable*)>(d.exportAddress("_IODrvInit"));
  ASSERT_NE(init, nullptr);
  auto* t2 = other.as<IODrvFunctionTable>();
  // The second init gets the same host services but another table.
  EXPECT_EQ(init(&d.host.services, t2), 1);
  EXPECT_EQ(tableWord(*t2, 0), 2402u);
  EXPECT_EQ(tableWord(*t2, 212), 1u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(d.word(i * 4), first[i]) << "first table, word " << i * 4;
  // The entries answer through the new table.
  IODrvSWord count = 0;
  EXPECT_EQ(t2->IODrvFctGetId(&count), 10278);
  EXPECT_EQ(count, 1);
  EXPECT_NE(t2->IODrvFctGetVersion, nullptr);
}

TEST_P(FrameTest, RepeatedFctInitRewritesItsNineWords) {
  ASSERT_EQ(d.init(), 1);
  // The nine words IODrvFctInit writes, zeroed here; after the call each must hold again the value
  // the first init gave it.
  const std::size_t nine[] = {16, 24, 56, 60, 64, 72, 76, 80, 176};
  IODrvWord before[9];
  for (int i = 0; i < 9; ++i) {
    before[i] = d.word(nine[i]);
    d.setWord(nine[i], 0);
  }
  d.setWord(12, 0); // not one of the nine: stays as the host left it
  d.takeLog();
  EXPECT_EQ(d.fctInit(), 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.word(nine[i]), before[i]) << "word " << nine[i];
  EXPECT_EQ(d.word(12), 0u);
  // The log must begin with IODrvFctInit's own line.
  EXPECT_EQ(d.host.log.rfind(pfx("IODrvFctInit\n"), 0), 0u) << d.host.log;
}

// A host whose GetId reports more devices than the table has flag words for.
int g_flagCalls = 0;
// Reports 100 devices and the driver's own id, 10278.
IODrvWord manyDevices(IODrvWord pCount) {
  *reinterpret_cast<std::int32_t*>(pCount) = 100; // the low half of the word, on either width
  return 10278;
}
// Returns 1, 2, 3 and so on, so each flag word shows in which call it was filled.
IODrvWord countingFlags(IODrvWord) { return static_cast<IODrvWord>(++g_flagCalls); }

TEST_P(FrameTest, DeviceFlagLoopStaysInsideItsFiveWords) {
  // The host's words are rewritten while IODrvFctInit runs, and behind the proxy such writes reach
  // the driver only at its next init.
  SKIP_BEHIND_PROXY(GetParam(), ProxyHides::TableWrittenDuringACall);
  g_flagCalls = 0;
  bool rewired = false;
  // Called at IODrvFctInit's first log line, after the fill: the host swaps
  // in its own entries.
  d.host.onPrint = [&](const std::string&) {
    if (rewired) return;
    rewired = true;
    d.setWord(12, d.hostEntry(reinterpret_cast<void*>(manyDevices), 1));
    d.setWord(28, d.hostEntry(reinterpret_cast<void*>(countingFlags), 1));
    d.setWord(32, 0);
  };
  // 244 is the word right after the five flag words at 224 to 240; its preset value must survive.
  d.setWord(244, 0xABCD);
  ASSERT_EQ(d.init(), 1);
  // Although GetId reports 100 devices, flags are asked only five times, filling words 224 to 240
  // with 1 to 5.
  EXPECT_EQ(g_flagCalls, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.word(224 + 4 * i), static_cast<IODrvWord>(i + 1));
  EXPECT_EQ(d.word(244), 0xABCDu);
}

class FrameLog : public ::testing::TestWithParam<Library> {};
INSTANTIATE_TEST_SUITE_P(Halvex, FrameLog, ::testing::ValuesIn(builds({&kHalvex})), buildName);

TEST_P(FrameLog, HalvexStartUpLogsInOrder) {
  // The range line prints the addresses of table words 244 and 264, which behind the proxy are the
  // copy's.
  SKIP_BEHIND_PROXY(GetParam(), ProxyHides::TableAddress);
  TestedDriver d(GetParam());
  ASSERT_EQ(d.init(), 1);
  char range[200];
  std::snprintf(range, sizeof range, "Halvex: IODrvFctGetIORange(pulOffset=%p, pulSize=%p) Offset=%d, Size=%d\n",
                reinterpret_cast<void*>(d.wordAddress(244)), reinterpret_cast<void*>(d.wordAddress(264)),
                static_cast<int>(d.word(244)), 166664);
  // The start-up order: IODrvFctInit, GetId, the flags of device 0, then GetIORange with the
  // addresses and values of words 244 and 264.
  EXPECT_EQ(d.host.log, std::string("Halvex: IODrvFctInit\n"
                                    "Halvex: IODrvFctGetId()\n"
                                    "Halvex: IODrvFctGetDeviceFlags(ulDeviceNr=0)\n") +
                            range);
}

TEST_P(FrameTest, ExportsAndMarker) {
  // The entries are exported with a leading underscore only; the plain names must not resolve.
  for (const char* name : {"_IODrvInit", "_IODrvFctInit", info().marker}) EXPECT_NE(d.exportAddress(name), 0u) << name;
  EXPECT_EQ(d.exportAddress("IODrvInit"), 0u);
  EXPECT_EQ(d.exportAddress("IODrvFctGetId"), 0u);
}

} // namespace

namespace {

// The object file an address lies in.
std::string objectOf(IODrvWord address) {
  Dl_info info{};
  // dladdr names the loaded object that holds the address; "?" when none does.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

// A host that links both drivers, or loads them with RTLD_GLOBAL: the driver
// loaded second exports the same names as the first, and each must still
// fill its table with its own entries and run its own start-up.
TEST(TwoDriversInOneProcess, EachBindsItsOwnEntries) {
  // Both load orders, each driver loaded with RTLD_GLOBAL, so the second one's names could resolve
  // to the first's.
  const DriverInfo* orders[2][2] = {{&kHalvex, &kQmxdrv}, {&kQmxdrv, &kHalvex}};
  for (const auto& order : orders) {
    TestedDriver first({order[0], Build::Native}, GuardedMemory::GuardAfter, true);
    TestedDriver second({order[1], Build::Native}, GuardedMemory::GuardAfter, true);
    ASSERT_TRUE(first.loaded() && second.loaded());
    for (auto [d, info, other] : {std::tuple{&first, order[0], order[1]}, std::tuple{&second, order[1], order[0]}}) {
      SCOPED_TRACE(std::string(info->moduleName) + " after " + order[0]->moduleName);
      ASSERT_EQ(d->init(), 1);
      const std::string log = d->takeLog();
      // Each log must begin with the driver's own IODrvFctInit line and hold nothing of the other
      // driver's prefix.
      EXPECT_EQ(log.rfind(std::string(info->prefix) + "IODrvFctInit\n", 0), 0u) << log;
      EXPECT_EQ(log.find(other->prefix), std::string::npos) << log;
      EXPECT_EQ(d->word(4), d->exportAddress("_IODrvInit"));
      for (std::size_t n : kEntryOffsets) EXPECT_EQ(objectOf(d->word(n)), info->path) << "entry at " << n;
    }
  }
}

} // namespace

namespace {

// The proxied rows do run behind the recording proxy: what the host called
// is in the capture the proxy writes when it is unloaded, with what the host
// got back.
class BehindTheProxy : public ::testing::TestWithParam<Library> {};
// Only the proxied rows of both drivers.
std::vector<Library> proxiedBuilds() {
  std::vector<Library> all = builds({&kQmxdrv, &kHalvex});
  std::erase_if(all, [](const Library& l) { return !l.proxied(); });
  return all;
}
INSTANTIATE_TEST_SUITE_P(BothDrivers, BehindTheProxy, ::testing::ValuesIn(proxiedBuilds()), buildName);

TEST_P(BehindTheProxy, TheCaptureHoldsTheCallsTheHostMade) {
  // A file name reserved with mkstemp: the capture is copied there when the TestedDriver's scope
  // ends, since the proxy writes it at unload and the folder is removed right after.
  char kept[] = "/tmp/iodrv-kept-XXXXXX";
  const int fd = mkstemp(kept);
  ASSERT_GE(fd, 0);
  close(fd);
  IODrvSWord count = 0;
  std::int32_t id = 0, exitResult = 0;
  {
    TestedDriver d(GetParam());
    ASSERT_TRUE(d.loaded()) << d.error();
    d.keepCaptureAs = kept;
    ASSERT_EQ(d.init(), 1);
    id = d.IODrvFctGetId(&count);
    exitResult = d.IODrvFctExit();
  }
  capture::Capture c;
  capture::ReadError error;
  const bool read = capture::readCaptureFile(kept, c, error);
  std::remove(kept);
  ASSERT_TRUE(read) << error.message();
  EXPECT_EQ(c.deliverableName(), GetParam().baseName());
  // A DLL capture records 4-byte pointers whatever width the test program has.
  EXPECT_EQ(c.pointerWidth, GetParam().dll() ? 4u : sizeof(void*));
  EXPECT_EQ(c.dropped, 0u);
  std::vector<std::uint16_t> entries;
  for (const capture::Record& r : c.records) {
    if (r.kind != capture::kKindEntry) continue;
    entries.push_back(r.code);
    EXPECT_TRUE(r.complete()) << "entry " << r.code;
    if (r.code == capture::kEntryGetId) {
      EXPECT_EQ(r.result, id);
      const capture::Blob* out = r.find(capture::kBlobOut, 0);
      ASSERT_NE(out, nullptr);
      // The host's word: 4 bytes on the DLL (the low ones of the native count).
      ASSERT_EQ(out->bytes.size(), GetParam().dll() ? 4u : sizeof count);
      EXPECT_EQ(std::memcmp(out->bytes.data(), &count, out->bytes.size()), 0);
    }
    if (r.code == capture::kEntryExit) {
      EXPECT_EQ(r.result, exitResult);
    }
  }
  // Exactly three entry records, in the order the host made the calls.
  EXPECT_EQ(entries, (std::vector<std::uint16_t>{capture::kEntryIODrvInit, capture::kEntryGetId, capture::kEntryExit}));
}

}  // namespace
