// The recording proxy in front of the project's own drivers, in the simulated
// host: on every board of the board table (qmxdrv) and on the sample net
// (halvex), the host sees the same results, buffers, table words and board
// state with and without it, and the capture holds what the host, the board
// and the platform saw. Built once per host-program export level, so each
// board runs with exactly the host-program functions its row calls for.
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "capture_session.h"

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
      const std::size_t kept = std::min(s.in.size(), capture::kMaxBlobBytes);
      EXPECT_EQ(in->truncated, kept < s.in.size());
      EXPECT_EQ(in->bytes, std::vector<std::uint8_t>(s.in.begin(), s.in.begin() + kept));
      if (s.entry == capture::kEntryReadInputs) {
        const Blob* out = r.find(capture::kBlobOut, 2);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->bytes, s.out);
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
#endif

}  // namespace
