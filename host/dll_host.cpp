#include "dll_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "../emu/guest_format.h"
#include "../platform/rtt32.h"
#include "../trace/bus_access.h"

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

} // namespace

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
  // finds its board functions where the native lookup finds them.
  engine_.provide("KERNEL32.dll", "GetProcAddress", 8, [this](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    if (a[0] != 0x00400000) return 0;
    const char* name = e.guestString(a[1]);
    if (name == nullptr) return 0;
    void* fn = dlsym(RTLD_DEFAULT, name);
    if (fn == nullptr) return 0;
    GuestAddr& s = hostProgramStubs_[name];
    if (s == 0)
      s = e.stub(std::string("host program ") + name, [fn](Engine&, const std::uint32_t*) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t (*)()>(fn)());
      });
    return s;
  });

  // RTT32DLL: the same stand-in as the native builds, its memory below 4 GiB.
  const char* rtt = "RTT32DLL.dll";
  engine_.provide(rtt, "RTFindPhysMem", -1, [this](Engine& e, const std::uint32_t* a) {
    const GuestAddr found = emu::guestAddr(RTFindPhysMem(a[0], a[1], a[2]));
    if (found != 0) {
      windows.push_back({found, a[1]});
      windowPhys_.push_back(a[0]);
      e.traceAlso(found, found + a[1]);
    }
    return found;
  });
  engine_.provide(rtt, "RTReserveVirtualAddress", -1, [](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    if (a[0] == 0 || !e.ensureMapped(a[0], 4, true)) return RTReserveVirtualAddress(nullptr, a[1], a[2]);
    e.hostTouched(a[0], 4, false);
    void* address = hostPtr(*hostPtr<std::uint32_t>(a[0]));
    const std::int32_t rc = RTReserveVirtualAddress(&address, a[1], a[2]);
    *hostPtr<std::uint32_t>(a[0]) = emu::guestAddr(address);
    e.hostTouched(a[0], 4, true);
    return static_cast<std::uint32_t>(rc);
  });
  engine_.provide(rtt, "RTMapMem", -1, [this](Engine& e, const std::uint32_t* a) {
    const std::int32_t rc = RTMapMem(a[0], hostPtr(a[1]), a[2], a[3]);
    if (rc >= 0) {
      windows.push_back({a[1], a[2]});
      windowPhys_.push_back(a[0]);
      e.traceAlso(a[1], a[1] + a[2]);
    }
    return static_cast<std::uint32_t>(rc);
  });

  // The eight services the drivers use, each reaching the SimHost's slot.
  auto service = [&](std::size_t offset, const char* name, emu::StandIn fn) {
    serviceStub_[offset / 4] = engine_.stub(name, std::move(fn));
    serviceWords_.push_back(offset / 4);
  };
  service(172, "IODrvHostPrint", [this](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    const auto pfn = slotAs<PFN_IODrvHostPrint>(host_, 172);
    if (pfn != nullptr) printText(pfn, "%s", emu::formatGuest(e, a[0], a[1]).c_str());
    return 0;
  });
  service(324, "IODrvHostFileGetSize", [this](Engine& e, const std::uint32_t* a) {
    const char* name = e.guestString(a[0]);
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostFileGetSize>(host_, 324)(name));
  });
  service(72, "IODrvHostFileOpen", [this](Engine& e, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(
        slotAs<PFN_IODrvHostFileOpen>(host_, 72)(e.guestString(a[0]), e.guestString(a[1])));
  });
  service(80, "IODrvHostFileRead", [this](Engine& e, const std::uint32_t* a) -> std::uint32_t {
    if (a[1] != 0 && !e.ensureMapped(a[1], a[2], true)) {
      e.stop("IODrvHostFileRead into unusable guest memory");
      return 0;
    }
    const auto n = slotAs<PFN_IODrvHostFileRead>(host_, 80)(a[0], hostPtr(a[1]), a[2]);
    if (a[1] != 0 && n > 0) e.hostTouched(a[1], static_cast<std::uint32_t>(std::min<IODrvSWord>(n, a[2])), true);
    return static_cast<std::uint32_t>(n);
  });
  service(76, "IODrvHostFileClose", [this](Engine&, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostFileClose>(host_, 76)(a[0]));
  });
  service(148, "IODrvHostInWord", [this](Engine&, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostInWord>(host_, 148)(a[0]));
  });
  // The whole stack word goes on, so a driver passing more than 16 bits shows.
  service(160, "IODrvHostOutWord", [this](Engine&, const std::uint32_t* a) {
    const auto pfn = reinterpret_cast<IODrvSWord(IODRV_CALL*)(IODrvWord, IODrvWord)>(nativeSlot(host_, 160));
    return static_cast<std::uint32_t>(pfn(a[0], a[1]));
  });
  service(164, "IODrvHostOutDword", [this](Engine&, const std::uint32_t* a) {
    return static_cast<std::uint32_t>(slotAs<PFN_IODrvHostOutDword>(host_, 164)(a[0], a[1]));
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
  for (std::size_t w : serviceWords_) services_[w] = nativeSlot(host_, 4 * w) != nullptr ? serviceStub_[w] : 0;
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
      case 0: return static_cast<std::uint32_t>(reinterpret_cast<W (*)()>(fn)());
      case 1: return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W)>(fn)(a[0]));
      case 2: return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W, W)>(fn)(a[0], a[1]));
      case 3: return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W, W, W)>(fn)(a[0], a[1], a[2]));
      default: return static_cast<std::uint32_t>(reinterpret_cast<W (*)(W, W, W, W)>(fn)(a[0], a[1], a[2], a[3]));
    }
  });
}
