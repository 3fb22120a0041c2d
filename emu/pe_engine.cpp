#include "pe_engine.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {

namespace {

constexpr std::uint32_t kPage = 0x1000;
constexpr std::size_t kArenaSize = 16u << 20;
constexpr std::uint32_t kStubSize = 16;
constexpr std::uint32_t kStubArea = 0x10000;
constexpr std::uint32_t kStackSize = 1u << 20;
constexpr std::uint32_t kHeapSize = 4u << 20;
constexpr std::uint8_t kStubInterrupt = 0x2E;
constexpr std::uint32_t kInterruptFlag = 1u << 9;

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

// The host's mapping of one page, from /proc/self/maps: 0 none, else UC_PROT_*.
int hostPageProtection(std::uint64_t page) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
    if (page < lo || page >= hi) continue;
    int prot = 0;
    if (perms[0] == 'r') prot |= UC_PROT_READ | UC_PROT_EXEC;
    if (perms[1] == 'w') prot |= UC_PROT_WRITE;
    return prot;
  }
  return 0;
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

template <class T>
T readAt(const std::vector<unsigned char>& f, std::size_t at) {
  T v{};
  if (at + sizeof v <= f.size()) std::memcpy(&v, f.data() + at, sizeof v);
  return v;
}

} // namespace

bool guestVisible(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a != 0 && a < (std::uint64_t{1} << 32);
}

struct EngineHooks {
  static void interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
    auto* e = static_cast<Engine*>(user);
    std::uint32_t eip = 0, eax = 0, esp = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (intno != kStubInterrupt) {
      e->stop("guest raised interrupt " + std::to_string(intno) + " at EIP " + hex(eip));
      return;
    }
    uc_reg_read(uc, UC_X86_REG_EAX, &eax);
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    if (eax >= e->stubs_.size()) {
      e->stop("unknown stand-in " + std::to_string(eax) + " at EIP " + hex(eip));
      return;
    }
    std::uint32_t args[12] = {};
    uc_mem_read(uc, esp + 4, args, sizeof args);
    const Engine::Stub& s = e->stubs_[eax];
    if (e->recordImports) e->importCalls.push_back(s.name);
    const std::uint32_t result = s.fn(*e, args);
    uc_reg_write(uc, UC_X86_REG_EAX, &result);
  }

  static bool unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto* e = static_cast<Engine*>(user);
    const bool write = type == UC_MEM_WRITE_UNMAPPED;
    if (type != UC_MEM_FETCH_UNMAPPED && address < (std::uint64_t{1} << 32) &&
        e->ensureMapped(static_cast<GuestAddr>(address), static_cast<std::uint32_t>(size), write))
      return true;
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "fetch" : write ? "write" : "read";
    e->fault_ = std::string("guest ") + what + " of " + std::to_string(size) + " bytes at unmapped " +
                hex(static_cast<std::uint32_t>(address)) + " (EIP " + hex(eip) + ")";
    return false;
  }

  static bool protection(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto* e = static_cast<Engine*>(user);
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    const char* what = type == UC_MEM_WRITE_PROT ? "write" : type == UC_MEM_FETCH_PROT ? "fetch" : "read";
    e->fault_ = std::string("guest ") + what + " of " + std::to_string(size) + " bytes at protected " +
                hex(static_cast<std::uint32_t>(address)) + " (EIP " + hex(eip) + ")";
    return false;
  }

  static void access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                     void* user) {
    auto* e = static_cast<Engine*>(user);
    const auto a = static_cast<GuestAddr>(address);
    if (!e->tracing(a)) return;
    GuestAccess rec{type == UC_MEM_WRITE, size * 8, a, 0, e->interruptsOff()};
    if (rec.write) {
      rec.value = static_cast<std::uint32_t>(value);
    } else {
      std::uint32_t v = 0;
      uc_mem_read(uc, address, &v, static_cast<std::size_t>(size));
      rec.value = v;
    }
    if (size < 4) rec.value &= (1u << (size * 8)) - 1;
    if (e->keepAccesses) e->accesses.push_back(rec);
    if (e->onAccess) e->onAccess(rec);
  }
};

Engine::Engine() {
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
    error_ = "cannot start the i386 emulator";
    uc_ = nullptr;
    return;
  }
  void* m = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED) {
    error_ = "no memory below 4 GiB for the guest";
    return;
  }
  arena_ = static_cast<unsigned char*>(m);
  arenaSize_ = kArenaSize;
  uc_mem_map_ptr(uc_, guestAddr(arena_), arenaSize_, UC_PROT_ALL, arena_);
  setUpCpu();

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(EngineHooks::interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(EngineHooks::unmapped), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(EngineHooks::protection), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(EngineHooks::access), this, 1,
              0);
}

Engine::~Engine() {
  if (loaded()) unload();
  if (uc_ != nullptr) uc_close(uc_);
  if (arena_ != nullptr) munmap(arena_, arenaSize_);
}

// Guest memory layout in the arena: descriptor table and thread block, the
// stubs, the stack, the heap, then what alloc() hands out.
void Engine::setUpCpu() {
  unsigned char* sys = static_cast<unsigned char*>(alloc(kPage * 4, kPage));
  const GuestAddr gdt = guestAddr(sys);
  const GuestAddr teb = gdt + kPage;
  const GuestAddr peb = gdt + 2 * kPage;
  const std::uint64_t gdtEntries[] = {
      0,
      descriptor(0, 0xFFFFF, 0x9A, 0xC),    // 0x08 code, ring 0, flat
      descriptor(0, 0xFFFFF, 0x92, 0xC),    // 0x10 data, ring 0, flat
      descriptor(teb, 0xFFF, 0x92, 0x4),    // 0x18 the thread block (FS)
  };
  std::memcpy(sys, gdtEntries, sizeof gdtEntries);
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

  unsigned char* stubs = static_cast<unsigned char*>(alloc(kStubArea, kPage));
  stubBase_ = guestAddr(stubs);
  returnTrap_ = stubBase_; // a hlt that the emulator stops in front of
  stubs[0] = 0xF4;
  stubCount_ = 1;

  unsigned char* stack = static_cast<unsigned char*>(alloc(kStackSize, kPage));
  stackTop_ = guestAddr(stack) + kStackSize - 256;

  // Thread block: no exception handler, the stack, itself at 0x18, the PEB.
  auto* t = reinterpret_cast<std::uint32_t*>(sys + kPage);
  t[0] = 0xFFFFFFFF;
  t[1] = stackTop_;
  t[2] = guestAddr(stack);
  t[0x18 / 4] = teb;
  t[0x30 / 4] = peb;

  heapBase_ = heapTop_ = guestAddr(alloc(kHeapSize, kPage));
  heapEnd_ = heapBase_ + kHeapSize;
}

void* Engine::alloc(std::size_t size, std::size_t align) {
  const std::size_t at = (arenaUsed_ + align - 1) / align * align;
  if (arena_ == nullptr || at + size > arenaSize_) return nullptr;
  arenaUsed_ = at + size;
  std::memset(arena_ + at, 0, size);
  return arena_ + at;
}

void Engine::codeChanged(GuestAddr address, std::uint32_t size) {
  uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
}

GuestAddr Engine::heapAlloc(std::uint32_t size) {
  const GuestAddr p = (heapTop_ + 15) & ~15u;
  if (p + std::uint64_t{size} > heapEnd_) return 0;
  heapTop_ = p + size;
  std::memset(hostPtr(p), 0, size);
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
  if (n != 0) std::memcpy(hostPtr(n), hostPtr(p), std::min(size, it->second));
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

bool Engine::tracing(GuestAddr a) const {
  if (a >= traceBegin_ && a < traceEnd_) return true;
  for (const auto& r : extraRanges_)
    if (a >= r.first && a < r.second) return true;
  return false;
}

bool Engine::ensureMapped(GuestAddr address, std::uint32_t size, bool write) {
  if (size == 0) return true;
  const std::uint64_t end = std::uint64_t{address} + size;
  if (end > (std::uint64_t{1} << 32)) return false;
  for (std::uint64_t page = pageDown(address); page < end; page += kPage) {
    uc_mem_region* regions = nullptr;
    std::uint32_t count = 0;
    bool mapped = false;
    if (uc_mem_regions(uc_, &regions, &count) == UC_ERR_OK) {
      for (std::uint32_t i = 0; i < count && !mapped; ++i)
        mapped = page >= regions[i].begin && page <= regions[i].end &&
                 (!write || (regions[i].perms & UC_PROT_WRITE) != 0);
      uc_free(regions);
    }
    if (mapped) continue;
    const int prot = hostPageProtection(page);
    if (prot == 0 || (write && (prot & UC_PROT_WRITE) == 0)) return false;
    if (uc_mem_map_ptr(uc_, page, kPage, static_cast<std::uint32_t>(prot), hostPtr(static_cast<GuestAddr>(page))) !=
        UC_ERR_OK)
      return false;
    lazy_.push_back({static_cast<GuestAddr>(page), kPage});
  }
  return true;
}

void Engine::dropLazyPages() {
  for (const auto& [page, size] : lazy_) uc_mem_unmap(uc_, page, size);
  lazy_.clear();
}

const char* Engine::guestString(GuestAddr a) {
  if (a == 0) return nullptr;
  for (std::uint64_t p = a;; ++p) {
    if (p >= (std::uint64_t{1} << 32) || !ensureMapped(static_cast<GuestAddr>(p), 1, false)) return nullptr;
    if (*hostPtr<const char>(static_cast<GuestAddr>(p)) == '\0') return hostPtr<const char>(a);
  }
}

void Engine::provide(const std::string& dll, const std::string& name, int argBytes, StandIn fn) {
  imports_[lower(dll) + "!" + name] = Import{dll, name, argBytes, std::move(fn)};
}

void Engine::provideData(const std::string& dll, const std::string& name, GuestAddr address) {
  dataImports_[lower(dll) + "!" + name] = address;
}

GuestAddr Engine::stub(const std::string& name, StandIn fn, int argBytes) {
  if ((stubCount_ + 1) * kStubSize > kStubArea) return 0;
  const std::uint32_t index = static_cast<std::uint32_t>(stubs_.size());
  const GuestAddr at = stubBase_ + stubCount_++ * kStubSize;
  unsigned char* code = hostPtr<unsigned char>(at);
  code[0] = 0xB8; // mov eax, index
  std::memcpy(code + 1, &index, 4);
  code[5] = 0xCD; // int 2Eh
  code[6] = kStubInterrupt;
  if (argBytes > 0) {
    code[7] = 0xC2; // ret n
    code[8] = static_cast<unsigned char>(argBytes);
    code[9] = static_cast<unsigned char>(argBytes >> 8);
  } else {
    code[7] = 0xC3; // ret
  }
  stubs_.push_back(Stub{name, std::move(fn), argBytes});
  return at;
}

void Engine::stop(const std::string& why) {
  if (fault_.empty()) fault_ = why;
  uc_emu_stop(uc_);
}

std::uint32_t Engine::call(GuestAddr fn, const std::vector<std::uint32_t>& args) {
  fault_.clear();
  if (uc_ == nullptr || arena_ == nullptr) {
    fault_ = error_;
    return 0;
  }
  std::uint32_t esp = stackTop_ - 4 * static_cast<std::uint32_t>(args.size() + 1);
  auto* stack = hostPtr<std::uint32_t>(esp);
  stack[0] = returnTrap_;
  for (std::size_t i = 0; i < args.size(); ++i) stack[i + 1] = args[i];
  const std::uint32_t flags = 0x202, zero = 0;
  uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
  uc_reg_write(uc_, UC_X86_REG_EBP, &zero);
  uc_reg_write(uc_, UC_X86_REG_EFLAGS, &flags);
  uc_reg_write(uc_, UC_X86_REG_EAX, &zero);
  const uc_err err = uc_emu_start(uc_, fn, returnTrap_, 0, instructionBudget);
  std::uint32_t eip = 0, eax = 0;
  uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
  uc_reg_read(uc_, UC_X86_REG_EAX, &eax);
  returnedWithInterruptsOff_ = interruptsOff();
  dropLazyPages();
  if (err != UC_ERR_OK && fault_.empty()) fault_ = std::string("guest fault: ") + uc_strerror(err) + " at EIP " + hex(eip);
  if (fault_.empty() && eip != returnTrap_)
    fault_ = "guest ran past its budget of " + std::to_string(instructionBudget) + " instructions, at EIP " + hex(eip);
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
  bool ok = mapImage(file) && bindImports();
  if (ok) {
    readExports();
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
  if (imageBase_ != 0) uc_mem_unmap(uc_, imageBase_, imageHostSize_);
  if (imageHost_ != nullptr) munmap(imageHost_, imageHostSize_);
  imageHost_ = nullptr;
  imageBase_ = 0;
  exports_.clear();
}

bool Engine::unload() {
  if (!loaded()) return false;
  const bool ok = runEntry(0);
  dropImage();
  return ok;
}

bool Engine::runEntry(std::uint32_t reason) {
  if (entryPoint_ == 0) return true;
  const std::uint32_t rc = call(imageBase_ + entryPoint_, {imageBase_, reason, 0});
  if (faulted() || rc == 0) return false;
  (reason == 1 ? attachCount : detachCount)++;
  return true;
}

bool Engine::mapImage(const std::vector<unsigned char>& f) {
  const auto peAt = readAt<std::uint32_t>(f, 0x3C);
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z' || readAt<std::uint32_t>(f, peAt) != 0x00004550) {
    error_ = "not a PE file";
    return false;
  }
  const std::size_t fh = peAt + 4, oh = fh + 20;
  if (readAt<std::uint16_t>(f, fh) != 0x14C || readAt<std::uint16_t>(f, oh) != 0x10B) {
    error_ = "not a 32-bit i386 image";
    return false;
  }
  const auto sections = readAt<std::uint16_t>(f, fh + 2);
  const auto optSize = readAt<std::uint16_t>(f, fh + 16);
  entryPoint_ = readAt<std::uint32_t>(f, oh + 16);
  const auto preferred = readAt<std::uint32_t>(f, oh + 28);
  imageSize_ = readAt<std::uint32_t>(f, oh + 56);
  const auto headers = readAt<std::uint32_t>(f, oh + 60);
  const std::size_t mapSize = (imageSize_ + kPage - 1) & ~std::size_t{kPage - 1};

  void* want = hostPtr(preferred);
  void* m = mmap(want, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (m != MAP_FAILED && m != want) {
    munmap(m, mapSize);
    m = MAP_FAILED;
  }
  relocated_ = m == MAP_FAILED;
  if (relocated_) m = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (m == MAP_FAILED) {
    error_ = "no room for the image below 4 GiB";
    return false;
  }
  imageHost_ = m;
  imageHostSize_ = mapSize;
  imageBase_ = guestAddr(m);
  auto* image = static_cast<unsigned char*>(m);
  std::memcpy(image, f.data(), std::min<std::size_t>({headers, f.size(), mapSize}));
  const std::size_t st = oh + optSize;
  for (std::uint16_t i = 0; i < sections; ++i) {
    const std::size_t s = st + 40u * i;
    const auto va = readAt<std::uint32_t>(f, s + 12);
    const auto rawSize = readAt<std::uint32_t>(f, s + 16);
    const auto rawAt = readAt<std::uint32_t>(f, s + 20);
    const auto virtSize = readAt<std::uint32_t>(f, s + 8);
    const std::uint32_t n = std::min(rawSize, virtSize != 0 ? virtSize : rawSize);
    if (std::uint64_t{va} + n > mapSize || std::uint64_t{rawAt} + n > f.size()) {
      error_ = "section " + std::to_string(i) + " lies outside the image";
      return false;
    }
    std::memcpy(image + va, f.data() + rawAt, n);
  }
  if (uc_mem_map_ptr(uc_, imageBase_, mapSize, UC_PROT_ALL, image) != UC_ERR_OK) {
    error_ = "cannot map the image into the emulator";
    return false;
  }

  // Base relocations, when the image could not sit at its preferred base.
  const std::uint32_t delta = imageBase_ - preferred;
  const auto relocRva = readAt<std::uint32_t>(f, oh + 96 + 5 * 8);
  const auto relocSize = readAt<std::uint32_t>(f, oh + 96 + 5 * 8 + 4);
  if (relocated_ && delta != 0) {
    if (relocRva == 0) {
      error_ = "cannot sit at its preferred base " + hex(preferred) + " and has no relocations";
      return false;
    }
    for (std::uint32_t at = relocRva; at + 8 <= relocRva + relocSize && at + 8 <= mapSize;) {
      std::uint32_t page, blockSize;
      std::memcpy(&page, image + at, 4);
      std::memcpy(&blockSize, image + at + 4, 4);
      if (blockSize < 8) break;
      for (std::uint32_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
        std::uint16_t entry;
        std::memcpy(&entry, image + e, 2);
        const std::uint32_t target = page + (entry & 0xFFF);
        if (entry >> 12 == 3 && target + 4 <= mapSize) {
          std::uint32_t v;
          std::memcpy(&v, image + target, 4);
          v += delta;
          std::memcpy(image + target, &v, 4);
        }
      }
      at += blockSize;
    }
  }
  return true;
}

bool Engine::bindImports() {
  auto* image = hostPtr<unsigned char>(imageBase_);
  std::uint32_t importRva;
  const std::uint32_t peAt = *reinterpret_cast<std::uint32_t*>(image + 0x3C);
  std::memcpy(&importRva, image + peAt + 24 + 96 + 8, 4);
  if (importRva == 0) return true;
  std::map<std::string, GuestAddr> stubOf;
  for (std::uint32_t d = importRva; d + 20 <= imageSize_; d += 20) {
    std::uint32_t desc[5];
    std::memcpy(desc, image + d, sizeof desc);
    if (desc[3] == 0) break;
    const std::string dll = reinterpret_cast<const char*>(image + desc[3]);
    const std::uint32_t lookup = desc[0] != 0 ? desc[0] : desc[4];
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t thunk;
      std::memcpy(&thunk, image + lookup + 4 * i, 4);
      if (thunk == 0) break;
      if ((thunk & 0x80000000u) != 0) {
        error_ = "imports " + dll + " #" + std::to_string(thunk & 0xFFFF) + " by ordinal, which has no stand-in";
        return false;
      }
      const std::string name = reinterpret_cast<const char*>(image + thunk + 2);
      const std::string key = lower(dll) + "!" + name;
      GuestAddr address = 0;
      if (auto data = dataImports_.find(key); data != dataImports_.end()) {
        address = data->second;
      } else if (auto fn = imports_.find(key); fn != imports_.end()) {
        auto& slot = stubOf[key];
        if (slot == 0) slot = stub(dll + "!" + name, fn->second.fn, fn->second.argBytes);
        address = slot;
      } else {
        error_ = "imports " + dll + "!" + name + ", which has no stand-in";
        return false;
      }
      std::memcpy(image + desc[4] + 4 * i, &address, 4);
    }
  }
  return true;
}

void Engine::readExports() {
  exports_.clear();
  auto* image = hostPtr<unsigned char>(imageBase_);
  const std::uint32_t peAt = *reinterpret_cast<std::uint32_t*>(image + 0x3C);
  std::uint32_t dir;
  std::memcpy(&dir, image + peAt + 24 + 96, 4);
  if (dir == 0 || dir + 40 > imageSize_) return;
  std::uint32_t e[10];
  std::memcpy(e, image + dir, sizeof e);
  const std::uint32_t functionCount = e[5], names = e[6], functions = e[7], nameRvas = e[8], ordinals = e[9];
  for (std::uint32_t i = 0; i < names; ++i) {
    std::uint32_t nameRva;
    std::uint16_t ordinal;
    std::memcpy(&nameRva, image + nameRvas + 4 * i, 4);
    std::memcpy(&ordinal, image + ordinals + 2 * i, 2);
    if (ordinal >= functionCount) continue;
    std::uint32_t rva;
    std::memcpy(&rva, image + functions + 4 * ordinal, 4);
    exports_[reinterpret_cast<const char*>(image + nameRva)] = imageBase_ + rva;
  }
}

GuestAddr Engine::exportAddress(const std::string& name) const {
  const auto it = exports_.find(name);
  return it == exports_.end() ? 0 : it->second;
}

} // namespace emu
