// The proxy's seam on Windows: LoadLibraryA for the wrapped DLL, and its
// import address table rewritten for the imports the proxy records.
//
// What this asks of the loader it runs under (the emulated CPU's engine
// included): a second image loaded with LoadLibraryA and its imports bound;
// GetModuleFileNameA for the proxy's own path; VirtualProtect on the wrapped
// image's import address table; GetProcAddress, GetLastError, VirtualAlloc
// and VirtualFree for the record buffer; msvcrt's fopen, fread, fwrite,
// fclose, _vscprintf and _vsnprintf (the formatting of the driver's print
// texts, and nothing else: no formatter of the mingw runtime is linked in);
// the thread's id in its thread block; DllMain called with
// DLL_PROCESS_DETACH at unload or exit.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "proxy_platform.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this DLL's own image

namespace proxyplat {

namespace {

// ASCII names compared without case, as the loader compares DLL names.
bool sameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

FARPROC WINAPI lookupWrapper(HMODULE module, LPCSTR name) {
  return reinterpret_cast<FARPROC>(onLookup(module, name, reinterpret_cast<void*>(GetProcAddress(module, name))));
}

}  // namespace

bool selfPath(char* out, std::size_t size) {
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(&__ImageBase), out, static_cast<DWORD>(size));
  return n > 0 && n < size;
}

void* loadLibrary(const char* path, char* error, std::size_t errorSize) {
  HMODULE h = LoadLibraryA(path);
  if (h == nullptr && errorSize > 0) {
    // "LoadLibraryA failed, error N"
    char text[64] = "LoadLibraryA failed, error ";
    char digits[16];
    int n = 0;
    for (unsigned long e = GetLastError(); n == 0 || e != 0; e /= 10) digits[n++] = static_cast<char>('0' + e % 10);
    std::size_t at = std::strlen(text);
    while (n > 0) text[at++] = digits[--n];
    text[at] = '\0';
    const std::size_t kept = at < errorSize ? at : errorSize - 1;
    std::memcpy(error, text, kept);
    error[kept] = '\0';
  }
  return reinterpret_cast<void*>(h);
}

void unloadLibrary(void* library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

void* librarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* patchImport(void* library, const char* fromLibrary, const char* symbol, void* replacement) {
  auto* base = static_cast<std::uint8_t*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  void* previous = nullptr;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    if (!sameName(reinterpret_cast<const char*>(base + d->Name), fromLibrary)) continue;
    auto* iat = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
        base + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
    for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), symbol) != 0) continue;
      void* current = reinterpret_cast<void*>(iat[i].u1.Function);
      if (current == replacement) continue;
      if (previous == nullptr) previous = current;
      DWORD old = 0;
      if (!VirtualProtect(&iat[i], sizeof iat[i], PAGE_READWRITE, &old)) continue;
      iat[i].u1.Function = reinterpret_cast<std::uintptr_t>(replacement);
      VirtualProtect(&iat[i], sizeof iat[i], old, &old);
    }
  }
  return previous;
}

const char* lookupImportLibrary() { return "KERNEL32.dll"; }
const char* lookupImportName() { return "GetProcAddress"; }
void* lookupReplacement() { return reinterpret_cast<void*>(&lookupWrapper); }

int formatText(char* out, std::size_t size, const char* format, va_list args) {
  if (out == nullptr || size == 0) return _vscprintf(format, args);
  // msvcrt's own formatter (vsnprintf may be routed to the mingw runtime's,
  // which would be linked in with all it imports).
  const int n = _vsnprintf(out, size - 1, format, args);
  out[size - 1] = '\0';
  return n;
}

bool readTextFile(const char* path, char* out, std::size_t size) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  const std::size_t n = std::fread(out, 1, size - 1, f);
  out[n] = '\0';
  std::fclose(f);
  return true;
}

bool writeFile(const char* path, const void* a, std::size_t na, const void* b, std::size_t nb) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(a, 1, na, f) == na;
  if (nb != 0) ok = ok && std::fwrite(b, 1, nb, f) == nb;
  return std::fclose(f) == 0 && ok;
}

// VirtualAlloc's pages come zeroed: one store on each brings it in.
void* reserveBuffer(std::size_t bytes) {
  auto* p = static_cast<volatile std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (p != nullptr)
    for (std::size_t at = 0; at < bytes; at += 4096) p[at] = 0;
  return const_cast<std::uint8_t*>(p);
}
void releaseBuffer(void* buffer) {
  if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);
}

}  // namespace proxyplat
