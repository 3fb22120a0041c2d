// Captures read back: a truncated or corrupted capture gives an error naming
// the byte offset and never a crash; iodrv-rec dump prints one line per
// record with cycles numbered, and its exit statuses.
#include <sys/wait.h>

#include <functional>
#include <random>

#include "capture_session.h"
#include "tool_run.h"

using namespace capture_test;

namespace {

// A real capture: halvex on the sample net through the proxy, three cycles.
const std::vector<std::uint8_t>& realCapture() {
  static const std::vector<std::uint8_t> bytes = [] {
    ProfibusNet net;
    std::string error;
    EXPECT_TRUE(loadNet(SAMPLE_NET, net, error)) << error;
    ProxyLayout layout("halvex");
    Observed o;
    HalvexSession{net, false}.run(layout.proxyPath(), o);
    return readFile(layout.capturePath());
  }();
  return bytes;
}

std::size_t lastRecordOffset(const std::vector<std::uint8_t>& b) {
  std::size_t at = capture::kFileHeaderSize, last = at;
  while (at < b.size()) {
    last = at;
    at += capture::get<std::uint32_t>(b.data() + at);
  }
  return last;
}

void fixBody(std::vector<std::uint8_t>& b) {
  capture::put<std::uint64_t>(b.data() + capture::kHdrBodyBytes, b.size() - capture::kFileHeaderSize);
}

struct Corruption {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> apply;
  std::function<std::size_t(const std::vector<std::uint8_t>&)> offset;  // where the reader must point
  const char* says;
};

template <class T>
std::function<void(std::vector<std::uint8_t>&)> putAt(std::size_t at, T v) {
  return [at, v](std::vector<std::uint8_t>& b) { capture::put<T>(b.data() + at, v); };
}
std::function<std::size_t(const std::vector<std::uint8_t>&)> at(std::size_t n) {
  return [n](const std::vector<std::uint8_t>&) { return n; };
}

// The first record is the proxy's Info record: 32 bytes of call fields, no
// arguments, then its text blobs from byte 96 on.
constexpr std::size_t kFirst = 64, kFirstBlob = 96;

const Corruption kCorruptions[] = {
    {"empty file", [](auto& b) { b.clear(); }, at(0), "inside its 64-byte header"},
    {"cut inside the header", [](auto& b) { b.resize(10); }, at(10), "inside its 64-byte header"},
    {"magic", [](auto& b) { b[1] = 'X'; }, at(0), "not a capture"},
    {"format version", putAt<std::uint16_t>(8, 3), at(8), "format version 3"},
    {"header size", putAt<std::uint16_t>(10, 32), at(10), "header size 32"},
    {"capture state", putAt<std::uint32_t>(20, 2), at(20), "unknown capture state 2"},
    {"deliverable", putAt<std::uint8_t>(12, 3), at(12), "unknown deliverable 3"},
    {"pointer width", putAt<std::uint8_t>(13, 5), at(13), "pointer width 5"},
    {"visibility bits", putAt<std::uint16_t>(14, 0x8000), at(14), "unknown visibility"},
    {"body bytes", [](auto& b) { capture::put<std::uint64_t>(b.data() + 32, b.size()); }, at(32), "bytes of records"},
    {"cut inside the last record",
     [](auto& b) {
       b.resize(b.size() - 8);
       fixBody(b);
     },
     [](const auto& b) { return lastRecordOffset(b); }, "runs past the end"},
    {"cut inside a record header",
     [](auto& b) {
       b.resize(lastRecordOffset(b) + 8);
       fixBody(b);
     },
     [](const auto& b) { return b.size() - 8; }, "inside a record header"},
    {"record length below its header", putAt<std::uint32_t>(kFirst, 8), at(kFirst), "below the 16-byte"},
    {"record length not a multiple of 8", putAt<std::uint32_t>(kFirst, 33), at(kFirst), "multiple of 8"},
    {"record length past the end", putAt<std::uint32_t>(kFirst, 0xFFFFFFF0u), at(kFirst), "runs past the end"},
    {"record shorter than a call", putAt<std::uint32_t>(kFirst, 16), at(kFirst), "shorter than a call"},
    {"record kind", putAt<std::uint16_t>(kFirst + 4, 9), at(kFirst + 4), "unknown record kind 9"},
    {"call code", putAt<std::uint16_t>(kFirst + 16, 5), at(kFirst + 16), "unknown code 5"},
    {"argument count", putAt<std::uint16_t>(kFirst + 18, 9), at(kFirst + 18), "argument count 9"},
    {"blob count", putAt<std::uint16_t>(kFirst + 20, 300),
     [](const auto& b) { return kFirst + capture::get<std::uint32_t>(b.data() + kFirst); }, "has no room"},
    {"blob tag", putAt<std::uint16_t>(kFirstBlob, 77), at(kFirstBlob), "unknown blob tag 77"},
    {"blob flags", putAt<std::uint8_t>(kFirstBlob + 3, 0x80), at(kFirstBlob + 3), "unknown blob flags"},
    {"blob length", putAt<std::uint32_t>(kFirstBlob + 4, 0x7FFFFFFFu), at(kFirstBlob + 4), "runs past its record"},
    {"blob length at the limit", putAt<std::uint32_t>(kFirstBlob + 4, 0xFFFFFFFFu), at(kFirstBlob + 4),
     "runs past its record"},
    {"one record more than counted",
     [](auto& b) { capture::put<std::uint32_t>(b.data() + 16, capture::get<std::uint32_t>(b.data() + 16) - 1); },
     [](const auto& b) { return lastRecordOffset(b); }, "beyond"},
    {"one record fewer than counted",
     [](auto& b) { capture::put<std::uint32_t>(b.data() + 16, capture::get<std::uint32_t>(b.data() + 16) + 1); },
     [](const auto& b) { return b.size(); }, "the header counts"},
};

TEST(CaptureReader, RealCaptureReads) {
  capture::Capture c;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(realCapture().data(), realCapture().size(), c, e)) << e.message();
  EXPECT_EQ(c.version, capture::kVersion);
  EXPECT_GT(c.records.size(), 20u);
}

TEST(CaptureReader, EachCorruptionNamesItsOffset) {
  for (const Corruption& k : kCorruptions) {
    SCOPED_TRACE(k.name);
    std::vector<std::uint8_t> b = realCapture();
    k.apply(b);
    capture::Capture c;
    capture::ReadError e;
    EXPECT_FALSE(capture::readCapture(b.data(), b.size(), c, e));
    EXPECT_EQ(e.offset, k.offset(b)) << e.message();
    EXPECT_NE(e.what.find(k.says), std::string::npos) << e.message();
  }
}

// The first n records of a capture, as a capture of their own.
std::vector<std::uint8_t> firstRecords(const std::vector<std::uint8_t>& b, std::size_t n) {
  std::size_t at = capture::kFileHeaderSize, k = 0;
  for (; at < b.size() && k < n; ++k) at += capture::get<std::uint32_t>(b.data() + at);
  std::vector<std::uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  capture::put<std::uint32_t>(out.data() + capture::kHdrRecordCount, static_cast<std::uint32_t>(k));
  fixBody(out);
  return out;
}

// Every prefix of a capture is an error pointing inside the prefix; any byte
// changed to any value reads or fails with an offset, never a crash. (The
// capture's records before the process area: start-up, identity, the
// modules' configuration.)
TEST(CaptureReader, EveryTruncationAndByteFlipIsHandled) {
  std::size_t beforeArea = 0;
  {
    capture::Capture c;
    capture::ReadError e;
    ASSERT_TRUE(capture::readCapture(realCapture().data(), realCapture().size(), c, e)) << e.message();
    while (beforeArea < c.records.size() && c.records[beforeArea].code != capture::kEntryConfigureDevice) ++beforeArea;
    ASSERT_GT(beforeArea, 20u);
  }
  const std::vector<std::uint8_t> whole = firstRecords(realCapture(), beforeArea);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    capture::Capture c;
    capture::ReadError e;
    ASSERT_FALSE(capture::readCapture(whole.data(), n, c, e)) << n;
    ASSERT_LE(e.offset, n) << e.message();
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> b = whole;
    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    capture::Capture c;
    capture::ReadError e;
    if (!capture::readCapture(b.data(), b.size(), c, e)) {
      ASSERT_LE(e.offset, b.size()) << e.message();
    } else {
      EXPECT_EQ(capture::dumpLines(c, true).size(), c.records.size());
    }
  }
}

// iodrv-rec, run as a user runs it, its two outputs as one.
using tool_test::ToolRun;
ToolRun runRec(const std::string& args) { return tool_test::runCommand(std::string(IODRV_REC) + " " + args + " 2>&1"); }

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
  return out;
}

class RecTool : public ::testing::Test {
 protected:
  char dir_[32] = "/tmp/iodrv-rec-XXXXXX";
  std::string file_;
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    file_ = std::string(dir_) + "/run.iocap";
    std::ofstream(file_, std::ios::binary)
        .write(reinterpret_cast<const char*>(realCapture().data()), static_cast<std::streamsize>(realCapture().size()));
  }
  void TearDown() override {
    std::remove(file_.c_str());
    std::remove((std::string(dir_) + "/bad.iocap").c_str());
    rmdir(dir_);
  }
};

TEST_F(RecTool, DumpsOneLinePerRecordWithCyclesNumbered) {
  capture::Capture c;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(realCapture().data(), realCapture().size(), c, e));
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const ToolRun r = runRec(std::string("dump ") + (json ? "--json " : "") + file_);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), c.records.size() + 1);
    EXPECT_EQ(ls[0].rfind(json ? "{\"format\":2,\"deliverable\":\"halvex\"" : "# capture format 2, halvex", 0), 0u)
        << ls[0];
    // Each StartReadInputs opens the next cycle of its device: 1, 2, 3.
    std::vector<std::string> cycles;
    for (const std::string& l : ls) {
      if (json) {
        EXPECT_TRUE(l.front() == '{' && l.back() == '}') << l;
      }
      if (l.find("IODrvFctStartReadInputs") == std::string::npos) continue;
      const std::size_t k = l.find(json ? "\"cycle\":" : "cycle ");
      ASSERT_NE(k, std::string::npos) << l;
      cycles.push_back(l.substr(k + (json ? 8 : 6), 1));
    }
    EXPECT_EQ(cycles, (std::vector<std::string>{"1", "2", "3"}));
  }
}

TEST_F(RecTool, ExitStatuses) {
  // Each usage error says what was wrong before the usage text.
  const struct {
    const char* args;
    const char* says;
  } usageErrors[] = {
      {"", "usage: iodrv-rec dump"},
      {"dump", "dump needs a capture file"},
      {"frob x", "no command 'frob': dump or export"},
      {"dump --bogus x", "dump has no option '--bogus'"},
      {"dump a b", "one capture at a time: 'a' and 'b'"},
      {"dump --json --json x", "--json is given twice"},
      {"export x --out a --out b", "--out is given twice"},
      {"export x --force --force", "--force is given twice"},
      {"export x --out ''", "--out needs a prefix or a directory"},
      {"export a b", "one capture at a time: 'a' and 'b'"},
  };
  for (const auto& u : usageErrors) {
    const ToolRun r = runRec(u.args);
    EXPECT_EQ(r.status, 2) << u.args;
    EXPECT_NE(r.out.find(u.says), std::string::npos) << u.args << "\n" << r.out;
    EXPECT_NE(r.out.find("usage: iodrv-rec"), std::string::npos) << u.args << "\n" << r.out;
  }
  EXPECT_EQ(runRec("--help").status, 0);
  std::vector<std::uint8_t> b = realCapture();
  capture::put<std::uint16_t>(b.data() + 8, 7);
  const std::string bad = std::string(dir_) + "/bad.iocap";
  std::ofstream(bad, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  const ToolRun r = runRec("dump " + bad);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("offset 8: format version 7"), std::string::npos) << r.out;
  EXPECT_EQ(runRec("dump " + std::string(dir_) + "/missing.iocap").status, 3);
}

}  // namespace
