#include "dll_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "../emu/guest_format.h"
#include "../platform/rtt32.h"  // the functions' types only: they are looked up, not linked
#include "../trace/bus_access.h"
#include "guarded_memory.h"

using emu::Engine;
using emu::GuestAddr;
using emu::hostPtr;

namespace {

// The slot at host byte offset n of the native service table.
void* nativeSlot(SimHost& h, std::size_t n) {
  void* fn = nullptr;
  std::memcpy(&fn, reinterpret_cast<char*>(&h.services) + IODRV_OFS(n), sizeof fn);
  return fn;
}

template <class Fn>
Fn slotAs(SimHost& h, std::size_t n) {
  return reinterpret_cast<Fn>(nativeSlot(h, n));
}

// Hands the guest's formatted text to the host's print service in one piece.
void printText(PFN_IODrvHostPrint pfn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pfn(fmt, ap);
  va_end(ap);
}

}  // namespace

std::string offTheCyclicPath(const std::map<std::string, std::uint32_t>& calls) {
  static const char* const allowed[] = {"msvcrt.dll!memcpy", "msvcrt.dll!memmove", "msvcrt.dll!memset",
                                        "IODrvHostInWord",   "IODrvHostOutWord",   "IODrvHostOutDword"};
  std::string text;
  for (const auto& [name, count] : calls)
    if (std::find(std::begin(allowed), std::end(allowed), name) == std::end(allowed))
      text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  return text;
}

DllDriver::DllDriver(const std::string& path, SimHost& host) : host_(host) {
  table_ = static_cast<std::uint32_t*>(engine_.alloc(kTableBytes));
  services_ = static_cast<std::uint32_t*>(engine_.alloc(kServiceBytes));
  emu::provideWin32(engine_);

  // The host program: GetModuleHandleA(NULL) names it, and GetProcAddress
  // finds its board functions where the native lookup finds them; on a DLL
  // the guest loaded itself it finds that DLL's exports.
  engine_.provide("KERNEL32.dll", "GetProcAddress", 8, [this](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    const char* name = a[1] > 0xFFFF ? e.guestString(a[1]) : nullptr;
    if (name == nullptr) return 0;
    if (a[0] != emu::kHostProgramHandle) return e.moduleExport(a[0], name);
    void* fn = dlsym(RTLD_DEFAULT, name);
    if (fn == nullptr) return 0;
    GuestAddr& s = hostProgramStubs_[name];
    if (s == 0)
      s = e.stub(std::string("host program ") + name, [fn](Engine&, const std::uint32_t*) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t (*)()>(fn)());
      });
    return s;
  });

  // RTT32DLL: the same stand-in as the native builds, its memory below 4 GiB,
  // reached as the native qmxdrv reaches it: through the dynamic linker, in
  // this process's global scope. Where the process has not loaded it, a DLL
  // that imports RTT32DLL is refused at load (its imports have no stand-in).
  const auto findPhysMem = reinterpret_cast<decltype(&RTFindPhysMem)>(dlsym(RTLD_DEFAULT, "RTFindPhysMem"));
  const auto reserveVirtualAddress =
      reinterpret_cast<decltype(&RTReserveVirtualAddress)>(dlsym(RTLD_DEFAULT, "RTReserveVirtualAddress"));
  const auto mapMem = reinterpret_cast<decltype(&RTMapMem)>(dlsym(RTLD_DEFAULT, "RTMapMem"));
  const char* rtt = "RTT32DLL.dll";
  if (findPhysMem != nullptr && reserveVirtualAddress != nullptr && mapMem != nullptr) {
    engine_.provide(rtt, "RTFindPhysMem", -1, [this, findPhysMem](Engine& e, const std::uint32_t* a) {
      const GuestAddr found = emu::guestAddr(findPhysMem(a[0], a[1], a[2]));
      if (found != 0) {
        windows.push_back({found, a[1]});
        windowPhys_.push_back(a[0]);
        e.traceAlso(found, found + a[1]);
      }
      return found;
    });
    engine_.provide(rtt, "RTReserveVirtualAddress", -1,
                    [reserveVirtualAddress](Engine& e, const std::uint32_t* a) -> std::uint32_t {
                      if (a[0] == 0 || !e.ensureMapped(a[0], 4, true))
                        return static_cast<std::uint32_t>(reserveVirtualAddress(nullptr, a[1], a[2]));
                      e.hostTouched(a[0], 4, false);
                      void* address = hostPtr(*hostPtr<std::uint32_t>(a[0]));
                      const std::int32_t rc = reserveVirtualAddress(&address, a[1], a[2]);
                      *hostPtr<std::uint32_t>(a[0]) = emu::guestAddr(address);
                      e.hostTouched(a[0], 4, true);
                      return static_cast<std::uint32_t>(rc);
                    });
    engine_.provide(rtt, "RTMapMem", -1, [this, mapMem](Engine& e, const std::uint32_t* a) {
      const std::int32_t rc = mapMem(a[0], hostPtr(a[1]), a[2], a[3]);
      if (rc >= 0) {
        windows.push_back({a[1], a[2]});
        windowPhys_.push_back(a[0]);
        e.traceAlso(a[1], a[1] + a[2]);
      }
      return static_cast<std::uint32_t>(rc);
    });
  }

  // The eight services the drivers use, each reaching the SimHost's slot.
  namespace S = IODrvServiceOffset;
  auto service = [&](std::size_t offset, const char* name, emu::StandIn fn) {
    serviceStub_[offset / kWordBytes] = engine_.stub(name, std::move(fn));
    serviceWords_.push_back(offset / kWordBytes);
  };
  service(S::pfnPrint, "IODrvHostPrint", [this](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    const auto pfn = slotAs<PFN_IODrvHostPrint>(host_, S::pfnPrint);
    if (pfn != nullptr) printText(pfn, "%s", emu::formatGuest(e, a[0], a[1]).c_str());
    return 0;
  });
  service(S::pfnFileGetSize, "IODrvHostFileGetSize", [this](Engine& e, const std::uint32_t* a) {
    const char* name = e.guestString(a[0]);
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostFileGetSize>(host_, S::pfnFileGetSize)(name));
  });
  service(S::pfnFileOpen, "IODrvHostFileOpen", [this](Engine& e, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(
        slotAs<PFN_IODrvHostFileOpen>(host_, S::pfnFileOpen)(e.guestString(a[0]), e.guestString(a[1])));
  });
  service(S::pfnFileRead, "IODrvHostFileRead", [this](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    if (a[1] != 0 && !e.ensureMapped(a[1], a[2], true)) {
      e.stop("IODrvHostFileRead into unusable guest memory");
      return 0;
    }
    const auto n = slotAs<PFN_IODrvHostFileRead>(host_, S::pfnFileRead)(a[0], hostPtr(a[1]), a[2]);
    if (a[1] != 0 && n > 0) e.hostTouched(a[1], static_cast<std::uint32_t>(std::min<IODrvSWord>(n, a[2])), true);
    return static_cast<std::uint32_t>(n);
  });
  service(S::pfnFileClose, "IODrvHostFileClose", [this](Engine&, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostFileClose>(host_, S::pfnFileClose)(a[0]));
  });
  service(S::pfnInWord, "IODrvHostInWord", [this](Engine&, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostInWord>(host_, S::pfnInWord)(a[0]));
  });
  // The whole stack word goes on, so a driver passing more than 16 bits shows.
  service(S::pfnOutWord, "IODrvHostOutWord", [this](Engine&, const std::uint32_t* a) {
    const auto pfn = reinterpret_cast<IODrvSWord(IODRV_CALL*)(IODrvWord, IODrvWord)>(nativeSlot(host_, S::pfnOutWord));
    return static_cast<std::uint32_t>(pfn(a[0], a[1]));
  });
  service(S::pfnOutDword, "IODrvHostOutDword", [this](Engine&, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostOutDword>(host_, S::pfnOutDword)(a[0], a[1]));
  });

  engine_.load(path);
}

DllDriver::~DllDriver() = default;

void DllDriver::recordAccesses(GuestAddr pci) {
  pci_ = pci;
  if (pci != 0) engine_.traceAlso(pci, pci + 2048);
  engine_.keepAccesses = false;
  engine_.onAccess = [this](const emu::GuestAccess& a) {
    trace::BusAccess b{trace::Kind::Pci, a.write, static_cast<std::uint8_t>(a.width), a.address - pci_, a.value, 0};
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (a.address >= windows[i].first && a.address - windows[i].first < windows[i].second) {
        b.kind = windowPhys_[i] >= 0xFF000000u ? trace::Kind::FirmwareWindow : trace::Kind::IsaWindow;
        b.offset = a.address - windows[i].first;
      }
    }
    trace::record(b);
  };
}

// The words without a stand-in stay 0; the others follow the host's table
// (a case may take a service away between calls).
void DllDriver::syncServices() {
  for (std::size_t w : serviceWords_)
    services_[w] = nativeSlot(host_, kWordBytes * w) != nullptr ? serviceStub_[w] : 0;
}

std::uint32_t DllDriver::call(GuestAddr fn, std::initializer_list<std::uint32_t> args) {
  syncServices();
  host_.makeCurrent();
  return engine_.call(fn, args, !interruptsOffAtEntry);
}

std::uint32_t DllDriver::call(GuestAddr fn, const std::vector<std::uint32_t>& args) {
  syncServices();
  host_.makeCurrent();
  return engine_.call(fn, args, !interruptsOffAtEntry);
}

std::int32_t DllDriver::init() {
  const GuestAddr fn = engine_.exportAddress("_IODrvInit");
  if (fn == 0) return 0;
  return static_cast<std::int32_t>(call(fn, {emu::guestAddr(services_), emu::guestAddr(table_)}));
}

std::int32_t DllDriver::fctInit() {
  const GuestAddr fn = engine_.exportAddress("_IODrvFctInit");
  return fn == 0 ? 0 : static_cast<std::int32_t>(call(fn, {}));
}

GuestAddr DllDriver::hostFunction(void* fn, int nArgs) {
  return engine_.stub("host function", [fn, nArgs](Engine&, const std::uint32_t* a) -> std::uint32_t {
    using W = IODrvWord;
    // Words that are guest addresses are host addresses too.
    switch (nArgs) {
      case 0:
        return static_cast<std::uint32_t>(reinterpret_cast<W (*)()>(fn)());
      case 1:
        return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W)>(fn)(a[0]));
      case 2:
        return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W, W)>(fn)(a[0], a[1]));
      case 3:
        return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W, W, W)>(fn)(a[0], a[1], a[2]));
      default:
        return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W, W, W, W)>(fn)(a[0], a[1], a[2], a[3]));
    }
  });
}

namespace {

// The records the host hands over, in its 32-bit layout: byte-packed, every
// pointer field a 4-byte address. A bus description and its entries each end
// in their one pointer, so their other fields sit where the native record has
// them; ModConfData is its six pointers, one 4-byte word each in field order.
constexpr std::size_t kHostPointerBytes = DllDriver::kWordBytes;
constexpr std::size_t kBusDescEntryPointerAt = offsetof(BusDescEntry, ppEntries);
constexpr std::size_t kBusDescEntryBytes = kBusDescEntryPointerAt + kHostPointerBytes;
constexpr std::size_t kBusDescPointerAt = offsetof(BusDesc, pFirstEntry);
constexpr std::size_t kBusDescBytes = kBusDescPointerAt + kHostPointerBytes;
constexpr std::size_t kModConfDataBytes = sizeof(ModConfData) / sizeof(void*) * kHostPointerBytes;
static_assert(sizeof(BusDescEntry) == kBusDescEntryPointerAt + sizeof(void*), "the list pointer ends the entry");
static_assert(sizeof(BusDesc) == kBusDescPointerAt + sizeof(void*), "the entry pointer ends the description");
static_assert(kBusDescEntryBytes == 69 && kBusDescBytes == 79 && kModConfDataBytes == 24);

constexpr std::size_t kSpareCopies = 32;
constexpr std::size_t kModuleNameRoom = 16;

namespace T = IODrvTableOffset;

// The DLL reached through its table in guest memory: each entry's pointers
// handed over as guest addresses (copies where the guest cannot reach them),
// its records in the host's 32-bit layout.
class DllTableDriver final : public TableDriver {
 public:
  DllTableDriver(const std::string& path, SimHost& host, const AfterDllCall& after) : dll_(path, host), after_(after) {
    keep_.reserve(kSpareCopies);
    lastCall_.reserve(kSpareCopies);
    spare_.reserve(kSpareCopies);
  }

  bool loaded() const override { return dll_.loaded(); }
  std::string error() const override { return dll_.error(); }
  std::string fault() const override { return dll_.engine().fault(); }
  DllDriver* dll() override { return &dll_; }
  std::int32_t init() override { return dll_.init(); }
  std::int32_t fctInit() override { return dll_.fctInit(); }

  IODrvWord word(std::size_t n) override { return dll_.word(n); }
  void setWord(std::size_t n, IODrvWord v) override { dll_.word(n) = static_cast<std::uint32_t>(v); }
  IODrvWord wordAddress(std::size_t n) override { return dll_.wordAddress(n); }
  IODrvWord exportAddress(const char* name) override { return dll_.engine().exportAddress(name); }
  IODrvWord hostEntry(void* fn, int nArgs) override { return dll_.hostFunction(fn, nArgs); }
  const void* seen(const void* p) const override {
    const auto it = seen_.find(p);
    return it != seen_.end() ? hostPtr(it->second) : p;
  }

  std::int32_t IODrvFctExit() override { return entry(T::IODrvFctExit, {}); }
  std::int32_t IODrvFctGetId(IODrvSWord* p) override {
    std::int32_t v = p != nullptr ? static_cast<std::int32_t>(*p) : 0;
    const std::uint32_t g = p != nullptr ? guestCopy(&v, sizeof v) : 0;
    if (p != nullptr) seen_[p] = g;
    const auto rc = entry(T::IODrvFctGetId, {g});
    if (p != nullptr) *p = *hostPtr<std::int32_t>(g);
    return rc;
  }
  std::int32_t IODrvFctGetVersion(const char** pp) override {
    std::uint32_t v = 0;
    const std::uint32_t g = pp != nullptr ? guestCopy(&v, sizeof v) : 0;
    if (pp != nullptr) seen_[pp] = g;
    const auto rc = entry(T::IODrvFctGetVersion, {g});
    if (pp != nullptr) *pp = hostPtr<const char>(*hostPtr<std::uint32_t>(g));
    return rc;
  }
  std::int32_t IODrvFctGetDescription(char* b, std::uint32_t n) override {
    return entry(T::IODrvFctGetDescription, {pass(b, n, true), n});
  }
  // No length comes with the module name's buffer: the host's holds the name
  // and its zero. Where the guest cannot reach it, the driver writes into a
  // copy with room for 16 bytes, and only the name and its zero go back.
  std::int32_t IODrvFctGetModuleName(char* b) override {
    if (b == nullptr || emu::guestVisible(b)) return entry(T::IODrvFctGetModuleName, {emu::guestAddr(b)});
    const char room[kModuleNameRoom] = {};
    const std::uint32_t g = guestCopy(room, sizeof room);
    seen_[b] = g;
    const auto rc = entry(T::IODrvFctGetModuleName, {g});
    const char* written = hostPtr<const char>(g);
    const std::size_t n = strnlen(written, sizeof room);
    std::memcpy(b, written, n < sizeof room ? n + 1 : n);
    return rc;
  }
  std::int32_t IODrvFctGetDeviceFlags(std::uint32_t d) override { return entry(T::IODrvFctGetDeviceFlags, {d}); }
  std::int32_t IODrvFctGetIORange(IODrvWord* o, IODrvWord* s) override {
    std::uint32_t v[2] = {o != nullptr ? static_cast<std::uint32_t>(*o) : 0,
                          s != nullptr ? static_cast<std::uint32_t>(*s) : 0};
    const std::uint32_t go = o != nullptr ? guestCopy(&v[0], sizeof v[0]) : 0,
                        gs = s != nullptr ? guestCopy(&v[1], sizeof v[1]) : 0;
    if (o != nullptr) seen_[o] = go;
    if (s != nullptr) seen_[s] = gs;
    const auto rc = entry(T::IODrvFctGetIORange, {go, gs});
    if (o != nullptr) *o = *hostPtr<std::uint32_t>(go);
    if (s != nullptr) *s = *hostPtr<std::uint32_t>(gs);
    return rc;
  }
  std::int32_t IODrvFctStartConfigureIONet(std::uint32_t d) override {
    return entry(T::IODrvFctStartConfigureIONet, {d});
  }
  std::int32_t IODrvFctConfigureIONet(std::uint32_t d, void* pccm, std::uint32_t param) override {
    return entry(T::IODrvFctConfigureIONet, {d, emu::guestAddr(pccm), param});
  }
  std::int32_t IODrvFctDoneConfigureIONet(std::uint32_t d) override {
    return entry(T::IODrvFctDoneConfigureIONet, {d});
  }
  std::int32_t IODrvFctConfigureModule(std::int32_t i, const ModConfData* p, std::uint32_t d) override {
    std::uint32_t g = 0;
    if (p != nullptr) {
      const std::uint32_t r[] = {pass(p->pIoDesc, IO_DESC_SIZE),    pass(p->pBlock16, BLOCK16_SIZE),
                                 pass(p->pPrmData, PRM_DATA_SIZE),  pass(p->pCfgData, CFG_DATA_SIZE),
                                 pass(p->pBlock492, BLOCK492_SIZE), pass(p->pBlock102, BLOCK102_SIZE)};
      static_assert(sizeof r == kModConfDataBytes);
      g = guestCopy(r, sizeof r);
      seen_[p] = g;
    }
    return entry(T::IODrvFctConfigureModule, {static_cast<std::uint32_t>(i), g, d});
  }
  std::int32_t IODrvFctConfigureDevice(const BusDesc* p, std::uint32_t d) override {
    std::uint32_t g = 0;
    if (p != nullptr) {
      std::uint32_t first = 0;
      if (const BusDescEntry* f = p->pFirstEntry) {
        std::uint32_t list = 0;
        if (f->ppEntries != nullptr) {
          std::vector<std::uint32_t> entries(f->usEntryCount);
          for (std::size_t k = 0; k < entries.size(); ++k)
            entries[k] = f->ppEntries[k] == nullptr ? 0 : busDescEntry(f->ppEntries[k], 0);
          list = guestCopy(entries.data(), entries.size() * kHostPointerBytes);
        }
        first = busDescEntry(f, list);
      }
      g = record32<kBusDescPointerAt>(p, first);
      seen_[p] = g;
    }
    return entry(T::IODrvFctConfigureDevice, {g, d});
  }
  std::int32_t IODrvFctStartWriteOutputs(std::uint32_t d) override { return entry(T::IODrvFctStartWriteOutputs, {d}); }
  std::int32_t IODrvFctWriteOutputs(std::uint32_t a, std::int32_t n, const std::uint8_t* p, std::uint32_t d) override {
    return entry(T::IODrvFctWriteOutputs, {a, static_cast<std::uint32_t>(n), pass(p, bufferBytes(n)), d});
  }
  std::int32_t IODrvFctDoneWriteOutputs(std::uint32_t d) override { return entry(T::IODrvFctDoneWriteOutputs, {d}); }
  std::int32_t IODrvFctStartReadInputs(std::uint32_t d) override { return entry(T::IODrvFctStartReadInputs, {d}); }
  std::int32_t IODrvFctReadInputs(std::uint32_t a, std::int32_t n, std::uint8_t* p, std::uint32_t d) override {
    return entry(T::IODrvFctReadInputs, {a, static_cast<std::uint32_t>(n), pass(p, bufferBytes(n), true), d});
  }
  std::int32_t IODrvFctDoneReadInputs(std::uint32_t d) override { return entry(T::IODrvFctDoneReadInputs, {d}); }
  void* IODrvFctGetExtRefTable() override { return hostPtr(call(T::IODrvFctGetExtRefTable, {})); }
  std::int32_t IODrvFctLibReserved() override { return entry(T::IODrvFctLibReserved, {}); }
  std::int32_t IODrvFctLibGetState() override { return entry(T::IODrvFctLibGetState, {}); }
  // The result is a one-byte boolean in AL.
  bool IODrvFctGetRevision(std::uint32_t* r, std::uint32_t* b) override {
    return (call(T::IODrvFctGetRevision, {pass(r, sizeof *r, true), pass(b, sizeof *b, true)}) & 0xFF) != 0;
  }

 private:
  DllDriver dll_;
  const AfterDllCall& after_;
  // Copies of this call and of the last one, and spare ones kept for reuse,
  // so that a steady stream of calls maps and allocates nothing.
  std::vector<std::unique_ptr<GuardedMemory>> keep_, lastCall_, spare_;
  std::map<const void*, std::uint32_t> seen_;
  std::vector<std::pair<void*, std::pair<std::uint32_t, std::size_t>>> copyBack_;

  // The bytes a data buffer of the process data entries holds: size bytes,
  // or one for a single bit (size 0).
  static std::size_t bufferBytes(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 1; }

  std::uint32_t call(std::size_t offset, std::initializer_list<std::uint32_t> args) {
    const std::uint32_t rc = dll_.callEntry(offset, args);
    finishCall();
    if (after_) after_(offset, dll_.engine().fault(), dll_.engine().returnedWithInterruptsOff());
    return rc;
  }
  std::int32_t entry(std::size_t offset, std::initializer_list<std::uint32_t> args) {
    return static_cast<std::int32_t>(call(offset, args));
  }

  // A guarded copy of exactly size bytes, a spare one of that size if there is.
  std::uint32_t guestCopy(const void* p, std::size_t size) {
    const std::size_t n = size == 0 ? 1 : size;
    auto it = std::find_if(spare_.begin(), spare_.end(), [n](const auto& m) { return m->size() == n; });
    if (it != spare_.end()) {
      keep_.push_back(std::move(*it));
      spare_.erase(it);
    } else {
      keep_.push_back(std::make_unique<GuardedMemory>(n));
    }
    if (size != 0) std::memcpy(keep_.back()->data(), p, size);
    return emu::guestAddr(keep_.back()->data());
  }

  // A host pointer as a guest address: as it is when the guest can reach it,
  // else a copy of size bytes in guest memory (copied back after the call
  // when back is set).
  std::uint32_t pass(const void* p, std::size_t size, bool back = false) {
    if (p == nullptr) return 0;
    if (emu::guestVisible(p)) return emu::guestAddr(p);
    const std::uint32_t g = guestCopy(p, size);
    seen_[p] = g;
    if (back) copyBack_.push_back({const_cast<void*>(p), {g, size}});
    return g;
  }

  // A record whose last field is a pointer, in the host's layout: the bytes
  // before the pointer as they are, then the pointer as a guest address.
  template <std::size_t PointerAt, class Record>
  std::uint32_t record32(const Record* r, std::uint32_t pointer) {
    unsigned char b[PointerAt + kHostPointerBytes] = {};
    std::memcpy(b, r, PointerAt);
    std::memcpy(b + PointerAt, &pointer, kHostPointerBytes);
    return guestCopy(b, sizeof b);
  }
  std::uint32_t busDescEntry(const BusDescEntry* e, std::uint32_t list) {
    return record32<kBusDescEntryPointerAt>(e, list);
  }

  // The copies of a call live until the next call has ended (the driver
  // keeps no pointer into what the host hands it; the entry's own code reads
  // its out-words after the call).
  void finishCall() {
    for (const auto& [given, copy] : copyBack_) std::memcpy(given, hostPtr(copy.first), copy.second);
    copyBack_.clear();
    for (auto& m : lastCall_)
      if (spare_.size() < kSpareCopies) spare_.push_back(std::move(m));
    lastCall_.clear();
    lastCall_.swap(keep_);
  }
};

}  // namespace

std::unique_ptr<TableDriver> loadDll(const std::string& path, SimHost& host, const AfterDllCall& after) {
  return std::make_unique<DllTableDriver>(path, host, after);
}
