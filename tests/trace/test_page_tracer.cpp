// The page tracer's edges: what it cannot trace it refuses with the
// instruction and its address and lets the process run on untraced; memory
// it cannot see twice it does not watch; the fault floor it measures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lazy_library.h"
#include "tests/loaded_libraries.h"
#include "trace/page_tracer.h"

#if defined(__x86_64__)
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct SharedPage {
  int fd = -1;
  std::uint8_t* p = nullptr;
  // Below 4 GiB where asked, for 32-bit addresses.
  explicit SharedPage(int low = 0) {
    fd = memfd_create("tracer", 0);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return;
    void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | low, fd, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
  }
  ~SharedPage() {
    if (p != nullptr) munmap(p, 4096);
    if (fd >= 0) close(fd);
  }
};

std::vector<std::string> records() {
  return trace::toText(std::vector<trace::BusAccess>(trace::recorded(), trace::recorded() + trace::recordedCount()));
}

// Copies 4 bytes from the window at src to dst with an instruction the
// tracer does not emulate; returns the instruction's address.
std::uintptr_t copyWithX87(const void* src, void* dst) {
  std::uintptr_t at;
  asm volatile("lea 1f(%%rip), %0\n1:\tflds (%1)\n\tfstps (%2)" : "=&r"(at) : "r"(src), "r"(dst) : "memory");
  return at;
}
std::uintptr_t copyWithShift(void* window) {
  std::uintptr_t at;
  asm volatile("lea 1f(%%rip), %0\n1:\tshll $4, (%1)" : "=&r"(at) : "r"(window) : "memory", "cc");
  return at;
}
std::uintptr_t copyWithAvx(const void* src, void* dst) {
  std::uintptr_t at;
  asm volatile("lea 1f(%%rip), %0\n1:\tvmovdqu (%1), %%ymm0\n\tvmovdqu %%ymm0, (%2)\n\tvzeroupper"
               : "=&r"(at)
               : "r"(src), "r"(dst)
               : "memory", "xmm0");
  return at;
}

std::uintptr_t loadThroughFs(const void* src, void* dst) {
  std::uintptr_t at, fsBase;
  asm volatile("mov %%fs:0, %0" : "=r"(fsBase));  // the thread block points to itself
  std::uint32_t v;
  asm volatile("lea 1f(%%rip), %0\n1:\tmovl %%fs:(%2), %1"
               : "=&r"(at), "=&r"(v)
               : "r"(reinterpret_cast<std::uintptr_t>(src) - fsBase)
               : "memory");
  std::memcpy(dst, &v, 4);
  return at;
}
std::uintptr_t loadWith32BitAddress(const void* src, void* dst) {
  std::uintptr_t at;
  std::uint32_t v;
  asm volatile("lea 1f(%%rip), %0\n1:\tmovl (%k2), %1" : "=&r"(at), "=&r"(v) : "r"(src) : "memory");
  std::memcpy(dst, &v, 4);
  return at;
}

std::string hex(std::uintptr_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(v));
  return b;
}

// The disassembler library is no part of a program's start-up (a run that
// traces no window never pays for it): the loader does not load it with this
// program; the first tracer does, and decodes with it.
TEST(PageTracer, TheDisassemblerLoadsWithTheFirstTracer) {
  const std::string listed = librariesAtStart();
  EXPECT_NE(listed.find("libc.so"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("libcapstone"), std::string::npos) << listed;
  SharedPage window;
  ASSERT_NE(window.p, nullptr);
  {
    trace::PageTracer tracer;
    ASSERT_TRUE(tracer.watch(window.p, 4096, trace::Kind::IsaWindow)) << tracer.error();
    tracer.arm();
    *reinterpret_cast<volatile std::uint16_t*>(window.p + 6) = 0x1234;
    tracer.disarm();
    EXPECT_FALSE(tracer.refused()) << tracer.refusal();
    EXPECT_EQ(tracer.seen(), 1u);  // decoded and made by the tracer
  }
  EXPECT_TRUE(mappedNow("libcapstone"));
  EXPECT_EQ(window.p[6] | window.p[7] << 8, 0x1234);
}

// A library loaded on first use is taken only with every function it is
// asked for: one it lacks (another version of it) is refused, saying which,
// not handed on as a null function to be called; no file that loads is
// refused, saying why.
TEST(PageTracer, ALazyLibraryLackingAFunctionIsRefused) {
  lazy::Library absent("test");
  const char* const none[] = {"libno-such-library.so.9", nullptr};
  EXPECT_FALSE(absent.load(none));
  EXPECT_NE(std::strstr(absent.why, "cannot load the test library"), nullptr) << absent.why;
  lazy::Library lib("test");
  const char* const names[] = {"libno-such-library.so.9", "libc.so.6", nullptr};
  ASSERT_TRUE(lib.load(names)) << lib.why;
  std::size_t (*length)(const char*) = nullptr;
  EXPECT_TRUE(lib.find("strlen", length));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  int (*missing)(int) = nullptr;
  EXPECT_FALSE(lib.find("no_such_function_here", missing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_STREQ(lib.why, "the test library has no no_such_function_here");
}

TEST(PageTracer, RefusesWhatItCannotEmulateNamingItAndTheProcessLives) {
  if (!trace::PageTracer::available()) GTEST_SKIP() << "the page tracer is built for Linux x86_64 only";
  struct Refused {
    const char* name;
    const char* text;  // as the decoder prints it
    const char* also;  // and further on in it
    std::uintptr_t (*run)(std::uint8_t* window, std::uint8_t* out);
    std::uint32_t wantOut, wantWindow;  // the first word of out and of the window afterwards
  };
  const Refused cases[] = {
      {"x87 load", "fld dword ptr [", "]", [](std::uint8_t* w, std::uint8_t* o) { return copyWithX87(w, o); },
       0x40490fdb, 0x40490fdb},
      {"shift of memory", "shl dword ptr [", "], 4", [](std::uint8_t* w, std::uint8_t*) { return copyWithShift(w); }, 0,
       0x0490fdb0},
      {"AVX 32-byte load", "vmovdqu ymm0, ymmword ptr [", "]",
       [](std::uint8_t* w, std::uint8_t* o) { return copyWithAvx(w, o); }, 0x40490fdb, 0x40490fdb},
      {"FS-based address", "mov ", "dword ptr fs:[",
       [](std::uint8_t* w, std::uint8_t* o) { return loadThroughFs(w, o); }, 0x40490fdb, 0x40490fdb},
      {"32-bit address", "mov ", "dword ptr [e",
       [](std::uint8_t* w, std::uint8_t* o) { return loadWith32BitAddress(w, o); }, 0x40490fdb, 0x40490fdb},
  };
  SharedPage window(MAP_32BIT);
  ASSERT_NE(window.p, nullptr);
  trace::reserve(16);
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::strncmp(c.text, "vmov", 4) == 0 && !__builtin_cpu_supports("avx")) continue;
    std::memset(window.p, 0, 4096);
    const std::uint32_t pi = 0x40490fdb;  // 3.14159274f
    std::memcpy(window.p, &pi, 4);
    alignas(32) std::uint8_t out[32] = {};
    trace::clearRecords();
    trace::PageTracer tracer;
    ASSERT_TRUE(tracer.watch(window.p, 4096, trace::Kind::IsaWindow));
    trace::setRecording(true);
    tracer.arm();
    *reinterpret_cast<volatile std::uint16_t*>(window.p + 0x10) = 0xBEEF;  // traced
    const std::uintptr_t at = c.run(window.p, out);
    const std::uint16_t after = *reinterpret_cast<volatile std::uint16_t*>(window.p + 0x10);  // untraced
    const bool armedAfter = tracer.armed();
    tracer.arm();  // stays disarmed
    const std::uint8_t again = *reinterpret_cast<volatile std::uint8_t*>(window.p + 0x20);
    tracer.disarm();
    trace::setRecording(false);
    EXPECT_TRUE(tracer.refused());
    EXPECT_FALSE(armedAfter);
    const std::string message = tracer.refusal();
    const std::size_t text = message.find(std::string("'") + c.text);
    EXPECT_NE(text, std::string::npos) << message;
    EXPECT_NE(message.find(c.also, text), std::string::npos) << message;
    EXPECT_NE(message.find(" at " + hex(at) + ":"), std::string::npos) << message << " (want " << hex(at) << ")";
    // Only the access before it; the instruction itself ran untraced, right.
    EXPECT_EQ(records(), std::vector<std::string>{"isa W16 0x0010=0xbeef"});
    std::uint32_t outWord, windowWord;
    std::memcpy(&outWord, out, 4);
    std::memcpy(&windowWord, window.p, 4);
    EXPECT_EQ(outWord, c.wantOut);
    EXPECT_EQ(windowWord, c.wantWindow);
    EXPECT_EQ(after, 0xBEEF);
    EXPECT_EQ(again, 0);
  }
}

TEST(PageTracer, WatchesSharedMappingsOnlyAndSaysWhy) {
  if (!trace::PageTracer::available()) GTEST_SKIP() << "the page tracer is built for Linux x86_64 only";
  trace::PageTracer tracer;
  void* priv = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(priv, MAP_FAILED);
  EXPECT_FALSE(tracer.watch(priv, 4096, trace::Kind::Pci));
  EXPECT_NE(tracer.error().find("MAP_SHARED"), std::string::npos) << tracer.error();
  SharedPage shared;
  ASSERT_NE(shared.p, nullptr);
  EXPECT_FALSE(tracer.watch(shared.p + 8, 64, trace::Kind::Pci));
  EXPECT_NE(tracer.error().find("page"), std::string::npos) << tracer.error();
  EXPECT_TRUE(tracer.watch(shared.p, 4096, trace::Kind::Pci)) << tracer.error();
  // The private page stayed ordinary memory.
  tracer.arm();
  static_cast<volatile std::uint8_t*>(priv)[0] = 1;
  tracer.disarm();
  EXPECT_EQ(tracer.seen(), 0u);
  munmap(priv, 4096);
}

TEST(PageTracer, MeasuresTheFaultFloorAndTracesOnAfterIt) {
  if (!trace::PageTracer::available()) GTEST_SKIP() << "the page tracer is built for Linux x86_64 only";
  SharedPage window;
  ASSERT_NE(window.p, nullptr);
  trace::reserve(4);
  trace::clearRecords();
  trace::PageTracer tracer;
  ASSERT_TRUE(tracer.watch(window.p, 4096, trace::Kind::IsaWindow));
  EXPECT_GT(tracer.faultFloorNanos(100), 0.0);
  trace::setRecording(true);
  tracer.arm();
  *reinterpret_cast<volatile std::uint32_t*>(window.p + 4) = 0x12345678;
  tracer.disarm();
  trace::setRecording(false);
  EXPECT_EQ(records(), std::vector<std::string>{"isa W32 0x0004=0x12345678"});
  EXPECT_FALSE(tracer.refused());
}

}  // namespace

#endif
