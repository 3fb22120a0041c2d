#include "pe_engine.h"

#include <errno.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host_memory.h"
#include "pe_image.h"

namespace emu {

namespace {

constexpr std::uint32_t kPage = 0x1000;
constexpr std::size_t kArenaSize = 16u << 20;
constexpr std::uint32_t kStubSize = 16;
constexpr std::uint32_t kCodeArea = 0x10000;  // stubs and guest-code stand-ins

// The full path of a file, as Windows gives a module's file name: a DLL that
// finds its neighbours through GetModuleFileNameA (the recording proxy) must
// not get a path relative to a folder it knows nothing of.
std::string fullPath(const std::string& path) {
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) return path;
  std::string s = full;
  std::free(full);
  return s;
}
constexpr std::uint32_t kCounters = kPage / 4;
constexpr std::uint32_t kStackSize = 1u << 20;
constexpr std::uint32_t kHeapSize = 4u << 20;
constexpr std::uint8_t kStubInterrupt = 0x2E;
constexpr std::uint32_t kInterruptFlag = 1u << 9;
constexpr std::uint8_t kReturnInterrupt = 0x2F;  // the return stub's

std::uint32_t pageDown(std::uint64_t a) { return static_cast<std::uint32_t>(a & ~std::uint64_t{kPage - 1}); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// The host's access to one page: 0 none, else UC_PROT_*. Asking the kernel
// to fill the page tables for reading (writing) succeeds exactly when the page
// is mapped readable (writable); one system call each, where reading
// /proc/self/maps would cost a walk of every mapping of the process.
std::uint32_t hostPageProtection(std::uint64_t page) {
  void* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(page));
  if (madvise(p, kPage, MADV_POPULATE_READ) != 0) return 0;
  std::uint32_t prot = UC_PROT_READ | UC_PROT_EXEC;
  if (madvise(p, kPage, MADV_POPULATE_WRITE) == 0) prot |= UC_PROT_WRITE;
  return prot;
}

// A flat segment descriptor.
std::uint64_t descriptor(std::uint32_t base, std::uint32_t limit, std::uint8_t access, std::uint8_t flags) {
  std::uint64_t d = limit & 0xFFFF;
  d |= static_cast<std::uint64_t>(base & 0xFFFFFF) << 16;
  d |= static_cast<std::uint64_t>(access) << 40;
  d |= static_cast<std::uint64_t>((limit >> 16) & 0xF) << 48;
  d |= static_cast<std::uint64_t>(flags & 0xF) << 52;
  d |= static_cast<std::uint64_t>(base >> 24) << 56;
  return d;
}

// The engine's memory, below every other mapping the guest is likely to
// touch where it can: the emulator finds the region of each slow-path access
// by a binary search over all its regions, unless it is the lowest one, and
// the arena's lowest region is the guest's stack. Host memory handed out
// with MAP_32BIT starts at 1 GiB, so the arena goes below it if there is
// room there. An inaccessible page stays below it, so a guest stack that
// overflows faults. Returns the arena (after that page).
unsigned char* lowArena() {
  constexpr std::size_t kSize = kArenaSize + kPage;
  constexpr std::uintptr_t kLowest = 16u << 20, kBelow = 1u << 30;
  void* m = MAP_FAILED;
  for (std::uintptr_t at = kLowest; m == MAP_FAILED && at + kSize <= kBelow; at += kSize) {
    void* want = reinterpret_cast<void*>(at);
    m = mmap(want, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m != MAP_FAILED && m != want) {  // a kernel that takes the address as a hint only
      munmap(m, kSize);
      m = MAP_FAILED;
    }
  }
  if (m == MAP_FAILED) m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  mprotect(m, kPage, PROT_NONE);
  return static_cast<unsigned char*>(m) + kPage;
}

}  // namespace

bool guestVisible(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a != 0 && a < (std::uint64_t{1} << 32);
}

// Marks a hook's or stand-in's time as the host side's.
struct HostSide {
  bool was = emulatorRunning;
  HostSide() { emulatorRunning = false; }
  ~HostSide() { emulatorRunning = was; }
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;
};

struct EngineHooks {
  static void interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
    const HostSide host;
    auto* e = static_cast<Engine*>(user);
    std::uint32_t eip = 0, eax = 0, esp = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (intno == kReturnInterrupt && eip == e->returnStub_ + 2) {
      e->returned_ = true;
      uc_emu_stop(uc);
      return;
    }
    if (intno != kStubInterrupt) {
      e->stop("guest raised interrupt " + std::to_string(intno) + " at EIP " + hex(eip) + e->where(eip));
      return;
    }
    uc_reg_read(uc, UC_X86_REG_EAX, &eax);
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    if (eax >= e->stubs_.size()) {
      e->stop("unknown stand-in " + std::to_string(eax) + " at EIP " + hex(eip));
      return;
    }
    std::uint32_t args[12] = {};
    if (esp >= e->stackBase_ && esp + 4 + sizeof args <= e->stackBase_ + kStackSize)
      std::memcpy(args, hostPtr(esp + 4), sizeof args);
    else
      uc_mem_read(uc, esp + 4, args, sizeof args);
    const Engine::Stub& s = e->stubs_[eax];
    ++e->stubCalls_[eax];
    const std::uint32_t result = s.fn(*e, args);
    uc_reg_write(uc, UC_X86_REG_EAX, &result);
  }

  static bool unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    const HostSide host;
    auto* e = static_cast<Engine*>(user);
    const bool write = type == UC_MEM_WRITE_UNMAPPED;
    if (type != UC_MEM_FETCH_UNMAPPED && address < (std::uint64_t{1} << 32) &&
        e->ensureMapped(static_cast<GuestAddr>(address), static_cast<std::uint32_t>(size), write))
      return true;
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "fetch" : write ? "write" : "read";
    e->fault_ = std::string("guest ") + what + " of " + std::to_string(size) + " bytes at unmapped " +
                hex(static_cast<std::uint32_t>(address)) + " (EIP " + hex(eip) + e->where(eip) + ")";
    return false;
  }

  // A store to write-through memory (see Engine::mapWriteThrough), made
  // here; any other access the emulator's protection refuses is a fault.
  static bool protection(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user) {
    auto* e = static_cast<Engine*>(user);
    if (type == UC_MEM_WRITE_PROT && e->storeThrough(address, size, value)) return true;
    const HostSide host;
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    const char* what = type == UC_MEM_WRITE_PROT ? "write" : type == UC_MEM_FETCH_PROT ? "fetch" : "read";
    e->fault_ = std::string("guest ") + what + " of " + std::to_string(size) + " bytes at protected " +
                hex(static_cast<std::uint32_t>(address)) + " (EIP " + hex(eip) + e->where(eip) + ")";
    return false;
  }

  // The budget: counting translated blocks as they run costs a fraction of
  // what counting instructions does (the emulator's instruction count calls
  // back on every instruction). It allocates nothing, so it needs no
  // HostSide.
  static void block(uc_engine* uc, std::uint64_t, std::uint32_t, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (++e->blocksRun_ > e->blockBudget && !e->overBudget_) {
      e->overBudget_ = true;
      uc_emu_stop(uc);
    }
  }

  // Only installed over the traced ranges.
  static void access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* user) {
    const HostSide host;
    auto* e = static_cast<Engine*>(user);
    const auto a = static_cast<GuestAddr>(address);
    GuestAccess rec{type == UC_MEM_WRITE, size * 8, a, 0, e->interruptsOff()};
    if (rec.write) {
      rec.value = static_cast<std::uint32_t>(value);
    } else {
      // Guest memory is the host's at the same address (and mapped: the
      // guest is reading it).
      std::uint32_t v = 0;
      std::memcpy(&v, hostPtr(a), static_cast<std::size_t>(size <= 4 ? size : 4));
      rec.value = v;
    }
    if (size < 4) rec.value &= (1u << (size * 8)) - 1;
    e->record(rec);
  }
};

Engine::Engine() {
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
    error_ = "cannot start the i386 emulator";
    uc_ = nullptr;
    return;
  }
  arena_ = lowArena();
  if (arena_ == nullptr) {
    error_ = "no memory below 4 GiB for the guest";
    return;
  }
  arenaSize_ = kArenaSize;
  setUpCpu();

  releasesSeen_ = hostMemoryReleases.load(std::memory_order_relaxed);

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(EngineHooks::interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(EngineHooks::unmapped), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(EngineHooks::protection), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(EngineHooks::block), this, 1, 0);
}

Engine::~Engine() {
  if (loaded()) unload();
  if (uc_ != nullptr) uc_close(uc_);
  if (arena_ != nullptr) {
    munmap(arena_ - kPage, arenaSize_ + kPage);
    noteHostMemoryReleased();
  }
}

// Guest memory layout in the arena: the stack, the guest's call counters and
// the heap (write-through memory, data only), then the descriptor table and
// thread block, the code of stubs and guest-code stand-ins, then what
// alloc() hands out. Code shares no page with data the guest writes, so no
// guest store drops a translation, and a stack that overflows runs into
// memory the guest cannot reach.
void Engine::setUpCpu() {
  unsigned char* stack = static_cast<unsigned char*>(alloc(kStackSize, kPage));
  stackBase_ = guestAddr(stack);
  stackTop_ = stackBase_ + kStackSize - 256;
  guestCounters_ = static_cast<std::uint32_t*>(alloc(kPage, kPage));
  heapBase_ = heapTop_ = guestAddr(alloc(kHeapSize, kPage));
  heapEnd_ = heapBase_ + kHeapSize;

  unsigned char* sys = static_cast<unsigned char*>(alloc(kPage * 4, kPage));
  const GuestAddr gdt = guestAddr(sys);
  const GuestAddr teb = gdt + kPage;
  const GuestAddr peb = gdt + 2 * kPage;
  const std::uint64_t gdtEntries[] = {
      0, descriptor(0, 0xFFFFF, 0x9A, 0xC),  // 0x08 code, ring 0, flat
      descriptor(0, 0xFFFFF, 0x92, 0xC),     // 0x10 data, ring 0, flat
      descriptor(teb, 0xFFF, 0x92, 0x4),     // 0x18 the thread block (FS)
  };
  std::memcpy(sys, gdtEntries, sizeof gdtEntries);

  // Every call returns to a stub that asks the host to stop the run, so the
  // emulator's stop address is never reached. After each run the emulator
  // drops the translations at that address: at a mapped one, even on a page
  // of its own, that is a search with allocations every time. The stop
  // address is the inaccessible page below the arena, never mapped for the
  // guest, where there is nothing to search (iodrv-emu-costs times both).
  stopAddress_ = guestAddr(arena_) - kPage;

  codeBase_ = guestAddr(alloc(kCodeArea, kPage));
  auto* ret = static_cast<unsigned char*>(code(kStubSize));
  const unsigned char returned[] = {0xCD, kReturnInterrupt, 0xF4};  // int 2Fh (EAX holds the result)
  std::memcpy(ret, returned, sizeof returned);
  returnStub_ = guestAddr(ret);

  // Thread block: no exception handler, the stack, itself at 0x18, the PEB.
  auto* t = reinterpret_cast<std::uint32_t*>(sys + kPage);
  t[0] = 0xFFFFFFFF;
  t[1] = stackTop_;
  t[2] = guestAddr(stack);
  t[0x18 / 4] = teb;
  t[0x24 / 4] = kGuestThreadId;
  t[0x30 / 4] = peb;
  errno_ = guestAddr(sys + 3 * kPage);

  const GuestAddr base = guestAddr(arena_);
  mapWriteThrough(base, heapEnd_ - base);
  uc_mem_map_ptr(uc_, heapEnd_, arenaSize_ - (heapEnd_ - base), UC_PROT_ALL, hostPtr(heapEnd_));

  uc_x86_mmr gdtr{};
  gdtr.base = gdt;
  gdtr.limit = sizeof gdtEntries - 1;
  uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr);
  const std::uint32_t data = 0x10, fs = 0x18;
  uc_reg_write(uc_, UC_X86_REG_DS, &data);
  uc_reg_write(uc_, UC_X86_REG_ES, &data);
  uc_reg_write(uc_, UC_X86_REG_SS, &data);
  uc_reg_write(uc_, UC_X86_REG_GS, &data);
  uc_reg_write(uc_, UC_X86_REG_FS, &fs);
}

// Write-through memory: the guest's loads from it are plain memory accesses
// and the engine makes its stores. On Unicorn 2.0.1 every guest store to
// writable plain memory takes the emulator's slow path: its translation
// table marks every writable RAM page "not dirty", unconditionally, and never
// clears the mark, so each store first looks for translated code to drop on
// its page, with four allocations each time (iodrv-emu-costs counts them).
// A region made read-only with uc_mem_protect is marked "discard writes"
// instead: the emulator calls the protection hook, which makes the store in
// the host memory behind it (storeThrough), and drops its own. So no code may
// run from this memory (it is mapped without execute permission): a store
// would leave its translations stale.
int Engine::mapWriteThrough(GuestAddr at, std::size_t size) {
  uc_err err = uc_mem_map_ptr(uc_, at, size, UC_PROT_ALL, hostPtr(at));
  if (err == UC_ERR_OK) err = uc_mem_protect(uc_, at, size, UC_PROT_READ);
  if (err != UC_ERR_OK) return err;
  writeThrough_.push_back({at, at + static_cast<GuestAddr>(size)});
  return UC_ERR_OK;
}

void Engine::forgetWriteThrough(GuestAddr at, std::size_t size) {
  std::erase_if(writeThrough_, [&](const auto& r) { return r.first >= at && r.first - at < size; });
}

// The guest's store of size bytes at address, when it starts in
// write-through memory and the guest may write all of it (past the end of
// that memory too: the emulator then stores the rest itself, byte by byte,
// and calls back again for each byte in write-through memory).
bool Engine::storeThrough(std::uint64_t address, int size, std::int64_t value) {
  if (size <= 0 || size > 8) return false;
  const std::uint64_t end = address + static_cast<unsigned>(size);
  for (const auto& [begin, stop] : writeThrough_) {
    if (address < begin || address >= stop) continue;
    if (end > stop) {
      const HostSide host;
      if (end > (std::uint64_t{1} << 32) || !ensureMapped(stop, static_cast<std::uint32_t>(end - stop), true))
        return false;
    }
    void* to = hostPtr(static_cast<GuestAddr>(address));
    if (size == 4)
      std::memcpy(to, &value, 4);  // most of them, copied as one word
    else
      std::memcpy(to, &value, static_cast<std::size_t>(size));
    ++callbackStores_;
    return true;
  }
  return false;
}

void* Engine::alloc(std::size_t size, std::size_t align) {
  const std::size_t at = (arenaUsed_ + align - 1) / align * align;
  if (arena_ == nullptr || at + size > arenaSize_) return nullptr;
  arenaUsed_ = at + size;  // never handed out before: still zero from mmap
  return arena_ + at;
}

void* Engine::code(std::size_t size) {
  const std::uint32_t at = (codeUsed_ + 15) & ~15u;
  if (arena_ == nullptr || at + size > kCodeArea) return nullptr;
  codeUsed_ = at + static_cast<std::uint32_t>(size);
  return hostPtr(codeBase_ + at);
}

bool Engine::ownMemory(GuestAddr page) const {
  if (arena_ != nullptr && page >= guestAddr(arena_) && page - guestAddr(arena_) < arenaSize_) return true;
  if (imageBase_ != 0 && page >= imageBase_ && page - imageBase_ < imageHostSize_) return true;
  for (const Image& m : modules_)
    if (page >= m.base && page - m.base < m.hostSize) return true;
  const auto r = reserved_.upper_bound(page);
  return r != reserved_.begin() && page - std::prev(r)->first < std::prev(r)->second;
}

std::string Engine::where(GuestAddr eip) const {
  for (const GuestCode& c : guestCode_)
    if (eip >= c.begin && eip < c.end) return " in " + c.name;
  return "";
}

void Engine::codeChanged(GuestAddr address, std::uint32_t size) {
  uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
}

GuestAddr Engine::heapAlloc(std::uint32_t size) {
  const GuestAddr p = (heapTop_ + 15) & ~15u;
  if (p + std::uint64_t{size} > heapEnd_) return 0;
  heapTop_ = p + size;
  std::memset(hostPtr(p), 0, size);
  hostTouched(p, size, true);
  heapBlocks_[p] = size;
  ++heapLive_;
  return p;
}

GuestAddr Engine::heapRealloc(GuestAddr p, std::uint32_t size) {
  if (p == 0) return heapAlloc(size);
  const auto it = heapBlocks_.find(p);
  if (it == heapBlocks_.end()) {
    stop("realloc of " + hex(p) + ", which the guest heap never handed out");
    return 0;
  }
  const GuestAddr n = heapAlloc(size);
  if (n != 0) {
    hostTouched(p, std::min(size, it->second), false);
    std::memcpy(hostPtr(n), hostPtr(p), std::min(size, it->second));
    hostTouched(n, std::min(size, it->second), true);
  }
  heapFree(p);
  return n;
}

void Engine::heapFree(GuestAddr p) {
  if (p == 0) return;
  if (heapBlocks_.erase(p) == 0) {
    stop("free of " + hex(p) + ", which the guest heap never handed out");
    return;
  }
  --heapLive_;
}

bool Engine::interruptsOff() {
  std::uint32_t flags = 0;
  uc_reg_read(uc_, UC_X86_REG_EFLAGS, &flags);
  return (flags & kInterruptFlag) == 0;
}

void Engine::record(const GuestAccess& a) {
  if (keepAccesses) accesses.push_back(a);
  if (onAccess) onAccess(a);
}

bool Engine::tracing(GuestAddr a) const {
  if (a >= traceBegin_ && a < traceEnd_) return true;
  for (const auto& r : extraRanges_)
    if (a >= r.first && a < r.second) return true;
  return false;
}

void Engine::traceRange(GuestAddr begin, GuestAddr end) {
  traceBegin_ = begin;
  traceEnd_ = end;
  retrace();
}

void Engine::traceAlso(GuestAddr begin, GuestAddr end) {
  for (const auto& r : extraRanges_)
    if (r.first == begin && r.second == end) return;
  extraRanges_.push_back({begin, end});
  retrace();
}

void Engine::traceOn(bool on) {
  if (on == tracingOn_) return;
  tracingOn_ = on;
  retrace();
}

// One memory hook per traced stretch (overlapping ranges merged, so that no
// access is recorded twice). Whether the emulator's code calls out on loads
// and stores at all is settled when it translates, so the translations go.
// (Safe from a stand-in: the emulator runs no translated code while the
// host serves a stub.)
void Engine::retrace() {
  if (uc_ == nullptr) return;
  const bool deleted = !traceHooks_.empty();
  for (std::size_t h : traceHooks_) uc_hook_del(uc_, h);
  traceHooks_.clear();
  // The emulator keeps a deleted hook in its list, marked, until a run ends,
  // and while any memory hook is listed it translates every load and store
  // onto its slow path. Outside a run, a run of the return stub alone clears
  // them before the translations go; inside one, the translations go again
  // once it has ended.
  if (deleted && inRun_) dropAfterRun_ = true;
  if (deleted && !inRun_ && returnStub_ != 0) {
    emulatorRunning = true;
    uc_emu_start(uc_, returnStub_, stopAddress_, 0, 0);
    emulatorRunning = false;
  }
  std::vector<std::pair<GuestAddr, GuestAddr>> ranges;
  if (tracingOn_ && traceBegin_ < traceEnd_) ranges.push_back({traceBegin_, traceEnd_});
  for (const auto& r : extraRanges_)
    if (tracingOn_ && r.first < r.second) ranges.push_back(r);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<GuestAddr, GuestAddr>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  for (const auto& [begin, end] : merged) {
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(EngineHooks::access), this,
                    begin, end - 1) == UC_ERR_OK)
      traceHooks_.push_back(h);
  }
  dropTranslations();
}

// Drops the translations of all guest code: the image's and the engine's (a
// flush of the whole translation cache would clear its gigabyte).
void Engine::dropTranslations() {
  if (arena_ != nullptr) codeChanged(guestAddr(arena_), static_cast<std::uint32_t>(arenaSize_));
  if (imageBase_ != 0) codeChanged(imageBase_, static_cast<std::uint32_t>(imageHostSize_));
}

void Engine::hostTouched(GuestAddr address, std::uint32_t size, bool write) {
  if (traceHooks_.empty()) return;
  for (std::uint64_t a = address; a < std::uint64_t{address} + size; ++a) {
    const auto g = static_cast<GuestAddr>(a);
    if (tracing(g)) record(GuestAccess{write, 8, g, *hostPtr<const std::uint8_t>(g), interruptsOff()});
  }
}

bool Engine::ensureMapped(GuestAddr address, std::uint32_t size, bool write) {
  if (size == 0) return true;
  const std::uint64_t end = std::uint64_t{address} + size;
  if (end > (std::uint64_t{1} << 32)) return false;
  for (std::uint64_t p = pageDown(address); p < end; p += kPage) {
    const auto page = static_cast<GuestAddr>(p);
    if (ownMemory(page)) continue;
    const auto kept = lazy_.find(page);
    if (kept != lazy_.end() && (!write || (kept->second & UC_PROT_WRITE) != 0)) continue;
    const std::uint32_t prot = hostPageProtection(page);
    if (prot == 0 || (write && (prot & UC_PROT_WRITE) == 0)) return false;
    if (kept != lazy_.end()) {
      // Read-only when the guest first touched it, writable now.
      if (uc_mem_protect(uc_, page, kPage, prot) != UC_ERR_OK) return false;
      kept->second = prot;
      continue;
    }
    if (uc_mem_map_ptr(uc_, page, kPage, prot, hostPtr(page)) != UC_ERR_OK) return false;
    lazy_.emplace(page, prot);
  }
  return true;
}

void Engine::forgetHostPages() {
  for (const auto& [page, prot] : lazy_) uc_mem_unmap(uc_, page, kPage);
  lazy_.clear();
}

const char* Engine::guestString(GuestAddr a) {
  if (a == 0) return nullptr;
  for (std::uint64_t p = a;; ++p) {
    if (p >= (std::uint64_t{1} << 32) || !ensureMapped(static_cast<GuestAddr>(p), 1, false)) return nullptr;
    if (*hostPtr<const char>(static_cast<GuestAddr>(p)) == '\0') {
      hostTouched(a, static_cast<std::uint32_t>(p - a + 1), false);
      return hostPtr<const char>(a);
    }
  }
}

void Engine::provide(const std::string& dll, const std::string& name, int argBytes, StandIn fn) {
  imports_[lower(dll) + "!" + name] = Import{dll, name, argBytes, std::move(fn)};
}

void Engine::provideData(const std::string& dll, const std::string& name, GuestAddr address) {
  dataImports_[lower(dll) + "!" + name] = address;
}

GuestAddr Engine::provided(const std::string& dll, const std::string& name) const {
  const auto it = dataImports_.find(lower(dll) + "!" + name);
  return it == dataImports_.end() ? 0 : it->second;
}

StandIn Engine::standIn(const std::string& dll, const std::string& name) const {
  const auto it = imports_.find(lower(dll) + "!" + name);
  return it == imports_.end() ? StandIn() : it->second.fn;
}

void Engine::provideCode(const std::string& dll, const std::string& name, const unsigned char* bytes,
                         std::size_t size) {
  auto* at = static_cast<unsigned char*>(code(size));
  if (at == nullptr || guestCounterCount_ == kCounters || size < 6) return;
  std::memcpy(at, bytes, size);
  std::uint32_t* counter = guestCounters_ + guestCounterCount_++;
  const GuestAddr counterAt = guestAddr(counter);
  std::memcpy(at + 2, &counterAt, 4);
  codeChanged(guestAddr(at), static_cast<std::uint32_t>(size));
  guestCode_.push_back(
      GuestCode{dll + "!" + name, guestAddr(at), guestAddr(at) + static_cast<GuestAddr>(size), counter});
  provideData(dll, name, guestAddr(at));
}

GuestAddr Engine::stub(const std::string& name, StandIn fn, int argBytes) {
  auto* code = static_cast<unsigned char*>(this->code(kStubSize));
  if (code == nullptr) return 0;
  const std::uint32_t index = static_cast<std::uint32_t>(stubs_.size());
  const GuestAddr at = guestAddr(code);
  code[0] = 0xB8;  // mov eax, index
  std::memcpy(code + 1, &index, 4);
  code[5] = 0xCD;  // int 2Eh
  code[6] = kStubInterrupt;
  if (argBytes > 0) {
    code[7] = 0xC2;  // ret n
    code[8] = static_cast<unsigned char>(argBytes);
    code[9] = static_cast<unsigned char>(argBytes >> 8);
  } else {
    code[7] = 0xC3;  // ret
  }
  codeChanged(at, kStubSize);
  stubs_.push_back(Stub{name, std::move(fn), argBytes});
  stubCalls_.push_back(0);
  return at;
}

std::map<std::string, std::uint32_t> Engine::callCounts() const {
  std::map<std::string, std::uint32_t> counts;
  for (std::size_t i = 0; i < stubs_.size(); ++i)
    if (stubCalls_[i] != 0) counts[stubs_[i].name] += stubCalls_[i];
  for (const GuestCode& c : guestCode_)
    if (*c.calls != 0) counts[c.name] += *c.calls;
  return counts;
}

void Engine::clearCallCounts() {
  std::fill(stubCalls_.begin(), stubCalls_.end(), 0u);
  for (const GuestCode& c : guestCode_) *c.calls = 0;
}

void Engine::stop(const std::string& why) {
  if (fault_.empty()) fault_ = why;
  uc_emu_stop(uc_);
}

std::uint32_t Engine::call(GuestAddr fn, const std::vector<std::uint32_t>& args, bool interruptsOn) {
  return call(fn, args.data(), args.size(), interruptsOn);
}

std::uint32_t Engine::call(GuestAddr fn, std::initializer_list<std::uint32_t> args, bool interruptsOn) {
  return call(fn, args.begin(), args.size(), interruptsOn);
}

std::uint32_t Engine::call(GuestAddr fn, const std::uint32_t* args, std::size_t count, bool interruptsOn) {
  fault_.clear();
  if (uc_ == nullptr || arena_ == nullptr) {
    fault_ = error_;
    return 0;
  }
  const std::uint64_t releases = hostMemoryReleases.load(std::memory_order_relaxed);
  if (releases != releasesSeen_) {
    forgetHostPages();
    releasesSeen_ = releases;
  }
  std::uint32_t esp = stackTop_ - 4 * static_cast<std::uint32_t>(count + 1);
  auto* stack = hostPtr<std::uint32_t>(esp);
  stack[0] = returnStub_;
  returned_ = false;
  blocksRun_ = 0;
  overBudget_ = false;
  for (std::size_t i = 0; i < count; ++i) stack[i + 1] = args[i];
  const std::uint32_t flags = interruptsOn ? 0x202 : 0x002, zero = 0;
  enteredWithInterruptsOff_ = !interruptsOn;
  int regs[] = {UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_EFLAGS, UC_X86_REG_EAX};
  const void* const values[] = {&esp, &zero, &flags, &zero};
  uc_reg_write_batch(uc_, regs, const_cast<void* const*>(values), 4);
  emulatorRunning = true;
  inRun_ = true;
  const uc_err err = uc_emu_start(uc_, fn, stopAddress_, 0, 0);
  inRun_ = false;
  emulatorRunning = false;
  if (dropAfterRun_) {
    dropAfterRun_ = false;
    dropTranslations();
  }
  if (!imagesAfterRun_.empty() || !freeAfterRun_.empty()) dropImages();
  std::uint32_t eip = 0, eax = 0, eflags = 0;
  int read[] = {UC_X86_REG_EIP, UC_X86_REG_EAX, UC_X86_REG_EFLAGS};
  void* into[] = {&eip, &eax, &eflags};
  uc_reg_read_batch(uc_, read, into, 3);
  returnedWithInterruptsOff_ = (eflags & kInterruptFlag) == 0;
  if (err != UC_ERR_OK && fault_.empty())
    fault_ = std::string("guest fault: ") + uc_strerror(err) + " at EIP " + hex(eip) + where(eip);
  if (fault_.empty() && !returned_)
    fault_ = eip == stopAddress_ ? "guest jumped to the engine's stop address " + hex(eip)
                                 : "guest ran past its budget of " + std::to_string(blockBudget) + " blocks, at EIP " +
                                       hex(eip) + where(eip);
  return faulted() ? 0 : eax;
}

bool Engine::load(const std::string& path) {
  error_.clear();
  if (uc_ == nullptr || arena_ == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error_ = "cannot read " + path;
    return false;
  }
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const pe::PeFile pe(file);
  if (!pe.ok()) error_ = pe.error();
  bool ok = pe.ok() && mapImage(pe) && bindImports(pe.directory(pe::Directory::Import)) &&
            readExports(pe.directory(pe::Directory::Export));
  if (ok) path_ = fullPath(path);
  if (ok) {
    ok = runEntry(1);
    if (!ok) error_ = "process attach " + (faulted() ? "faulted: " + fault_ : std::string("answered 0"));
  }
  if (!ok) {
    error_ = path + ": " + error_;
    dropImage();
  }
  return ok;
}

void Engine::dropImage() {
  if (imageBase_ != 0) {
    uc_mem_unmap(uc_, imageBase_, imageHostSize_);
    forgetWriteThrough(imageBase_, imageHostSize_);
  }
  if (imageHost_ != nullptr) {
    munmap(imageHost_, imageHostSize_);
    noteHostMemoryReleased();
  }
  imageHost_ = nullptr;
  imageBase_ = 0;
  exports_.clear();
}

bool Engine::unload() {
  if (!loaded()) return false;
  const bool ok = runEntry(0);
  dropImage();
  // Then the modules it loaded and did not free, last loaded first, as at
  // the end of a process.
  while (!modules_.empty()) {
    Image m = std::move(modules_.back());
    modules_.pop_back();
    if (m.entry != 0 && m.references > 0) call(m.base + m.entry, {m.base, 0, 0});
    imagesAfterRun_.push_back(std::move(m));
  }
  for (const auto& [at, size] : reserved_) freeAfterRun_.push_back(at);
  dropImages();
  return ok;
}

Engine::Image Engine::swapImage(Image other) {
  Image was;
  was.path = std::move(path_);
  was.base = imageBase_;
  was.entry = entryPoint_;
  was.size = imageSize_;
  was.host = imageHost_;
  was.hostSize = imageHostSize_;
  was.relocated = relocated_;
  was.exports = std::move(exports_);
  path_ = std::move(other.path);
  imageBase_ = other.base;
  entryPoint_ = other.entry;
  imageSize_ = other.size;
  imageHost_ = other.host;
  imageHostSize_ = other.hostSize;
  relocated_ = other.relocated;
  exports_ = std::move(other.exports);
  return was;
}

GuestAddr Engine::loadModule(const std::string& path, GuestAddr& attach) {
  attach = 0;
  for (Image& m : modules_)
    if (m.path == path) {
      ++m.references;
      return m.base;
    }
  if (path.empty() || path[0] != '/') return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const pe::PeFile pe(file);
  if (!pe.ok()) return 0;
  const std::string firstError = error_;
  Image first = swapImage(Image{});
  const bool ok = mapImage(pe) && bindImports(pe.directory(pe::Directory::Import)) &&
                  readExports(pe.directory(pe::Directory::Export));
  if (!ok) dropImage();
  Image module = swapImage(std::move(first));
  error_ = firstError;
  if (!ok) return 0;
  module.path = path;
  module.references = 1;
  attach = module.entry != 0 ? module.base + module.entry : 0;
  modules_.push_back(std::move(module));
  return modules_.back().base;
}

GuestAddr Engine::attached(GuestAddr module, std::uint32_t answer) {
  for (auto it = modules_.begin(); it != modules_.end(); ++it)
    if (it->base == module) {
      if (answer != 0) return module;
      imagesAfterRun_.push_back(std::move(*it));
      modules_.erase(it);
      return 0;
    }
  return 0;
}

bool Engine::release(GuestAddr module, GuestAddr& detach) {
  detach = 0;
  for (Image& m : modules_)
    if (m.base == module) {
      if (--m.references == 0) detach = m.entry != 0 ? m.base + m.entry : 0;
      if (m.references == 0 && detach == 0) dropModule(module);
      return true;
    }
  return false;
}

void Engine::dropModule(GuestAddr module) {
  for (auto it = modules_.begin(); it != modules_.end(); ++it)
    if (it->base == module && it->references <= 0) {
      imagesAfterRun_.push_back(std::move(*it));
      modules_.erase(it);
      return;
    }
}

GuestAddr Engine::moduleExport(GuestAddr module, const std::string& name) const {
  const std::map<std::string, GuestAddr>* exports = module == imageBase_ && module != 0 ? &exports_ : nullptr;
  for (const Image& m : modules_)
    if (m.base == module) exports = &m.exports;
  if (exports == nullptr) return 0;
  const auto it = exports->find(name);
  return it == exports->end() ? 0 : it->second;
}

std::string Engine::modulePath(GuestAddr module) const {
  if (module != 0 && module == imageBase_) return path_;
  for (const Image& m : modules_)
    if (m.base == module) return m.path;
  return "";
}

GuestAddr Engine::reserve(std::uint32_t size) {
  if (uc_ == nullptr || size == 0) return 0;
  const std::size_t mapSize = (std::size_t{size} + kPage - 1) & ~std::size_t{kPage - 1};
  void* m = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED) return 0;
  forgetHostPages();  // a page the guest had of memory since released may lie here
  const GuestAddr at = guestAddr(m);
  if (mapWriteThrough(at, mapSize) != UC_ERR_OK) {
    munmap(m, mapSize);
    noteHostMemoryReleased();
    return 0;
  }
  reserved_[at] = mapSize;
  return at;
}

bool Engine::unreserve(GuestAddr address) {
  if (reserved_.count(address) == 0) return false;
  if (std::find(freeAfterRun_.begin(), freeAfterRun_.end(), address) == freeAfterRun_.end())
    freeAfterRun_.push_back(address);
  return true;
}

// Images and reserved memory the guest let go of, once no run uses them.
void Engine::dropImages() {
  for (Image& m : imagesAfterRun_) {
    const Image first = swapImage(std::move(m));
    dropImage();
    swapImage(first);
  }
  imagesAfterRun_.clear();
  for (GuestAddr at : freeAfterRun_) {
    const auto it = reserved_.find(at);
    if (it == reserved_.end()) continue;
    uc_mem_unmap(uc_, at, it->second);
    forgetWriteThrough(at, it->second);
    munmap(hostPtr(at), it->second);
    noteHostMemoryReleased();
    reserved_.erase(it);
  }
  freeAfterRun_.clear();
}

bool Engine::runEntry(std::uint32_t reason) {
  if (entryPoint_ == 0) return true;
  const std::uint32_t rc = call(imageBase_ + entryPoint_, {imageBase_, reason, 0});
  if (faulted() || rc == 0) return false;
  (reason == 1 ? attachCount : detachCount)++;
  return true;
}

// The image placed below 4 GiB, its headers and sections copied in, handed
// to the emulator, and relocated when it could not sit at its preferred base.
bool Engine::mapImage(const pe::PeFile& pe) {
  const pe::OptionalHeader32& opt = pe.optionalHeader();
  entryPoint_ = opt.entryPoint;
  imageSize_ = opt.imageSize;
  const std::size_t mapSize = (std::size_t{imageSize_} + kPage - 1) & ~std::size_t{kPage - 1};
  if (mapSize == 0) {
    error_ = "has an image size of 0";
    return false;
  }
  if (entryPoint_ >= imageSize_) {
    error_ = "its entry point " + hex(entryPoint_) + " lies outside the image";
    return false;
  }
  if (!placeImage(opt.imageBase, mapSize)) return false;
  auto* image = static_cast<unsigned char*>(imageHost_);
  const pe::ByteView file = pe.bytes();
  std::memcpy(image, file.data(), std::min<std::size_t>({opt.headersSize, file.size(), mapSize}));
  // Pages of writable data sections (no code in them) are write-through
  // memory, as the stack is: the driver's variables take many of its
  // stores.
  std::vector<bool> dataPage(mapSize / kPage, false);
  for (std::uint16_t i = 0; i < pe.sectionCount(); ++i) {
    const pe::SectionHeader s = pe.section(i);
    const std::uint32_t n = std::min(s.rawSize, s.virtualSize != 0 ? s.virtualSize : s.rawSize);
    if (std::uint64_t{s.rva} + n > mapSize || !file.holds(s.rawAt, n)) {
      error_ = "section " + std::to_string(i) + " lies outside the image";
      return false;
    }
    std::memcpy(image + s.rva, file.data() + s.rawAt, n);
    const bool code = (s.characteristics & (pe::kSectionCode | pe::kSectionExecute)) != 0;
    if ((s.characteristics & pe::kSectionWrite) != 0 && !code && s.rva % kPage == 0) {
      const std::uint64_t end =
          std::min<std::uint64_t>(mapSize, std::uint64_t{s.rva} + std::max(s.virtualSize, s.rawSize));
      for (std::uint64_t p = s.rva; p + kPage <= end; p += kPage) dataPage[p / kPage] = true;
    }
  }
  if (!mapIntoEmulator(dataPage)) return false;
  const std::uint32_t delta = imageBase_ - opt.imageBase;
  if (!relocated_ || delta == 0) return true;
  const pe::DataDirectory relocs = pe.directory(pe::Directory::BaseRelocation);
  if (relocs.rva == 0) {
    error_ = "cannot sit at its preferred base " + hex(opt.imageBase) + " and has no relocations";
    return false;
  }
  return relocate(relocs, delta);
}

// Memory for the image: at its preferred base if that is free and below
// 4 GiB, else anywhere below 4 GiB (relocated_).
bool Engine::placeImage(GuestAddr preferred, std::size_t mapSize) {
  void* want = hostPtr(preferred);
  void* m = MAP_FAILED;
  if (std::uint64_t{preferred} + mapSize <= (std::uint64_t{1} << 32)) {
    m = mmap(want, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m != MAP_FAILED && m != want) {
      munmap(m, mapSize);
      m = MAP_FAILED;
    }
  }
  relocated_ = m == MAP_FAILED;
  if (relocated_) m = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED) {
    error_ = "no room for the image below 4 GiB";
    return false;
  }
  // A page of a mapping the host has since released may still be mapped
  // for the guest where the image now lies.
  forgetHostPages();
  imageHost_ = m;
  imageHostSize_ = mapSize;
  imageBase_ = guestAddr(m);
  return true;
}

// The image's pages to the emulator, in runs: data pages as write-through
// memory, the rest as plain memory.
bool Engine::mapIntoEmulator(const std::vector<bool>& dataPage) {
  for (std::size_t first = 0; first < dataPage.size();) {
    std::size_t last = first;
    while (last < dataPage.size() && dataPage[last] == dataPage[first]) ++last;
    const GuestAddr at = imageBase_ + static_cast<GuestAddr>(first * kPage);
    const std::size_t size = (last - first) * kPage;
    const int err =
        dataPage[first] ? mapWriteThrough(at, size) : uc_mem_map_ptr(uc_, at, size, UC_PROT_ALL, hostPtr(at));
    if (err != UC_ERR_OK) {
      error_ = "cannot map the image into the emulator";
      if (first > 0) uc_mem_unmap(uc_, imageBase_, first * kPage);
      return false;
    }
    first = last;
  }
  return true;
}

// Adds delta to every 32-bit address the base relocation blocks list. A
// block running past the directory or the image, or an address outside the
// image, refuses the image.
bool Engine::relocate(const pe::DataDirectory& relocs, std::uint32_t delta) {
  auto* image = static_cast<unsigned char*>(imageHost_);
  const pe::ByteView view(image, imageHostSize_);
  if (!view.holds(relocs.rva, relocs.size)) {
    error_ = "its base relocations lie outside the image";
    return false;
  }
  const std::uint64_t end = std::uint64_t{relocs.rva} + relocs.size;
  for (std::uint64_t at = relocs.rva; at + sizeof(pe::RelocationBlock) <= end;) {
    pe::RelocationBlock block{};
    view.read(at, block);
    if (block.size == 0) break;  // padding at the end of the directory
    if (block.size < sizeof block || at + block.size > end) {
      error_ = "base relocation block at " + hex(static_cast<std::uint32_t>(at)) + " has a size of " +
               std::to_string(block.size) + " bytes";
      return false;
    }
    for (std::uint64_t e = at + sizeof block; e + 2 <= at + block.size; e += 2) {
      std::uint16_t entry = 0;
      view.read(e, entry);
      if (entry >> 12 != pe::kRelocHighLow) continue;
      const std::uint64_t target = std::uint64_t{block.pageRva} + (entry & 0xFFF);
      std::uint32_t v = 0;
      if (!view.read(target, v)) {
        error_ = "relocates " + hex(static_cast<std::uint32_t>(target)) + ", outside the image";
        return false;
      }
      v += delta;
      std::memcpy(image + target, &v, 4);
    }
    at += block.size;
  }
  return true;
}

// Fills each import's address table entry with its stand-in: a data
// address, guest code, or a stub that runs it on the host.
bool Engine::bindImports(const pe::DataDirectory& imports) {
  if (imports.rva == 0) return true;
  auto* image = static_cast<unsigned char*>(imageHost_);
  const pe::ByteView view(image, std::min<std::size_t>(imageSize_, imageHostSize_));
  std::map<std::string, GuestAddr> stubOf;
  for (std::uint64_t d = imports.rva;; d += sizeof(pe::ImportDescriptor)) {
    pe::ImportDescriptor desc{};
    if (!view.read(d, desc)) {
      error_ = "its import directory runs past the image";
      return false;
    }
    if (desc.dllName == 0) break;
    const char* dllName = view.text(desc.dllName);
    if (dllName == nullptr) {
      error_ = "the name of an imported DLL lies outside the image";
      return false;
    }
    const std::string dll = dllName;
    const std::uint32_t lookup = desc.lookupTable != 0 ? desc.lookupTable : desc.addressTable;
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t thunk = 0;
      const std::uint64_t slot = desc.addressTable + std::uint64_t{4} * i;
      if (!view.read(lookup + std::uint64_t{4} * i, thunk) || !view.holds(slot, 4)) {
        error_ = "the imports of " + dll + " run past the image";
        return false;
      }
      if (thunk == 0) break;
      if ((thunk & pe::kImportByOrdinal) != 0) {
        error_ = "imports " + dll + " #" + std::to_string(thunk & 0xFFFF) + " by ordinal, which has no stand-in";
        return false;
      }
      const char* importName = view.text(std::uint64_t{thunk} + 2);  // after the 16-bit hint
      if (importName == nullptr) {
        error_ = "the name of an import of " + dll + " lies outside the image";
        return false;
      }
      const std::string name = importName;
      const std::string key = lower(dll) + "!" + name;
      GuestAddr address = 0;
      if (auto data = dataImports_.find(key); data != dataImports_.end()) {
        address = data->second;
      } else if (auto fn = imports_.find(key); fn != imports_.end()) {
        auto& stubAt = stubOf[key];
        if (stubAt == 0) stubAt = stub(dll + "!" + name, fn->second.fn, fn->second.argBytes);
        address = stubAt;
      } else {
        error_ = "imports " + dll + "!" + name + ", which has no stand-in";
        return false;
      }
      std::memcpy(image + slot, &address, 4);
    }
  }
  return true;
}

// The exported names and their addresses; names whose ordinal lies past the
// address table are passed over.
bool Engine::readExports(const pe::DataDirectory& exports) {
  exports_.clear();
  if (exports.rva == 0) return true;
  const pe::ByteView view(static_cast<const unsigned char*>(imageHost_),
                          std::min<std::size_t>(imageSize_, imageHostSize_));
  pe::ExportDirectory dir{};
  if (!view.read(exports.rva, dir)) {
    error_ = "its export directory lies outside the image";
    return false;
  }
  for (std::uint32_t i = 0; i < dir.nameCount; ++i) {
    std::uint32_t nameRva = 0, rva = 0;
    std::uint16_t ordinal = 0;
    if (!view.read(dir.names + std::uint64_t{4} * i, nameRva) ||
        !view.read(dir.ordinals + std::uint64_t{2} * i, ordinal)) {
      error_ = "its export tables run past the image";
      return false;
    }
    if (ordinal >= dir.functionCount) continue;
    const char* name = view.text(nameRva);
    if (name == nullptr || !view.read(dir.functions + std::uint64_t{4} * ordinal, rva)) {
      error_ = "export " + std::to_string(i) + " lies outside the image";
      return false;
    }
    exports_[name] = imageBase_ + rva;
  }
  return true;
}

GuestAddr Engine::exportAddress(const std::string& name) const {
  const auto it = exports_.find(name);
  return it == exports_.end() ? 0 : it->second;
}

}  // namespace emu
