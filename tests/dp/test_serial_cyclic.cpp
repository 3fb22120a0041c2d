// The master's cyclic path on a serial line (serial_cycles on a pty): it
// allocates nothing, and its only system calls are the line's reads and
// writes and its waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../capture/tool_run.h"

namespace {

using tool_test::slurp;

// Runs argv with stdout and stderr to files; the exit status, -1 when it
// could not run.
int run(std::vector<std::string> argv, const std::string& out, const std::string& err) {
  return tool_test::waitTool(tool_test::spawnTool(std::move(argv), out, err));
}

std::string temp(const char* what) {
  return ::testing::TempDir() + "serial_cycles_" + what + "_" + std::to_string(getpid());
}

// The system calls the serial line makes on the cyclic path, as the
// tracers name them (on i386 the C library calls the 64-bit-time forms).
const std::set<std::string> kLineCalls = {"read",          "write",           "ppoll",
                                          "ppoll_time64",  "clock_nanosleep", "clock_nanosleep_time64",
                                          "clock_gettime", "clock_gettime64"};

// The names of the calls between the two getppid() calls of a trace
// (strace: "name(args) = r"; qemu's -strace: "pid name(args) = r", the
// forked slaves' lines among them, now and then broken into by each other:
// only the lines of the process that made the markers are taken).
std::multiset<std::string> window_calls(const std::string& trace, bool with_pid, int& markers) {
  std::multiset<std::string> calls;
  std::istringstream in(trace);
  std::string prefix;
  markers = 0;
  for (std::string l; std::getline(in, l);) {
    const std::size_t g = l.find("getppid(");
    if (g != std::string::npos) {
      if (++markers == 2) break;
      if (with_pid && g >= 2 && l[g - 1] == ' ') {
        // "pid " before the marker: the lines of that process.
        std::size_t i = g - 1;
        while (i > 0 && l[i - 1] >= '0' && l[i - 1] <= '9') --i;
        prefix = l.substr(i, g - i);
      }
      continue;
    }
    if (markers != 1) continue;
    if (l.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t paren = l.find('(', prefix.size());
    if (paren == std::string::npos) continue;
    const std::string name = l.substr(prefix.size(), paren - prefix.size());
    // A line another broke into may not name a call: skipped.
    if (name.empty() || name[0] < 'a' || name[0] > 'z' ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") != std::string::npos)
      continue;
    calls.insert(name);
  }
  return calls;
}

TEST(SerialCyclicPath, BusCyclesAllocateNothing) {
  std::vector<std::string> argv = tool_test::words(IODRV_EMULATOR);
  argv.insert(argv.end(), {SERIAL_CYCLES, "--cycles", "300"});
  const std::string out = temp("out"), err = temp("err");
  const int rc = run(argv, out, err);
  const std::string text = slurp(out);
  std::remove(out.c_str());
  EXPECT_EQ(rc, 0) << text << slurp(err);
  EXPECT_NE(text.find("allocations 0,"), std::string::npos) << text;
  std::remove(err.c_str());
}

TEST(SerialCyclicPath, BusCyclesMakeOnlyTheLinesSystemCalls) {
  const std::string out = temp("out"), err = temp("err"), trace = temp("trace");
  std::vector<std::string> argv = tool_test::words(IODRV_EMULATOR);
  const bool emulated = !argv.empty();
  if (emulated) {
    // The emulator traces the program's own calls (strace would see the
    // emulator's), on its standard error.
    argv.insert(argv.begin() + 1, "-strace");
  } else {
    if (run({"strace", "-V"}, out, err) != 0) GTEST_SKIP() << "no strace on this machine";
    argv = {"strace", "-qq", "-o", trace};
  }
  argv.insert(argv.end(), {SERIAL_CYCLES, "--cycles", "100"});
  const int rc = run(argv, out, err);
  const std::string text = slurp(out), log = emulated ? slurp(err) : slurp(trace);
  for (const std::string& f : {out, err, trace}) std::remove(f.c_str());
  if (!emulated && rc != 0 && log.empty()) GTEST_SKIP() << "strace cannot trace here (ptrace refused?): " << text;
  ASSERT_EQ(rc, 0) << text;
  int markers = 0;
  const std::multiset<std::string> calls = window_calls(log, emulated, markers);
  ASSERT_EQ(markers, 2) << "the window's markers are not in the trace";
  std::set<std::string> names(calls.begin(), calls.end());
  std::string seen;
  for (const std::string& n : names) seen += n + " x" + std::to_string(calls.count(n)) + " ";
  for (const std::string& n : names) EXPECT_EQ(kLineCalls.count(n), 1u) << n << " in the cycles: " << seen;
  // The trace saw the cycles: each wrote telegrams and read answers.
  EXPECT_GE(calls.count("write"), 100u) << seen;
  EXPECT_GE(calls.count("read"), 100u) << seen;
  EXPECT_GE(calls.count("ppoll") + calls.count("ppoll_time64"), 100u) << seen;
  std::printf("the cycles' system calls: %s\n", seen.c_str());
}

}  // namespace
