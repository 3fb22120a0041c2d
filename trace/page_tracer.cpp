#include "page_tracer.h"

#if defined(__x86_64__) && defined(__linux__)
#define IODRV_PAGE_TRACER 1
#include <capstone/capstone.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#endif

#include <cstring>

namespace trace {

#if IODRV_PAGE_TRACER
namespace {

struct Range {
  std::uintptr_t begin, end;
  Kind kind;
};
constexpr int kMaxRanges = 8;
constexpr std::uint64_t kTrapFlag = 0x100;

Range g_ranges[kMaxRanges];
int g_rangeCount = 0;
std::uint64_t g_seen = 0;
std::uint64_t g_nanos = 0;
bool g_armed = false;
csh g_capstone = 0;
cs_insn* g_insn = nullptr;
struct sigaction g_oldSegv, g_oldTrap;

struct Pending {
  bool active;
  int range;
  std::uintptr_t address;
  int bytes;
  bool write;
  std::uint32_t value;
} g_pending;

std::uint64_t now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void protectAll(int prot) {
  for (int i = 0; i < g_rangeCount; ++i)
    mprotect(reinterpret_cast<void*>(g_ranges[i].begin), g_ranges[i].end - g_ranges[i].begin, prot);
}

// The page(s) one access touches, opened for it or closed again.
void openPages(std::uintptr_t address, int bytes, int prot) {
  const std::uintptr_t first = address & ~std::uintptr_t{4095};
  const std::uintptr_t last = (address + static_cast<std::uintptr_t>(bytes) - 1) & ~std::uintptr_t{4095};
  mprotect(reinterpret_cast<void*>(first), last - first + 4096, prot);
}

int rangeOf(std::uintptr_t a) {
  for (int i = 0; i < g_rangeCount; ++i)
    if (a >= g_ranges[i].begin && a < g_ranges[i].end) return i;
  return -1;
}

// The width of the instruction's memory operand, in bytes (4 if unknown).
int operandBytes(const std::uint8_t* code) {
  const std::uint8_t* p = code;
  std::size_t size = 16;
  std::uint64_t address = reinterpret_cast<std::uint64_t>(code);
  if (!cs_disasm_iter(g_capstone, &p, &size, &address, g_insn)) return 4;
  const cs_x86& x = g_insn->detail->x86;
  for (int i = 0; i < x.op_count; ++i)
    if (x.operands[i].type == X86_OP_MEM) return x.operands[i].size;
  return 4;
}

std::uint32_t load(std::uintptr_t a, int bytes) {
  std::uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void*>(a), bytes < 4 ? static_cast<std::size_t>(bytes) : 4);
  return v;
}

void handOn(int sig, const struct sigaction& old) {
  // Not ours: the previous handler sees the same fault when it recurs.
  sigaction(sig, &old, nullptr);
}

void onSegv(int, siginfo_t* si, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const auto address = reinterpret_cast<std::uintptr_t>(si->si_addr);
  const int range = g_armed ? rangeOf(address) : -1;
  if (range < 0 || g_pending.active) {
    handOn(SIGSEGV, g_oldSegv);
    return;
  }
  const std::uint64_t t0 = now();
  const auto* rip = reinterpret_cast<const std::uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]);
  const bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  const int bytes = operandBytes(rip);
  openPages(address, bytes, PROT_READ | PROT_WRITE);
  g_pending = {true, range, address, bytes, write, write ? 0 : load(address, bytes)};
  uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  g_nanos += now() - t0;
}

void onTrap(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!g_pending.active) {
    handOn(SIGTRAP, g_oldTrap);
    return;
  }
  const std::uint64_t t0 = now();
  uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(kTrapFlag);
  const Range& r = g_ranges[g_pending.range];
  const std::uint32_t value = g_pending.write ? load(g_pending.address, g_pending.bytes) : g_pending.value;
  const std::uint32_t mask = g_pending.bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * g_pending.bytes)) - 1;
  ++g_seen;
  record(BusAccess{r.kind, g_pending.write, static_cast<std::uint8_t>(8 * g_pending.bytes),
                   static_cast<std::uint32_t>(g_pending.address - r.begin), value & mask});
  g_pending.active = false;
  if (g_armed) openPages(g_pending.address, g_pending.bytes, PROT_NONE);
  g_nanos += now() - t0;
}

} // namespace

bool PageTracer::available() { return true; }

PageTracer::PageTracer() {
  g_seen = 0;
  g_nanos = 0;
  g_rangeCount = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &g_capstone) == CS_ERR_OK) {
    cs_option(g_capstone, CS_OPT_DETAIL, CS_OPT_ON);
    g_insn = cs_malloc(g_capstone);
  }
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = onSegv;
  sigaction(SIGSEGV, &sa, &g_oldSegv);
  sa.sa_sigaction = onTrap;
  sigaction(SIGTRAP, &sa, &g_oldTrap);
}

PageTracer::~PageTracer() {
  disarm();
  sigaction(SIGSEGV, &g_oldSegv, nullptr);
  sigaction(SIGTRAP, &g_oldTrap, nullptr);
  if (g_insn != nullptr) cs_free(g_insn, 1);
  if (g_capstone != 0) cs_close(&g_capstone);
  g_insn = nullptr;
  g_capstone = 0;
  g_rangeCount = 0;
}

bool PageTracer::watch(void* begin, std::size_t size, Kind kind) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  if (g_rangeCount == kMaxRanges || b % 4096 != 0 || g_capstone == 0) return false;
  g_ranges[g_rangeCount++] = Range{b, b + ((size + 4095) & ~std::size_t{4095}), kind};
  if (armed_) protectAll(PROT_NONE);
  return true;
}

void PageTracer::unwatchAll() {
  disarm();
  g_rangeCount = 0;
}

void PageTracer::arm() {
  armed_ = g_armed = true;
  protectAll(PROT_NONE);
}

void PageTracer::disarm() {
  armed_ = g_armed = false;
  protectAll(PROT_READ | PROT_WRITE);
}

std::uint64_t PageTracer::seen() const { return g_seen; }
std::uint64_t PageTracer::handlerNanos() const { return g_nanos; }

#else

bool PageTracer::available() { return false; }
PageTracer::PageTracer() {}
PageTracer::~PageTracer() {}
bool PageTracer::watch(void*, std::size_t, Kind) { return false; }
void PageTracer::unwatchAll() {}
void PageTracer::arm() {}
void PageTracer::disarm() {}
std::uint64_t PageTracer::seen() const { return 0; }
std::uint64_t PageTracer::handlerNanos() const { return 0; }

#endif

} // namespace trace
