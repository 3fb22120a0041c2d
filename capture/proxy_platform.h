// What the recording proxy needs of the operating system, in one small seam:
// a POSIX implementation (dlopen, the wrapped library's GOT) and a Windows one
// (LoadLibraryA, the wrapped DLL's import address table). Nothing here runs on
// the cyclic path except threadTag().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace proxyplat {

// The full path of the proxy library itself (the module holding this code),
// or false.
bool selfPath(char* out, std::size_t size);

// Loads a library by path, resolving every import now; null and a message in
// error on failure.
void* loadLibrary(const char* path, char* error, std::size_t errorSize);
void unloadLibrary(void* library);
void* librarySymbol(void* library, const char* name);

// Points every import of `symbol` (from the DLL `fromLibrary` on Windows; any
// library on ELF) in the loaded `library` at `replacement`. Returns the target
// the import had, or null when the library does not import it (then nothing
// changed).
void* patchImport(void* library, const char* fromLibrary, const char* symbol, void* replacement);

// The name under which the wrapped library imports the host-program lookup
// and the function the proxy puts there instead (dlsym or GetProcAddress,
// whose recording wrappers differ in their calling convention).
const char* lookupImportLibrary();
const char* lookupImportName();
void* lookupReplacement();
// The proxy's side of the lookup wrapper: records the lookup and returns
// what the driver gets (the recording function for a host-program name).
void* onLookup(void* module, const char* name, void* found);

// An opaque tag of the calling thread, cheap and without a system call: on
// Linux x86 the thread pointer, whose first word the TLS ABI makes point to
// itself (what pthread_self returns), read without a call.
#if defined(__linux__) && defined(__x86_64__)
inline std::uint64_t threadTag() {
  std::uint64_t self;
  __asm__("mov %%fs:0, %0" : "=r"(self));
  return self;
}
#elif defined(__linux__) && defined(__i386__)
inline std::uint64_t threadTag() {
  std::uint32_t self;
  __asm__("mov %%gs:0, %0" : "=r"(self));
  return self;
}
#elif defined(_WIN32) && defined(__i386__)
// The thread's id, from its thread block (what GetCurrentThreadId returns).
inline std::uint64_t threadTag() {
  std::uint32_t id;
  __asm__("mov %%fs:0x24, %0" : "=r"(id));
  return id;
}
#else
std::uint64_t threadTag();
#endif

// printf formatting into out (cut to size, zero-terminated; out may be null
// with size 0): the length of the whole text, negative on an error.
int formatText(char* out, std::size_t size, const char* format, va_list args);

// Reads a small text file whole into out (zero-terminated); false if absent.
bool readTextFile(const char* path, char* out, std::size_t size);
// Whether the file holds the n bytes somewhere (false when it cannot be read).
bool fileContains(const char* path, const void* bytes, std::size_t n);
// What a path that exists is when it is no regular file ("a folder", "not a
// regular file"); null for a regular file or nothing there.
const char* notARegularFile(const char* path);
// The absolute form of an existing path; false if it cannot be had.
bool absolutePath(const char* path, char* out, std::size_t size);
// A line on the process's standard error, for what happens at unload, when
// the host's print service may be gone.
void printError(const char* text);

// The capture file while the host runs: made under a temporary name beside
// the capture, held against a second recorder, its `bytes` reserved on disk
// now and handed back as memory with every page touched, so nothing on the
// cyclic path faults a page in, allocates or calls the system. On Linux the
// memory is a shared mapping of the file itself: what is written is in the
// file whatever ends the process. Null and a message when it cannot be had
// (the folder is missing or read-only, the disk is full, another recorder
// holds the file).
std::uint8_t* openCapture(const char* tempPath, std::size_t bytes, char* error, std::size_t errorSize);
// Cuts the file to its first `bytes` bytes, gives the memory back and puts
// the file in place of finalPath (a previous capture stays until then).
// False and a message when that fails; the temporary file then remains.
bool finishCapture(const char* tempPath, const char* finalPath, std::size_t bytes, char* error, std::size_t errorSize);

}  // namespace proxyplat
