// Stand-ins for the KERNEL32 and msvcrt functions that the mingw runtime and
// the drivers import. They do what a single-threaded process without other
// modules needs: the critical sections and thread-local storage of the
// runtime are no-ops, the heap is the engine's, and the host program is the
// one module GetModuleHandleA(NULL) names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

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

// Files the guest opened with fopen: its FILE is a word of guest memory
// holding the index into this table plus kFileTag (a stream the table does
// not know is stderr, where the runtime reports its own troubles).
std::vector<std::FILE*> g_files;
constexpr std::uint32_t kFileTag = 0x46490000;

std::FILE* guestFile(Engine& en, GuestAddr stream) {
  if (stream == 0 || !en.ensureMapped(stream, 4, false)) return nullptr;
  const std::uint32_t w = *hostPtr<std::uint32_t>(stream);
  if ((w & 0xFFFF0000u) != kFileTag || (w & 0xFFFFu) >= g_files.size()) return nullptr;
  return g_files[w & 0xFFFFu];
}

std::uint32_t fopenFile(Engine& en, const std::uint32_t* a) {
  const char* name = en.guestString(a[0]);
  const char* mode = en.guestString(a[1]);
  if (name == nullptr || mode == nullptr) return 0;
  std::FILE* f = std::fopen(name, mode);
  if (f == nullptr) return 0;
  std::size_t i = 0;
  while (i < g_files.size() && g_files[i] != nullptr) ++i;
  if (i == g_files.size()) g_files.push_back(nullptr);
  g_files[i] = f;
  auto* stream = static_cast<std::uint32_t*>(en.alloc(4, 4));
  if (stream == nullptr) {
    std::fclose(f);
    g_files[i] = nullptr;
    return 0;
  }
  *stream = kFileTag | static_cast<std::uint32_t>(i);
  return guestAddr(stream);
}

std::uint32_t fcloseFile(Engine& en, const std::uint32_t* a) {
  std::FILE* f = guestFile(en, a[0]);
  if (f == nullptr) return 0xFFFFFFFFu;  // EOF
  g_files[*hostPtr<std::uint32_t>(a[0]) & 0xFFFFu] = nullptr;
  *hostPtr<std::uint32_t>(a[0]) = 0;
  return std::fclose(f) == 0 ? 0 : 0xFFFFFFFFu;
}

std::uint32_t freadFile(Engine& en, const std::uint32_t* a) {
  std::FILE* f = guestFile(en, a[3]);
  const std::uint64_t n = std::uint64_t{a[1]} * a[2];
  if (f == nullptr || n == 0 || n > 0x10000000) return 0;
  unsigned char* p = bytes(en, a[0], static_cast<std::uint32_t>(n), true, "fread");
  if (p == nullptr) return 0;
  const std::size_t got = std::fread(p, a[1], a[2], f);
  en.hostTouched(a[0], static_cast<std::uint32_t>(got * a[1]), true);
  return static_cast<std::uint32_t>(got);
}

std::uint32_t fwriteFile(Engine& en, const std::uint32_t* a) {
  const std::uint64_t n = std::uint64_t{a[1]} * a[2];
  std::FILE* f = guestFile(en, a[3]);
  if (n > (f != nullptr ? 0x10000000u : 0x100000u)) return 0;
  if (n == 0) return 0;
  if (const unsigned char* p = bytes(en, a[0], static_cast<std::uint32_t>(n), false, "fwrite")) {
    en.hostTouched(a[0], static_cast<std::uint32_t>(n), false);
    return static_cast<std::uint32_t>(std::fwrite(p, a[1], a[2], f != nullptr ? f : stderr));
  }
  return 0;
}

// msvcrt's _vsnprintf(out, count, format, args): at most count bytes, the
// zero only when there is room for it; the length, or -1 when cut.
std::uint32_t vsnprintfGuest(Engine& en, const std::uint32_t* a) {
  const std::string s = formatGuest(en, a[2], a[3]);
  if (en.faulted()) return 0xFFFFFFFFu;
  const std::size_t n = std::min<std::size_t>(s.size() + 1, a[1]);
  if (n != 0) {
    unsigned char* out = bytes(en, a[0], static_cast<std::uint32_t>(n), true, "_vsnprintf");
    if (out == nullptr) return 0xFFFFFFFFu;
    std::memcpy(out, s.data(), std::min(n, s.size()));
    if (n > s.size()) out[s.size()] = 0;
    en.hostTouched(a[0], static_cast<std::uint32_t>(n), true);
  }
  return s.size() <= a[1] ? static_cast<std::uint32_t>(s.size()) : 0xFFFFFFFFu;
}

std::uint32_t errnoAddress(Engine& en, const std::uint32_t*) { return en.errnoWord(); }

// strchr, strrchr (the terminating zero counts as found), strcmp.
std::uint32_t findChar(Engine& en, const std::uint32_t* a, bool last) {
  const char* s = en.guestString(a[0]);
  if (s == nullptr) {
    en.stop("a string function was handed unusable guest memory");
    return 0;
  }
  const std::size_t len = std::strlen(s);
  en.hostTouched(a[0], static_cast<std::uint32_t>(len + 1), false);
  const char c = static_cast<char>(a[1]);
  const char* at = last ? std::strrchr(s, c) : std::strchr(s, c);
  return at == nullptr ? 0 : a[0] + static_cast<std::uint32_t>(at - s);
}
std::uint32_t strchrGuest(Engine& en, const std::uint32_t* a) { return findChar(en, a, false); }
std::uint32_t strrchrGuest(Engine& en, const std::uint32_t* a) { return findChar(en, a, true); }
std::uint32_t strcmpGuest(Engine& en, const std::uint32_t* a) {
  const char* x = en.guestString(a[0]);
  const char* y = en.guestString(a[1]);
  if (x == nullptr || y == nullptr) {
    en.stop("strcmp was handed unusable guest memory");
    return 0;
  }
  en.hostTouched(a[0], static_cast<std::uint32_t>(std::strlen(x) + 1), false);
  en.hostTouched(a[1], static_cast<std::uint32_t>(std::strlen(y) + 1), false);
  const int r = std::strcmp(x, y);
  return static_cast<std::uint32_t>(r < 0 ? -1 : r > 0 ? 1 : 0);
}

// GetProcAddress on a module the guest loaded (the host program's functions
// are the simulated host's to give, on top of this).
std::uint32_t getProcAddress(Engine& en, const std::uint32_t* a) {
  if (a[1] <= 0xFFFF) return 0;  // by ordinal: none exported so
  const char* name = en.guestString(a[1]);
  return name == nullptr ? 0 : en.moduleExport(a[0], name);
}

// GetModuleFileNameA(module, out, size): the file the module was loaded
// from, cut to size with its zero (then size is returned).
std::uint32_t getModuleFileName(Engine& en, const std::uint32_t* a) {
  const std::string path = en.modulePath(a[0]);
  if (path.empty() || a[2] == 0) return 0;
  const std::size_t n = std::min<std::size_t>(path.size(), a[2] - 1);
  unsigned char* out = bytes(en, a[1], static_cast<std::uint32_t>(n + 1), true, "GetModuleFileNameA");
  if (out == nullptr) return 0;
  std::memcpy(out, path.data(), n);
  out[n] = 0;
  en.hostTouched(a[1], static_cast<std::uint32_t>(n + 1), true);
  return n < path.size() ? a[2] : static_cast<std::uint32_t>(n);
}

// VirtualAlloc(0, size, ...) and VirtualFree(address, 0, MEM_RELEASE): memory
// of its own for the guest; an address asked for is not given.
std::uint32_t virtualAlloc(Engine& en, const std::uint32_t* a) { return a[0] != 0 ? 0 : en.reserve(a[1]); }
std::uint32_t virtualFree(Engine& en, const std::uint32_t* a) { return en.unreserve(a[0]) ? 1 : 0; }
// The file calls of the proxy DLL's capture, on the host's files:
// GetFileAttributesA (INVALID_FILE_ATTRIBUTES for nothing there, DIRECTORY
// for a folder, DEVICE for anything that is neither folder nor regular file),
// MoveFileExA (replacing an existing file, as MOVEFILE_REPLACE_EXISTING does;
// the only flag the guest passes) and DeleteFileA.
std::uint32_t getFileAttributes(Engine& en, const std::uint32_t* a) {
  const char* name = en.guestString(a[0]);
  struct stat st {};
  if (name == nullptr || stat(name, &st) != 0) return 0xFFFFFFFFu;
  if (S_ISDIR(st.st_mode)) return 0x10;      // FILE_ATTRIBUTE_DIRECTORY
  return S_ISREG(st.st_mode) ? 0x80 : 0x40;  // FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DEVICE
}
std::uint32_t moveFileEx(Engine& en, const std::uint32_t* a) {
  const char* from = en.guestString(a[0]);
  const char* to = en.guestString(a[1]);
  if (from == nullptr || to == nullptr || (a[2] & 1u) == 0) return 0;
  return std::rename(from, to) == 0 ? 1 : 0;
}
std::uint32_t deleteFile(Engine& en, const std::uint32_t* a) {
  const char* name = en.guestString(a[0]);
  return name != nullptr && unlink(name) == 0 ? 1 : 0;
}
// CreateFileA for writing (the proxy DLL's capture): a host file, created
// (CREATE_ALWAYS also emptied, OPEN_ALWAYS kept); opened without sharing
// (share mode 0), a file the process already holds so is refused, as
// Windows refuses it, by a lock on the host file. WriteFile and CloseHandle
// on such handles.
std::vector<int> g_handles;
constexpr std::uint32_t kHandleTag = 0x48A00000u;
constexpr std::uint32_t kInvalidHandle = 0xFFFFFFFFu;
int handleFd(std::uint32_t h) {
  if ((h & 0xFFFF0000u) != kHandleTag || (h & 0xFFFFu) >= g_handles.size()) return -1;
  return g_handles[h & 0xFFFFu];
}
std::uint32_t createFile(Engine& en, const std::uint32_t* a) {
  const char* name = en.guestString(a[0]);
  const std::uint32_t disposition = a[4];  // CREATE_ALWAYS 2, OPEN_ALWAYS 4
  if (name == nullptr || (disposition != 2 && disposition != 4)) return kInvalidHandle;
  const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return kInvalidHandle;
  if ((a[2] == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) || (disposition == 2 && ftruncate(fd, 0) != 0)) {
    close(fd);
    return kInvalidHandle;
  }
  std::size_t i = 0;
  while (i < g_handles.size() && g_handles[i] >= 0) ++i;
  if (i == g_handles.size()) g_handles.push_back(-1);
  g_handles[i] = fd;
  return kHandleTag | static_cast<std::uint32_t>(i);
}
std::uint32_t writeFileHandle(Engine& en, const std::uint32_t* a) {
  const int fd = handleFd(a[0]);
  const unsigned char* p = fd < 0 ? nullptr : bytes(en, a[1], a[2], false, "WriteFile");
  if (p == nullptr) return 0;
  std::uint32_t done = 0;
  while (done < a[2]) {
    const ssize_t w = write(fd, p + done, a[2] - done);
    if (w <= 0) break;
    done += static_cast<std::uint32_t>(w);
  }
  if (a[3] != 0)
    if (unsigned char* written = bytes(en, a[3], 4, true, "WriteFile")) std::memcpy(written, &done, 4);
  return done == a[2] ? 1 : 0;
}
std::uint32_t closeHandle(Engine&, const std::uint32_t* a) {
  const int fd = handleFd(a[0]);
  if (fd < 0) return 0;
  g_handles[a[0] & 0xFFFFu] = -1;
  return close(fd) == 0 ? 1 : 0;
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
    {kKernel32, "GetModuleHandleW", 4, getModuleHandle},
    {kKernel32, "GetProcAddress", 8, getProcAddress},
    {kKernel32, "GetModuleFileNameA", 12, getModuleFileName},
    {kKernel32, "VirtualAlloc", 16, virtualAlloc},
    {kKernel32, "VirtualFree", 12, virtualFree},
    {kKernel32, "InitializeCriticalSection", 4, answer<0>},
    {kKernel32, "EnterCriticalSection", 4, answer<0>},
    {kKernel32, "LeaveCriticalSection", 4, answer<0>},
    {kKernel32, "DeleteCriticalSection", 4, answer<0>},
    {kKernel32, "TlsGetValue", 4, answer<0>},
    {kKernel32, "Sleep", 4, answer<0>},
    {kKernel32, "GetLastError", 0, answer<0>},
    {kKernel32, "VirtualProtect", 16, virtualProtect},
    {kKernel32, "VirtualQuery", 12, virtualQuery},
    {kKernel32, "GetFileAttributesA", 4, getFileAttributes},
    {kKernel32, "MoveFileExA", 12, moveFileEx},
    {kKernel32, "DeleteFileA", 4, deleteFile},
    {kKernel32, "CreateFileA", 28, createFile},
    {kKernel32, "WriteFile", 20, writeFileHandle},
    {kKernel32, "CloseHandle", 4, closeHandle},
    {kMsvcrt, "_lock", kCdecl, answer<0>},
    {kMsvcrt, "_unlock", kCdecl, answer<0>},
    {kMsvcrt, "malloc", kCdecl, heapMalloc},
    {kMsvcrt, "calloc", kCdecl, heapCalloc},
    {kMsvcrt, "realloc", kCdecl, heapRealloc},
    {kMsvcrt, "free", kCdecl, heapFree},
    {kMsvcrt, "fopen", kCdecl, fopenFile},
    {kMsvcrt, "fread", kCdecl, freadFile},
    {kMsvcrt, "fwrite", kCdecl, fwriteFile},
    {kMsvcrt, "fclose", kCdecl, fcloseFile},
    {kMsvcrt, "_vsnprintf", kCdecl, vsnprintfGuest},
    {kMsvcrt, "_errno", kCdecl, errnoAddress},
    {kMsvcrt, "strchr", kCdecl, strchrGuest},
    {kMsvcrt, "strrchr", kCdecl, strrchrGuest},
    {kMsvcrt, "strcmp", kCdecl, strcmpGuest},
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

// LoadLibraryA and FreeLibrary run as guest code around host steps, so the
// loaded DLL's entry point runs on the emulated CPU inside the guest's own
// call, as on Windows (the emulator runs one call at a time): a host step
// maps the image (or lets it go) and leaves the entry point to run in a
// word of guest memory, the code calls it, and another host step takes its
// answer. Built per engine: the code holds the host steps' addresses.
class Code {
 public:
  Code() { put({0xFF, 0x05, 0, 0, 0, 0}); }  // inc dword [counter]
  std::vector<unsigned char> bytes;
  void put(std::initializer_list<unsigned char> b) {
    for (unsigned char x : b) bytes.push_back(x);
  }
  void word(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
  }
  void callHost(GuestAddr stub) {  // mov eax, stub; call eax
    put({0xB8});
    word(stub);
    put({0xFF, 0xD0});
  }
  std::size_t jz() {  // jz <patched>
    put({0x74, 0});
    return bytes.size() - 1;
  }
  void land(std::size_t jump) { bytes[jump] = static_cast<unsigned char>(bytes.size() - jump - 1); }
};

// LoadLibraryA(path): the module, or 0.
std::vector<unsigned char> loadLibraryCode(GuestAddr map, GuestAddr attached, GuestAddr pending) {
  Code c;
  c.put({0xFF, 0x74, 0x24, 0x04});  // push dword [esp+4]      the path
  c.callHost(map);                  // eax: the module or 0; [pending]: its entry point or 0
  c.put({0x83, 0xC4, 0x04});        // add esp, 4
  c.put({0x85, 0xC0});              // test eax, eax
  const std::size_t none = c.jz();
  c.put({0x8B, 0x0D});  // mov ecx, [pending]
  c.word(pending);
  c.put({0x85, 0xC9});  // test ecx, ecx
  const std::size_t noEntry = c.jz();
  c.put({0x50});                    // push eax                 the module, kept
  c.put({0x6A, 0x00, 0x6A, 0x01});  // push 0; push 1           reserved, DLL_PROCESS_ATTACH
  c.put({0x50});                    // push eax
  c.put({0xFF, 0xD1});              // call ecx                 its entry point (stdcall)
  c.put({0x59});                    // pop ecx                  the module
  c.put({0x50, 0x51});              // push eax; push ecx       its answer, the module
  c.callHost(attached);             // eax: the module, or 0 when it answered 0
  c.put({0x83, 0xC4, 0x08});        // add esp, 8
  c.land(none);
  c.land(noEntry);
  c.put({0xC2, 0x04, 0x00});  // ret 4
  return c.bytes;
}

// FreeLibrary(module): 1, or 0 for no module of the guest's.
std::vector<unsigned char> freeLibraryCode(GuestAddr release, GuestAddr drop, GuestAddr pending) {
  Code c;
  c.put({0xFF, 0x74, 0x24, 0x04});  // push dword [esp+4]      the module
  c.callHost(release);              // eax: 1 or 0; [pending]: the entry point to run for detach, or 0
  c.put({0x83, 0xC4, 0x04});        // add esp, 4
  c.put({0x85, 0xC0});              // test eax, eax
  const std::size_t unknown = c.jz();
  c.put({0x8B, 0x0D});  // mov ecx, [pending]
  c.word(pending);
  c.put({0x85, 0xC9});  // test ecx, ecx
  const std::size_t noEntry = c.jz();
  c.put({0x8B, 0x54, 0x24, 0x04});  // mov edx, [esp+4]        the module
  c.put({0x52});                    // push edx                 kept for the drop
  c.put({0x6A, 0x00, 0x6A, 0x00});  // push 0; push 0           reserved, DLL_PROCESS_DETACH
  c.put({0x52});                    // push edx
  c.put({0xFF, 0xD1});              // call ecx                 its entry point (stdcall)
  c.callHost(drop);                 // the image goes when the run ends
  c.put({0x83, 0xC4, 0x04});        // add esp, 4
  c.put({0xB8, 1, 0, 0, 0});        // mov eax, 1
  c.land(unknown);
  c.land(noEntry);
  c.put({0xC2, 0x04, 0x00});  // ret 4
  return c.bytes;
}

}  // namespace

void provideWin32(Engine& e) {
  for (const auto& s : kHostStandIns) e.provide(s.dll, s.name, s.argBytes, s.handler);
  for (const auto& s : kGuestStandIns) e.provideCode(s.dll, s.name, s.code, s.size);

  // LoadLibraryA and FreeLibrary: guest code around these host steps.
  auto* pending = static_cast<std::uint32_t*>(e.alloc(4, 4));
  const GuestAddr pendingAt = guestAddr(pending);
  const GuestAddr map = e.stub("LoadLibraryA: the image mapped", [pending](Engine& en, const std::uint32_t* a) {
    GuestAddr attach = 0;
    const char* path = en.guestString(a[0]);
    const GuestAddr module = path != nullptr ? en.loadModule(path, attach) : 0;
    *pending = attach;
    return module;
  });
  const GuestAddr attached = e.stub("LoadLibraryA: the entry point's answer",
                                    [](Engine& en, const std::uint32_t* a) { return en.attached(a[0], a[1]); });
  const GuestAddr release = e.stub("FreeLibrary: one reference less", [pending](Engine& en, const std::uint32_t* a) {
    GuestAddr detach = 0;
    const bool known = en.release(a[0], detach);
    *pending = detach;
    return known ? 1u : 0u;
  });
  const GuestAddr drop = e.stub("FreeLibrary: the image let go", [](Engine& en, const std::uint32_t* a) {
    en.dropModule(a[0]);
    return 0u;
  });
  const std::vector<unsigned char> load = loadLibraryCode(map, attached, pendingAt);
  const std::vector<unsigned char> unload = freeLibraryCode(release, drop, pendingAt);
  e.provideCode(kKernel32, "LoadLibraryA", load.data(), load.size());
  e.provideCode(kKernel32, "FreeLibrary", unload.data(), unload.size());
  // stdio's stream table, which the runtime's stderr points into.
  e.provideData(kMsvcrt, "_iob", guestAddr(e.alloc(3 * 32)));
}

}  // namespace emu
