// Captures read back: a truncated or corrupted capture gives an error naming
// the byte offset and never a crash; iodrv-rec dump prints one line per
// record with cycles numbered, and its exit statuses.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <deque>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>

#include "capture_session.h"
#include "tool_run.h"

using namespace capture_test;

namespace {

// A record of LENGTH bytes appended to a capture (counted in its header):
// an IODrvFctGetId entry with its argument and, if blob is not zero, one out
// blob of that many bytes; the rest zeros.
void appendRecord(std::vector<std::uint8_t>& b, std::uint32_t length, std::uint32_t blob) {
  const std::size_t at = b.size();
  b.resize(at + length, 0);
  std::uint8_t* r = b.data() + at;
  capture::put<std::uint32_t>(r + capture::kRecLength, length);
  capture::put<std::uint16_t>(r + capture::kRecKind, capture::kKindEntry);
  capture::put<std::uint16_t>(r + capture::kRecFlags, capture::kFlagComplete);
  capture::put<std::uint16_t>(r + capture::kCallCode, capture::kEntryGetId);
  capture::put<std::uint16_t>(r + capture::kCallArgCount, 1);
  capture::put<std::uint16_t>(r + capture::kCallBlobCount, blob != 0 ? 1 : 0);
  if (blob != 0) {
    capture::put<std::uint16_t>(r + capture::kCallArgs + 8 + capture::kBlobTag, capture::kBlobOut);
    capture::put<std::uint32_t>(r + capture::kCallArgs + 8 + capture::kBlobLength, blob);
  }
  capture::put<std::uint32_t>(b.data() + capture::kHdrRecordCount,
                              capture::get<std::uint32_t>(b.data() + capture::kHdrRecordCount) + 1);
  capture::put<std::uint64_t>(b.data() + capture::kHdrBodyBytes, b.size() - capture::kFileHeaderSize);
}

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
    // The format's limits: a blob holds at most 1 MiB, a record at most 4 MiB,
    // whatever their length words say and the file holds.
    {"blob above 1 MiB",
     [](auto& b) {
       const std::uint32_t blob = capture::kMaxBlobBytes + 8;
       appendRecord(b, static_cast<std::uint32_t>(capture::kCallArgs + 8 + capture::kBlobHeaderSize + blob), blob);
     },
     [](const auto& b) { return lastRecordOffset(b) + capture::kCallArgs + 8 + capture::kBlobLength; },
     "bytes is above the 1048576 a blob holds at most"},
    {"record above 4 MiB", [](auto& b) { appendRecord(b, capture::kMaxRecordBytes + 8, 0); },
     [](const auto& b) { return lastRecordOffset(b); }, "bytes is above the 4194304 a record holds at most"},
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

// Read a record at a time into one record used over and over (as the tools
// read), a capture gives the lines it gives read whole: nothing of a record
// with more blobs or longer ones stays in the next.
TEST(CaptureReader, OneRecordReusedReadsAsTheWhole) {
  capture::Capture c;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(realCapture().data(), realCapture().size(), c, e)) << e.message();
  const std::vector<std::string> whole = capture::dumpLines(c, true);
  capture::RecordStream s;
  ASSERT_TRUE(s.open(realCapture().data(), realCapture().size(), e)) << e.message();
  capture::Record r;
  capture::Dumper d(true);
  std::size_t k = 0, shrank = 0;
  for (std::size_t before = 0; s.next(r, e); ++k) {
    ASSERT_LT(k, whole.size());
    EXPECT_EQ(d.line(r, k), whole[k]);
    shrank += r.blobs.size() < before;
    before = r.blobs.size();
  }
  EXPECT_EQ(e.what, "");
  EXPECT_EQ(k, whole.size());
  EXPECT_EQ(s.count(), c.records.size());
  EXPECT_GT(shrank, 0u) << "a record with fewer blobs than the one before it was read";
}

// A blob of exactly 1 MiB in a record of exactly 4 MiB is within the limits,
// in memory and from a file.
TEST(CaptureReader, ReadsUpToTheFormatsLimits) {
  std::vector<std::uint8_t> b = realCapture();
  appendRecord(b, capture::kMaxRecordBytes, capture::kMaxBlobBytes);
  b[b.size() - 1] = 0x5A;  // the last byte of the record, padding after the blob
  b[b.size() - capture::kMaxRecordBytes + capture::kCallArgs + 8 + capture::kBlobHeaderSize + capture::kMaxBlobBytes -
    1] = 0xA5;  // the blob's last byte
  capture::Capture c;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(b.data(), b.size(), c, e)) << e.message();
  ASSERT_EQ(c.records.back().blobs.size(), 1u);
  EXPECT_EQ(c.records.back().blobs[0].bytes.size(), capture::kMaxBlobBytes);
  EXPECT_EQ(c.records.back().blobs[0].bytes.back(), 0xA5);

  char path[] = "/tmp/iodrv-limits-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  close(fd);
  capture::Capture f;
  EXPECT_TRUE(capture::readCaptureFile(path, f, e)) << e.message();
  std::remove(path);
  ASSERT_EQ(f.records.size(), c.records.size());
  EXPECT_EQ(f.records.back().blobs[0].bytes, c.records.back().blobs[0].bytes);
  EXPECT_EQ(f.records.back().offset, c.records.back().offset);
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

// A size the host passed as -1 shows as -1 in both dumps (the capture holds
// it sign-extended to 64 bits); a size that is not negative as it was.
TEST_F(RecTool, SizesAsTheHostPassedThem) {
  std::vector<std::uint8_t> b = realCapture();
  capture::Capture c;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(b.data(), b.size(), c, e));
  std::size_t write = 0;
  while (write < c.records.size() && c.records[write].code != capture::kEntryWriteOutputs) ++write;
  ASSERT_LT(write, c.records.size());
  const std::uint64_t size = c.records[write].args[1];
  ASSERT_LT(size, 0x80000000u);
  const struct {
    std::uint64_t word;
    std::string text, json;
  } cases[] = {
      {~std::uint64_t{0}, ", -1, ", ",-1,"},
      {0xFFFFFFFF80000000u, ", -2147483648, ", ",-2147483648,"},
      {size,
       ", 0x" +
           [&] {
             char h[24];
             std::snprintf(h, sizeof h, "%llx", static_cast<unsigned long long>(size));
             return std::string(h);
           }() +
           ", ",
       "," + std::to_string(size) + ","},
  };
  const std::string bad = std::string(dir_) + "/bad.iocap";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    capture::put<std::uint64_t>(b.data() + c.records[write].offset + capture::kCallArgs + 8, k.word);
    std::ofstream(bad, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    for (bool json : {false, true}) {
      const ToolRun r = runRec(std::string("dump ") + (json ? "--json " : "") + bad);
      ASSERT_EQ(r.status, 0) << r.out;
      const auto ls = lines(r.out);
      ASSERT_GT(ls.size(), write + 1);
      const std::string& line = ls[write + 1];
      EXPECT_NE(line.find(json ? "\"name\":\"IODrvFctWriteOutputs\"" : "IODrvFctWriteOutputs("), std::string::npos)
          << line;
      EXPECT_NE(line.find(json ? k.json : k.text), std::string::npos) << line;
      EXPECT_EQ(line.find("18446744073709551615"), std::string::npos) << line;
    }
  }
}

// The largest resident set of a tool's run, in KiB (the child's ru_maxrss
// through wait4), and its exit status. Under the address sanitizer freed
// memory is held back only a little, so that it shows what the tool holds.
std::pair<long, int> maxRss(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::istringstream cmd(tool);  // an emulator may come first
  for (std::string w; cmd >> w;) words.push_back(w);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// dump, dump --json, export and --replay hold what they hold for a short
// capture for one of 24 MiB too: the real capture's last cycle again and
// again (which export turns into a load of thousands of cycles).
TEST_F(RecTool, LongCapturesTakeNoMoreMemory) {
  // Made and written before any tool runs, and let go: a child starts with
  // the resident set of this process.
  const std::string big = std::string(dir_) + "/large.iocap";
  std::size_t largeBytes = 0;
  std::uint64_t largeCycles = 0;  // of device 0
  {
    const std::vector<std::uint8_t>& small = realCapture();
    capture::Capture c;
    capture::ReadError e;
    ASSERT_TRUE(capture::readCapture(small.data(), small.size(), c, e));
    std::size_t lastCycle = c.records.size();
    while (lastCycle > 0 && c.records[lastCycle - 1].code != capture::kEntryStartReadInputs) --lastCycle;
    ASSERT_GT(lastCycle, 0u);
    const auto from = static_cast<std::ptrdiff_t>(c.records[lastCycle - 1].offset);
    const std::size_t cycleRecords = c.records.size() - (lastCycle - 1);
    std::uint64_t records = c.records.size();
    for (const capture::Record& r : c.records)
      if (r.kind == capture::kKindEntry && r.code == capture::kEntryStartReadInputs && !r.args.empty() &&
          r.args[0] == 0)
        ++largeCycles;
    std::ofstream f(big, std::ios::binary);
    f.write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
    for (largeBytes = small.size(); largeBytes < (24u << 20); largeBytes += small.size() - from) {
      f.write(reinterpret_cast<const char*>(small.data() + from), static_cast<std::streamsize>(small.size() - from));
      records += cycleRecords;
      ++largeCycles;
    }
    std::uint8_t header[capture::kFileHeaderSize];
    std::memcpy(header, small.data(), sizeof header);
    capture::put<std::uint32_t>(header + capture::kHdrRecordCount, static_cast<std::uint32_t>(records));
    capture::put<std::uint64_t>(header + capture::kHdrBodyBytes, largeBytes - capture::kFileHeaderSize);
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    ASSERT_TRUE(f.good());
  }
  const std::size_t smallBytes = realCapture().size();
  std::string libDir = HALVEX_PATH;
  libDir.erase(libDir.rfind('/'));
  const struct {
    const char* name;
    std::string tool;
    std::vector<std::string> args;
  } runs[] = {
      {"dump", IODRV_REC, {"dump"}},
      {"dump --json", IODRV_REC, {"dump", "--json"}},
      {"export", IODRV_REC, {"export", "--force", "--out", std::string(dir_) + "/exported"}},
      {"--replay", IODRV_SIM, {"--lib-dir", libDir, "--replay"}},
  };
  // What a long capture may cost more: 4 MiB; under AddressSanitizer, whose
  // allocator keeps freed blocks and shadow pages, 16 MiB (a tool that held
  // the long capture whole would need its 24 MiB and more).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kAllowanceKiB = 16 * 1024;
#else
  constexpr long kAllowanceKiB = 4 * 1024;
#endif
  for (const auto& run : runs) {
    std::vector<std::string> a = run.args, b = run.args;
    a.push_back(file_);
    b.push_back(big);
    const auto [smallRss, smallStatus] = maxRss(run.tool, a);
    const auto [largeRss, largeStatus] = maxRss(run.tool, b);
    EXPECT_EQ(smallStatus, 0) << run.name;
    EXPECT_EQ(largeStatus, 0) << run.name;
    std::cout << run.name << ": max RSS " << smallRss << " KiB for " << smallBytes << " bytes, " << largeRss
              << " KiB for " << largeBytes << "\n";
    EXPECT_LT(largeRss - smallRss, kAllowanceKiB) << run.name << ": " << smallRss << " KiB for " << smallBytes
                                                  << " bytes, " << largeRss << " KiB for " << largeBytes;
  }
  // The export ran last on the long capture and made a load of all its
  // cycles: it read the whole capture rather than stopping early.
  const std::string exported = std::string(dir_) + "/exported";
  std::ifstream load(exported + ".load");
  std::stringstream text;
  text << load.rdbuf();
  EXPECT_NE(text.str().find("# Cycles 1 to " + std::to_string(largeCycles) + ","), std::string::npos)
      << largeCycles << " cycles:\n"
      << text.str().substr(0, 400);
  for (const char* suffix : {".net", ".load", ".stim"}) std::remove((exported + suffix).c_str());
  std::remove(big.c_str());
}

// Read as views (as the replay reads), a file's records keep their bytes for
// as long as they are held, across the pieces the file is read in, and are
// the records read whole: all of them held at once, then a window of the
// last ones held and the rest let go of as the reading goes on.
TEST_F(RecTool, ViewsHeldAcrossReadsAreTheRecords) {
  std::vector<std::uint8_t> b = realCapture();
  const std::vector<std::uint8_t> small = realCapture();
  // The small capture's records after its header again and again (past the
  // reader's pieces of a file, a few hundred KiB each), each copy counted.
  const std::uint32_t records = capture::get<std::uint32_t>(b.data() + capture::kHdrRecordCount);
  std::uint32_t total = records;
  while (b.size() < (3u << 20)) {
    b.insert(b.end(), small.begin() + capture::kFileHeaderSize, small.end());
    total += records;
  }
  capture::put<std::uint32_t>(b.data() + capture::kHdrRecordCount, total);
  fixBody(b);
  const std::string path = std::string(dir_) + "/views.iocap";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  capture::Capture whole;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(b.data(), b.size(), whole, e)) << e.message();
  ASSERT_EQ(whole.records.size(), total);
  const auto same = [&](const capture::RecordView& v, std::size_t i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_LT(i, whole.records.size());
    const capture::Record& r = whole.records[i];
    EXPECT_EQ(v.offset, r.offset);
    EXPECT_EQ(v.kind, r.kind);
    EXPECT_EQ(v.flags, r.flags);
    EXPECT_EQ(v.thread, r.thread);
    EXPECT_EQ(v.code, r.code);
    EXPECT_EQ(v.result, r.result);
    EXPECT_EQ(std::vector<std::uint64_t>(v.args.begin(), v.args.end()), r.args);
    ASSERT_EQ(v.blobs.size(), r.blobs.size());
    for (std::size_t k = 0; k < r.blobs.size(); ++k) {
      EXPECT_EQ(v.blobs[k].tag, r.blobs[k].tag);
      EXPECT_EQ(v.blobs[k].index, r.blobs[k].index);
      EXPECT_EQ(v.blobs[k].truncated, r.blobs[k].truncated);
      EXPECT_EQ(v.blobs[k].offset, r.blobs[k].offset);
      EXPECT_EQ(std::vector<std::uint8_t>(v.blobs[k].bytes.begin(), v.blobs[k].bytes.end()), r.blobs[k].bytes)
          << "blob " << k;
    }
  };
  {
    capture::RecordStream s;
    ASSERT_TRUE(s.openFile(path, e)) << e.message();
    std::vector<capture::RecordView> held;
    for (capture::RecordView v; s.next(v, e);) held.push_back(v);
    EXPECT_EQ(e.what, "");
    ASSERT_EQ(held.size(), whole.records.size());
    for (std::size_t i = 0; i < held.size() && !HasFailure(); ++i) same(held[i], i);
  }
  {
    capture::RecordStream s;
    ASSERT_TRUE(s.openFile(path, e)) << e.message();
    constexpr std::size_t kWindow = 500;
    std::deque<capture::RecordView> window;
    std::size_t first = 0;  // of the window
    for (capture::RecordView v; s.next(v, e) && !HasFailure();) {
      window.push_back(v);
      if (window.size() > kWindow) {
        same(window.front(), first++);
        window.pop_front();
        s.release(window.front().offset);
      }
    }
    EXPECT_EQ(e.what, "");
    for (std::size_t i = 0; i < window.size() && !HasFailure(); ++i) same(window[i], first + i);
    EXPECT_EQ(first + window.size(), whole.records.size());
  }
  std::remove(path.c_str());
}

// A record larger than the reader's read-ahead is read into a piece of its
// own that ends where the record ends. The replay holds on to an entry's
// record until the entry is made: were it let go once the next record is
// read (to know the entry has all its calls), that next read would go into
// the same piece and the entry would be made from the bytes read over it.
// Here the first IODrvFctConfigureModule grows by a blob of 300,000 bytes
// the replay has no use for: its module's blocks are still the ones made.
TEST_F(RecTool, AnEntryLargerThanTheReadAheadIsMadeFromItsOwnBytes) {
  capture::Capture c;
  capture::ReadError e;
  ASSERT_TRUE(capture::readCapture(realCapture().data(), realCapture().size(), c, e)) << e.message();
  std::size_t i = 0;
  while (i < c.records.size() &&
         !(c.records[i].kind == capture::kKindEntry && c.records[i].code == capture::kEntryConfigureModule))
    ++i;
  ASSERT_LT(i, c.records.size());
  const std::vector<std::uint8_t>& real = realCapture();
  const std::size_t at = c.records[i].offset;
  const std::uint32_t length = capture::get<std::uint32_t>(real.data() + at + capture::kRecLength);
  constexpr std::uint32_t kExtra = 300000;
  std::vector<std::uint8_t> b(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(at + length));
  std::uint8_t* rec = b.data() + at;
  capture::put<std::uint32_t>(rec + capture::kRecLength,
                              length + static_cast<std::uint32_t>(capture::kBlobHeaderSize + kExtra));
  capture::put<std::uint16_t>(rec + capture::kCallBlobCount,
                              capture::get<std::uint16_t>(rec + capture::kCallBlobCount) + 1);
  std::uint8_t blob[capture::kBlobHeaderSize] = {};
  capture::put<std::uint16_t>(blob + capture::kBlobTag, capture::kBlobIn);
  blob[capture::kBlobIndex] = 9;
  capture::put<std::uint32_t>(blob + capture::kBlobLength, kExtra);
  b.insert(b.end(), blob, blob + sizeof blob);
  for (std::uint32_t k = 0; k < kExtra; ++k) b.push_back(static_cast<std::uint8_t>(0xA5 ^ k));
  b.insert(b.end(), real.begin() + static_cast<std::ptrdiff_t>(at + length), real.end());
  fixBody(b);
  const std::string path = std::string(dir_) + "/large.iocap";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  std::string libDir = HALVEX_PATH;
  libDir.erase(libDir.rfind('/'));
  const ToolRun r = tool_test::runCommand(std::string(IODRV_SIM) + " --replay " + path + " --lib-dir " + libDir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nidentical\n"), std::string::npos) << r.out;
}

// An entry call whose calls inside it pass the 64 MiB of records the replay
// holds at most ends the replay there, said, instead of being held whole:
// here an IODrvFctGetId followed by 65 file reads of 1 MiB on its thread.
TEST_F(RecTool, TheReplayHoldsOneEntrysCallsUpToABound) {
  std::vector<std::uint8_t> b = realCapture();
  const std::uint32_t records = capture::get<std::uint32_t>(b.data() + capture::kHdrRecordCount);
  appendRecord(b, capture::kCallArgs + 8, 0);
  const std::uint64_t thread = 0x7e57;
  const auto tag = [&](std::size_t at) { capture::put<std::uint64_t>(b.data() + at + capture::kRecThread, thread); };
  tag(b.size() - (capture::kCallArgs + 8));
  const std::uint32_t blob = capture::kMaxBlobBytes;
  const std::uint32_t length = capture::kCallArgs + 3 * 8 + capture::kBlobHeaderSize + blob;
  for (int i = 0; i < 65; ++i) {
    appendRecord(b, length, blob);
    std::uint8_t* r = b.data() + b.size() - length;
    tag(b.size() - length);
    capture::put<std::uint16_t>(r + capture::kRecKind, capture::kKindService);
    capture::put<std::uint16_t>(r + capture::kCallCode, capture::kSvcFileRead);
    capture::put<std::uint16_t>(r + capture::kCallArgCount, 3);
    capture::put<std::uint16_t>(r + capture::kCallArgs + 24 + capture::kBlobTag, capture::kBlobOut);
    r[capture::kCallArgs + 24 + capture::kBlobIndex] = 1;
    capture::put<std::uint32_t>(r + capture::kCallArgs + 24 + capture::kBlobLength, blob);
  }
  const std::string big = std::string(dir_) + "/bad.iocap";
  std::ofstream(big, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  b = {};
  std::string libDir = HALVEX_PATH;
  libDir.erase(libDir.rfind('/'));
  const ToolRun r = tool_test::runCommand(std::string(IODRV_SIM) + " --replay " + big + " --lib-dir " + libDir);
  EXPECT_EQ(r.status, 1) << r.out;
  // The entry is record N, its first read N + 1: the 64th read would pass.
  EXPECT_NE(r.out.find("stopped: record " + std::to_string(records + 64) +
                       ": the calls of one entry pass 64 MiB of records: the replay stops there"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nnot replayed to the end\n"), std::string::npos) << r.out;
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
