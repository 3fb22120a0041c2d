// iodrv-rec export, as a user runs it: iodrv-sim recorded through the proxy,
// the capture exported, iodrv-sim run again on the exported files through
// the proxy, and the second capture's entry calls (arguments but the host's
// pointers, results, in and out bytes, the configuration blocks) held
// against the first's. Then what an export must refuse or cut.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "tool_run.h"

namespace {

using tool_test::run;
using tool_test::slurp;
using tool_test::spill;
using tool_test::ToolRun;

// A folder laid out as a user lays out the proxy: NAME.so (the proxy),
// NAME.wrapped.so, the host-program stand-ins iodrv-sim loads from its
// --lib-dir, and the settings file naming the capture.
class Folder : public tool_test::Folder {
 public:
  Folder() : tool_test::Folder("iodrv-export") {
    for (const std::string name : {"qmxdrv", "halvex"}) {
      tool_test::copyFile(std::string(IODRV_PROXY_DIR) + "/" + name + ".so", *this / (name + ".so"));
      tool_test::copyFile(std::string(IODRV_PROXY_DIR) + "/" + name + ".wrapped.so", *this / (name + ".wrapped.so"));
      spill(*this / (name + ".capture.cfg"), "capture=run.iocap\nbuffer=64M\n");
    }
    hostPrograms(IODRV_BIN_DIR);
  }

  // iodrv-sim through the proxy; the capture moved to NAME.
  ToolRun record(const std::string& args, const std::string& name) const {
    const ToolRun r = run(IODRV_SIM, "--lib-dir " + dir() + " --timing-cycles 0 --stats " + args, dir());
    if (r.status == 0 && std::rename((*this / "run.iocap").c_str(), (*this / name).c_str()) != 0)
      return {-2, r.out, r.err + " (no capture)"};
    return r;
  }
  ToolRun rec(const std::string& args) const { return run(IODRV_REC, args, dir()); }
};

capture::Capture read(const std::string& path) {
  capture::Capture c;
  capture::ReadError e;
  EXPECT_TRUE(capture::readCaptureFile(path, c, e)) << path << ": " << e.message();
  return c;
}

// The host's pointers among an entry's arguments: they differ from run to run.
bool pointerArg(std::uint16_t code, std::size_t i) {
  switch (code) {
    case capture::kEntryIODrvInit:
      return true;
    case capture::kEntryWriteOutputs:
    case capture::kEntryReadInputs:
      return i == 2;
    case capture::kEntryConfigureModule:
    case capture::kEntryConfigureIONet:
      return i == 1;
    case capture::kEntryConfigureDevice:
      return i == 0;
    default:
      return false;
  }
}

// One entry call as text, the host's pointers masked: code, arguments,
// result, every blob but the function tables (which hold pointers).
std::vector<std::string> entryCalls(const capture::Capture& c, std::size_t& cycles) {
  std::vector<std::string> calls;
  cycles = 0;
  for (const capture::Record& r : c.records) {
    if (r.kind != capture::kKindEntry) continue;
    if (r.code == capture::kEntryStartReadInputs) ++cycles;
    std::ostringstream s;
    s << (capture::entryName(r.code) ? capture::entryName(r.code) : "?") << "(";
    for (std::size_t i = 0; i < r.args.size(); ++i)
      s << (i ? ", " : "") << (pointerArg(r.code, i) ? "PTR" : std::to_string(r.args[i]));
    s << ") = " << r.result << (r.complete() ? "" : " incomplete");
    for (const capture::Blob& b : r.blobs) {
      if (b.tag == capture::kBlobTableBefore || b.tag == capture::kBlobTableAfter) continue;
      s << " " << b.tag << "[" << int{b.index} << "]=";
      for (std::uint8_t v : b.bytes) s << std::hex << (v >> 4) << (v & 15) << std::dec;
    }
    calls.push_back(s.str());
  }
  return calls;
}

std::string exportedRun(const ToolRun& r) {
  const std::size_t at = r.out.find("run it with: iodrv-sim ");
  if (at == std::string::npos) return "";
  std::string args = r.out.substr(at + 23, r.out.find('\n', at) - at - 23);
  if (const std::size_t b = args.find(" --board BOARD"); b != std::string::npos) args.erase(b);
  return args;
}

// --- the round trip ---------------------------------------------------------

struct RoundTrip {
  const char* name;
  const char* driver;
  const char* board;  // qmxdrv
  const char* load;   // file contents, or null: the built-in load (loopback)
  const char* stim;
  const char* net;  // halvex: file contents, or null: the sample net
  int cycles;
};

// Blocks and bits both ways, values by pattern and constant, input bytes and
// bits changing at several cycles, an input bit read twice.
const char kLoad[] =
    "in  block 0 6\n"
    "in  bit   72\n"
    "in  bit   3\n"
    "in  block 9 3\n"
    "out block 16 5 count\n"
    "out block 40 3 half\n"
    "out bit   12 light\n"
    "out bit   13 half\n"
    "out block 2 1 0x5A\n"
    "out bit   700 count\n";
const char kStim[] =
    "1 byte 0 0x11\n1 byte 5 0xF0\n2 bit 72 1\n2 byte 9 0x42\n3 bit 3 1\n3 byte 1 0x7E\n"
    "4 byte 0 0x00\n5 bit 72 0\n5 byte 11 0x99\n6 byte 9 0x43\n";

// Every key the net format has, the bus line's carried bytes included.
// Every key the net format has, the bus line's carried bytes included, in
// the form the export writes them (trailing zeros left out but where they
// count: userprm and cfg).
const char kNet[] =
    "bus param=0B,1F,02,0B,64,00,15,00,00,00,00,03,00,07 desc=01,02,03,04,05,06,07,08 entry=10,00,00,20,00,30,"
    "00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,"
    "00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,44\n"
    "station=7 ident=0xBEEF in=0/24 out=8/16 status=0xA8 wd=3,4 tsdr=9 userprm=01,00,02 cfg=11,00,21 group=5 "
    "iodesc=01,02,03,04,05,06,07,08,09,0A block16=FF,00,EE block492=01,00,00,02 block102=00,00,07\n"
    "station=2 ident=0x0001 in=24/8 out=0/8 status=0x00 wd=0,0 tsdr=0 userprm=00,00 cfg=00\n"
    "station=125 ident=0x0102 in=64/1952 out=64/64 status=0x08 wd=1,2 tsdr=3 userprm= cfg=\n";
const char kNetLoad[] =
    "in block 0 3\nin bit 25\nin block 8 4\nout block 1 2 count\nout bit 8 light\nout block 8 8 half\n";
const char kNetStim[] = "1 byte 0 0x01\n2 byte 2 0xA0\n2 bit 25 1\n3 byte 9 0x33\n4 bit 25 0\n";

void PrintTo(const RoundTrip& t, std::ostream* os) { *os << t.name; }

class ExportRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ExportRoundTrip, TheExportedFilesMakeTheSameEntryCalls) {
  const RoundTrip& t = GetParam();
  Folder f;
  std::string args = std::string("--driver ") + t.driver + " --cycles " + std::to_string(t.cycles);
  if (t.board != nullptr) args += std::string(" --board ") + t.board;
  if (t.load != nullptr) {
    spill(f / "my.load", t.load);
    args += " --load " + (f / "my.load");
  }
  if (t.stim != nullptr) {
    spill(f / "my.stim", t.stim);
    args += " --inputs " + (f / "my.stim");
  }
  if (std::string(t.driver) == "halvex") {
    if (t.net != nullptr) spill(f / "my.net", t.net);
    args += " --net " + (t.net != nullptr ? f / "my.net" : std::string(SAMPLE_NET));
  }
  const ToolRun first = f.record(args, "first.iocap");
  ASSERT_EQ(first.status, 0) << first.err;

  // A prefix with a blank and a quote: the printed command line must still
  // run as printed.
  const ToolRun ex = f.rec("export " + (f / "first.iocap") + " --out \"" + (f / "an export's") + "\"");
  ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
  EXPECT_EQ(ex.err, "") << "an iodrv-sim session holds nothing the files cannot say";
  // The net comes back as it was written (the blocks compared below would
  // not see a key that reading and writing both dropped).
  if (t.net != nullptr) {
    const std::string net = slurp(f / "an export's.net");
    EXPECT_EQ(net.substr(net.find("\nbus ") + 1), t.net);
  }
  std::string again = exportedRun(ex);
  ASSERT_NE(again, "") << ex.out;
  EXPECT_NE(again.find("--cycles " + std::to_string(t.cycles) + " "), std::string::npos) << again;
  if (t.board != nullptr) again += std::string(" --board ") + t.board;
  // Options iodrv-sim takes once: the helper adds --timing-cycles 0 itself.
  again.erase(again.find(" --timing-cycles 0"), 18);
  const ToolRun second = f.record(again.substr(again.find("--driver")), "second.iocap");
  ASSERT_EQ(second.status, 0) << again << "\n" << second.err;

  std::size_t cyclesA = 0, cyclesB = 0;
  const auto a = entryCalls(read(f / "first.iocap"), cyclesA);
  const auto b = entryCalls(read(f / "second.iocap"), cyclesB);
  EXPECT_EQ(cyclesA, static_cast<std::size_t>(t.cycles));
  EXPECT_EQ(cyclesB, cyclesA);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "entry call " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ExportRoundTrip,
    ::testing::Values(RoundTrip{"isa16_own_load", "qmxdrv", "isa16", kLoad, kStim, nullptr, 7},
                      RoundTrip{"lpc_port_own_load", "qmxdrv", "lpc-port", kLoad, kStim, nullptr, 7},
                      RoundTrip{"pci_built_in_load_loopback", "qmxdrv", "pci", nullptr, nullptr, nullptr, 20},
                      RoundTrip{"sample_net_loopback", "halvex", nullptr, nullptr, nullptr, nullptr, 5},
                      RoundTrip{"every_net_key_own_load", "halvex", nullptr, kNetLoad, kNetStim, kNet, 6}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

// --- what an export refuses, cuts or says ---------------------------------------

// The capture up to (not including) the first record for which keep says
// false, with the header's record count and body size made to match.
std::string cutCapture(const std::string& bytes, std::size_t keepRecords) {
  std::size_t at = capture::kFileHeaderSize, n = 0;
  while (n < keepRecords && at + 4 <= bytes.size()) {
    at += capture::get<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
    ++n;
  }
  std::string out = bytes.substr(0, at);
  capture::put<std::uint32_t>(reinterpret_cast<std::uint8_t*>(out.data()) + capture::kHdrRecordCount,
                              static_cast<std::uint32_t>(n));
  capture::put<std::uint64_t>(reinterpret_cast<std::uint8_t*>(out.data()) + capture::kHdrBodyBytes,
                              out.size() - capture::kFileHeaderSize);
  return out;
}

std::size_t firstCycleRecord(const capture::Capture& c) {
  for (std::size_t i = 0; i < c.records.size(); ++i)
    if (c.records[i].kind == capture::kKindEntry && c.records[i].code == capture::kEntryStartReadInputs) return i;
  return c.records.size();
}

class ExportCases : public ::testing::Test {
 protected:
  Folder f;
  std::string q, h;  // a qmxdrv and a halvex capture
  void SetUp() override {
    spill(f / "my.load", kLoad);
    spill(f / "my.stim", kStim);
    ASSERT_EQ(
        f.record("--driver qmxdrv --board isa32 --cycles 3 --load " + (f / "my.load") + " --inputs " + (f / "my.stim"),
                 "q.iocap")
            .status,
        0);
    ASSERT_EQ(f.record("--driver halvex --cycles 2 --net " + std::string(SAMPLE_NET), "h.iocap").status, 0);
    q = slurp(f / "q.iocap");
    h = slurp(f / "h.iocap");
  }
};

TEST_F(ExportCases, NoCycles) {
  // qmxdrv: nothing to export, nothing written.
  spill(f / "none.iocap", cutCapture(q, firstCycleRecord(read(f / "q.iocap"))));
  ToolRun r = f.rec("export " + (f / "none.iocap"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing to export: the capture holds no cycle"), std::string::npos) << r.err;
  EXPECT_FALSE(std::ifstream(f / "none.load").good());
  EXPECT_FALSE(std::ifstream(f / "none.stim").good());
  // halvex: the net alone, the same as the sample's modules.
  spill(f / "hnone.iocap", cutCapture(h, firstCycleRecord(read(f / "h.iocap"))));
  r = f.rec("export " + (f / "hnone.iocap"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("no load or stimulus: the capture holds no cycle"), std::string::npos) << r.err;
  EXPECT_FALSE(std::ifstream(f / "hnone.load").good());
  const std::string net = slurp(f / "hnone.net");
  EXPECT_NE(net.find("bus param=0B,1F,02,0B,64,00,15,00,00,00,00,03\n"
                     "station=3 ident=0x8031 in=0/16 out=0/16 status=0x88 wd=10,20 tsdr=11 userprm=00,0A,00 cfg=11,21\n"
                     "station=5 ident=0x0A12 in=16/32 out=16/8 status=0xB8 wd=1,1 tsdr=0 userprm= cfg=13,20\n"
                     "station=12 ident=0x4711 in=48/64 out=24/64 status=0x08 wd=5,2 tsdr=7 userprm=01 cfg=17,27\n"),
            std::string::npos)
      << net;
}

TEST_F(ExportCases, UnreadableCaptureIsStatus3WithTheOffset) {
  const capture::Capture c = read(f / "q.iocap");
  const std::size_t cut = c.records[firstCycleRecord(c) + 1].offset + 20;  // inside a record
  spill(f / "trunc.iocap", q.substr(0, cut));
  const ToolRun r = f.rec("export " + (f / "trunc.iocap"));
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("offset "), std::string::npos) << r.err;
  EXPECT_FALSE(std::ifstream(f / "trunc.load").good());
  EXPECT_EQ(f.rec("export " + (f / "missing.iocap")).status, 3);
}

TEST_F(ExportCases, TheCaptureIsNeverOverwritten) {
  // The capture named as an output, by its own name and through a link.
  spill(f / "x.load", q);
  ASSERT_EQ(link((f / "x.load").c_str(), (f / "y.stim").c_str()), 0);
  for (const char* args : {"", " --force"}) {
    SCOPED_TRACE(args);
    ToolRun r = f.rec("export " + (f / "x.load") + " --out " + (f / "x") + args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("x.load is the capture itself"), std::string::npos) << r.err;
    r = f.rec("export " + (f / "x.load") + " --out " + (f / "y") + args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("y.stim is the capture itself"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(f / "y.load").good()) << "nothing is written when one output is refused";
    EXPECT_EQ(slurp(f / "x.load"), q);
  }
}

TEST_F(ExportCases, ExistingFilesWriteFailuresAndDirectories) {
  spill(f / "q.stim", "# mine\n");
  ToolRun r = f.rec("export " + (f / "q.iocap"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("q.stim exists; --force replaces it"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(f / "q.stim"), "# mine\n");
  EXPECT_FALSE(std::ifstream(f / "q.load").good());
  r = f.rec("export " + (f / "q.iocap") + " --force");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(f / "q.stim"), "# mine\n");
  // A directory: the files go into it, named after the capture.
  ASSERT_EQ(mkdir((f / "out").c_str(), 0755), 0);
  r = f.rec("export " + (f / "q.iocap") + " --out " + (f / "out"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(f / "out/q.load"), slurp(f / "q.load"));
  // A write that fails: a full device, a folder that is not there.
  ASSERT_EQ(symlink("/dev/full", (f / "full.stim").c_str()), 0);
  r = f.rec("export " + (f / "q.iocap") + " --out " + (f / "full") + " --force");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write " + (f / "full.stim") + ": No space left on device"), std::string::npos) << r.err;
  EXPECT_FALSE(std::ifstream(f / "full.load").good()) << "the files written before are removed";
  r = f.rec("export " + (f / "q.iocap") + " --out " + (f / "no/such/x"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  for (const char* args : {"export", "export a b", "export --out", "export x --bogus", "export x --out"})
    EXPECT_EQ(f.rec(args).status, 2) << args;
}

// The index of the nth record (from 0) of an entry.
std::size_t entryRecord(const capture::Capture& c, std::uint16_t code, std::size_t nth) {
  for (std::size_t i = 0; i < c.records.size(); ++i)
    if (c.records[i].kind == capture::kKindEntry && c.records[i].code == code && nth-- == 0) return i;
  ADD_FAILURE() << "no such record";
  return 0;
}

// What a host does that iodrv-sim does not, made by changing a recorded
// capture in place: each is said on standard error, the cycles are cut
// where the load could no longer make them, and the files still run.
TEST_F(ExportCases, WhatTheFilesCannotSayIsSaid) {
  using Patch = void (*)(const capture::Capture&, std::string&);
  struct Case {
    const char* name;
    bool halvex;
    Patch patch;
    int status;
    std::vector<std::string> says;
  };
  // Argument k of record i is at its offset + 32 + 8k; a blob's bytes at its offset + 8.
  const Case cases[] = {
      {"an address changes in cycle 3",
       false,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryReadInputs, 8)].offset + 32] = 1;
       },
       0,
       {"cycle 3 makes other calls than cycle 1 (call 1: ReadInputs(1, 6), not ReadInputs(0, 6)), and a load makes "
        "the same calls every cycle: the export ends at cycle 2"}},
      {"a call for device 1",
       false,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryWriteOutputs, 6)].offset + 32 + 24] = 1;
       },
       0,
       {"1 calls for devices other than 0 are left out",
        "cycle 2 makes other calls than cycle 1 (call 5: ", "the export ends at cycle 1"}},
      {"a negative size",
       false,
       [](const capture::Capture& c, std::string& b) {
         capture::put<std::int64_t>(reinterpret_cast<std::uint8_t*>(b.data()) +
                                        c.records[entryRecord(c, capture::kEntryReadInputs, 0)].offset + 40,
                                    -1);
       },
       0,
       {"1 ReadInputs/WriteOutputs calls with a null buffer, a negative size or more than 65536 bytes are left out",
        "the export ends at cycle 1"}},
      {"records dropped",
       false,
       [](const capture::Capture&, std::string& b) {
         capture::put<std::uint64_t>(reinterpret_cast<std::uint8_t*>(b.data()) + capture::kHdrDropped, 5);
       },
       0,
       {"the capture's buffer filled (5 records dropped): its last cycle, 3, may be partial and is left out"}},
      {"a call that did not return",
       false,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryWriteOutputs, 7)].offset + 6] &= ~capture::kFlagComplete;
       },
       0,
       {"a call of cycle 2 had not returned when the capture was written: the export ends at cycle 1"}},
      {"a read into a buffer not zero",
       false,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryReadInputs, 1)].find(capture::kBlobIn, 2)->offset + 8] = 0x40;
       },
       0,
       {"1 ReadInputs calls got a buffer that was not all zero"}},
      {"an input past the FPGA's",
       false,
       [](const capture::Capture& c, std::string& b) {
         capture::put<std::uint32_t>(reinterpret_cast<std::uint8_t*>(b.data()) +
                                         c.records[entryRecord(c, capture::kEntryReadInputs, 0)].offset + 32,
                                     2000);
       },
       0,
       {"input bytes were read non-zero where no FPGA input register is (past byte 1023): the stimulus cannot set "
        "them",
        "the export ends at cycle 1"}},
      {"one input bit, two values in a cycle",
       false,
       [](const capture::Capture& c, std::string& b) {
         // The bit read of input bit 3 against byte 0 (0x11) of the block read before it.
         b[c.records[entryRecord(c, capture::kEntryReadInputs, 2)].find(capture::kBlobOut, 2)->offset + 8] = 0x08;
       },
       0,
       {"1 input bits were read twice in one cycle with different values; the stimulus sets the first"}},
      {"IODrvFctConfigureIONet",
       true,
       [](const capture::Capture& c, std::string& b) {
         capture::put<std::uint16_t>(reinterpret_cast<std::uint8_t*>(b.data()) +
                                         c.records[entryRecord(c, capture::kEntryDoneConfigureIONet, 0)].offset + 16,
                                     capture::kEntryConfigureIONet);
       },
       0,
       {"halvex: 1 IODrvFctConfigureIONet calls are not in the net"}},
      {"a tag that is no station",
       true,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryConfigureModule, 0)].find(capture::kBlobModConf, 0)->offset + 8] =
             static_cast<char>(200);
       },
       0,
       {"halvex: the module of record #",
        ": its tag 200 is no station address a net can take again (0..125, each "
        "once): written as station 0"}},
      {"a station twice",
       true,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryConfigureModule, 1)].find(capture::kBlobModConf, 0)->offset + 8] = 3;
       },
       0,
       {": its tag 3 is no station address a net can take again (0..125, each once): written as station 0"}},
      {"a range of 12 bits",
       true,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryConfigureModule, 0)].find(capture::kBlobModConf, 0)->offset + 8 +
           13] = 12;
       },
       0,
       {"the input range of 12 bits from bit 0 is not whole bytes of at most 244 inside the 32-bit bit space, as a "
        "net's ranges are: written as in=0/0"}},
      {"a parameter length below 9",
       true,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryConfigureModule, 2)].find(capture::kBlobModConf, 2)->offset + 8] = 5;
       },
       0,
       {"the parameter block's length 5 lies outside 9..251: written as 9",
        "the parameter block holds bytes past its length, which a net cannot set: left out"}},
      {"listed bus entries",
       true,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryConfigureDevice, 0)].find(capture::kBlobBusDesc, 1)->offset + 8 +
           59] = 2;
       },
       0,
       {"the bus description's first entry lists 2 further entries, which a net cannot hold: left out"}},
      {"modules numbered otherwise",
       true,
       [](const capture::Capture& c, std::string& b) {
         b[c.records[entryRecord(c, capture::kEntryConfigureModule, 1)].offset + 32] = 7;
       },
       0,
       {"the host numbered its modules (iModule) otherwise than 0, 1, 2..."}},
      {"configured again in cycle 2",
       true,
       [](const capture::Capture& c, std::string& b) {
         capture::put<std::uint16_t>(reinterpret_cast<std::uint8_t*>(b.data()) +
                                         c.records[entryRecord(c, capture::kEntryStartWriteOutputs, 1)].offset + 16,
                                     capture::kEntryStartConfigureIONet);
       },
       0,
       {"the host configured halvex again in cycle 2, which a net cannot say: the export ends at cycle 1"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string bytes = t.halvex ? h : q;
    t.patch(read(f / (t.halvex ? "h.iocap" : "q.iocap")), bytes);
    spill(f / "p.iocap", bytes);
    const ToolRun r = f.rec("export --force " + (f / "p.iocap"));
    EXPECT_EQ(r.status, t.status) << r.err;
    for (const std::string& says : t.says) EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
    // What was written runs.
    std::string again = exportedRun(r);
    ASSERT_NE(again, "") << r.out;
    const ToolRun sim = run(IODRV_SIM, again.substr(again.find("--driver")) + " --stats", f.dir());
    EXPECT_EQ(sim.status, 0) << again << "\n" << sim.err;
  }
}

// A session whose export would pass an input file's 1 MiB: cut at a cycle
// boundary, said, and the cut files make the recorded cycles up to there.
TEST(ExportLimits, CutAtACycleBoundary) {
  Folder f;
  spill(f / "big.load", "in block 0 32\nout block 0 32 count\nout block 32 32 half\n");
  spill(f / "big.stim", "1 byte 0 1\n");
  const int cycles = 8000;
  const ToolRun first = f.record("--driver qmxdrv --board isa32 --no-trace --cycles " + std::to_string(cycles) +
                                     " --load " + (f / "big.load") + " --inputs " + (f / "big.stim"),
                                 "first.iocap");
  ASSERT_EQ(first.status, 0) << first.err;
  const ToolRun ex = f.rec("export " + (f / "first.iocap"));
  ASSERT_EQ(ex.status, 0) << ex.err;
  const std::string marker = "the export ends at cycle ";
  const std::size_t at = ex.err.find(marker);
  ASSERT_NE(at, std::string::npos) << ex.err;
  const int last = std::atoi(ex.err.c_str() + at + marker.size());
  EXPECT_GT(last, 1000);
  EXPECT_LT(last, cycles);
  EXPECT_NE(ex.err.find(": with cycle " + std::to_string(last + 1) + " the load"), std::string::npos) << ex.err;
  const std::string load = slurp(f / "first.load");
  EXPECT_LE(load.size(), 1u << 20);
  EXPECT_NE(load.find("\nset " + std::to_string(last) + " "), std::string::npos);
  EXPECT_EQ(load.find("\nset " + std::to_string(last + 1) + " "), std::string::npos);
  std::string again = exportedRun(ex);
  again.erase(again.find(" --timing-cycles 0"), 18);
  const ToolRun second = f.record(again.substr(again.find("--driver")) + " --board isa32 --no-trace", "second.iocap");
  ASSERT_EQ(second.status, 0) << second.err;
  std::size_t ca = 0, cb = 0;
  auto a = entryCalls(read(f / "first.iocap"), ca);
  const auto b = entryCalls(read(f / "second.iocap"), cb);
  EXPECT_EQ(cb, static_cast<std::size_t>(last));
  // The first capture's calls up to the end of cycle `last`.
  ASSERT_GT(a.size(), b.size());
  a.resize(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "entry call " << i;
}

// The load's table values, as iodrv-sim checks them.
TEST(LoadTable, RefusedWithTheLineAndWhatIsAllowed) {
  Folder f;
  const struct {
    const char* load;
    const char* message;
  } cases[] = {
      {"out block 0 2 table\nin bit 3\n", "my.load:1: VALUE: table needs set lines after it"},
      {"set 1 00\n", "my.load:1: set: a set line follows an out line whose VALUE is table"},
      {"out block 0 2 1\nset 1 0000\n", "my.load:2: set: a set line follows"},
      {"out block 0 2 table\nset 1 001\n", "my.load:2: HEX: 2 bytes as 4 hex digits (out block 0 2), not '001'"},
      {"out bit 9 table\nset 1 0g\n", "my.load:2: HEX: 1 byte as 2 hex digits (out bit 9), not '0g'"},
      {"out block 0 1 table\nset 2 00\nset 2 01\n",
       "my.load:3: CYCLE: cycle 2 is not after the set line above's cycle 2"},
      {"out block 0 1 table\nset 0 00\n", "my.load:2: CYCLE: a cycle from 1 to 10000000"},
      {"out block 0 1 table\nset 1 00 01\n", "my.load:2: fields: set CYCLE HEX"},
      {"in block 0 1 table\n", "my.load:1: fields: block BYTE SIZE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load);
    spill(f / "my.load", c.load);
    const ToolRun r = run(IODRV_SIM, "--driver qmxdrv --cycles 1 --load " + (f / "my.load"), f.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// --- iodrv-sim through the proxy DLL on the engine ----------------------------

#if defined(IODRV_DLL_PROXY_DIR)
// The proxy DLL and the driver DLL renamed beside it, in a folder given to
// iodrv-sim --dll-dir: the run records as the native proxy does, the capture
// reads (iodrv-rec dump), and its entry calls are those the native proxy
// recorded of the same run (the host's pointers masked).
struct DllRecording {
  const char* name;
  const char* driver;
  const char* args;
};
void PrintTo(const DllRecording& t, std::ostream* os) { *os << t.name; }

class DllProxyRecording : public ::testing::TestWithParam<DllRecording> {};

TEST_P(DllProxyRecording, RecordsTheEntryCallsTheNativeProxyRecords) {
  const DllRecording& t = GetParam();
  Folder f;
  const std::string dlls = f / "dlls";
  ASSERT_EQ(mkdir(dlls.c_str(), 0755), 0);
  for (const char* file : {".dll", ".wrapped.dll"}) {
    std::ifstream in(std::string(IODRV_DLL_PROXY_DIR) + "/" + t.driver + file, std::ios::binary);
    std::ofstream out(dlls + "/" + t.driver + file, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(in && out) << t.driver << file;
  }
  spill(dlls + "/" + t.driver + ".capture.cfg", "capture=dll.iocap\n");
  const std::string args = std::string("--driver ") + t.driver + " --cycles 3 " + t.args;

  const ToolRun native = f.record(args, "native.iocap");
  ASSERT_EQ(native.status, 0) << native.err;
  const ToolRun dll = run(IODRV_SIM, "--dll-dir " + dlls + " --timing-cycles 0 " + args, f.dir());
  ASSERT_EQ(dll.status, 0) << dll.err;
  EXPECT_NE(dll.out.find(dlls + "/" + t.driver + ".dll"), std::string::npos) << dll.out;

  const ToolRun dump = f.rec("dump " + dlls + "/dll.iocap");
  EXPECT_EQ(dump.status, 0) << dump.err;
  const capture::Capture c = read(dlls + "/dll.iocap");
  EXPECT_EQ(c.pointerWidth, 4u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), static_cast<long>(c.records.size()) + 1)
      << "a header line and one line per record";
  EXPECT_NE(c.visible & capture::kSeesEntries, 0);
  EXPECT_NE(c.visible & capture::kSeesServices, 0);

  std::size_t nativeCycles = 0, dllCycles = 0;
  const std::vector<std::string> want = entryCalls(read(f / "native.iocap"), nativeCycles);
  const std::vector<std::string> got = entryCalls(c, dllCycles);
  EXPECT_EQ(dllCycles, 3u);
  EXPECT_EQ(nativeCycles, 3u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().rfind("IODrvInit(", 0), 0u) << got.front();
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(SimDll, DllProxyRecording,
                         ::testing::Values(DllRecording{"qmxdrv_pci", "qmxdrv", "--board pci"},
                                           DllRecording{"halvex_sample_net", "halvex", "--net " SAMPLE_NET}),
                         [](const ::testing::TestParamInfo<DllRecording>& p) { return std::string(p.param.name); });
#endif

}  // namespace
