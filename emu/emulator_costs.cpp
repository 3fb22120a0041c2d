// iodrv-emu-costs: what the installed Unicorn charges for the things a DLL
// call on the emulated CPU is made of, each timed in a loop of guest code
// against the same loop without it, in one run:
//  - a guest load or store, by the way its memory is mapped: plain memory
//    (uc_mem_map_ptr), a region of callbacks (uc_mmio_map), and write-through
//    memory as the engine maps its stack and data (plain memory made
//    read-only with uc_mem_protect, the protection hook making each store),
//    with the allocations the emulator makes per store;
//  - the same with a memory hook installed on another range, with the page
//    written through uc_mem_write first, with translated code on the page,
//    and with the accessed region above 64 others instead of the lowest;
//  - an empty call, with the stop address (where the emulator drops the
//    translations after each run) mapped or never mapped.
// --check runs each case briefly and fails unless the allocations and the
// stored values are what the engine's design relies on (no timing).
#include <sys/mman.h>
#include <time.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/counting_malloc.h"

namespace {

constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint8_t kReturnInterrupt = 0x2F;

std::uint64_t nowNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

enum class Map { Plain, Callbacks, WriteThrough };
enum class Op { None, Load, Store };

struct Case {
  Map map;
  bool otherHooked = false;   // a memory hook on a range the loop does not touch
  bool writtenFirst = false;  // the page written with uc_mem_write before the loop
  bool codeOnPage = false;    // the loop's own code on the accessed page
  int regionsBelow = 0;       // single-page regions mapped below the accessed one
  int hookDeleted = 0;        // a memory hook added and deleted before the code was translated: 1, with no
                              // run in between; 2, with an empty run after the deletion
};

// Guest memory of one case: host memory at the same addresses.
struct Guest {
  uc_engine* uc = nullptr;
  unsigned char* host = nullptr;
  std::uint32_t base = 0;  // guest address of host[0]
  std::size_t size = 0;
  ~Guest() {
    if (uc != nullptr) uc_close(uc);
    if (host != nullptr) munmap(host, size);
  }
};

bool writeThroughStore(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* g) {
  auto* guest = static_cast<Guest*>(g);
  if (type != UC_MEM_WRITE_PROT || size <= 0 || size > 8) return false;
  std::memcpy(guest->host + (address - guest->base), &value, static_cast<std::size_t>(size));
  return true;
}
std::uint64_t callbackRead(uc_engine*, std::uint64_t offset, unsigned size, void* at) {
  std::uint64_t v = 0;
  std::memcpy(&v, static_cast<unsigned char*>(at) + offset, size <= 8 ? size : 8);
  return v;
}
void callbackWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* at) {
  std::memcpy(static_cast<unsigned char*>(at) + offset, &value, size <= 8 ? size : 8);
}
void noAccess(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*) {}
void stopAtReturn(uc_engine* uc, std::uint32_t, void*) { uc_emu_stop(uc); }

// Layout, in pages from base: [0, 64) single-page regions when asked for,
// 64 the accessed page (or 66 when regions lie below it), 65 the code.
struct Loop {
  Guest g;
  std::uint32_t code = 0, data = 0, end = 0;
  bool ok = false;
};

bool makeLoop(const Case& c, Op op, std::uint32_t n, Loop& l) {
  Guest& g = l.g;
  g.size = 80 * kPage;
  void* m = mmap(nullptr, g.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED) return false;
  g.host = static_cast<unsigned char*>(m);
  g.base = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m));
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &g.uc) != UC_ERR_OK) return false;
  const std::uint32_t dataPage = c.regionsBelow > 0 ? 66 : 64;
  l.code = g.base + 65 * kPage;
  l.data = c.codeOnPage ? l.code + 0x800 : g.base + dataPage * kPage;
  for (int i = 0; i < c.regionsBelow; ++i)
    uc_mem_map_ptr(g.uc, g.base + static_cast<std::uint32_t>(i) * kPage, kPage, UC_PROT_ALL, g.host + i * kPage);
  uc_mem_map_ptr(g.uc, l.code, kPage, UC_PROT_ALL, g.host + 65 * kPage);
  if (!c.codeOnPage) {
    const std::uint32_t d = g.base + dataPage * kPage;
    unsigned char* h = g.host + dataPage * kPage;
    if (c.map == Map::Callbacks) {
      uc_mmio_map(g.uc, d, kPage, callbackRead, h, callbackWrite, h);
    } else {
      uc_mem_map_ptr(g.uc, d, kPage, UC_PROT_ALL, h);
      if (c.map == Map::WriteThrough) uc_mem_protect(g.uc, d, kPage, UC_PROT_READ);
    }
  }
  uc_hook h;
  uc_hook_add(g.uc, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(writeThroughStore), &g, 1, 0);
  uc_hook_add(g.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(stopAtReturn), nullptr, 1, 0);
  if (c.otherHooked)
    uc_hook_add(g.uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(noAccess), nullptr, 0x10,
                0x1F);
  if (c.hookDeleted != 0) {
    uc_hook_add(g.uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(noAccess), nullptr, 0x10, 0x1F);
    uc_hook_del(g.uc, h);
    if (c.hookDeleted == 2) {
      g.host[65 * kPage + 0x800] = 0xCD;  // int 2Fh, stopping at once, away from the loop
      g.host[65 * kPage + 0x801] = kReturnInterrupt;
      uc_emu_start(g.uc, g.base + 65 * kPage + 0x800, g.base + (1u << 20), 0, 0);
    }
  }
  if (c.writtenFirst) {
    std::vector<unsigned char> page(kPage, 0);
    uc_mem_write(g.uc, l.data & ~(kPage - 1), page.data(), page.size());
  }
  // mov ebx, data; mov ecx, n; loop: op; sub ecx, 1; jnz loop; int 2Fh
  unsigned char* p = g.host + 65 * kPage;
  std::size_t i = 0;
  p[i++] = 0xBB;
  std::memcpy(p + i, &l.data, 4);
  i += 4;
  p[i++] = 0xB9;
  std::memcpy(p + i, &n, 4);
  i += 4;
  const std::size_t top = i;
  const unsigned char load[] = {0x8B, 0x03}, store[] = {0x89, 0x0B}, none[] = {0x89, 0xCA};  // mov edx, ecx
  const unsigned char* body = op == Op::Load ? load : op == Op::Store ? store : none;
  p[i++] = body[0];
  p[i++] = body[1];
  p[i++] = 0x83;  // sub ecx, 1
  p[i++] = 0xE9;
  p[i++] = 0x01;
  p[i++] = 0x75;  // jnz top
  p[i] = static_cast<unsigned char>(static_cast<int>(top) - static_cast<int>(i + 1));
  ++i;
  p[i++] = 0xCD;
  p[i++] = kReturnInterrupt;
  l.end = l.code + static_cast<std::uint32_t>(i);
  l.ok = true;
  return true;
}

struct Result {
  double nanos = 0;            // per iteration
  double allocations = 0;      // per iteration
  bool stored = true;          // the last store reached host memory
};

Result runLoop(const Case& c, Op op, std::uint32_t n) {
  Loop l;
  Result r;
  if (!makeLoop(c, op, n, l)) {
    r.stored = false;
    return r;
  }
  // Once to translate the code, then timed.
  uc_emu_start(l.g.uc, l.code, l.end + 0x100000, 0, 0);
  std::memset(l.g.host + (l.data - l.g.base), 0, 4);
  counting_malloc::allocations = 0;
  counting_malloc::counting = true;
  const std::uint64_t t0 = nowNanos();
  uc_emu_start(l.g.uc, l.code, l.end + 0x100000, 0, 0);
  const std::uint64_t t1 = nowNanos();
  counting_malloc::counting = false;
  r.nanos = static_cast<double>(t1 - t0) / n;
  r.allocations = static_cast<double>(counting_malloc::allocations.load()) / n;
  if (op == Op::Store) {
    std::uint32_t v = 0;
    std::memcpy(&v, l.g.host + (l.data - l.g.base), 4);
    r.stored = v == 1;  // ECX at the last store
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An empty guest call as the engine makes one: registers set, a start, the
// function's ret to a stub whose interrupt stops the run.
double emptyCallNanos(bool stopMapped, int calls, double* allocations) {
  Guest g;
  g.size = 16 * kPage;
  void* m = mmap(nullptr, g.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED || uc_open(UC_ARCH_X86, UC_MODE_32, &g.uc) != UC_ERR_OK) return 0;
  g.host = static_cast<unsigned char*>(m);
  g.base = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m));
  // Pages: 0 the function, 1 the return stub, 2 the stop address, 4.. the
  // stack, all in one region; or the stop address 1 MiB above them, never
  // mapped.
  uc_mem_map_ptr(g.uc, g.base, g.size, UC_PROT_ALL, g.host);
  g.host[0] = 0xC3;  // ret
  g.host[kPage] = 0xCD;
  g.host[kPage + 1] = kReturnInterrupt;
  g.host[2 * kPage] = 0xF4;
  uc_hook h;
  uc_hook_add(g.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(stopAtReturn), nullptr, 1, 0);
  const std::uint32_t stub = g.base + kPage, top = g.base + 12 * kPage - 16;
  const std::uint32_t stop = stopMapped ? g.base + 2 * kPage : g.base + (1u << 20);
  std::uint64_t t0 = 0;
  for (int i = -1; i < calls; ++i) {
    if (i == 0) {
      counting_malloc::allocations = 0;
      counting_malloc::counting = true;
      t0 = nowNanos();
    }
    std::memcpy(g.host + (top - g.base), &stub, 4);
    const std::uint32_t flags = 0x202, zero = 0;
    uc_reg_write(g.uc, UC_X86_REG_ESP, &top);
    uc_reg_write(g.uc, UC_X86_REG_EFLAGS, &flags);
    uc_reg_write(g.uc, UC_X86_REG_EAX, &zero);
    uc_emu_start(g.uc, g.base, stop, 0, 0);
  }
  const std::uint64_t t1 = nowNanos();
  counting_malloc::counting = false;
  *allocations = static_cast<double>(counting_malloc::allocations.load()) / calls;
  return static_cast<double>(t1 - t0) / calls;
}

struct Row {
  const char* name;
  Case c;
};

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  if (argc > 1 && !check) {
    std::fprintf(stderr, "usage: iodrv-emu-costs [--check]\n");
    return 2;
  }
  const Row rows[] = {
      {"plain memory (uc_mem_map_ptr)", {Map::Plain}},
      {"plain, another range hooked", {Map::Plain, true}},
      {"plain, page written by uc_mem_write", {Map::Plain, false, true}},
      {"plain, the loop's code on the page", {Map::Plain, false, false, true}},
      {"callbacks (uc_mmio_map)", {Map::Callbacks}},
      {"callbacks, above 64 regions", {Map::Callbacks, false, false, false, 64}},
      {"write-through (read-only, hook stores)", {Map::WriteThrough}},
      {"write-through, another range hooked", {Map::WriteThrough, true}},
      {"write-through, above 64 regions", {Map::WriteThrough, false, false, false, 64}},
      {"write-through, a hook deleted, no run since", {Map::WriteThrough, false, false, false, 0, 1}},
      {"write-through, a hook deleted, an empty run", {Map::WriteThrough, false, false, false, 0, 2}},
  };
  const std::uint32_t n = check ? 1000 : 200000;
  const int runs = check ? 1 : 5;
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d.%d", UC_VERSION_MAJOR, UC_VERSION_MINOR, UC_VERSION_PATCH);
  if (!check) {
    std::vector<double> empty;
    for (int r = 0; r < runs; ++r) empty.push_back(runLoop(rows[0].c, Op::None, n).nanos);
    std::printf("Unicorn %s: one guest load or store, in ns of thread CPU time (median of %d loops of %u, less\n"
                "the same loop without it: %.1f ns per iteration), and the emulator's allocations per store\n",
                version, runs, n, median(empty));
    std::printf("  %-44s %8s %8s %12s\n", "memory", "load", "store", "allocations");
    for (const Row& row : rows) {
      std::vector<double> loads, stores, base;
      double allocations = 0;
      for (int r = 0; r < runs; ++r) {
        base.push_back(runLoop(row.c, Op::None, n).nanos);
        loads.push_back(runLoop(row.c, Op::Load, n).nanos);
        const Result s = runLoop(row.c, Op::Store, n);
        stores.push_back(s.nanos);
        allocations = s.allocations;
      }
      const double b = median(base);
      std::printf("  %-44s %8.1f %8.1f %12.1f\n", row.name, median(loads) - b, median(stores) - b, allocations);
    }
    const int calls = 20000;
    std::vector<double> mapped, unmapped;
    double mappedAllocations = 0, unmappedAllocations = 0;
    for (int r = 0; r < runs; ++r) {
      mapped.push_back(emptyCallNanos(true, calls, &mappedAllocations));
      unmapped.push_back(emptyCallNanos(false, calls, &unmappedAllocations));
    }
    std::printf(
        "an empty call (registers set, start, ret to a stub that stops the run), ns, median of %d runs of %d,\n"
        "and the emulator's allocations per call:\n"
        "  stop address on a page of its own, mapped with the code and stack  %8.0f %6.1f\n"
        "  stop address never mapped                                           %8.0f %6.1f\n",
        runs, calls, median(mapped), mappedAllocations, median(unmapped), unmappedAllocations);
    return 0;
  }
  // --check: what the engine's mapping relies on.
  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::printf("FAIL: %s\n", what.c_str());
      ++failures;
    }
  };
  for (const Row& row : rows) {
    const Result s = runLoop(row.c, Op::Store, n);
    expect(s.stored, std::string(row.name) + ": the store did not reach host memory");
    if (row.c.map == Map::Plain)
      expect(s.allocations >= 1, std::string(row.name) + ": a store no longer allocates (the engine's notes are stale)");
    else
      expect(s.allocations == 0, std::string(row.name) + ": a store allocates");
  }
  std::printf("iodrv-emu-costs --check: %d failed, Unicorn %s\n", failures, version);
  return failures == 0 ? 0 : 1;
}
