// Stand-ins for the KERNEL32 and msvcrt functions that the mingw runtime and
// the drivers import. They do what a single-threaded process without other
// modules needs: the critical sections and thread-local storage of the
// runtime are no-ops, the heap is the engine's, and the host program is the
// one module GetModuleHandleA(NULL) names.
#include <cstdio>
#include <cstring>

#include "guest_format.h"
#include "pe_engine.h"

namespace emu {

namespace {

constexpr GuestAddr kHostProgramHandle = 0x00400000;

// _initterm(begin, end): calls every non-null function pointer in the range.
// Guest code, so the calls run on the emulated CPU like any other.
const unsigned char kInitterm[] = {
    0x56,                   // push esi
    0x57,                   // push edi
    0x8B, 0x74, 0x24, 0x0C, // mov esi, [esp+12]
    0x8B, 0x7C, 0x24, 0x10, // mov edi, [esp+16]
    0x39, 0xFE,             // loop: cmp esi, edi
    0x73, 0x0D,             // jae done
    0x8B, 0x06,             // mov eax, [esi]
    0x85, 0xC0,             // test eax, eax
    0x74, 0x02,             // jz next
    0xFF, 0xD0,             // call eax
    0x83, 0xC6, 0x04,       // next: add esi, 4
    0xEB, 0xEF,             // jmp loop
    0x5F,                   // done: pop edi
    0x5E,                   // pop esi
    0xC3,                   // ret
};

// Guest memory the stand-in reads or writes, or a stop of the run.
unsigned char* bytes(Engine& e, GuestAddr a, std::uint32_t n, bool write, const char* who) {
  if (n == 0) return hostPtr<unsigned char>(a);
  if (a == 0 || !e.ensureMapped(a, n, write)) {
    e.stop(std::string(who) + " was handed unusable guest memory");
    return nullptr;
  }
  return hostPtr<unsigned char>(a);
}

const char* text(Engine& e, GuestAddr a, const char* who) {
  const char* s = e.guestString(a);
  if (s == nullptr) e.stop(std::string(who) + " was handed an unusable string");
  return s;
}

} // namespace

void provideWin32(Engine& e) {
  const char* k32 = "KERNEL32.dll";
  const char* crt = "msvcrt.dll";
  auto ret = [](std::uint32_t v) { return [v](Engine&, const std::uint32_t*) { return v; }; };

  // Module lookup: only the host program is there. GetProcAddress on it is
  // the host's business (the simulated host provides it again on top).
  e.provide(k32, "GetModuleHandleA", 4, [](Engine&, const std::uint32_t* a) { return a[0] == 0 ? kHostProgramHandle : 0; });
  e.provide(k32, "GetProcAddress", 8, ret(0));
  e.provide(k32, "LoadLibraryA", 4, ret(0));
  e.provide(k32, "FreeLibrary", 4, ret(1));
  for (const char* cs : {"InitializeCriticalSection", "EnterCriticalSection", "LeaveCriticalSection",
                         "DeleteCriticalSection"})
    e.provide(k32, cs, 4, ret(0));
  e.provide(k32, "TlsGetValue", 4, ret(0));
  e.provide(k32, "Sleep", 4, ret(0));
  e.provide(k32, "GetLastError", 0, ret(0));
  // The runtime's relocation fix-up asks for the protection of a page and
  // changes it; all guest memory is read/write/execute already.
  e.provide(k32, "VirtualProtect", 16, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    if (a[3] != 0) {
      unsigned char* old = bytes(en, a[3], 4, true, "VirtualProtect");
      if (old == nullptr) return 0;
      const std::uint32_t executeReadWrite = 0x40;
      std::memcpy(old, &executeReadWrite, 4);
    }
    return 1;
  });
  e.provide(k32, "VirtualQuery", 12, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    if (a[2] < 28) return 0;
    unsigned char* info = bytes(en, a[1], 28, true, "VirtualQuery");
    if (info == nullptr) return 0;
    const std::uint32_t page = a[0] & ~0xFFFu;
    const std::uint32_t mbi[7] = {page, page, 0x40, 0x1000, 0x1000 /* MEM_COMMIT */, 0x40, 0x20000 /* MEM_PRIVATE */};
    std::memcpy(info, mbi, sizeof mbi);
    return 28;
  });

  auto* initterm = static_cast<unsigned char*>(e.alloc(sizeof kInitterm));
  std::memcpy(initterm, kInitterm, sizeof kInitterm);
  e.provideData(crt, "_initterm", guestAddr(initterm));
  e.provideData(crt, "_iob", guestAddr(e.alloc(3 * 32)));
  e.provide(crt, "_lock", -1, ret(0));
  e.provide(crt, "_unlock", -1, ret(0));
  e.provide(crt, "malloc", -1, [](Engine& en, const std::uint32_t* a) { return en.heapAlloc(a[0]); });
  e.provide(crt, "calloc", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const std::uint64_t n = std::uint64_t{a[0]} * a[1];
    return n > 0xFFFFFFFFu ? 0 : en.heapAlloc(static_cast<std::uint32_t>(n));
  });
  e.provide(crt, "realloc", -1, [](Engine& en, const std::uint32_t* a) { return en.heapRealloc(a[0], a[1]); });
  e.provide(crt, "free", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    en.heapFree(a[0]);
    return 0;
  });
  e.provide(crt, "memset", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    if (unsigned char* d = bytes(en, a[0], a[2], true, "memset")) std::memset(d, static_cast<int>(a[1]), a[2]);
    return a[0];
  });
  e.provide(crt, "memcpy", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    unsigned char* d = bytes(en, a[0], a[2], true, "memcpy");
    const unsigned char* s = bytes(en, a[1], a[2], false, "memcpy");
    if (d != nullptr && s != nullptr) std::memmove(d, s, a[2]);
    return a[0];
  });
  e.provide(crt, "strlen", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const char* s = text(en, a[0], "strlen");
    return s == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(s));
  });
  e.provide(crt, "strcpy", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const char* s = text(en, a[1], "strcpy");
    if (s == nullptr) return 0;
    const auto n = static_cast<std::uint32_t>(std::strlen(s) + 1);
    if (unsigned char* d = bytes(en, a[0], n, true, "strcpy")) std::memmove(d, s, n);
    return a[0];
  });
  e.provide(crt, "strncmp", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const char* x = text(en, a[0], "strncmp");
    const char* y = text(en, a[1], "strncmp");
    return x == nullptr || y == nullptr ? 0 : static_cast<std::uint32_t>(std::strncmp(x, y, a[2]));
  });
  e.provide(crt, "strstr", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const char* h = text(en, a[0], "strstr");
    const char* n = text(en, a[1], "strstr");
    if (h == nullptr || n == nullptr) return 0;
    const char* at = std::strstr(h, n);
    return at == nullptr ? 0 : a[0] + static_cast<std::uint32_t>(at - h);
  });
  // The runtime reports its own troubles on stderr.
  e.provide(crt, "fwrite", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const std::uint64_t n = std::uint64_t{a[1]} * a[2];
    if (n > 0x100000) return 0;
    if (const unsigned char* p = bytes(en, a[0], static_cast<std::uint32_t>(n), false, "fwrite"))
      std::fwrite(p, 1, static_cast<std::size_t>(n), stderr);
    return a[2];
  });
  e.provide(crt, "vfprintf", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    const std::string s = formatGuest(en, a[1], a[2]);
    std::fputs(s.c_str(), stderr);
    return static_cast<std::uint32_t>(s.size());
  });
  e.provide(crt, "abort", -1, [](Engine& en, const std::uint32_t*) -> std::uint32_t {
    en.stop("the guest called abort()");
    return 0;
  });
  e.provide(crt, "_amsg_exit", -1, [](Engine& en, const std::uint32_t* a) -> std::uint32_t {
    en.stop("the guest's runtime gave up with message " + std::to_string(a[0]));
    return 0;
  });
}

} // namespace emu
