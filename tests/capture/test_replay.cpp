// iodrv-sim --replay, as a user runs it: sessions recorded through the
// proxy (iodrv-sim itself on every board of the board table and on the
// sample net, and scripted hosts making the calls iodrv-sim does not make)
// replayed against the same build, natively and with the DLLs; the same
// captures against libraries with one fault each, where the first
// difference named must be the call an independent look at the capture
// finds; unreadable captures and options that do not go with --replay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "capture_session.h"
#include "tool_run.h"
#include "trace/page_tracer.h"
#include "world/board_table.h"

namespace {

using capture::Capture;
using capture::Record;

using tool_test::copyFile;
using tool_test::slurp;
using tool_test::spill;
using tool_test::ToolRun;

// A folder of its own for each test.
class Folder : public tool_test::Folder {
 public:
  Folder() : tool_test::Folder("iodrv-replay-test") {}
  void hostPrograms() const { tool_test::Folder::hostPrograms(IODRV_BIN_DIR); }
};

ToolRun run(const std::string& args, const std::string& dir) { return tool_test::run(IODRV_SIM, args, dir); }

Capture read(const std::string& path) {
  Capture c;
  capture::ReadError e;
  EXPECT_TRUE(capture::readCaptureFile(path, c, e)) << path << ": " << e.message();
  return c;
}

std::size_t entryCount(const Capture& c) {
  std::size_t n = 0;
  for (const Record& r : c.records) n += r.kind == capture::kKindEntry ? 1 : 0;
  return n;
}

// Replays path against the build's own driver (natively, or the DLL).
ToolRun replay(const std::string& path, bool dll, const std::string& dir, const std::string& more = "") {
  return run("--replay " + path + " --lib-dir " + IODRV_BIN_DIR + (dll ? " --dll" : "") + more, dir);
}

// The replay said identical and compared every entry call of the capture.
void expectIdentical(const ToolRun& r, const Capture& c, const std::string& how) {
  SCOPED_TRACE(how);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nidentical\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("compared: " + std::to_string(entryCount(c)) + " entry calls"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

#if IODRV_HAVE_EMU
constexpr bool kDlls = true;
#else
constexpr bool kDlls = false;
#endif

// --- iodrv-sim recorded on every board and on the sample net ----------------------

// How a capture was made: through the .so proxy in front of the native
// driver, or through the proxy DLL in front of the driver DLL, both on the
// emulated CPU (iodrv-sim --dll-dir with the proxy's folder).
enum class RecordedVia { Native, Dll };

struct Session {
  std::string name;
  std::string driver;
  std::string board;  // qmxdrv
  RecordedVia via = RecordedVia::Native;
};

void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

// A folder laid out as a user lays out the proxy in front of the build's
// drivers, with the host programs iodrv-sim loads; iodrv-sim run there with
// the built-in load (outputs looped back to inputs) for a few cycles.
std::string recordSim(const Folder& f, const Session& s, int cycles) {
  std::string proxyDir = IODRV_PROXY_DIR, suffix = ".so", options;
  switch (s.via) {  // each way of recording lays out its own proxy
    case RecordedVia::Native:
      break;
    case RecordedVia::Dll:
#if IODRV_HAVE_EMU
      proxyDir = IODRV_DLL_PROXY_DIR;
      suffix = ".dll";
      options = " --dll-dir " + f.dir();
#else
      ADD_FAILURE() << "this build has no DLLs to record";
#endif
      break;
  }
  for (const std::string name : {"qmxdrv", "halvex"}) {
    copyFile(proxyDir + "/" + name + suffix, f / (name + suffix));
    copyFile(proxyDir + "/" + name + ".wrapped" + suffix, f / (name + ".wrapped" + suffix));
    spill(f / (name + ".capture.cfg"), "capture=" + s.name + ".iocap\n");
  }
  f.hostPrograms();
  std::string args = "--lib-dir " + f.dir() + options + " --timing-cycles 0 --stats --driver " + s.driver +
                     " --cycles " + std::to_string(cycles);
  args += s.driver == "qmxdrv" ? " --board " + s.board : std::string(" --net ") + SAMPLE_NET;
  const ToolRun r = run(args, f.dir());
  EXPECT_EQ(r.status, 0) << r.err;
  return f / (s.name + ".iocap");
}

std::vector<Session> simSessions() {
  std::vector<Session> s;
  std::vector<std::pair<RecordedVia, std::string>> ways = {{RecordedVia::Native, ""}};
  if (kDlls) ways.push_back({RecordedVia::Dll, "_via_dll"});
  for (const auto& [via, tag] : ways) {
    for (int i = 0; i < kBoardCount; ++i) {
      std::string name = kBoards[i].name;
      for (char& c : name)
        if (c == '-') c = '_';
      s.push_back({"qmxdrv_" + name + tag, "qmxdrv", kBoards[i].name, via});
    }
    s.push_back({"halvex_sample_net" + tag, "halvex", "", via});
  }
  return s;
}

class ReplaySim : public ::testing::TestWithParam<Session> {};

TEST_P(ReplaySim, IdenticalAgainstTheSameBuild) {
  const Session& s = GetParam();
  Folder f;
  const std::string path = recordSim(f, s, 3);
  if (HasFailure()) return;
  const Capture c = read(path);
  // Made by the proxy the row names: the DLL's is a 32-bit host's.
  EXPECT_EQ(c.pointerWidth, s.via == RecordedVia::Dll ? 4u : sizeof(void*));
  // The inputs the driver read were not all zero (outputs come back as
  // inputs): the replay had to place them for the driver under test.
  bool nonzeroInput = false;
  for (const Record& r : c.records)
    if (r.kind == capture::kKindEntry && r.code == capture::kEntryReadInputs)
      if (const capture::Blob* b = r.find(capture::kBlobOut, 2))
        for (std::uint8_t v : b->bytes) nonzeroInput = nonzeroInput || v != 0;
  const bool fpgaAccess = s.driver == "halvex" || findBoard(s.board)->path != AccessPath::VirtualMachine;
  EXPECT_EQ(nonzeroInput, fpgaAccess);

  const ToolRun native = replay(path, false, f.dir());
  expectIdentical(native, c, "native");
  EXPECT_NE(native.out.find("cycles: 3\n"), std::string::npos) << native.out;
  if (s.driver == "qmxdrv") {
    // The board the selection implies is the board it was recorded on.
    EXPECT_NE(native.out.find("board: " + s.board + " ("), std::string::npos) << native.out;
  }
  if (kDlls) expectIdentical(replay(path, true, f.dir()), c, "the DLL on the emulated CPU");
}

INSTANTIATE_TEST_SUITE_P(EveryBoardAndTheSampleNet, ReplaySim, ::testing::ValuesIn(simSessions()),
                         [](const ::testing::TestParamInfo<Session>& i) { return i.param.name; });

// docs/recording.md's way of recording through the proxy DLL: a folder given by a
// relative path. The proxy finds its driver through its own file name, which
// the engine hands out in full, as Windows does (a relative one made the
// proxy look for the driver relative to nothing: "LoadLibraryA failed").
TEST(RecordingThroughTheProxyDll, FromARelativeFolder) {
  if (!kDlls) GTEST_SKIP() << "this build has no DLLs";
#if IODRV_HAVE_EMU
  Folder f;
  f.hostPrograms();
  ASSERT_EQ(mkdir((f / "rec").c_str(), 0755), 0);
  for (const std::string file : {"qmxdrv.dll", "qmxdrv.wrapped.dll"})
    copyFile(std::string(IODRV_DLL_PROXY_DIR) + "/" + file, f / ("rec/" + file));
  const ToolRun r =
      tool_test::run("cd '" + f.dir() + "' && " + IODRV_SIM,
                     "--dll-dir rec --lib-dir . --driver qmxdrv --board pci --cycles 2 --timing-cycles 0", f.dir());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Capture c = read(f / "rec/qmxdrv.iocap");
  EXPECT_NE(c.visible & capture::kSeesEntries, 0);
  EXPECT_GT(entryCount(c), 10u);
  expectIdentical(replay(f / "rec/qmxdrv.iocap", false, f.dir()), c, "native");
#endif
}

// The proxy alone, its driver not beside it: IODrvInit returns 0 and leaves
// the entries empty, so iodrv-sim runs no cycle through them and says why,
// with its temporary folder gone (natively it used to die of a call through
// a null entry; on the DLL, fault on every call).
TEST(RecordingWithoutTheDriver, StopsAfterIODrvInit) {
  std::vector<RecordedVia> ways = {RecordedVia::Native};
  if (kDlls) ways.push_back(RecordedVia::Dll);
  for (const RecordedVia via : ways) {
    SCOPED_TRACE(via == RecordedVia::Dll ? "proxy DLL" : ".so proxy");
    Folder f;
    f.hostPrograms();
    ASSERT_EQ(mkdir((f / "tmp").c_str(), 0755), 0);
    std::string options = " --lib-dir " + f.dir();
#if IODRV_HAVE_EMU
    if (via == RecordedVia::Dll) {
      copyFile(std::string(IODRV_DLL_PROXY_DIR) + "/qmxdrv.dll", f / "qmxdrv.dll");
      options += " --dll-dir " + f.dir();
    }
#endif
    if (via == RecordedVia::Native) copyFile(std::string(IODRV_PROXY_DIR) + "/qmxdrv.so", f / "qmxdrv.so");
    const ToolRun r = tool_test::run("TMPDIR=" + f / "tmp" + " " + IODRV_SIM,
                                     "--driver qmxdrv --board pci --cycles 2 --timing-cycles 0" + options, f.dir());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("qmxdrv: IODrvInit returned 0: the driver did not start, so no cycle is run"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("faulted"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(f / "tmp")) << "a temporary folder left";
  }
}

// --- builds with one fault: the first difference named exactly ---------------------

// The index of the record the owner of which (the entry call it lies in)
// satisfies owner and which itself satisfies call.
std::size_t firstRecord(const Capture& c, const std::function<bool(const Record&)>& call,
                        const std::function<bool(const Record&)>& owner = nullptr) {
  const Record* entry = nullptr;
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    const Record& r = c.records[i];
    if (r.kind == capture::kKindEntry) entry = &r;
    if (call(r) && (!owner || (entry != nullptr && owner(*entry)))) return i;
  }
  ADD_FAILURE() << "no such record";
  return 0;
}

bool isEntry(const Record& r, std::uint16_t code) { return r.kind == capture::kKindEntry && r.code == code; }
bool isService(const Record& r, std::uint16_t code) { return r.kind == capture::kKindService && r.code == code; }

struct Mutant {
  const char* name;
  int n;
  const char* board;  // the session replayed: iodrv-sim on this board, or on the sample net (null)
  const char* entry;  // the entry the first difference lies in
  const char* field;  // what the difference says
  // The record of the first differing call, found in the capture alone.
  std::function<std::size_t(const Capture&)> first;
};

void PrintTo(const Mutant& m, std::ostream* os) { *os << m.name; }

// The process area's byte that holds the first module's station status.
const std::string kStatusByte =
    "the process area byte " + std::to_string(offsetof(ProcessArea, aModule) + offsetof(ModuleRecord, ucStationStatus));

const Mutant kMutants[] = {
    // LPC writes its outputs through the port services: the first flushed
    // pair's low word (at a port 4-aligned from the FPGA's first) is the
    // first value that differs.
    {"output_bit_flipped_in_the_flush", 1, "lpc-port", "IODrvFctDoneWriteOutputs", "IODrvHostOutWord",
     [](const Capture& c) {
       return firstRecord(c, [](const Record& r) {
         return (isService(r, capture::kSvcOutWord) || isService(r, capture::kSvcOutDword)) &&
                (r.args[0] - 0x1000) % 4 == 0;
       });
     }},
    // Inputs through ports: the first port read of the first block read.
    {"input_word_from_the_wrong_location", 2, "lpc-port", "IODrvFctReadInputs", "IODrvHostInWord",
     [](const Capture& c) {
       return firstRecord(
           c, [](const Record& r) { return isService(r, capture::kSvcInWord); },
           [](const Record& e) { return isEntry(e, capture::kEntryReadInputs) && e.args[1] != 0; });
     }},
    {"log_line_changed", 3, "isa32", "IODrvInit", "IODrvHostPrint",
     [](const Capture& c) {
       return firstRecord(c, [](const Record& r) {
         return isService(r, capture::kSvcPrint) && r.find(capture::kBlobText)->text() == "QMXDrv: IODrvFctInit\n";
       });
     }},
    {"halvex_module_record_byte", 4, nullptr, "IODrvFctConfigureDevice", kStatusByte.c_str(),
     [](const Capture& c) {
       return firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryConfigureDevice); });
     }},
    // The firmware window's board with the port back-end: the first read of
    // an input makes port calls the recorded driver did not make.
    {"other_back_end_selected", 5, "lpc", "IODrvFctReadInputs", "the replay made IODrvHostInWord",
     [](const Capture& c) {
       return firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryReadInputs); });
     }},
    // halvex's outputs reach only its process area: a block write one byte
    // short shows at the first end of a cycle whose block writes left a last
    // byte other than the one already there (the area starts at zero).
    {"halvex_one_output_byte_too_few", 6, nullptr, "IODrvFctDoneWriteOutputs", "the slaves' outputs, slot ",
     [](const Capture& c) {
       std::map<std::uint64_t, std::uint8_t> last;  // output byte address -> the value there
       bool changed = false;
       for (std::size_t i = 0; i < c.records.size(); ++i) {
         const Record& r = c.records[i];
         if (isEntry(r, capture::kEntryWriteOutputs) && static_cast<std::int32_t>(r.args[1]) > 0) {
           const capture::Blob* in = r.find(capture::kBlobIn, 2);
           const std::uint64_t at = r.args[0] + r.args[1] - 1;
           changed = changed || in->bytes.back() != last[at];
           last[at] = in->bytes.back();
         }
         if (isEntry(r, capture::kEntryDoneWriteOutputs) && changed) return i;
       }
       ADD_FAILURE() << "no block write changed its last byte";
       return std::size_t{0};
     }},
    // A record of the process area the host never configured, marked in use
    // in a cycle: seen at the end of that cycle (that record's page is one
    // the replay does not look at every cycle unless it is written).
    {"halvex_spare_slot_marked_in_use", 7, nullptr, "IODrvFctDoneWriteOutputs",
     "slot 64 is in use in the replay, not in the recording",
     [](const Capture& c) {
       int done = 0;
       for (std::size_t i = 0; i < c.records.size(); ++i)
         if (isEntry(c.records[i], capture::kEntryDoneWriteOutputs) && ++done == 2) return i;
       ADD_FAILURE() << "fewer than two cycles";
       return std::size_t{0};
     }},
};

class ReplayMutant : public ::testing::TestWithParam<Mutant> {};

// The capture recorded VIA either proxy, replayed against the build's own
// driver and against the one with fault M.
void expectFirstDifferenceNamed(const Mutant& m, RecordedVia via) {
  Folder f;
  const Session s = m.board != nullptr ? Session{"rec", "qmxdrv", m.board, via} : Session{"rec", "halvex", "", via};
  const std::string path = recordSim(f, s, 2);
  if (::testing::Test::HasFailure()) return;
  const Capture c = read(path);
  const std::size_t expected = m.first(c);

  // The build's own driver: identical; the faulty one beside the host
  // programs in a folder of its own.
  expectIdentical(replay(path, false, f.dir()), c, "the build's own driver");
  Folder lib;
  lib.hostPrograms();
  copyFile(std::string(IODRV_MUTANT_DIR) + "/" + std::to_string(m.n) + "/" + s.driver + ".so",
           lib / (s.driver + ".so"));
  const ToolRun r = run("--replay " + path + " --lib-dir " + lib.dir(), f.dir());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::regex first(R"(\n-- difference 1: record (\d+), cycle \d+, (\w+): ([^\n]*)\n)");
  std::smatch got;
  ASSERT_TRUE(std::regex_search(r.out, got, first)) << r.out;
  EXPECT_EQ(std::stoul(got[1]), expected) << r.out;
  EXPECT_EQ(got[2].str(), m.entry) << r.out;
  EXPECT_NE(got[3].str().find(m.field), std::string::npos) << got[3].str();
  // The calls before it, up to the record itself, from the capture's dump.
  const std::vector<std::string> lines = capture::dumpLines(c, false);
  EXPECT_NE(r.out.find("   > " + lines[expected].substr(0, 60)), std::string::npos) << r.out;
}

TEST_P(ReplayMutant, NamesTheFirstDifferingCall) { expectFirstDifferenceNamed(GetParam(), RecordedVia::Native); }

TEST_P(ReplayMutant, NamesTheFirstDifferingCallOfADllRecording) {
  if (!kDlls) GTEST_SKIP() << "this build has no DLLs";
  expectFirstDifferenceNamed(GetParam(), RecordedVia::Dll);
}

INSTANTIATE_TEST_SUITE_P(OneFaultEach, ReplayMutant, ::testing::ValuesIn(kMutants),
                         [](const ::testing::TestParamInfo<Mutant>& i) { return std::string(i.param.name); });

// Every cycle's flush differs: --max-diffs caps what is shown, not what is counted.
TEST(ReplayOutput, MaxDiffsCapsTheListNotTheCount) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "qmxdrv", "lpc-port"}, 3);
  if (HasFailure()) return;
  Folder lib;
  lib.hostPrograms();
  copyFile(std::string(IODRV_MUTANT_DIR) + "/1/qmxdrv.so", lib / "qmxdrv.so");
  for (const int max : {1, 2}) {
    const ToolRun r =
        run("--replay " + path + " --lib-dir " + lib.dir() + " --max-diffs " + std::to_string(max), f.dir());
    EXPECT_EQ(r.status, 1);
    std::smatch got;
    ASSERT_TRUE(std::regex_search(r.out, got, std::regex(R"(different: (\d+) differences, the first (\d+) below)")))
        << r.out;
    EXPECT_GE(std::stoul(got[1]), 3u) << "one flush a cycle differs at least";
    EXPECT_EQ(std::stoi(got[2]), max);
    std::size_t shown = 0;
    for (std::size_t at = 0; (at = r.out.find("\n-- difference ", at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(shown, static_cast<std::size_t>(max));
  }
}

// --- captures changed in one place: each comparison finds its change -------------------

struct Patch {
  const char* name;
  const char* board;  // iodrv-sim on this board, or on the sample net (null)
  // Changes the capture's bytes; returns the record the difference must name.
  std::function<std::size_t(const Capture&, std::string&)> patch;
  const char* field;  // what the difference says
  int cycles = 1;     // of the session recorded
};

void PrintTo(const Patch& p, std::ostream* os) { *os << p.name; }

std::uint8_t* bytesAt(std::string& b, std::size_t at) { return reinterpret_cast<std::uint8_t*>(b.data()) + at; }

std::string hexText(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// The first byte of a record's blob.
std::size_t blobByte(const Record& r, std::uint16_t tag, std::uint8_t index, std::size_t i) {
  return r.find(tag, index)->offset + capture::kBlobHeaderSize + i;
}

const Patch kPatches[] = {
    {"entry_result", "isa32",
     [](const Capture& c, std::string& b) {
       const std::size_t i =
           firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryDoneWriteOutputs); });
       capture::put<std::int64_t>(bytesAt(b, c.records[i].offset + capture::kCallResult), 7);
       return i;
     },
     "result: recorded 7, replay 1"},
    {"table_word_after_init", "isa32",
     [](const Capture& c, std::string& b) {
       const std::size_t i = firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryIODrvInit); });
       const std::size_t at = blobByte(c.records[i], capture::kBlobTableAfter, 1, 212 / 4 * c.pointerWidth);
       ++*bytesAt(b, at);  // the device count
       return i;
     },
     "table word 212: recorded 0x2, replay 0x1"},
    {"printed_text", "isa32",
     [](const Capture& c, std::string& b) {
       const std::size_t i = firstRecord(c, [](const Record& r) { return isService(r, capture::kSvcPrint); });
       *bytesAt(b, blobByte(c.records[i], capture::kBlobText, 0, 0)) = 'X';
       return i;
     },
     "IODrvHostPrint, service call 1 of the entry: recorded IODrvHostPrint(\"XMXDrv"},
    {"port_write_value", "lpc-port",
     [](const Capture& c, std::string& b) {
       const std::size_t i = firstRecord(c, [](const Record& r) { return isService(r, capture::kSvcOutWord); });
       capture::put<std::uint64_t>(bytesAt(b, c.records[i].offset + capture::kCallArgs + 8), 0x1234);
       return i;
     },
     "recorded IODrvHostOutWord(0x1000, 0x1234), replay IODrvHostOutWord(0x1000, 0x200)"},
    {"rtt32_call", "isa32",
     [](const Capture& c, std::string& b) {
       const std::size_t i = firstRecord(
           c, [](const Record& r) { return r.kind == capture::kKindPlatform && r.code == capture::kPlatMapMem; });
       capture::put<std::uint16_t>(bytesAt(b, c.records[i].offset + capture::kCallCode), capture::kPlatReserveVirtual);
       std::size_t entry = i;
       while (c.records[entry].kind != capture::kKindEntry) --entry;
       return entry;
     },
     "RTReserveVirtualAddress calls: recorded 2, replay 1"},
    {"process_area_byte", nullptr,
     [](const Capture& c, std::string& b) {
       const std::size_t i = firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryConfigureDevice); });
       *bytesAt(b, blobByte(c.records[i], capture::kBlobProcessArea, 0, 100)) ^= 0x10;
       return i;
     },
     "the process area byte 100 (module 0 byte 92)"},
    // The outputs at the end of the cycle: slot, count, then the bytes.
    {"slave_output_byte", nullptr,
     [](const Capture& c, std::string& b) {
       const std::size_t i =
           firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryDoneWriteOutputs); });
       *bytesAt(b, blobByte(c.records[i], capture::kBlobOutputs, 0, 3)) ^= 0x80;
       return i;
     },
     "the slaves' outputs, slot 0 output byte 1: recorded "},
    // A slot the replay's driver has in use that the recording does not list:
    // before the first one listed (slot 0 listed as 1) and after the last
    // (only slot 0 left in the list).
    {"slave_in_use_before_those_recorded", nullptr,
     [](const Capture& c, std::string& b) {
       const std::size_t i =
           firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryDoneWriteOutputs); });
       *bytesAt(b, blobByte(c.records[i], capture::kBlobOutputs, 0, 0)) = 1;
       return i;
     },
     "the slaves' outputs: slot 0 is in use in the replay, not in the recording"},
    {"slave_in_use_after_those_recorded", nullptr,
     [](const Capture& c, std::string& b) {
       const std::size_t i =
           firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryDoneWriteOutputs); });
       const capture::Blob& outputs = *c.records[i].find(capture::kBlobOutputs, 0);
       EXPECT_GT(outputs.bytes.size(), 2u + outputs.bytes[1]) << "more than one slot recorded";
       capture::put<std::uint32_t>(bytesAt(b, outputs.offset + capture::kBlobLength), 2u + outputs.bytes[1]);
       return i;
     },
     "the slaves' outputs: slot 1 is in use in the replay, not in the recording"},
    // The same at the end of a later cycle, when the replay looks again only
    // at the records not kept from being written.
    {"slave_in_use_after_those_recorded_later", nullptr,
     [](const Capture& c, std::string& b) {
       int done = 0;
       std::size_t i = 0;
       while (i < c.records.size() && !(isEntry(c.records[i], capture::kEntryDoneWriteOutputs) && ++done == 2)) ++i;
       EXPECT_LT(i, c.records.size()) << "fewer than two cycles";
       if (i == c.records.size()) return std::size_t{0};
       const capture::Blob& outputs = *c.records[i].find(capture::kBlobOutputs, 0);
       capture::put<std::uint32_t>(bytesAt(b, outputs.offset + capture::kBlobLength), 2u + outputs.bytes[1]);
       return i;
     },
     "the slaves' outputs: slot 1 is in use in the replay, not in the recording", 2},
};

class ReplayPatched : public ::testing::TestWithParam<Patch> {};

TEST_P(ReplayPatched, TheChangedCallIsNamed) {
  const Patch& p = GetParam();
  Folder f;
  const Session s = p.board != nullptr ? Session{"rec", "qmxdrv", p.board} : Session{"rec", "halvex", ""};
  const std::string path = recordSim(f, s, p.cycles);
  if (HasFailure()) return;
  std::string bytes = slurp(path);
  const std::size_t expected = p.patch(read(path), bytes);
  spill(f / "patched.iocap", bytes);
  const ToolRun r = replay(f / "patched.iocap", false, f.dir());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::smatch got;
  ASSERT_TRUE(
      std::regex_search(r.out, got, std::regex(R"(\n-- difference 1: record (\d+), cycle \d+, \w+: ([^\n]*)\n)")))
      << r.out;
  EXPECT_EQ(std::stoul(got[1]), expected) << r.out;
  EXPECT_NE(got[2].str().find(p.field), std::string::npos) << got[2].str();
}

INSTANTIATE_TEST_SUITE_P(OneChangeEach, ReplayPatched, ::testing::ValuesIn(kPatches),
                         [](const ::testing::TestParamInfo<Patch>& i) { return std::string(i.param.name); });

// A capture of lpc-port whose configuration file says the same in other
// bytes (a Windows editor's line ends): the board is the one whose keys the
// recorded reads gave, not the first with the same host-program answers, and
// the replay says what it took from the capture.
TEST(ReplayBoard, TheOneTheRecordedSelectionImplies) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "qmxdrv", "lpc-port"}, 1);
  if (HasFailure()) return;
  std::string bytes = slurp(path);
  const std::string text = "LPCInputFunc=P\r\n", other = "LPCInputFunc=P\n\n";
  std::size_t reads = 0;
  for (std::size_t at = 0; (at = bytes.find(text, at)) != std::string::npos; ++reads)
    bytes.replace(at, text.size(), other);
  ASSERT_GE(reads, 1u) << "the configuration file is read";
  spill(f / "other.iocap", bytes);
  const Capture c = read(f / "other.iocap");
  std::size_t portReads = 0;
  for (const Record& r : c.records) portReads += isService(r, capture::kSvcInWord) ? 1 : 0;
  ASSERT_GT(portReads, 0u);
  for (const bool dll : {false, kDlls}) {
    SCOPED_TRACE(dll ? "DLL" : "native");
    const ToolRun r = replay(f / "other.iocap", dll, f.dir());
    expectIdentical(r, c, "other line ends");
    EXPECT_NE(
        r.out.find("\nboard: lpc-port (Congatec board on LPC, input through ports), the configuration file as "
                   "recorded\nfrom the capture: the host program's functions the driver found (3) and their answers "
                   "(_isVMware 0, _isCongatec 1, _useCongatecMemoryPCI 0), the configuration file's text, " +
                   std::to_string(portReads) + " port reads; from the board: "),
        std::string::npos)
        << r.out;
  }
}

// The capture's bytes with the records [from, to) left out, the header's
// counts made to fit.
std::string without(const std::string& bytes, const Capture& c, std::size_t from, std::size_t to) {
  const std::size_t a = c.records[from].offset, b = to < c.records.size() ? c.records[to].offset : bytes.size();
  std::string cut = bytes.substr(0, a) + bytes.substr(b);
  auto* d = reinterpret_cast<std::uint8_t*>(cut.data());
  capture::put<std::uint32_t>(d + capture::kHdrRecordCount, static_cast<std::uint32_t>(c.records.size() - (to - from)));
  capture::put<std::uint64_t>(d + capture::kHdrBodyBytes, cut.size() - capture::kFileHeaderSize);
  return cut;
}

// Entry calls without the IODrvInit that fills the table (the driver's
// table would be empty: the replay called through a null word).
TEST(ReplayRefuses, EntryCallsWithoutIODrvInit) {
  Folder f;
  for (const Session& s : {Session{"rec", "qmxdrv", "isa32"}, Session{"rec", "halvex", ""}}) {
    SCOPED_TRACE(s.driver);
    const std::string path = recordSim(f, s, 1);
    if (HasFailure()) return;
    const Capture c = read(path);
    const std::size_t init = firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryIODrvInit); });
    std::size_t next = init + 1;
    while (next < c.records.size() && c.records[next].kind != capture::kKindEntry) ++next;
    ASSERT_LT(next, c.records.size());
    spill(f / "noinit.iocap", without(slurp(path), c, init, next));
    const Capture cut = read(f / "noinit.iocap");
    ASSERT_GT(entryCount(cut), 0u);
    for (const bool dll : {false, kDlls}) {
      SCOPED_TRACE(dll ? "DLL" : "native");
      const ToolRun r = replay(f / "noinit.iocap", dll, f.dir());
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_NE(r.err.find("noinit.iocap: offset " + std::to_string(cut.records[init].offset) + ": record " +
                           std::to_string(init) + " (" + capture::entryName(cut.records[init].code) +
                           ") is an entry call before any IODrvInit"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "") << "nothing is replayed";
    }
  }
}

// --- what the host sees of its table and of the driver's answers --------------------

using capture_test::ProxyLayout;

// A host that hands IODrvInit a table it did not zero: every word but the
// entries (which the driver fills) and the range query at 544 (which the
// driver would call) holds junk the driver never writes.
IODrvWord junk(std::size_t n) {
  const std::uint64_t wide = sizeof(IODrvWord) == 8 ? 0x5A5A5A5A00000000ull : 0;
  return static_cast<IODrvWord>(wide | (0xC0DE0000u + n));
}

void recordWithJunkTable(const std::string& name, const std::string& dir, const std::string& proxy) {
  rtt32SimReset();
  SimBoard board(*findBoard("pci"), dir);
  std::memset(board.registers(), 0, 2048);
  LoadedDriver d(proxy);
  ASSERT_TRUE(d.loaded()) << d.error();
  for (std::size_t n = 0; n < sizeof(IODrvFunctionTable) / sizeof(IODrvWord) * 4; n += 4)
    if (std::find(capture_test::kEntryWords.begin(), capture_test::kEntryWords.end(), n) ==
            capture_test::kEntryWords.end() &&
        n != IODrvTableOffset::IODrvFctGetIORangeEx)
      d.setWord(n, junk(n));
  if (name == "qmxdrv") {
    board.prepareHost(d.host);
    d.host.portDevice = &board;
  }
  ASSERT_EQ(d.init(), 1);
  IODrvWord offset = 0, size = 0;
  d.IODrvFctGetIORange(&offset, &size);
  std::uint8_t out[4] = {1, 2, 3, 4}, in[4] = {};
  d.IODrvFctStartReadInputs(0);
  d.IODrvFctReadInputs(0, 4, in, 0);
  d.IODrvFctDoneReadInputs(0);
  d.IODrvFctStartWriteOutputs(0);
  d.IODrvFctWriteOutputs(0, 4, out, 0);
  d.IODrvFctDoneWriteOutputs(0);
  d.IODrvFctExit();
}

TEST(ReplayTable, StartsFromTheHostsOwnTable) {
  for (const std::string name : {"qmxdrv", "halvex"}) {
    SCOPED_TRACE(name);
    Folder f;
    ProxyLayout layout(name);
    recordWithJunkTable(name, f.dir(), layout.proxyPath());
    if (HasFatalFailure()) return;
    const Capture c = read(layout.capturePath());
    // The junk is in the capture's table both before and after IODrvInit.
    const Record& init =
        c.records[firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryIODrvInit); })];
    const std::size_t host = 300;  // a host word
    for (const std::uint16_t tag : {capture::kBlobTableBefore, capture::kBlobTableAfter}) {
      const capture::Blob* b = init.find(tag, 1);
      ASSERT_NE(b, nullptr);
      IODrvWord v = 0;
      std::memcpy(&v, b->bytes.data() + host / 4 * c.pointerWidth, sizeof v);
      EXPECT_EQ(v, junk(host)) << tag;
    }
    expectIdentical(replay(layout.capturePath(), false, f.dir()), c, "native");
    if (kDlls) expectIdentical(replay(layout.capturePath(), true, f.dir()), c, "the DLL on the emulated CPU");

    // A host whose table held a range query of its own at 544: an address
    // in the recording process, which the replay neither calls nor hands
    // the driver (it would call it during IODrvInit).
    std::string bytes = slurp(layout.capturePath());
    capture::put<std::uint32_t>(bytesAt(bytes, blobByte(init, capture::kBlobTableBefore, 1,
                                                        IODrvTableOffset::IODrvFctGetIORangeEx / 4 * c.pointerWidth)),
                                0x1234);
    spill(f / "query.iocap", bytes);
    expectIdentical(replay(f / "query.iocap", false, f.dir()), c, "a host range query, native");
    if (kDlls) expectIdentical(replay(f / "query.iocap", true, f.dir()), c, "a host range query, the DLL");
  }
}

// The range a driver stores at IODrvFctGetIORange: a change of either word
// in the capture is named (halvex's offset is an address, compared as there
// or not; its size and qmxdrv's offset and size by value).
TEST(ReplayCompares, BothWordsIODrvFctGetIORangeStores) {
  for (const std::string name : {"qmxdrv", "halvex"}) {
    Folder f;
    ProxyLayout layout(name);
    recordWithJunkTable(name, f.dir(), layout.proxyPath());
    if (HasFatalFailure()) return;
    const std::string bytes = slurp(layout.capturePath());
    const Capture c = read(layout.capturePath());
    const std::size_t i = firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryGetIORange); });
    struct Case {
      std::uint8_t index;
      const char* field;
    };
    for (const Case& k : {Case{0, "the offset stored"}, Case{1, "the size stored"}}) {
      if (name == "halvex" && k.index == 0) continue;
      SCOPED_TRACE(name + " " + k.field);
      std::string patched = bytes;
      const std::size_t at = blobByte(c.records[i], capture::kBlobOut, k.index, 0);
      const std::uint64_t was = capture::get<std::uint32_t>(bytesAt(patched, at));
      capture::put<std::uint32_t>(bytesAt(patched, at), static_cast<std::uint32_t>(was + 0x100));
      spill(f / "patched.iocap", patched);
      const ToolRun r = replay(f / "patched.iocap", false, f.dir());
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("\n-- difference 1: record " + std::to_string(i) + ", cycle 0, IODrvFctGetIORange: " +
                           k.field + ": recorded " + hexText(was + 0x100) + ", replay " + hexText(was) + "\n"),
                std::string::npos)
          << r.out;
    }
  }
}

// --- window memory the capture does not hold ---------------------------------------

// An LPC board whose firmware window reads back through memory ('M'): the
// recording board's output words held other bytes than the replay's board
// invents (zeros), and single output bits make the flush read back and
// merge the words it writes to the ports.
std::string recordOnAFilledLpcWindow(const std::string& dir, const ProxyLayout& layout, std::uint8_t fill) {
  rtt32SimReset();
  SimBoard board(*findBoard("lpc"), dir);
  std::memset(board.registers(), fill, 1024);
  std::memset(board.registers() + 1024, 0, 1024);
  {
    LoadedDriver d(layout.proxyPath());
    EXPECT_TRUE(d.loaded()) << d.error();
    board.prepareHost(d.host);
    d.host.portDevice = &board;
    EXPECT_EQ(d.init(), 1);
    for (std::uint8_t c = 1; c <= 2; ++c) {
      std::uint8_t on = 0xFF;  // a bit write takes its bit of the byte handed over
      d.IODrvFctStartWriteOutputs(0);
      // Bit 0 of output bytes 4 and 6: words 2 and 3, one pair, each partly written.
      d.IODrvFctWriteOutputs(32, 0, &on, 0);
      d.IODrvFctWriteOutputs(48 + c, 0, &on, 0);
      d.IODrvFctDoneWriteOutputs(0);
    }
    d.IODrvFctExit();
  }
  return layout.capturePath();
}

TEST(ReplayWindow, ADifferenceThatDependsOnInventedBytesIsNamedSo) {
  Folder f;
  ProxyLayout filled("qmxdrv");
  const std::string path = recordOnAFilledLpcWindow(f.dir(), filled, 0x5c);
  if (HasFailure()) return;
  const Capture c = read(path);
  // The recorded flush merged into the filled words: one 32-bit port write
  // of the pair at port 0x1004 holding the fill in the bits it kept (bit 0
  // of word 2 and bit 1 of word 3 set in 0x5c5c).
  const std::size_t flush = firstRecord(c, [](const Record& r) { return isService(r, capture::kSvcOutDword); });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(c.records[flush].args[0], 0x1004u);
  EXPECT_EQ(c.records[flush].args[1], 0x5c5e5c5du);
  for (const bool dll : {false, kDlls}) {
    SCOPED_TRACE(dll ? "DLL" : "native");
    const ToolRun r = replay(path, dll, f.dir());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (!dll && !trace::PageTracer::available()) {  // a build without the page tracer says it cannot tell
      EXPECT_NE(r.out.find("\ninvented: which window bytes the driver read is not known: this build cannot trace "
                           "the native library's window accesses\n"),
                std::string::npos)
          << r.out;
      continue;
    }
    std::smatch got;
    ASSERT_TRUE(std::regex_search(r.out, got, std::regex(R"(different: (\d+) differences)"))) << r.out;
    const std::string all = got[1];
    // One: the flush of the first cycle. The board then holds what the
    // recorded flush wrote to the ports, so the next cycle's read-back
    // agrees with the recording (it differed too while the board kept the
    // replay's own value).
    EXPECT_EQ(all, "1");
    // Each one named as depending on the bytes it read: the pair's four bytes
    // in the firmware window (FPGA byte x at 0x1000 + x), read by the flush.
    EXPECT_NE(r.out.find("-- difference 1: record " + std::to_string(flush) +
                         ", cycle 0, IODrvFctDoneWriteOutputs: IODrvHostOutDword, service call 1 of the entry: "
                         "recorded IODrvHostOutDword(0x1004, 0x5c5e5c5d), replay IODrvHostOutDword(0x1004, 0x20001)\n"
                         "   the call read window bytes the replay invented (the capture does not hold them): the "
                         "difference may come from them, not from the driver: firmware window "
                         "0x1004..0x1007, read by IODrvFctDoneWriteOutputs\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\ninvented: 4 window bytes the capture does not hold were read by the driver; differences "
                         "in calls that read them: " +
                         all + "\n"),
              std::string::npos)
        << r.out;
  }
  // The same session on a window that held what the replay's board holds:
  // identical, the bytes still counted as invented.
  Folder g;
  ProxyLayout zero("qmxdrv");
  const std::string same = recordOnAFilledLpcWindow(g.dir(), zero, 0);
  if (HasFailure()) return;
  std::vector<bool> ways;  // where the replay sees window reads
  if (trace::PageTracer::available()) ways.push_back(false);
  if (kDlls) ways.push_back(true);
  for (const bool dll : ways) {
    SCOPED_TRACE(dll ? "DLL" : "native");
    const ToolRun r = replay(same, dll, g.dir());
    expectIdentical(r, read(same), "a zeroed window");
    EXPECT_NE(r.out.find("\ninvented: 4 window bytes the capture does not hold were read by the driver; differences "
                         "in calls that read them: 0\n"),
              std::string::npos)
        << r.out;
  }
}

// --- scripted hosts: the calls at the edges, a capture that ran out of room ----------

using capture_test::HalvexSession;
using capture_test::Observed;
using capture_test::QmxdrvSession;

struct Scripted {
  const char* name;
  bool halvex;
  bool edges;
  const char* settings;  // the proxy's settings file
  bool drops;            // the buffer is too small for the session
};

void PrintTo(const Scripted& s, std::ostream* os) { *os << s.name; }

const Scripted kScripted[] = {
    {"qmxdrv_identity_and_edges", false, true, "capture=run.iocap\nbuffer=64M\n", false},
    {"halvex_identity_and_edges", true, true, "capture=run.iocap\nbuffer=64M\n", false},
    {"qmxdrv_out_of_buffer", false, false, "capture=run.iocap\nbuffer=4K\n", true},
    {"halvex_out_of_buffer", true, false, "capture=run.iocap\nbuffer=40K\n", true},
};

class ReplayScripted : public ::testing::TestWithParam<Scripted> {};

TEST_P(ReplayScripted, IdenticalAgainstTheSameBuild) {
  const Scripted& s = GetParam();
  Folder f;
  ProxyLayout layout(s.halvex ? "halvex" : "qmxdrv", s.settings);
  Observed o;
  if (s.halvex) {
    ProfibusNet net;
    std::string error;
    ASSERT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
    HalvexSession{net, s.edges}.run(layout.proxyPath(), o);
  } else {
    QmxdrvSession{*findBoard("pci"), s.edges}.run(layout.proxyPath(), f.dir(), o);
  }
  if (HasFatalFailure()) return;
  const Capture c = read(layout.capturePath());
  EXPECT_EQ(c.dropped != 0, s.drops);
  if (s.edges) {
    // The script's edges are in the capture: negative and huge sizes, null
    // buffers, devices 16 and -1, a blob cut at its limit.
    bool negative = false, null = false, dev16 = false, devMinus1 = false, truncated = false;
    for (const Record& r : c.records) {
      if (r.kind != capture::kKindEntry) continue;
      if (r.code == capture::kEntryWriteOutputs || r.code == capture::kEntryReadInputs) {
        negative = negative || static_cast<std::int32_t>(r.args[1]) < 0;
        null = null || r.args[2] == 0;
        devMinus1 = devMinus1 || static_cast<std::uint32_t>(r.args[3]) == 0xFFFFFFFFu;
        dev16 = dev16 || r.args[3] == 16;
        truncated = truncated || (r.flags & capture::kFlagTruncated) != 0;
      }
    }
    EXPECT_TRUE(negative && null && dev16 && devMinus1 && truncated);
  }
  const ToolRun native = replay(layout.capturePath(), false, f.dir());
  expectIdentical(native, c, "native");
  if (s.drops) {
    EXPECT_NE(native.out.find(std::to_string(c.dropped) + " dropped: the proxy's buffer was full"), std::string::npos)
        << native.out;
  }
  if (kDlls) expectIdentical(replay(layout.capturePath(), true, f.dir()), c, "the DLL on the emulated CPU");
}

INSTANTIATE_TEST_SUITE_P(Edges, ReplayScripted, ::testing::ValuesIn(kScripted),
                         [](const ::testing::TestParamInfo<Scripted>& i) { return std::string(i.param.name); });

// halvex configured a second time with its modules in the reverse order: the
// recorded inputs go to the module that holds their bytes now, not to the one
// that held them before.
TEST(ReplayScripted, HalvexInputsFollowTheModulesConfiguredAgain) {
  Folder f;
  ProxyLayout layout("halvex", "capture=run.iocap\nbuffer=64M\n");
  ProfibusNet net;
  std::string error;
  ASSERT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
  ASSERT_GE(net.slaves.size(), 2u) << "the sample net has modules to reorder";
  Observed o;
  HalvexSession{net, false, true}.run(layout.proxyPath(), o);
  if (HasFatalFailure()) return;
  const Capture c = read(layout.capturePath());
  // Two configurations, the second's first module the first's last, with
  // inputs read after each.
  std::vector<std::size_t> starts, reads;
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    const Record& r = c.records[i];
    if (r.kind != capture::kKindEntry) continue;
    if (r.code == capture::kEntryStartConfigureIONet) starts.push_back(i);
    if (r.code == capture::kEntryReadInputs && !starts.empty() && starts.size() <= 2 && reads.size() < starts.size())
      reads.push_back(i);
  }
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_GT(reads[0], starts[0]);
  EXPECT_GT(reads[1], starts[1]);
  expectIdentical(replay(layout.capturePath(), false, f.dir()), c, "native");
  if (kDlls) expectIdentical(replay(layout.capturePath(), true, f.dir()), c, "the DLL on the emulated CPU");
}

// --- what a replay refuses -------------------------------------------------------------

TEST(ReplayRefuses, UnreadableCapturesAreStatus3WithTheOffset) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "halvex", ""}, 1);
  if (HasFailure()) return;
  const std::string bytes = slurp(path);
  const Capture c = read(path);
  std::string corrupt = bytes;
  // A record length that is not a multiple of 8.
  const std::size_t at = c.records[3].offset;
  capture::put<std::uint32_t>(reinterpret_cast<std::uint8_t*>(corrupt.data()) + at, 13);
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& k : {Case{"truncated", bytes.substr(0, c.records[5].offset + 20)}, Case{"corrupted", corrupt},
                        Case{"header only", bytes.substr(0, 40)}}) {
    SCOPED_TRACE(k.name);
    spill(f / "bad.iocap", k.bytes);
    Capture unused;
    capture::ReadError e;
    ASSERT_FALSE(
        capture::readCapture(reinterpret_cast<const std::uint8_t*>(k.bytes.data()), k.bytes.size(), unused, e));
    const ToolRun r = replay(f / "bad.iocap", false, f.dir());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("bad.iocap: offset " + std::to_string(e.offset) + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing is replayed";
  }
  const ToolRun missing = replay(f / "missing.iocap", false, f.dir());
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("missing.iocap: offset 0: "), std::string::npos) << missing.err;
}

// The replay reads a capture once and checks each record as it goes: a
// record that cannot be read, in the last record or past the call where the
// replay stops (one that had not returned), still refuses the whole capture
// before anything is said of it.
TEST(ReplayRefuses, AnUnreadableRecordPastWhereTheReplayStops) {
  Folder f;
  for (const Session& s : {Session{"rec", "halvex", ""}, Session{"rec", "qmxdrv", "isa32"}}) {
    const std::string path = recordSim(f, s, 2);
    if (HasFailure()) return;
    const std::string bytes = slurp(path);
    const Capture c = read(path);
    std::size_t mid = c.records.size() / 2;
    while (mid < c.records.size() && c.records[mid].kind != capture::kKindEntry) ++mid;
    ASSERT_LT(mid + 1, c.records.size());
    for (const bool stops : {false, true}) {
      SCOPED_TRACE(s.driver + (stops ? ", stopping at record " + std::to_string(mid) : ", replayed to the end"));
      std::string bad = bytes;
      auto* d = reinterpret_cast<std::uint8_t*>(bad.data());
      if (stops)
        capture::put<std::uint16_t>(d + c.records[mid].offset + capture::kRecFlags,
                                    static_cast<std::uint16_t>(c.records[mid].flags & ~capture::kFlagComplete));
      capture::put<std::uint32_t>(d + c.records.back().offset, 13);  // a length that is no multiple of 8
      Capture unused;
      capture::ReadError e;
      ASSERT_FALSE(capture::readCapture(d, bad.size(), unused, e));
      spill(f / "bad.iocap", bad);
      const ToolRun r = replay(f / "bad.iocap", false, f.dir());
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_NE(r.err.find("bad.iocap: offset " + std::to_string(e.offset) + ": record length 13"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "") << "nothing is said of a capture that cannot be read";
      // Whole again, it replays to the call that had not returned.
      capture::put<std::uint32_t>(d + c.records.back().offset,
                                  static_cast<std::uint32_t>(bytes.size() - c.records.back().offset));
      spill(f / "bad.iocap", bad);
      const ToolRun whole = replay(f / "bad.iocap", false, f.dir());
      EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
      EXPECT_EQ(whole.out.find("stopped: record " + std::to_string(mid) + " (") != std::string::npos, stops)
          << whole.out;
      EXPECT_NE(whole.out.find("\nidentical\n"), std::string::npos) << whole.out;
    }
  }
}

// What is no capture file at all: each tool that reads captures says so with
// status 3 at once, reads no more than a header of it and never blocks (a
// directory, a device that never ends, a FIFO without a writer, a file of
// 1.5 GiB, more than the memory limit below, that is no capture or whose
// header counts other bytes; below 2 GiB for the i386 build's 32-bit
// file offsets).
TEST(ReplayRefuses, WhatIsNoCaptureFile) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "halvex", ""}, 1);
  if (HasFailure()) return;
  ASSERT_EQ(mkdir((f / "adir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0644), 0);
  const std::string header = slurp(path).substr(0, capture::kFileHeaderSize);
  spill(f / "big-header.iocap", header);
  ASSERT_EQ(truncate((f / "big-header.iocap").c_str(), 3ll << 29), 0);
  spill(f / "big-nothing.iocap", "");
  ASSERT_EQ(truncate((f / "big-nothing.iocap").c_str(), 3ll << 29), 0);
  const struct {
    std::string file, says;
  } cases[] = {
      {f / "adir", "is not a regular file"},
      {f / "fifo", "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {f / "big-header.iocap", "offset 32: the header counts"},
      {f / "big-nothing.iocap", "offset 0: not a capture"},
  };
  // Memory kept to 1 GiB where the build allows a limit (not under the
  // sanitizers, which reserve more, nor under an emulator).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
  const std::string limit = "";
#else
  const std::string limit = sizeof(void*) == 8 ? "ulimit -v 1048576; " : "";
#endif
  for (const auto& k : cases) {
    for (const std::string& tool :
         {std::string(IODRV_SIM) + " --replay", std::string(IODRV_REC) + " dump", std::string(IODRV_REC) + " export"}) {
      SCOPED_TRACE(tool + " " + k.file);
      const ToolRun r = tool_test::run("(" + limit + "exec timeout 30 " + tool, "'" + k.file + "')", f.dir());
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
  }
}

// Captures changed in place: a call that had not returned when the capture
// was written ends the replay there; a buffer larger than the replay hands
// over is not made with a smaller one (the driver would write past it).
TEST(ReplayRefuses, WhereTheReplayStops) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "qmxdrv", "isa32"}, 2);
  if (HasFailure()) return;
  const std::string bytes = slurp(path);
  const Capture c = read(path);
  std::size_t write = 0;
  while (write < c.records.size() &&
         !(c.records[write].kind == capture::kKindEntry && c.records[write].code == capture::kEntryWriteOutputs &&
           c.records[write].args[1] > 1))
    ++write;
  ASSERT_LT(write, c.records.size());
  const std::size_t at = c.records[write].offset;
  const auto data = [](std::string& b) { return reinterpret_cast<std::uint8_t*>(b.data()); };

  std::string open = bytes;  // the block write had not returned
  capture::put<std::uint16_t>(data(open) + at + capture::kRecFlags,
                              static_cast<std::uint16_t>(c.records[write].flags & ~capture::kFlagComplete));
  spill(f / "open.iocap", open);
  ToolRun r = replay(f / "open.iocap", false, f.dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped: record " + std::to_string(write) +
                       " (IODrvFctWriteOutputs) had not returned when the capture was written"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nidentical\n"), std::string::npos) << r.out;

  std::string huge = bytes;  // a size of 2^31 - 1 bytes, the pointer kept
  capture::put<std::uint64_t>(data(huge) + at + capture::kCallArgs + 8, 0x7FFFFFFF);
  spill(f / "huge.iocap", huge);
  r = replay(f / "huge.iocap", false, f.dir());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped: record " + std::to_string(write) +
                       " (IODrvFctWriteOutputs) hands over a buffer of 2147483647 bytes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nnot replayed to the end\n"), std::string::npos) << r.out;
}

// A full buffer can stop the records inside an entry call: its service
// calls after that point are not in the capture. With records counted
// dropped the replay does not hold the missing ones against the driver;
// without, they are differences.
// A capture whose buffer filled before its first call: nothing could be
// compared, which is no evidence of sameness.
TEST(ReplayRefuses, ACaptureWithNothingToCompare) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "qmxdrv", "lpc-port"}, 1);
  if (HasFailure()) return;
  const Capture c = read(path);
  const std::size_t keep = firstRecord(c, [](const Record& r) { return r.kind == capture::kKindEntry; });
  ASSERT_LT(keep, c.records.size());
  std::string cut = slurp(path).substr(0, c.records[keep].offset);
  auto* d = reinterpret_cast<std::uint8_t*>(cut.data());
  capture::put<std::uint32_t>(d + capture::kHdrRecordCount, static_cast<std::uint32_t>(keep));
  capture::put<std::uint64_t>(d + capture::kHdrBodyBytes, cut.size() - capture::kFileHeaderSize);
  capture::put<std::uint64_t>(d + capture::kHdrDropped, c.records.size() - keep);
  spill(f / "cut.iocap", cut);
  const ToolRun r = replay(f / "cut.iocap", false, f.dir());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nnothing compared: the capture holds no call the replay could compare (its records were "
                       "dropped: the proxy's buffer was full)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("identical"), std::string::npos) << r.out;
}

TEST(ReplayRefuses, ACaptureCutInsideAnEntry) {
  Folder f;
  const std::string path = recordSim(f, {"rec", "qmxdrv", "isa32"}, 1);
  if (HasFailure()) return;
  const std::string bytes = slurp(path);
  const Capture c = read(path);
  // IODrvInit and its first two service calls.
  const std::size_t init = firstRecord(c, [](const Record& r) { return isEntry(r, capture::kEntryIODrvInit); });
  ASSERT_TRUE(c.records[init + 1].kind == capture::kKindService && c.records[init + 3].kind == capture::kKindService);
  const std::size_t keep = init + 3, end = c.records[keep].offset;
  for (const std::uint64_t dropped : {std::uint64_t{c.records.size() - keep}, std::uint64_t{0}}) {
    SCOPED_TRACE(dropped);
    std::string cut = bytes.substr(0, end);
    auto* d = reinterpret_cast<std::uint8_t*>(cut.data());
    capture::put<std::uint32_t>(d + capture::kHdrRecordCount, static_cast<std::uint32_t>(keep));
    capture::put<std::uint64_t>(d + capture::kHdrBodyBytes, end - capture::kFileHeaderSize);
    capture::put<std::uint64_t>(d + capture::kHdrDropped, dropped);
    spill(f / "cut.iocap", cut);
    const ToolRun r = replay(f / "cut.iocap", false, f.dir());
    if (dropped != 0) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("\nidentical\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("-- difference 1: record " + std::to_string(init) +
                           ", cycle 0, IODrvInit: service call 3 "
                           "of the entry: the replay made IODrvHostFileGetSize(\"C:\\\\DAV3I.CFG\")"),
                std::string::npos)
          << r.out;
    }
  }
}

TEST(ReplayRefuses, OptionsThatDoNotGoWithReplayAreUsageErrors) {
  Folder f;
  const std::string cap = f / "x.iocap";
  for (const std::string& args : std::vector<std::string>{
           "--replay " + cap + " --board isa16", "--replay " + cap + " --cycles 3",
           "--replay " + cap + " --driver halvex", "--replay " + cap + " --net " + SAMPLE_NET,
           "--replay " + cap + " --json -", "--replay " + cap + " --stats", "--replay " + cap + " --max-diffs 0",
           "--replay " + cap + " --max-diffs x", "--replay", "--replay " + cap + " --replay " + cap, "--max-diffs 3",
           "--driver qmxdrv --max-diffs 3"}) {
    SCOPED_TRACE(args);
    const ToolRun r = run(args, f.dir());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("iodrv-sim: "), std::string::npos) << r.err;
  }
  const ToolRun r = run("--replay " + cap + " --cycles 3", f.dir());
  EXPECT_NE(r.err.find("--cycles does not go with --replay"), std::string::npos) << r.err;
}

}  // namespace
