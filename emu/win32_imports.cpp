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

// The stand-ins below run as guest code, so every access they make to guest
// memory is made by the emulated CPU: the memory hooks see it, with the
// guest's interrupt flag, like any access of the driver's own code. Each
// starts with `inc dword [counter]`, its call counter (set by the engine).
// They access memory a byte at a time.

// clang-format off
// _initterm(begin, end): calls every non-null function pointer in the range.
const unsigned char kInitterm[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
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

// memmove(dst, src, n), and memcpy as the same code: forward, or backward
// when dst lies inside [src, src + n); returns dst.
const unsigned char kMemmove[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
    0x56,                   // push esi
    0x57,                   // push edi
    0x8B, 0x7C, 0x24, 0x0C, // mov edi, [esp+12]
    0x8B, 0x74, 0x24, 0x10, // mov esi, [esp+16]
    0x8B, 0x4C, 0x24, 0x14, // mov ecx, [esp+20]
    0x89, 0xF8,             // mov eax, edi
    0x85, 0xC9,             // test ecx, ecx
    0x74, 0x1E,             // jz done
    0x89, 0xFA,             // mov edx, edi
    0x29, 0xF2,             // sub edx, esi
    0x39, 0xCA,             // cmp edx, ecx
    0x72, 0x0B,             // jb backward (dst - src < n, unsigned)
    0x8A, 0x16,             // forward: mov dl, [esi]
    0x88, 0x17,             // mov [edi], dl
    0x46,                   // inc esi
    0x47,                   // inc edi
    0x49,                   // dec ecx
    0x75, 0xF7,             // jnz forward
    0xEB, 0x0B,             // jmp done
    0x8A, 0x54, 0x0E, 0xFF, // backward: mov dl, [esi+ecx-1]
    0x88, 0x54, 0x0F, 0xFF, // mov [edi+ecx-1], dl
    0x49,                   // dec ecx
    0x75, 0xF5,             // jnz backward
    0x5F,                   // done: pop edi
    0x5E,                   // pop esi
    0xC3,                   // ret
};

// memset(dst, c, n): returns dst.
const unsigned char kMemset[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
    0x57,                   // push edi
    0x8B, 0x7C, 0x24, 0x08, // mov edi, [esp+8]
    0x8B, 0x54, 0x24, 0x0C, // mov edx, [esp+12]
    0x8B, 0x4C, 0x24, 0x10, // mov ecx, [esp+16]
    0x89, 0xF8,             // mov eax, edi
    0x85, 0xC9,             // test ecx, ecx
    0x74, 0x06,             // jz done
    0x88, 0x17,             // loop: mov [edi], dl
    0x47,                   // inc edi
    0x49,                   // dec ecx
    0x75, 0xFA,             // jnz loop
    0x5F,                   // done: pop edi
    0xC3,                   // ret
};

// strlen(s)
const unsigned char kStrlen[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
    0x8B, 0x54, 0x24, 0x04, // mov edx, [esp+4]
    0x89, 0xD0,             // mov eax, edx
    0x80, 0x38, 0x00,       // loop: cmp byte [eax], 0
    0x74, 0x03,             // je done
    0x40,                   // inc eax
    0xEB, 0xF8,             // jmp loop
    0x29, 0xD0,             // done: sub eax, edx
    0xC3,                   // ret
};

// strcpy(dst, src): returns dst.
const unsigned char kStrcpy[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
    0x56,                   // push esi
    0x57,                   // push edi
    0x8B, 0x7C, 0x24, 0x0C, // mov edi, [esp+12]
    0x8B, 0x74, 0x24, 0x10, // mov esi, [esp+16]
    0x89, 0xF8,             // mov eax, edi
    0x8A, 0x16,             // loop: mov dl, [esi]
    0x88, 0x17,             // mov [edi], dl
    0x46,                   // inc esi
    0x47,                   // inc edi
    0x84, 0xD2,             // test dl, dl
    0x75, 0xF6,             // jnz loop
    0x5F,                   // pop edi
    0x5E,                   // pop esi
    0xC3,                   // ret
};

// strncmp(a, b, n): the difference of the first unequal bytes (unsigned), or 0.
const unsigned char kStrncmp[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
    0x56,                   // push esi
    0x57,                   // push edi
    0x8B, 0x74, 0x24, 0x0C, // mov esi, [esp+12]
    0x8B, 0x7C, 0x24, 0x10, // mov edi, [esp+16]
    0x8B, 0x4C, 0x24, 0x14, // mov ecx, [esp+20]
    0x31, 0xC0,             // xor eax, eax
    0x85, 0xC9,             // test ecx, ecx
    0x74, 0x13,             // jz done
    0x0F, 0xB6, 0x06,       // loop: movzx eax, byte [esi]
    0x0F, 0xB6, 0x17,       // movzx edx, byte [edi]
    0x29, 0xD0,             // sub eax, edx
    0x75, 0x09,             // jnz done
    0x85, 0xD2,             // test edx, edx
    0x74, 0x05,             // jz done (both ended)
    0x46,                   // inc esi
    0x47,                   // inc edi
    0x49,                   // dec ecx
    0x75, 0xED,             // jnz loop
    0x5F,                   // done: pop edi
    0x5E,                   // pop esi
    0xC3,                   // ret
};

// strstr(haystack, needle): the first place the needle starts, or 0.
const unsigned char kStrstr[] = {
    0xFF, 0x05, 0, 0, 0, 0, // inc dword [counter]
    0x53,                   // push ebx
    0x56,                   // push esi
    0x57,                   // push edi
    0x8B, 0x44, 0x24, 0x10, // mov eax, [esp+16]   the candidate
    0x8B, 0x5C, 0x24, 0x14, // mov ebx, [esp+20]
    0x89, 0xC6,             // next: mov esi, eax
    0x89, 0xDF,             // mov edi, ebx
    0x8A, 0x17,             // same: mov dl, [edi]
    0x84, 0xD2,             // test dl, dl
    0x74, 0x13,             // jz done (the whole needle matched)
    0x8A, 0x36,             // mov dh, [esi]
    0x38, 0xD6,             // cmp dh, dl
    0x75, 0x04,             // jne differ
    0x46,                   // inc esi
    0x47,                   // inc edi
    0xEB, 0xF0,             // jmp same
    0x84, 0xF6,             // differ: test dh, dh
    0x74, 0x03,             // jz none (the haystack ended)
    0x40,                   // inc eax
    0xEB, 0xE5,             // jmp next
    0x31, 0xC0,             // none: xor eax, eax
    0x5F,                   // done: pop edi
    0x5E,                   // pop esi
    0x5B,                   // pop ebx
    0xC3,                   // ret
};
// clang-format on

// Guest memory a host stand-in reads or writes, or a stop of the run. The
// caller reports what it touched (Engine::hostTouched).
unsigned char* bytes(Engine& e, GuestAddr a, std::uint32_t n, bool write, const char* who) {
  if (n == 0) return hostPtr<unsigned char>(a);
  if (a == 0 || !e.ensureMapped(a, n, write)) {
    e.stop(std::string(who) + " was handed unusable guest memory");
    return nullptr;
  }
  return hostPtr<unsigned char>(a);
}

// What a stand-in that only answers answers.
template <std::uint32_t V>
std::uint32_t answer(Engine&, const std::uint32_t*) {
  return V;
}

// Module lookup: only the host program is there. GetProcAddress on it is
// the host's business (the simulated host provides it again on top).
std::uint32_t getModuleHandle(Engine&, const std::uint32_t* a) { return a[0] == 0 ? kHostProgramHandle : 0; }

// The runtime's relocation fix-up asks for the protection of a page and
// changes it; all guest memory is read/write/execute already.
std::uint32_t virtualProtect(Engine& en, const std::uint32_t* a) {
  if (a[3] != 0) {
    unsigned char* old = bytes(en, a[3], 4, true, "VirtualProtect");
    if (old == nullptr) return 0;
    const std::uint32_t executeReadWrite = 0x40;
    std::memcpy(old, &executeReadWrite, 4);
    en.hostTouched(a[3], 4, true);
  }
  return 1;
}

std::uint32_t virtualQuery(Engine& en, const std::uint32_t* a) {
  if (a[2] < 28) return 0;
  unsigned char* info = bytes(en, a[1], 28, true, "VirtualQuery");
  if (info == nullptr) return 0;
  const std::uint32_t page = a[0] & ~0xFFFu;
  const std::uint32_t mbi[7] = {page, page, 0x40, 0x1000, 0x1000 /* MEM_COMMIT */, 0x40, 0x20000 /* MEM_PRIVATE */};
  std::memcpy(info, mbi, sizeof mbi);
  en.hostTouched(a[1], sizeof mbi, true);
  return 28;
}

std::uint32_t heapMalloc(Engine& en, const std::uint32_t* a) { return en.heapAlloc(a[0]); }
std::uint32_t heapCalloc(Engine& en, const std::uint32_t* a) {
  const std::uint64_t n = std::uint64_t{a[0]} * a[1];
  return n > 0xFFFFFFFFu ? 0 : en.heapAlloc(static_cast<std::uint32_t>(n));
}
std::uint32_t heapRealloc(Engine& en, const std::uint32_t* a) { return en.heapRealloc(a[0], a[1]); }
std::uint32_t heapFree(Engine& en, const std::uint32_t* a) {
  en.heapFree(a[0]);
  return 0;
}

// The runtime reports its own troubles on stderr.
std::uint32_t fwriteStderr(Engine& en, const std::uint32_t* a) {
  const std::uint64_t n = std::uint64_t{a[1]} * a[2];
  if (n > 0x100000) return 0;
  if (const unsigned char* p = bytes(en, a[0], static_cast<std::uint32_t>(n), false, "fwrite")) {
    en.hostTouched(a[0], static_cast<std::uint32_t>(n), false);
    std::fwrite(p, 1, static_cast<std::size_t>(n), stderr);
  }
  return a[2];
}
std::uint32_t vfprintfStderr(Engine& en, const std::uint32_t* a) {
  const std::string s = formatGuest(en, a[1], a[2]);
  std::fputs(s.c_str(), stderr);
  return static_cast<std::uint32_t>(s.size());
}
std::uint32_t abortGuest(Engine& en, const std::uint32_t*) {
  en.stop("the guest called abort()");
  return 0;
}
std::uint32_t runtimeGaveUp(Engine& en, const std::uint32_t* a) {
  en.stop("the guest's runtime gave up with message " + std::to_string(a[0]));
  return 0;
}

constexpr const char* kKernel32 = "KERNEL32.dll";
constexpr const char* kMsvcrt = "msvcrt.dll";
constexpr int kCdecl = -1;

// The stand-ins that run on the host: {dll, name, bytes of arguments a
// stdcall function pops (kCdecl: the caller pops), handler}. The runtime's
// critical sections and thread-local storage are no-ops: the process has one
// thread.
const struct {
  const char* dll;
  const char* name;
  int argBytes;
  std::uint32_t (*handler)(Engine&, const std::uint32_t*);
} kHostStandIns[] = {
    {kKernel32, "GetModuleHandleA", 4, getModuleHandle},
    {kKernel32, "GetProcAddress", 8, answer<0>},
    {kKernel32, "LoadLibraryA", 4, answer<0>},
    {kKernel32, "FreeLibrary", 4, answer<1>},
    {kKernel32, "InitializeCriticalSection", 4, answer<0>},
    {kKernel32, "EnterCriticalSection", 4, answer<0>},
    {kKernel32, "LeaveCriticalSection", 4, answer<0>},
    {kKernel32, "DeleteCriticalSection", 4, answer<0>},
    {kKernel32, "TlsGetValue", 4, answer<0>},
    {kKernel32, "Sleep", 4, answer<0>},
    {kKernel32, "GetLastError", 0, answer<0>},
    {kKernel32, "VirtualProtect", 16, virtualProtect},
    {kKernel32, "VirtualQuery", 12, virtualQuery},
    {kMsvcrt, "_lock", kCdecl, answer<0>},
    {kMsvcrt, "_unlock", kCdecl, answer<0>},
    {kMsvcrt, "malloc", kCdecl, heapMalloc},
    {kMsvcrt, "calloc", kCdecl, heapCalloc},
    {kMsvcrt, "realloc", kCdecl, heapRealloc},
    {kMsvcrt, "free", kCdecl, heapFree},
    {kMsvcrt, "fwrite", kCdecl, fwriteStderr},
    {kMsvcrt, "vfprintf", kCdecl, vfprintfStderr},
    {kMsvcrt, "abort", kCdecl, abortGuest},
    {kMsvcrt, "_amsg_exit", kCdecl, runtimeGaveUp},
};

// The stand-ins that run as guest code: {dll, name, code}.
const struct {
  const char* dll;
  const char* name;
  const unsigned char* code;
  std::size_t size;
} kGuestStandIns[] = {
    {kMsvcrt, "_initterm", kInitterm, sizeof kInitterm}, {kMsvcrt, "memcpy", kMemmove, sizeof kMemmove},
    {kMsvcrt, "memmove", kMemmove, sizeof kMemmove},     {kMsvcrt, "memset", kMemset, sizeof kMemset},
    {kMsvcrt, "strlen", kStrlen, sizeof kStrlen},        {kMsvcrt, "strcpy", kStrcpy, sizeof kStrcpy},
    {kMsvcrt, "strncmp", kStrncmp, sizeof kStrncmp},     {kMsvcrt, "strstr", kStrstr, sizeof kStrstr},
};

}  // namespace

void provideWin32(Engine& e) {
  for (const auto& s : kHostStandIns) e.provide(s.dll, s.name, s.argBytes, s.handler);
  for (const auto& s : kGuestStandIns) e.provideCode(s.dll, s.name, s.code, s.size);
  // stdio's stream table, which the runtime's stderr points into.
  e.provideData(kMsvcrt, "_iob", guestAddr(e.alloc(3 * 32)));
}

}  // namespace emu
