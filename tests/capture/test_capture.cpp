// The recording proxy in front of the project's own drivers, in the simulated
// host: on every board of the board table (qmxdrv) and on the sample net
// (halvex), the host sees the same results, buffers, table words and board
// state with and without it, and the capture holds what the host, the board
// and the platform saw. Built once per host-program export level, so each
// board runs with exactly the host-program functions its row calls for.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "capture/capture_writer.h"
#include "capture_session.h"
#include "host/guarded_memory.h"
#include "tool_run.h"

using namespace capture_test;
using capture::Blob;
using capture::Capture;
using capture::Record;

namespace {

Capture readBack(const std::string& path) {
  Capture c;
  capture::ReadError e;
  EXPECT_TRUE(capture::readCaptureFile(path, c, e)) << e.message();
  return c;
}

std::vector<const Record*> ofKind(const Capture& c, std::uint16_t kind) {
  std::vector<const Record*> out;
  for (const Record& r : c.records)
    if (r.kind == kind) out.push_back(&r);
  return out;
}

const Record* initRecord(const Capture& c) {
  for (const Record& r : c.records)
    if (r.kind == capture::kKindEntry && r.code == capture::kEntryIODrvInit) return &r;
  return nullptr;
}

// The log with the table-word addresses the driver prints named: the host's
// table in a direct run, the proxy's own table (from the capture's IODrvInit
// record) in a recorded one. halvex's range offset is its process area's
// address, which differs from one load of the library to the next.
std::string comparableLog(const std::string& log, IODrvWord table) {
  std::vector<std::pair<IODrvWord, std::string>> names;
  for (std::size_t n : {244, 264, 548, 568})
    names.push_back({table + IODRV_OFS(n), "<table+" + std::to_string(n) + ">"});
  return std::regex_replace(nameAddresses(log, names), std::regex("Offset=-?[0-9]+"), "Offset=<area>");
}

// What must be the same with and without the proxy.
void expectSameForTheHost(const Observed& direct, const Observed& proxied, const Capture& cap, bool halvex) {
  ASSERT_EQ(direct.calls.size(), proxied.calls.size());
  for (std::size_t i = 0; i < direct.calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i) + " " + capture::entryName(direct.calls[i].entry));
    EXPECT_EQ(direct.calls[i].result, proxied.calls[i].result);
    EXPECT_EQ(direct.calls[i].out, proxied.calls[i].out);
  }
  EXPECT_EQ(direct.versionText, proxied.versionText);
  EXPECT_EQ(direct.extRefTable, proxied.extRefTable);
  ASSERT_EQ(direct.table.size(), proxied.table.size());
  for (std::size_t w = 0; w < direct.table.size(); ++w) {
    const std::size_t n = 4 * w;
    SCOPED_TRACE("table word " + std::to_string(n));
    const bool entry = std::find(kEntryWords.begin(), kEntryWords.end(), n) != kEntryWords.end();
    if (entry || (halvex && n == 244))
      EXPECT_EQ(direct.table[w] != 0, proxied.table[w] != 0);  // an address of the library's own
    else
      EXPECT_EQ(direct.table[w], proxied.table[w]);
  }
  const Record* init = initRecord(cap);
  ASSERT_NE(init, nullptr);
  ASSERT_EQ(init->args.size(), 4u);
  EXPECT_EQ(init->args[1], proxied.tableAddress);  // the host's table, as handed over
  EXPECT_EQ(comparableLog(direct.log, direct.tableAddress),
            comparableLog(proxied.log, static_cast<IODrvWord>(init->args[3])));
  EXPECT_EQ(direct.fileCalls, proxied.fileCalls);
  EXPECT_EQ(direct.ports, proxied.ports);
  EXPECT_EQ(direct.registers, proxied.registers);
  EXPECT_EQ(direct.areaAfterConfigure, proxied.areaAfterConfigure);
  EXPECT_EQ(direct.area, proxied.area);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(direct.rtt32[i], proxied.rtt32[i]) << "RTT32 call " << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(direct.hostProg[i], proxied.hostProg[i]) << "host-program function " << i;
}

// The capture's entry records are the host's calls, in order, with their
// arguments, results and buffers.
void expectEntriesAsCalled(const Observed& o, const Capture& cap) {
  const auto entries = ofKind(cap, capture::kKindEntry);
  ASSERT_EQ(entries.size(), o.calls.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Record& r = *entries[i];
    const Seen& s = o.calls[i];
    SCOPED_TRACE("entry record " + std::to_string(i) + " " + capture::entryName(s.entry));
    EXPECT_EQ(r.code, s.entry);
    EXPECT_TRUE(r.complete());
    if (s.entry != capture::kEntryGetExtRefTable && s.entry != capture::kEntryIODrvInit) {
      EXPECT_EQ(r.result, s.result);
    }
    if (s.entry == capture::kEntryWriteOutputs || s.entry == capture::kEntryReadInputs) {
      EXPECT_EQ(r.args, s.args);
      // A buffer handed over has its bytes recorded (none for a negative size).
      const Blob* in = r.find(capture::kBlobIn, 2);
      ASSERT_EQ(in != nullptr, s.args[2] != 0);
      if (in == nullptr) continue;
      // halvex touches none of a request larger than a slave's sub-area, and
      // the proxy reads no further than the driver.
      const std::size_t kept = cap.deliverable == capture::kHalvex && s.in.size() > MODULE_DATA_SIZE
                                   ? 0
                                   : std::min(s.in.size(), capture::kMaxBlobBytes);
      EXPECT_EQ(in->truncated, kept < s.in.size());
      EXPECT_EQ(in->bytes, std::vector<std::uint8_t>(s.in.begin(), s.in.begin() + kept));
      if (s.entry == capture::kEntryReadInputs) {
        const Blob* out = r.find(capture::kBlobOut, 2);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->bytes, std::vector<std::uint8_t>(s.out.begin(), s.out.begin() + kept));
      }
    } else if (!s.args.empty()) {
      EXPECT_EQ(r.args, s.args);
    }
  }
}

// The services the driver called, as the host served them.
void expectServicesAsServed(const Observed& o, const Capture& cap) {
  std::string printed;
  std::vector<std::string> files;
  std::vector<PortAccess> ports;
  for (const Record* r : ofKind(cap, capture::kKindService)) {
    EXPECT_TRUE(r->complete());
    EXPECT_FALSE(r->flags & capture::kFlagSlotEmpty);
    switch (r->code) {
      case capture::kSvcPrint:
        printed += r->find(capture::kBlobText)->text();
        break;
      case capture::kSvcFileGetSize:
        files.push_back("size " + r->find(capture::kBlobText, 0)->text());
        break;
      case capture::kSvcFileOpen:
        files.push_back("open " + r->find(capture::kBlobText, 0)->text() + " " +
                        r->find(capture::kBlobText, 1)->text());
        break;
      case capture::kSvcFileRead: {
        files.push_back("read " + std::to_string(r->args[2]));
        const Blob* got = r->find(capture::kBlobOut, 1);
        ASSERT_NE(got, nullptr);
        ASSERT_GE(r->result, 0);
        // What the host read into the driver's buffer: the configuration file.
        const std::string text(got->bytes.begin(), got->bytes.begin() + r->result);
        EXPECT_NE(text.find('='), std::string::npos) << text;
        break;
      }
      case capture::kSvcFileClose:
        files.push_back("close");
        break;
      case capture::kSvcInWord:
        ports.push_back(
            {PortAccess::In, static_cast<std::uint32_t>(r->args[0]), static_cast<std::uint32_t>(r->result & 0xFFFF)});
        break;
      case capture::kSvcOutWord:
        ports.push_back(
            {PortAccess::Out16, static_cast<std::uint32_t>(r->args[0]), static_cast<std::uint32_t>(r->args[1])});
        break;
      case capture::kSvcOutDword:
        ports.push_back(
            {PortAccess::Out32, static_cast<std::uint32_t>(r->args[0]), static_cast<std::uint32_t>(r->args[1])});
        break;
      default:
        ADD_FAILURE() << "service " << r->code;
    }
  }
  EXPECT_EQ(printed, o.log);
  EXPECT_EQ(files, o.fileCalls);
  EXPECT_EQ(ports, o.ports);
}

class QmxdrvOnBoard : public ::testing::TestWithParam<const BoardKind*> {
 protected:
  char dir_[32] = "/tmp/iodrv-capboard-XXXXXX";
  void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
  void TearDown() override {
    rtt32SimReset();
    std::remove((std::string(dir_) + "/DAV3I.CFG").c_str());
    rmdir(dir_);
  }
};

std::vector<const BoardKind*> boardsOfThisHost() {
  std::vector<const BoardKind*> out;
  for (int i = 0; i < kBoardCount; ++i)
    if (kBoards[i].hostProgExports == HOSTPROG_LEVEL) out.push_back(&kBoards[i]);
  return out;
}

TEST_P(QmxdrvOnBoard, ProxyChangesNothingAndRecordsWhatHappened) {
  const BoardKind& kind = *GetParam();
  const QmxdrvSession session{kind};
  Observed direct, proxied;
  session.run(QMXDRV_PATH, dir_, direct);
  ProxyLayout layout("qmxdrv");
  ASSERT_NE(access(layout.capturePath().c_str(), F_OK), 0);
  session.run(layout.proxyPath(), dir_, proxied);
  if (HasFatalFailure()) return;
  // Written when the proxy was unloaded, at the end of the session.
  const Capture cap = readBack(layout.capturePath());
  expectSameForTheHost(direct, proxied, cap, false);
  expectEntriesAsCalled(proxied, cap);
  expectServicesAsServed(proxied, cap);

  EXPECT_EQ(cap.deliverable, capture::kQmxdrv);
  EXPECT_EQ(cap.pointerWidth, sizeof(void*));
  EXPECT_EQ(cap.dropped, 0u);
  EXPECT_EQ(cap.visible, capture::kSeesEntries | capture::kSeesServices | capture::kSeesFindPhysMem |
                             capture::kSeesReserveVirtual | capture::kSeesMapMem | capture::kSeesHostLookup);

  // The platform: every RTT32 call the stand-in counted, and the host
  // program's answers as the board's host program gave them.
  int rtt32[3] = {};
  int prog[4] = {};
  std::vector<std::string> lookedUp;
  const std::int64_t answers[4] = {kind.vmware, kind.congatec, kind.usePci,
                                   static_cast<std::int64_t>(proxied.pciWindow)};
  for (const Record* r : ofKind(cap, capture::kKindPlatform)) {
    EXPECT_TRUE(r->complete());
    if (r->code >= capture::kPlatFindPhysMem && r->code <= capture::kPlatMapMem) {
      ++rtt32[r->code - 1];
      if (r->code == capture::kPlatMapMem) {
        EXPECT_EQ(r->result, 0) << "RTMapMem";
      }
      if (r->code == capture::kPlatReserveVirtual) {
        EXPECT_NE(r->args[3], 0u) << "the reserved address";
      }
    } else if (r->code == capture::kPlatLookup) {
      const std::string name = r->find(capture::kBlobText)->text();
      lookedUp.push_back(name);
      EXPECT_EQ(r->args[1] != 0, (r->flags & capture::kFlagReplaced) != 0) << name;
    } else {
      const int which = r->code - capture::kPlatIsVMware;
      ++prog[which];
      EXPECT_EQ(r->result, answers[which]) << capture::platformName(r->code);
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rtt32[i], proxied.rtt32[i]) << "RTT32 call " << i;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(prog[i], proxied.hostProg[i]) << capture::platformName(static_cast<std::uint16_t>(17 + i));
  ASSERT_FALSE(lookedUp.empty());
  EXPECT_EQ(lookedUp.front(), "_isVMware");
  // On the LPC boards the ports carry the I/O: the capture has them all.
  if (kind.registers->ports) {
    EXPECT_FALSE(proxied.ports.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, QmxdrvOnBoard, ::testing::ValuesIn(boardsOfThisHost()),
                         [](const ::testing::TestParamInfo<const BoardKind*>& p) {
                           std::string n = p.param->name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(QmxdrvOnBoard);

#if HOSTPROG_LEVEL == 0
ProfibusNet sampleNet() {
  ProfibusNet net;
  std::string error;
  EXPECT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
  return net;
}

TEST(HalvexOnSampleNet, ProxyChangesNothingAndRecordsWhatHappened) {
  ProfibusNet net = sampleNet();
  const HalvexSession session{net};
  Observed direct, proxied;
  session.run(HALVEX_PATH, direct);
  ProxyLayout layout("halvex");
  session.run(layout.proxyPath(), proxied);
  if (HasFatalFailure()) return;
  const Capture cap = readBack(layout.capturePath());
  expectSameForTheHost(direct, proxied, cap, true);
  expectEntriesAsCalled(proxied, cap);
  expectServicesAsServed(proxied, cap);
  EXPECT_EQ(cap.deliverable, capture::kHalvex);
  // halvex imports neither RTT32 nor the lookup: the capture says so.
  EXPECT_EQ(cap.visible, capture::kSeesEntries | capture::kSeesServices | capture::kSeesProcessArea);
  EXPECT_TRUE(ofKind(cap, capture::kKindPlatform).empty());

  for (const Record* r : ofKind(cap, capture::kKindEntry)) {
    if (r->code == capture::kEntryConfigureModule) {
      const NetSlave& sl = net.slaves[r->args[0]];
      const std::uint8_t* blocks[6] = {sl.ioDesc.data(),  sl.block16.data(),  sl.prmData.data(),
                                       sl.cfgData.data(), sl.block492.data(), sl.block102.data()};
      const std::size_t sizes[6] = {IO_DESC_SIZE,  BLOCK16_SIZE,  PRM_DATA_SIZE,
                                    CFG_DATA_SIZE, BLOCK492_SIZE, BLOCK102_SIZE};
      for (std::uint8_t k = 0; k < 6; ++k) {
        const Blob* b = r->find(capture::kBlobModConf, k);
        ASSERT_NE(b, nullptr) << "block " << int{k};
        EXPECT_EQ(b->bytes, std::vector<std::uint8_t>(blocks[k], blocks[k] + sizes[k])) << "block " << int{k};
      }
    }
    if (r->code == capture::kEntryConfigureDevice) {
      const auto* desc = reinterpret_cast<const std::uint8_t*>(&net.busDesc);
      ASSERT_NE(r->find(capture::kBlobBusDesc, 0), nullptr);
      EXPECT_EQ(r->find(capture::kBlobBusDesc, 0)->bytes, std::vector<std::uint8_t>(desc, desc + 75));
      const auto* first = reinterpret_cast<const std::uint8_t*>(&net.firstEntry);
      ASSERT_NE(r->find(capture::kBlobBusDesc, 1), nullptr);
      EXPECT_EQ(r->find(capture::kBlobBusDesc, 1)->bytes, std::vector<std::uint8_t>(first, first + 65));
      // The whole area as the bus side found it after the call.
      const Blob* area = r->find(capture::kBlobProcessArea);
      ASSERT_NE(area, nullptr);
      EXPECT_EQ(area->bytes, proxied.areaAfterConfigure);
    }
  }
}

// A capture that runs out of buffer: every call still passes through with
// the same results, recording stops at the first record that does not fit,
// and every record not written is counted.
TEST(FullBuffer, CallsPassThroughAndDropsAreCounted) {
  ProfibusNet net = sampleNet();
  const HalvexSession session{net, false};
  Observed direct, whole, cut;
  session.run(HALVEX_PATH, direct);
  ProxyLayout big("halvex");
  session.run(big.proxyPath(), whole);
  ProxyLayout small("halvex", "capture=run.iocap\nbuffer=40K\n");
  session.run(small.proxyPath(), cut);
  if (HasFatalFailure()) return;
  const Capture all = readBack(big.capturePath());
  const Capture part = readBack(small.capturePath());
  // The host's log says once that the buffer filled (at the first entry
  // outside the cycles after it did); apart from that line it is the
  // driver's log as without the proxy.
  const std::regex full("halvex proxy: the record buffer of 40960 bytes is full: recording stopped[^\n]*\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(cut.log.begin(), cut.log.end(), full), std::sregex_iterator()), 1)
      << cut.log;
  EXPECT_EQ(whole.log.find("proxy:"), std::string::npos) << whole.log;
  cut.log = std::regex_replace(cut.log, full, "");
  expectSameForTheHost(direct, cut, part, true);
  EXPECT_EQ(all.dropped, 0u);
  EXPECT_EQ(part.bufferBytes, 40u * 1024);
  EXPECT_GT(part.dropped, 0u);
  EXPECT_EQ(part.records.size() + part.dropped, all.records.size());
  // What was recorded is the start of the whole capture, record for record
  // (the addresses of the host's buffers differ from run to run).
  for (std::size_t i = 0; i < part.records.size(); ++i) {
    EXPECT_EQ(part.records[i].kind, all.records[i].kind) << i;
    EXPECT_EQ(part.records[i].code, all.records[i].code) << i;
    if (all.records[i].code != capture::kEntryGetExtRefTable) {
      EXPECT_EQ(part.records[i].result, all.records[i].result) << i;
    }
  }
}

// A buffer too small for a single record, and one of no bytes: nothing is
// recorded, nothing changes for the host, every record is counted dropped.
TEST(FullBuffer, NoRoomAtAll) {
  ProfibusNet net = sampleNet();
  const HalvexSession session{net, false};
  Observed direct, proxied;
  session.run(HALVEX_PATH, direct);
  ProxyLayout reference("halvex");
  Observed whole;
  session.run(reference.proxyPath(), whole);
  const std::size_t records = readBack(reference.capturePath()).records.size();
  for (const char* setting : {"buffer=8\n", "buffer=0\n"}) {
    SCOPED_TRACE(setting);
    ProxyLayout layout("halvex", std::string("capture=run.iocap\n") + setting);
    Observed o;
    session.run(layout.proxyPath(), o);
    const Capture cap = readBack(layout.capturePath());
    EXPECT_TRUE(cap.records.empty());
    EXPECT_EQ(cap.dropped, records);
    for (std::size_t i = 0; i < direct.calls.size(); ++i) EXPECT_EQ(direct.calls[i].result, o.calls[i].result) << i;
    EXPECT_EQ(direct.area, o.area);
  }
}

// Without the wrapped library the proxy says so: IODrvInit returns 0, the
// host's table stays as it was, the capture names the failure.
TEST(Layout, MissingWrappedLibrary) {
  ProxyLayout layout("halvex", "capture=run.iocap\nwrapped=nothing-here.so\n");
  {
    LoadedDriver d(layout.proxyPath());
    ASSERT_TRUE(d.loaded()) << d.error();
    EXPECT_EQ(d.init(), 0);
    EXPECT_EQ(d.word(0), 0u);
    EXPECT_EQ(d.word(60), 0u);
  }
  const Capture cap = readBack(layout.capturePath());
  EXPECT_EQ(cap.visible, 0);
  ASSERT_FALSE(cap.records.empty());
  const Blob* error = cap.records.front().find(capture::kBlobInfo, 3);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->text().find("nothing-here.so"), std::string::npos) << error->text();
}

// The settings file moves the capture and names another wrapped library;
// without one, the capture goes beside the proxy as NAME.iocap.
TEST(Layout, SettingsFile) {
  // Windows line ends; a key with a blank before '=' is no key; a buffer
  // size that is no byte count keeps the default.
  ProxyLayout layout("halvex",
                     "# a comment\r\nwrapped = ignored\r\nwrapped=other.so\r\ncapture=sub.iocap\r\nbuffer=lots\r\n");
  ProxyLayout::copy(layout.dir() + "/halvex.wrapped.so", layout.dir() + "/other.so");
  std::remove((layout.dir() + "/halvex.wrapped.so").c_str());
  {
    LoadedDriver d(layout.proxyPath());
    EXPECT_EQ(d.init(), 1);
  }
  const Capture cap = readBack(layout.dir() + "/sub.iocap");
  ASSERT_FALSE(cap.records.empty());
  EXPECT_EQ(cap.records.front().find(capture::kBlobInfo, 1)->text(), layout.dir() + "/other.so");
  EXPECT_EQ(cap.records.front().find(capture::kBlobInfo, 2)->text(), layout.dir() + "/halvex.capture.cfg");
  EXPECT_EQ(cap.bufferBytes, 16u << 20);

  ProxyLayout plain("halvex", "");
  {
    LoadedDriver d(plain.proxyPath());
    EXPECT_EQ(d.init(), 1);
  }
  EXPECT_EQ(readBack(plain.dir() + "/halvex.iocap").bufferBytes, 16u << 20);

  // A sign or a size past what a size_t holds is no byte count either (a
  // "-1" once asked for nearly all of the address space and recorded nothing).
  for (const char* size : {"-1", "+64K", "99999999999999999999999", "18446744073709551615G"}) {
    ProxyLayout odd("halvex", std::string("capture=run.iocap\nbuffer=") + size + "\n");
    {
      LoadedDriver d(odd.proxyPath());
      EXPECT_EQ(d.init(), 1) << size;
    }
    const Capture oddCap = readBack(odd.capturePath());
    EXPECT_EQ(oddCap.bufferBytes, 16u << 20) << size;
    EXPECT_FALSE(oddCap.records.empty()) << size;
  }
}

// A host that puts its own range query at 544: the driver calls it with the
// addresses of its table's words 244, 264, 548 and 568 (the proxy's table
// through the proxy), and the host finds the same four words either way.
// The answer is the host's, so the proxy takes no process area from it.
std::int32_t IODRV_CALL hostRangeQuery(IODrvWord* offset, IODrvWord* size, IODrvWord* w548, IODrvWord* w568) {
  *offset = 0x1000;
  *size = 0x20;
  *w548 = 548;
  *w568 = 568;
  return 1;
}

TEST(HostRangeQuery, WordsReachTheHostAsWithoutTheProxy) {
  ProxyLayout layout("halvex");
  std::vector<IODrvWord> seen[2];
  for (int via = 0; via < 2; ++via) {
    LoadedDriver d(via == 0 ? HALVEX_PATH : layout.proxyPath());
    d.setWord(544, reinterpret_cast<IODrvWord>(&hostRangeQuery));
    ASSERT_EQ(d.init(), 1);
    EXPECT_EQ(d.IODrvFctConfigureDevice(nullptr, 0), 1);
    for (std::size_t n : {212, 224, 244, 264, 544, 548, 568}) seen[via].push_back(d.word(n));
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1][2], 0x1000u);
  EXPECT_EQ(seen[1][5], 548u);
  const Capture cap = readBack(layout.capturePath());
  EXPECT_EQ(cap.visible & capture::kSeesProcessArea, 0);
  for (const Record& r : cap.records) EXPECT_EQ(r.find(capture::kBlobProcessArea), nullptr);
}

// Host threads for different devices call at once: every record is whole,
// each thread's calls are there in its order, tagged with its thread; with a
// buffer that runs out in the middle, what was written is still whole and
// the rest is counted.
TEST(Threads, ConcurrentDevicesRecordWholeRecords) {
  constexpr int kCalls = 20000;
  for (const char* setting : {"", "buffer=256K\n"}) {
    SCOPED_TRACE(setting);
    ProxyLayout layout("halvex", std::string("capture=run.iocap\n") + setting);
    {
      LoadedDriver d(layout.proxyPath());
      ASSERT_EQ(d.init(), 1);
      std::vector<std::thread> threads;
      std::atomic<int> ready{0};
      for (std::uint32_t dev = 0; dev < 2; ++dev)
        threads.emplace_back([&d, &ready, dev] {
          ready.fetch_add(1);
          while (ready.load() < 2) {
          }
          for (int i = 0; i < kCalls; ++i) {
            std::uint8_t b[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(dev), 0};
            d.IODrvFctWriteOutputs(static_cast<std::uint32_t>(i), 4, b, dev);
          }
        });
      for (std::thread& t : threads) t.join();
    }
    const Capture cap = readBack(layout.capturePath());
    std::map<std::uint64_t, std::uint32_t> devOfThread;
    std::uint32_t next[2] = {0, 0};
    std::size_t writes = 0;
    for (const Record& r : cap.records) {
      if (r.code != capture::kEntryWriteOutputs) continue;
      ++writes;
      ASSERT_TRUE(r.complete());
      const std::uint32_t dev = static_cast<std::uint32_t>(r.args[3]);
      ASSERT_LT(dev, 2u);
      // One thread per device, and each thread's calls in its order.
      EXPECT_EQ(devOfThread.emplace(r.thread, dev).first->second, dev);
      EXPECT_EQ(r.args[0], next[dev]++);
      const Blob* in = r.find(capture::kBlobIn, 2);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(in->bytes, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(r.args[0]),
                                                      static_cast<std::uint8_t>(r.args[0] >> 8),
                                                      static_cast<std::uint8_t>(dev), 0}));
    }
    EXPECT_EQ(writes + cap.dropped, 2u * kCalls);
    if (std::string(setting).empty()) {
      EXPECT_EQ(devOfThread.size(), 2u);
    }
    EXPECT_EQ(cap.dropped == 0, std::string(setting).empty());
  }
}

// A process that ends without unloading the proxy still leaves its capture.
TEST(Layout, WrittenWhenTheProcessEnds) {
  ProxyLayout layout("halvex");
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    static LoadedDriver* d = new LoadedDriver(layout.proxyPath());  // never unloaded
    const bool ok = d->init() == 1 && d->IODrvFctStartReadInputs(3) == 1;
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Capture cap = readBack(layout.capturePath());
  ASSERT_FALSE(cap.records.empty());
  EXPECT_EQ(cap.records.back().code, capture::kEntryStartReadInputs);
  EXPECT_EQ(cap.records.back().args, std::vector<std::uint64_t>{3});
}

std::string readFileText(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "<no regular file>";
  const std::vector<std::uint8_t> b = readFile(path);
  return std::string(b.begin(), b.end());
}

// --- the record buffer's edge ------------------------------------------------------

// A record that exactly fills the rest of the buffer is written; the first
// that does not fit stops recording for good, and every claim from then on
// is counted dropped.
TEST(RecordBuffer, ARecordThatExactlyFillsItsRestIsWritten) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> claims;
    std::vector<bool> written;
    std::size_t recorded;
  };
  const Case cases[] = {
      {"one record, the whole buffer", 64, {64}, {true}, 64},
      {"two records, the second fills its rest", 64, {32, 32}, {true, true}, 64},
      {"the rest exactly filled, then one more", 64, {48, 16, 8}, {true, true, false}, 64},
      {"one byte too many", 64, {72}, {false}, 0},
      {"too large, then one that would fit: stopped", 64, {40, 32, 8}, {true, false, false}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> storage(c.capacity);
    capture::RecordBuffer b;
    b.attach(storage.data(), storage.size());
    std::size_t offset = 0, drops = 0;
    for (std::size_t i = 0; i < c.claims.size(); ++i) {
      std::uint8_t* r = b.claim(c.claims[i]);
      EXPECT_EQ(r != nullptr, c.written[i]) << "claim " << i;
      if (r != nullptr) {
        EXPECT_EQ(r, storage.data() + offset);
        offset += c.claims[i];
      } else {
        ++drops;
      }
    }
    EXPECT_EQ(b.dropped(), drops);
    EXPECT_EQ(b.recordedBytes(), c.recorded);
  }
}

// --- what goes wrong where the host cannot see it -----------------------------------

// What a child process saw: its exit (or the signal that ended it) and the
// text it sent back. A proxy that crashes or overflows its stack ends the
// child, not the test.
struct ChildSaw {
  int status = -1;  // exit status, or 128 + the signal
  std::string text;
};

template <class F>
ChildSaw inChild(F body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork");
  if (child == 0) {
    close(fds[0]);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t w = ::write(fds[1], text.data() + done, text.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  ChildSaw saw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) saw.text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(child, &st, 0);
  saw.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return saw;
}

// The proxy loaded, IODrvInit called and a cycle made, in a child: what
// IODrvInit returned, then the host's log.
ChildSaw initInChild(
    const std::string& proxy, const std::function<void()>& before = [] {}) {
  return inChild([&] {
    before();
    std::string out;
    {
      LoadedDriver d(proxy);
      const int r = d.init();
      out = std::to_string(r) + "\n" + d.host.log;  // the log as IODrvInit left it
      std::uint8_t b[2] = {1, 2};
      if (r == 1) d.IODrvFctWriteOutputs(0, 2, b, 0);
    }
    return out;
  });
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A capture that cannot be written: said through the host's print service
// at IODrvInit, nothing recorded (no capture, no temporary file), and the
// driver works as without the proxy. A capture already there stays as it
// was.
TEST(CannotWrite, SaidAtIODrvInitAndNothingRecorded) {
  struct Case {
    const char* name;
    std::string settings;
    std::string said;
    std::function<void(const std::string& dir)> prepare;
    std::function<void()> inChild;
  };
  const std::string previous = "a capture of an earlier run\n";
  const Case cases[] = {
      {"no such folder", "capture=missing/run.iocap\n", "not recording: cannot create ", [](auto&) {}, [] {}},
      {"a folder", "capture=run.iocap\n", "not recording: the capture ",
       [](const std::string& dir) { mkdir((dir + "/run.iocap").c_str(), 0755); }, [] {}},
      {"a device", "capture=/dev/full\n", "/dev/full is not a regular file", [](auto&) {}, [] {}},
      {"empty capture=", "capture=\n", "line 1: capture= names no file", [](auto&) {}, [] {}},
      {"read-only folder", "capture=ro/run.iocap\n", "Permission denied",
       [](const std::string& dir) {
         mkdir((dir + "/ro").c_str(), 0555);
         chmod(dir.c_str(), 0755);
       },
       [] {
         // root writes into any folder: the host runs as nobody.
         if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
       }},
      {"no room for the buffer (a file size limit)", "capture=run.iocap\n", "the file size limit is 65536 bytes",
       [&](const std::string& dir) { ProxyLayout::write(dir + "/run.iocap", previous); },
       [] {
         rlimit limit{65536, 65536};
         signal(SIGXFSZ, SIG_IGN);
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(91);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyLayout layout("halvex", c.settings);
    c.prepare(layout.dir());
    const std::string before = readFileText(layout.capturePath());
    const ChildSaw saw = initInChild(layout.proxyPath(), c.inChild);
    ASSERT_EQ(saw.status, 0) << saw.text;
    EXPECT_EQ(saw.text.substr(0, 2), "1\n") << "IODrvInit as without the proxy: " << saw.text;
    EXPECT_NE(saw.text.find("halvex proxy: "), std::string::npos) << saw.text;
    EXPECT_NE(saw.text.find(c.said), std::string::npos) << saw.text;
    EXPECT_FALSE(exists(layout.dir() + "/halvex.iocap")) << "no capture beside the proxy instead";
    EXPECT_FALSE(exists(layout.capturePath() + ".recording"));
    EXPECT_FALSE(exists(layout.dir() + "/missing"));
    EXPECT_EQ(readFileText(layout.capturePath()), before) << "what was there stays";
  }
}

// The old capture stays until the new one is whole: while the host runs the
// records go to NAME.iocap.recording, which is renamed over the capture at
// unload; renaming that fails is said (on standard error: a destructor cannot
// tell an unload from the end of the process, whose host may be gone) and
// leaves the temporary file, a whole capture.
TEST(CaptureFile, OldCaptureKeptUntilTheNewOneIsWhole) {
  ProxyLayout layout("halvex");
  const std::string temp = layout.capturePath() + ".recording";
  ProxyLayout::write(layout.capturePath(), "old");
  const ChildSaw saw = inChild([&] {
    std::string out;
    LoadedDriver d(layout.proxyPath());
    const int r = d.init();
    Capture during;
    capture::ReadError e;
    const bool read = capture::readCaptureFile(temp, during, e);
    out += std::to_string(r) + " old:" + readFileText(layout.capturePath()) +
           " during:" + (read && during.unfinished ? "unfinished" : e.message()) +
           " records:" + std::to_string(during.records.size()) + "\n";
    // The capture's name taken by a folder: the rename fails.
    std::remove(layout.capturePath().c_str());
    mkdir(layout.capturePath().c_str(), 0755);
    const int err = open((layout.dir() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    return out;
  });
  ASSERT_EQ(saw.status, 0);
  const Capture left = readBack(temp);
  EXPECT_FALSE(left.unfinished) << "its header finished";
  // While the host ran: the old capture as it was, the new one readable up
  // to its last record (nothing is recorded after the host's calls).
  EXPECT_EQ(saw.text, "1 old:old during:unfinished records:" + std::to_string(left.records.size()) + "\n");
  EXPECT_GE(left.records.size(), 2u);
  EXPECT_NE(readFileText(layout.dir() + "/stderr.txt")
                .find("halvex proxy: the capture is not written: cannot put the capture in place of " +
                      layout.capturePath() + ": Is a directory"),
            std::string::npos)
      << readFileText(layout.dir() + "/stderr.txt");

  // Unloaded normally: the capture in place, no temporary file.
  ProxyLayout plain("halvex");
  ProxyLayout::write(plain.capturePath(), "old");
  {
    LoadedDriver d(plain.proxyPath());
    ASSERT_EQ(d.init(), 1);
    EXPECT_EQ(readFileText(plain.capturePath()), "old");
  }
  EXPECT_FALSE(exists(plain.capturePath() + ".recording"));
  EXPECT_EQ(readBack(plain.capturePath()).records.size(), left.records.size());
}

// Two proxies pointed at one capture file: the second says so and records
// nothing; the capture is the first one's, whole.
TEST(CaptureFile, SecondProxyOnOneFileRefused) {
  ProxyLayout first("halvex");
  ProxyLayout second("halvex", "capture=" + first.capturePath() + "\n");
  {
    LoadedDriver a(first.proxyPath());
    LoadedDriver b(second.proxyPath());
    ASSERT_EQ(a.init(), 1);
    ASSERT_EQ(b.init(), 1);
    EXPECT_EQ(a.host.log.find("proxy:"), std::string::npos) << a.host.log;
    EXPECT_NE(b.host.log.find("halvex proxy: not recording: " + first.capturePath() +
                              ".recording is being recorded by another proxy"),
              std::string::npos)
        << b.host.log;
    std::uint8_t x[2] = {};
    EXPECT_EQ(b.IODrvFctReadInputs(0, 2, x, 0), 1);
    EXPECT_EQ(a.IODrvFctStartReadInputs(7), 1);
  }
  const Capture cap = readBack(first.capturePath());
  ASSERT_FALSE(cap.records.empty());
  EXPECT_EQ(cap.records.front().find(capture::kBlobInfo, 0)->text(), first.proxyPath());
  EXPECT_EQ(cap.records.back().code, capture::kEntryStartReadInputs);
  EXPECT_EQ(cap.dropped, 0u);
  EXPECT_FALSE(exists(second.capturePath()));
}

// A host that loads the proxy by a relative path and then changes its
// folder: the proxy finds its settings, its driver and its capture beside
// itself, as they were when it was loaded.
TEST(Layout, RelativeLoadThenAnotherFolder) {
  ProxyLayout layout("halvex");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string dir = layout.dir();
  const std::string parent = dir.substr(0, dir.rfind('/'));
  ASSERT_EQ(chdir(parent.c_str()), 0);
  {
    LoadedDriver d("./" + dir.substr(dir.rfind('/') + 1) + "/halvex.so");
    ASSERT_TRUE(d.loaded()) << d.error();
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(d.init(), 1) << d.host.log;
    EXPECT_EQ(d.host.log.find("proxy:"), std::string::npos) << d.host.log;
  }
  ASSERT_EQ(chdir(cwd), 0);
  const Capture cap = readBack(layout.capturePath());
  ASSERT_FALSE(cap.records.empty());
  EXPECT_EQ(cap.records.front().find(capture::kBlobInfo, 0)->text(), layout.proxyPath());
  EXPECT_EQ(cap.records.front().find(capture::kBlobInfo, 1)->text(), dir + "/halvex.wrapped.so");
}

// A proxy that would load itself (wrapped= naming it, or the proxy copied
// under the driver's name) is refused as a missing driver is: IODrvInit 0,
// said to the host and in the capture.
TEST(Layout, ProxyThatWouldLoadItselfRefused) {
  struct Case {
    const char* name;
    std::string settings;
    bool copyAsWrapped;
  };
  for (const Case& c : {Case{"wrapped= naming the proxy", "capture=run.iocap\nwrapped=halvex.so\n", false},
                        Case{"the proxy copied as the wrapped driver", "capture=run.iocap\n", true}}) {
    SCOPED_TRACE(c.name);
    ProxyLayout layout("halvex", c.settings);
    if (c.copyAsWrapped) ProxyLayout::copy(layout.proxyPath(), layout.dir() + "/halvex.wrapped.so");
    const ChildSaw saw = initInChild(layout.proxyPath());
    ASSERT_EQ(saw.status, 0) << "the child ended by signal " << saw.status - 128;
    EXPECT_EQ(saw.text.substr(0, 2), "0\n") << saw.text;
    EXPECT_NE(saw.text.find("halvex proxy: cannot use the wrapped driver: "), std::string::npos) << saw.text;
    EXPECT_NE(saw.text.find("is a recording proxy, not the driver"), std::string::npos) << saw.text;
    const Capture cap = readBack(layout.capturePath());
    EXPECT_EQ(cap.visible, 0);
    ASSERT_FALSE(cap.records.empty());
    ASSERT_NE(cap.records.front().find(capture::kBlobInfo, 3), nullptr);
    EXPECT_NE(cap.records.front().find(capture::kBlobInfo, 3)->text().find("is a recording proxy"), std::string::npos);
  }
}

// Each settings line the proxy does not understand is said with its line,
// and left out; the rest of the file still counts.
TEST(Layout, SettingsLinesNotUnderstoodAreSaid) {
  struct Case {
    const char* line;
    const char* said;
  };
  const Case cases[] = {
      {"colour=blue", "line 2: unknown key 'colour' (wrapped, capture, buffer); left out"},
      {"capture = other.iocap", "line 2: 'capture = other.iocap': no blanks around '=' (key=value); left out"},
      {"buffer =64K", "line 2: 'buffer =64K': no blanks around '=' (key=value); left out"},
      {"buffer=abc", "line 2: buffer=abc is no byte count (digits, then K, M or G); 16M is used"},
      {"buffer=100G", sizeof(void*) == 8 ? "line 2: buffer=100G is more than the 4G a buffer may have; 16M is used"
                                         : "line 2: buffer=100G is more than the 1G a buffer may have; 16M is used"},
      {"just words", "line 2: 'just words' is no key=value line; left out"},
      {"wrapped=", "line 2: wrapped= names no library; left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ProxyLayout layout("halvex", std::string("# comment\n") + c.line + "\ncapture=run.iocap\n");
    std::string log;
    {
      LoadedDriver d(layout.proxyPath());
      EXPECT_EQ(d.init(), 1);
      log = d.host.log;
    }
    EXPECT_NE(log.find("halvex proxy: " + layout.dir() + "/halvex.capture.cfg " + c.said + "\n"), std::string::npos)
        << log;
    const Capture cap = readBack(layout.capturePath());
    EXPECT_EQ(cap.bufferBytes, 16u << 20);
  }
}

// The proxy reads only what the driver reads: nothing behind the pointers
// qmxdrv's configuration entries ignore, and no byte of a process-data
// buffer halvex leaves alone (a size whose bit count wraps past 2^32).
TEST(WhatTheDriverReads, NothingBeyondIt) {
  GuardedMemory guard(16, GuardedMemory::GuardBefore);
  const auto* inaccessible = reinterpret_cast<const ModConfData*>(guard.data() - 64);
  const auto* noDesc = reinterpret_cast<const BusDesc*>(guard.data() - 128);
  {
    ProxyLayout layout("qmxdrv");
    char dir[] = "/tmp/iodrv-capboard-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const ChildSaw saw = inChild([&] {
      SimBoard board(*boardsOfThisHost().front(), dir);
      LoadedDriver d(layout.proxyPath());
      board.prepareHost(d.host);
      d.host.portDevice = &board;
      const int r = d.init();
      return std::to_string(r) + " " + std::to_string(d.IODrvFctConfigureModule(0, inaccessible, 0)) + " " +
             std::to_string(d.IODrvFctConfigureDevice(noDesc, 0));
    });
    std::remove((std::string(dir) + "/DAV3I.CFG").c_str());
    rmdir(dir);
    EXPECT_EQ(saw.status, 0) << "ended by signal " << saw.status - 128;
    EXPECT_EQ(saw.text, "1 1 1");
    const Capture cap = readBack(layout.capturePath());
    std::size_t seen = 0;
    for (const Record& r : cap.records)
      if (r.code == capture::kEntryConfigureModule || r.code == capture::kEntryConfigureDevice) {
        ++seen;
        EXPECT_TRUE(r.blobs.empty()) << capture::entryName(r.code);
      }
    EXPECT_EQ(seen, 2u);
  }
  {
    ProxyLayout layout("halvex");
    GuardedMemory one(1);                        // the host's one byte, against an inaccessible page
    constexpr std::int32_t kWraps = 0x20000001;  // 2^32 + 8 bits
    const ChildSaw saw = inChild([&] {
      LoadedDriver d(layout.proxyPath());
      const int r = d.init();
      return std::to_string(r) + " " + std::to_string(d.IODrvFctWriteOutputs(0, kWraps, one.data(), 0)) + " " +
             std::to_string(d.IODrvFctReadInputs(0, kWraps, one.data(), 0));
    });
    EXPECT_EQ(saw.status, 0) << "ended by signal " << saw.status - 128;
    EXPECT_EQ(saw.text, "1 1 1");
    const Capture cap = readBack(layout.capturePath());
    std::size_t seen = 0;
    for (const Record& r : cap.records)
      if (r.code == capture::kEntryWriteOutputs || r.code == capture::kEntryReadInputs) {
        ++seen;
        EXPECT_EQ(r.args[1], static_cast<std::uint64_t>(kWraps));
        ASSERT_FALSE(r.blobs.empty());
        for (const Blob& b : r.blobs) {
          EXPECT_TRUE(b.bytes.empty());
          EXPECT_TRUE(b.truncated);
        }
      }
    EXPECT_EQ(seen, 2u);
  }
}

#if IODRV_HAVE_EMU
// The proxy DLL on the emulated CPU: it records into memory and writes the
// capture at unload, under the temporary name and then renamed over the
// capture; a capture that cannot be made is said at IODrvInit and nothing is
// recorded, as with the .so.
TEST(ProxyDll, TemporaryNameThenRenameAndWhatCannotBeWrittenSaid) {
  struct Case {
    const char* name;
    std::string settings;
    std::string said;  // empty: recorded
  };
  const Case cases[] = {
      {"recorded", "capture=run.iocap\n", ""},
      {"no such folder", "capture=missing/run.iocap\n", "halvex proxy: not recording: cannot create "},
      {"a folder", "capture=sub\n", "halvex proxy: not recording: the capture "},
      {"a settings line not understood", "capture=run.iocap\ncolour=blue\n", "line 2: unknown key 'colour'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool_test::Folder f("iodrv-capdll");
    const std::string dlls = std::string(IODRV_DLL_DIR) + "/proxy";
    tool_test::copyFile(dlls + "/halvex.dll", f / "halvex.dll");
    tool_test::copyFile(dlls + "/halvex.wrapped.dll", f / "halvex.wrapped.dll");
    tool_test::spill(f / "halvex.capture.cfg", c.settings);
    mkdir((f / "sub").c_str(), 0755);
    tool_test::spill(f / "run.iocap", "old");
    std::string log;
    {
      LoadedDriver d(f / "halvex.dll");
      ASSERT_TRUE(d.loaded()) << d.error();
      EXPECT_EQ(d.init(), 1);
      log = d.host.log;
      std::uint8_t b[2] = {1, 2};
      EXPECT_EQ(d.IODrvFctWriteOutputs(0, 2, b, 0), 1);
      EXPECT_EQ(readFileText(f / "run.iocap"), "old");
    }
    EXPECT_FALSE(exists(f / "run.iocap.recording"));
    EXPECT_FALSE(exists(f / "missing"));
    if (c.said.empty() || c.settings.find("colour") != std::string::npos) {
      const Capture cap = readBack(f / "run.iocap");
      EXPECT_EQ(cap.pointerWidth, 4);
      ASSERT_FALSE(cap.records.empty());
      EXPECT_EQ(cap.records.back().code, capture::kEntryWriteOutputs);
    } else {
      EXPECT_EQ(readFileText(f / "run.iocap"), "old");
    }
    if (c.said.empty()) {
      EXPECT_EQ(log.find("proxy:"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.said), std::string::npos) << log;
    }
  }
}

// Two proxy DLLs pointed at one capture: the second cannot hold the file
// (Windows: no sharing; the engine: a lock), says so and records nothing.
TEST(ProxyDll, SecondProxyOnOneFileRefused) {
  tool_test::Folder f("iodrv-capdll");
  const std::string dlls = std::string(IODRV_DLL_DIR) + "/proxy";
  for (const char* sub : {"a", "b"}) {
    ASSERT_EQ(mkdir((f / sub).c_str(), 0755), 0);
    tool_test::copyFile(dlls + "/halvex.dll", f / sub + "/halvex.dll");
    tool_test::copyFile(dlls + "/halvex.wrapped.dll", f / sub + "/halvex.wrapped.dll");
    tool_test::spill(f / sub + "/halvex.capture.cfg", "capture=" + (f / "run.iocap") + "\n");
  }
  {
    LoadedDriver a(f / "a/halvex.dll");
    LoadedDriver b(f / "b/halvex.dll");
    ASSERT_TRUE(a.loaded() && b.loaded()) << a.error() << b.error();
    EXPECT_EQ(a.init(), 1);
    EXPECT_EQ(b.init(), 1);
    EXPECT_EQ(a.host.log.find("proxy:"), std::string::npos) << a.host.log;
    EXPECT_NE(b.host.log.find("halvex proxy: not recording: cannot create (or another proxy is recording into) " +
                              (f / "run.iocap.recording")),
              std::string::npos)
        << b.host.log;
    EXPECT_EQ(a.IODrvFctStartReadInputs(5), 1);
  }
  const Capture cap = readBack(f / "run.iocap");
  ASSERT_FALSE(cap.records.empty());
  EXPECT_EQ(cap.records.front().find(capture::kBlobInfo, 0)->text(), f / "a/halvex.dll");
  EXPECT_EQ(cap.records.back().code, capture::kEntryStartReadInputs);
}
#endif

// --- a host killed while it records --------------------------------------------------

// A capture whose proxy never finished it is read up to its last whole
// record: the reserved zeros after it, or a record cut in the middle, end
// it; the reader says it is unfinished.
TEST(Unfinished, ReadUpToTheLastWholeRecord) {
  ProfibusNet net = sampleNet();
  ProxyLayout layout("halvex");
  Observed o;
  HalvexSession{net, false}.run(layout.proxyPath(), o);
  const Capture whole = readBack(layout.capturePath());
  const std::vector<std::uint8_t> bytes = readFile(layout.capturePath());
  // The header as it is while recording: the state, no counts.
  std::vector<std::uint8_t> recording(bytes);
  capture::put<std::uint32_t>(recording.data() + capture::kHdrState, capture::kStateRecording);
  capture::put<std::uint32_t>(recording.data() + capture::kHdrRecordCount, 0);
  capture::put<std::uint64_t>(recording.data() + capture::kHdrBodyBytes, 0);
  const std::size_t lastAt = whole.records.back().offset;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::size_t records;
  };
  auto withZeros = recording;
  withZeros.resize(recording.size() + 4096);
  auto cut = recording;
  cut.resize(lastAt + 24);
  auto cutThenZeros = cut;
  cutThenZeros.resize(cut.size() + 4096);
  auto lengthOnly = recording;  // a record begun: its length written, nothing else
  lengthOnly.resize(recording.size() + 4096);
  capture::put<std::uint32_t>(lengthOnly.data() + recording.size(), 64);
  auto notReturned = withZeros;  // the last call had not returned: kept, its flag says so
  capture::put<std::uint16_t>(notReturned.data() + lastAt + capture::kRecFlags, 0);
  const Case cases[] = {
      {"every record, then the reserved zeros", withZeros, whole.records.size()},
      {"every record, the file cut after them", recording, whole.records.size()},
      {"the last record cut", cut, whole.records.size() - 1},
      {"the last record cut, zeros after it", cutThenZeros, whole.records.size() - 1},
      {"a record begun, not filled", lengthOnly, whole.records.size()},
      {"the last call not returned", notReturned, whole.records.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    capture::ReadError e;
    ASSERT_TRUE(capture::readCapture(c.file.data(), c.file.size(), cap, e)) << e.message();
    EXPECT_TRUE(cap.unfinished);
    ASSERT_EQ(cap.records.size(), c.records);
    EXPECT_EQ(cap.records.back().complete(), c.file != notReturned);
    for (std::size_t i = 0; i < cap.records.size(); ++i) {
      EXPECT_EQ(cap.records[i].code, whole.records[i].code) << i;
      EXPECT_EQ(cap.records[i].args, whole.records[i].args) << i;
    }
    EXPECT_NE(capture::headerLine(cap, false)
                  .find("unfinished: its recording host ended before the proxy finished it, " +
                        std::to_string(c.records) + " whole records read"),
              std::string::npos)
        << capture::headerLine(cap, false);
  }
  EXPECT_FALSE(whole.unfinished);
}

// iodrv-sim recording through the proxy, killed with SIGKILL in the middle
// of its cycles: the temporary file beside the capture is a capture that
// iodrv-sim --replay finds identical up to its last whole record.
TEST(Unfinished, HostKilledMidRunReplaysIdentical) {
  tool_test::Folder f("iodrv-killed");
  for (const std::string name : {"qmxdrv", "halvex"}) {
    tool_test::copyFile(std::string(IODRV_PROXY_DIR) + "/" + name + ".so", f / (name + ".so"));
    tool_test::copyFile(std::string(IODRV_PROXY_DIR) + "/" + name + ".wrapped.so", f / (name + ".wrapped.so"));
  }
  f.hostPrograms(IODRV_BIN_DIR);
  tool_test::spill(f / "qmxdrv.capture.cfg", "capture=killed.iocap\n");
  const std::string temp = f / "killed.iocap.recording";
  ASSERT_EQ(mkdir((f / "tmp").c_str(), 0700), 0);
  const pid_t sim = fork();
  ASSERT_NE(sim, -1);
  if (sim == 0) {
    // Its own temporary folder inside the test's, which a killed iodrv-sim
    // cannot remove.
    const std::string cmd = "TMPDIR=" + f / "tmp" + " exec " + IODRV_SIM + " --lib-dir " + f.dir() +
                            " --driver qmxdrv --board isa32 --cycles 10000000 --timing-cycles 0 >" + (f / "out.txt") +
                            " 2>&1";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Killed once the capture holds a few hundred cycles.
  Capture seen;
  int st = 0;
  bool ended = false;
  for (int i = 0; i < 3000 && seen.records.size() < 4000 && !ended; ++i) {
    usleep(10000);
    capture::ReadError e;
    if (!capture::readCaptureFile(temp, seen, e)) seen.records.clear();
    ended = waitpid(sim, &st, WNOHANG) == sim;
  }
  if (!ended) {
    kill(sim, SIGKILL);
    ASSERT_EQ(waitpid(sim, &st, 0), sim);
  }
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
      << "iodrv-sim ended before it was killed: " << tool_test::slurp(f / "out.txt");
  ASSERT_GE(seen.records.size(), 4000u) << "the capture did not grow";
  EXPECT_FALSE(exists(f / "killed.iocap"));
  const Capture cap = readBack(temp);
  EXPECT_TRUE(cap.unfinished);
  EXPECT_GE(cap.records.size(), seen.records.size());
  const tool_test::ToolRun r =
      tool_test::run(IODRV_SIM, "--replay " + temp + " --lib-dir " + std::string(IODRV_BIN_DIR), f.dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nidentical\n"), std::string::npos) << r.out << r.err;
  const tool_test::ToolRun dump = tool_test::run(IODRV_REC, "dump " + temp, f.dir());
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("unfinished: its recording host ended before the proxy finished it, " +
                          std::to_string(cap.records.size()) + " whole records read"),
            std::string::npos)
      << dump.out.substr(0, 400);
}
#endif

}  // namespace
