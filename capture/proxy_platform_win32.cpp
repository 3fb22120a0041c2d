// The proxy's seam on Windows: LoadLibraryA for the wrapped DLL, and its
// import address table rewritten for the imports the proxy records.
//
// What this asks of the loader it runs under (the emulated CPU's engine
// included): a second image loaded with LoadLibraryA and its imports bound;
// GetModuleFileNameA for the proxy's own path; VirtualProtect on the wrapped
// image's import address table; GetProcAddress, GetLastError, VirtualAlloc
// and VirtualFree for the record buffer; GetFileAttributesA, CreateFileA,
// WriteFile, CloseHandle, MoveFileExA and DeleteFileA for the capture's
// temporary file; msvcrt's fopen, fread,
// fwrite, fclose, _vscprintf and _vsnprintf (the formatting of the driver's
// print texts, and nothing else: no formatter of the mingw runtime is
// linked in);
// the thread's id in its thread block; DllMain called with
// DLL_PROCESS_DETACH at unload or exit.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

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

bool fileContains(const char* path, const void* bytes, std::size_t n) {
  if (n == 0 || n > 256) return false;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Chunks that overlap by n - 1 bytes, so a match across two reads is seen.
  static unsigned char chunk[65536 + 256];
  const auto* want = static_cast<const unsigned char*>(bytes);
  std::size_t kept = 0;
  bool found = false;
  for (std::size_t got; !found && (got = std::fread(chunk + kept, 1, sizeof chunk - kept, f)) > 0;) {
    const std::size_t have = kept + got;
    // (Compared by hand: memcmp would be one more import.)
    for (std::size_t at = 0; !found && at + n <= have; ++at) {
      std::size_t k = 0;
      while (k < n && chunk[at + k] == want[k]) ++k;
      found = k == n;
    }
    kept = have < n - 1 ? have : n - 1;
    std::memmove(chunk, chunk + have - kept, kept);
  }
  std::fclose(f);
  return found;
}

const char* notARegularFile(const char* path) {
  const DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES) return nullptr;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
  return (a & FILE_ATTRIBUTE_DEVICE) != 0 ? "not a regular file" : nullptr;
}

// GetModuleFileNameA's path is absolute already.
bool absolutePath(const char* path, char* out, std::size_t size) {
  const std::size_t n = std::strlen(path);
  if (n >= size) return false;
  std::memmove(out, path, n + 1);
  return true;
}

// A DLL has no standard error of its own: a failure at process end goes
// unsaid (at FreeLibrary it goes to the host's print service).
void printError(const char*) {}

namespace {

HANDLE g_captureFile = INVALID_HANDLE_VALUE;
std::uint8_t* g_captureMemory = nullptr;

void describe(char* error, std::size_t size, const char* what, const char* path) {
  std::size_t n = 0;
  for (const char* part : {what, " ", path})
    for (; *part != '\0' && n + 1 < size; ++part) error[n++] = *part;
  if (size > 0) error[n] = '\0';
}

}  // namespace

// Memory the records go into, written to the temporary file at unload (the
// Windows build keeps what it records until then); the file is made now,
// held without sharing, so a folder that cannot take it, or a second proxy
// recording into it, is known at IODrvInit.
std::uint8_t* openCapture(const char* tempPath, std::size_t bytes, char* error, std::size_t errorSize) {
  g_captureFile = CreateFileA(tempPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_captureFile == INVALID_HANDLE_VALUE) {
    describe(error, errorSize, "cannot create (or another proxy is recording into)", tempPath);
    return nullptr;
  }
  // VirtualAlloc's pages come zeroed: one store on each brings it in.
  auto* p = static_cast<volatile std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (p == nullptr) {
    CloseHandle(g_captureFile);
    g_captureFile = INVALID_HANDLE_VALUE;
    DeleteFileA(tempPath);
    describe(error, errorSize, "cannot reserve the record buffer for", tempPath);
    return nullptr;
  }
  for (std::size_t at = 0; at < bytes; at += 4096) p[at] = 0;
  g_captureMemory = const_cast<std::uint8_t*>(p);
  return g_captureMemory;
}

bool finishCapture(const char* tempPath, const char* finalPath, std::size_t bytes, char* error, std::size_t errorSize) {
  if (g_captureFile == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes;) {
    const std::size_t chunk = bytes - done < (std::size_t{1} << 24) ? bytes - done : std::size_t{1} << 24;
    DWORD written = 0;
    ok = WriteFile(g_captureFile, g_captureMemory + done, static_cast<DWORD>(chunk), &written, nullptr) &&
         written == chunk;
    done += chunk;
  }
  ok = CloseHandle(g_captureFile) && ok;
  g_captureFile = INVALID_HANDLE_VALUE;
  VirtualFree(g_captureMemory, 0, MEM_RELEASE);
  g_captureMemory = nullptr;
  if (!ok) {
    describe(error, errorSize, "cannot write", tempPath);
    return false;
  }
  if (!MoveFileExA(tempPath, finalPath, MOVEFILE_REPLACE_EXISTING)) {
    describe(error, errorSize, "cannot put the capture in place of", finalPath);
    return false;
  }
  return true;
}

}  // namespace proxyplat
