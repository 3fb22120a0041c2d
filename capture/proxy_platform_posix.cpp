// The proxy's seam on Linux: dlopen for the wrapped library, and its GOT
// rewritten for the imports the proxy records.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "proxy_platform.h"

namespace proxyplat {

namespace {

// The wrapped library's dlsym slot is pointed here, so it keeps dlsym's signature; the real dlsym
// it calls is the proxy's own import, which is never patched, so the driver's lookup still
// resolves before onLookup decides what to hand back.
void* lookupWrapper(void* handle, const char* name) { return onLookup(handle, name, dlsym(handle, name)); }

#if UINTPTR_MAX == 0xFFFFFFFFu
using Rel = Elf32_Rel;
using Rela = Elf32_Rela;
inline unsigned relSym(Elf32_Word info) { return ELF32_R_SYM(info); }
inline unsigned relType(Elf32_Word info) { return ELF32_R_TYPE(info); }
// Besides PLT jump slots, GLOB_DAT and plain absolute relocations also hold a symbol's address,
// for example where the library stores a function pointer in data, so those slots are rewritten
// too.
constexpr unsigned kJumpSlot = R_386_JMP_SLOT, kGlobDat = R_386_GLOB_DAT, kAbsolute = R_386_32;
#else
using Rel = Elf64_Rel;
using Rela = Elf64_Rela;
inline unsigned relSym(Elf64_Xword info) { return static_cast<unsigned>(ELF64_R_SYM(info)); }
inline unsigned relType(Elf64_Xword info) { return static_cast<unsigned>(ELF64_R_TYPE(info)); }
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT, kAbsolute = R_X86_64_64;
#endif

// The loader keeps the dynamic section's addresses relocated on x86; an
// unrelocated one is still an offset from the load base.
std::uintptr_t dynAddress(std::uintptr_t base, std::uintptr_t v) { return v < base ? base + v : v; }

// The PT_GNU_RELRO range of the patched module; it stays 0..0 when the module has none, so no
// address falls inside it.
struct Relro {
  std::uintptr_t start = 0, end = 0;
};

// Called by dl_iterate_phdr for each loaded module; the module is matched by its load base, and
// returning 1 stops the walk once it is seen.
int findRelro(dl_phdr_info* info, std::size_t, void* data) {
  auto* want = static_cast<std::pair<std::uintptr_t, Relro>*>(data);
  if (info->dlpi_addr != want->first) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO)
      want->second = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
  }
  return 1;
}

// Example with 4096-byte pages and 8-byte words: at = 0x1ffc spans 0x1ffc..0x2003, so first =
// 0x1000, last = 0x2000 and len = 0x2000 unprotects both pages. Only inside RELRO is the page put
// back to read-only; elsewhere it stays writable.
bool writeWord(std::uintptr_t at, void* value, const Relro& relro) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = at & ~(page - 1);
  const std::uintptr_t last = (at + sizeof(void*) - 1) & ~(page - 1);
  const std::size_t len = last - first + page;
  if (mprotect(reinterpret_cast<void*>(first), len, PROT_READ | PROT_WRITE) != 0) return false;
  std::memcpy(reinterpret_cast<void*>(at), &value, sizeof value);
  if (at >= relro.start && at < relro.end) mprotect(reinterpret_cast<void*>(first), len, PROT_READ);
  return true;
}

}  // namespace

// The file mapped where this code lies, from /proc/self/maps: absolute
// whatever path the host loaded it by and whatever its folder is now. The
// loader's own name for it (dladdr) where /proc is not there.
bool selfPath(char* out, std::size_t size) {
  // An address inside this module's code; the maps line whose range holds it names the file.
  const auto here = reinterpret_cast<std::uintptr_t>(&selfPath);
  if (const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC); fd >= 0) {
    static char text[1 << 16];
    std::size_t kept = 0;
    bool found = false;
    for (ssize_t got; !found && (got = read(fd, text + kept, sizeof text - 1 - kept)) > 0;) {
      const std::size_t have = kept + static_cast<std::size_t>(got);
      text[have] = '\0';
      char* line = text;
      for (char* end; !found && (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
        *end = '\0';
        unsigned long long from = 0, to = 0;
        int pathAt = 0;
        // Skips permissions, offset, device and inode, and %n marks where the path starts.
        // Anonymous and bracketed mappings do not start with '/', and the path must fit in out
        // with its terminator.
        if (std::sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &pathAt) >= 2 && pathAt > 0 && here >= from &&
            here < to && line[pathAt] == '/' && std::strlen(line + pathAt) < size) {
          std::strcpy(out, line + pathAt);
          found = true;
        }
      }
      // The unfinished last line is moved to the front so the next read completes it.
      kept = have - static_cast<std::size_t>(line - text);  // a line cut by the read
      std::memmove(text, line, kept);
      // A line that fills the whole buffer would leave no room to read, which would end the loop;
      // it is dropped instead so the scan goes on.
      if (kept == sizeof text - 1) kept = 0;
    }
    close(fd);
    if (found) return true;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&selfPath), &info) == 0 || info.dli_fname == nullptr) return false;
  if (std::strlen(info.dli_fname) >= size) return false;
  std::strcpy(out, info.dli_fname);
  return true;
}

void* loadLibrary(const char* path, char* error, std::size_t errorSize) {
  // RTLD_NOW binds every import at load, so the GOT already holds final targets when patchImport
  // reads them; RTLD_LOCAL keeps the library's symbols from satisfying later loads.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && errorSize > 0) {
    const char* e = dlerror();
    std::snprintf(error, errorSize, "%s", e != nullptr ? e : "cannot load");
  }
  return h;
}

void unloadLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

// On ELF the source library is ignored: any relocation naming the symbol is rewritten, found
// through the module's dynamic section.
void* patchImport(void* library, const char*, const char* symbol, void* replacement) {
  link_map* lm = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr || lm->l_ld == nullptr) return nullptr;
  // The load bias, added to every relocation offset to get the slot's address.
  const std::uintptr_t base = lm->l_addr;
  const char* strtab = nullptr;
  const ElfW(Sym)* symtab = nullptr;
  std::uintptr_t jmprel = 0, rel = 0, rela = 0;
  std::size_t jmprelSize = 0, relSize = 0, relaSize = 0;
  long pltRel = 0;
  for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_STRTAB:
        strtab = reinterpret_cast<const char*>(dynAddress(base, d->d_un.d_ptr));
        break;
      case DT_SYMTAB:
        symtab = reinterpret_cast<const ElfW(Sym)*>(dynAddress(base, d->d_un.d_ptr));
        break;
      case DT_JMPREL:
        jmprel = dynAddress(base, d->d_un.d_ptr);
        break;
      case DT_PLTRELSZ:
        jmprelSize = d->d_un.d_val;
        break;
      case DT_PLTREL:
        // Says whether the DT_JMPREL table holds Rel or Rela entries.
        pltRel = static_cast<long>(d->d_un.d_val);
        break;
      case DT_REL:
        rel = dynAddress(base, d->d_un.d_ptr);
        break;
      case DT_RELSZ:
        relSize = d->d_un.d_val;
        break;
      case DT_RELA:
        rela = dynAddress(base, d->d_un.d_ptr);
        break;
      case DT_RELASZ:
        relaSize = d->d_un.d_val;
        break;
      default:
        break;
    }
  }
  // Without both tables no relocation can be matched by name.
  if (strtab == nullptr || symtab == nullptr) return nullptr;
  std::pair<std::uintptr_t, Relro> relro{base, {}};
  dl_iterate_phdr(findRelro, &relro);

  void* previous = nullptr;
  auto visit = [&](std::uintptr_t offset, unsigned sym, unsigned type) {
    if (type != kJumpSlot && type != kGlobDat && type != kAbsolute) return;
    // Symbol 0 is the null entry, which relative relocations use.
    if (sym == 0 || std::strcmp(strtab + symtab[sym].st_name, symbol) != 0) return;
    const std::uintptr_t at = base + offset;
    void* current;
    std::memcpy(&current, reinterpret_cast<void*>(at), sizeof current);
    // A slot already pointing at the replacement is left alone and not reported, so repeating the
    // call returns null.
    if (current == replacement) return;
    // The first slot's old target is returned.
    if (previous == nullptr) previous = current;
    writeWord(at, replacement, relro.second);
  };
  const bool pltIsRela = pltRel == DT_RELA;
  if (jmprel != 0) {
    if (pltIsRela)
      for (std::size_t i = 0; i < jmprelSize / sizeof(Rela); ++i) {
        const Rela& r = reinterpret_cast<const Rela*>(jmprel)[i];
        visit(r.r_offset, relSym(r.r_info), relType(r.r_info));
      }
    else
      for (std::size_t i = 0; i < jmprelSize / sizeof(Rel); ++i) {
        const Rel& r = reinterpret_cast<const Rel*>(jmprel)[i];
        visit(r.r_offset, relSym(r.r_info), relType(r.r_info));
      }
  }
  // The general relocation tables hold the GLOB_DAT and absolute slots, where the symbol's address
  // is taken as data.
  for (std::size_t i = 0; rela != 0 && i < relaSize / sizeof(Rela); ++i) {
    const Rela& r = reinterpret_cast<const Rela*>(rela)[i];
    visit(r.r_offset, relSym(r.r_info), relType(r.r_info));
  }
  for (std::size_t i = 0; rel != 0 && i < relSize / sizeof(Rel); ++i) {
    const Rel& r = reinterpret_cast<const Rel*>(rel)[i];
    visit(r.r_offset, relSym(r.r_info), relType(r.r_info));
  }
  return previous;
}

// The ELF patch does not look at the library name, so none is given.
const char* lookupImportLibrary() { return ""; }
const char* lookupImportName() { return "dlsym"; }
void* lookupReplacement() { return reinterpret_cast<void*>(&lookupWrapper); }

#if !defined(__x86_64__) && !defined(__i386__)
// Elsewhere the thread is tagged by pthread_self, at the cost of a call.
std::uint64_t threadTag() { return static_cast<std::uint64_t>(pthread_self()); }
#endif

int formatText(char* out, std::size_t size, const char* format, va_list args) {
  return std::vsnprintf(out, size, format, args);
}

// Stops at size - 1 bytes, end of file or a read error, and still returns true with what was read,
// so a longer file is cut. Size must be at least 1, since the terminator is always written.
bool readTextFile(const char* path, char* out, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = 0;
  while (n + 1 < size) {
    const ssize_t got = read(fd, out + n, size - 1 - n);
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  out[n] = '\0';
  close(fd);
  return true;
}

bool fileContains(const char* path, const void* bytes, std::size_t n) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  // The n - 1 bytes carried over must fit in the 256 spare bytes of the buffer, so longer needles
  // are refused.
  if (fd < 0 || n == 0 || n > 256) {
    if (fd >= 0) close(fd);
    return false;
  }
  // Chunks that overlap by n - 1 bytes, so a match across two reads is seen.
  static char chunk[65536 + 256];
  std::size_t kept = 0;
  bool found = false;
  for (ssize_t got; !found && (got = read(fd, chunk + kept, sizeof chunk - kept)) > 0;) {
    const std::size_t have = kept + static_cast<std::size_t>(got);
    found = memmem(chunk, have, bytes, n) != nullptr;
    // Example: with n = 4, the last 3 bytes of what was read move to the front and the next read
    // appends after them.
    kept = have < n - 1 ? have : n - 1;
    std::memmove(chunk, chunk + have - kept, kept);
  }
  close(fd);
  return found;
}

const char* notARegularFile(const char* path) {
  struct stat st {};
  // stat follows links; a missing or unreadable path yields null, just as a regular file does.
  if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  return S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
}

bool absolutePath(const char* path, char* out, std::size_t size) {
  char full[PATH_MAX];
  // realpath resolves links, "." and ".." and fails when the path does not exist.
  if (realpath(path, full) == nullptr || std::strlen(full) >= size) return false;
  std::strcpy(out, full);
  return true;
}

// Writes straight to descriptor 2, looping over partial writes; no newline is added.
void printError(const char* text) {
  const std::size_t n = std::strlen(text);
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = write(2, text + done, n - done);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

namespace {

// Capture state shared from openCapture to finishCapture; one capture is open at a time.
int g_captureFd = -1;
void* g_captureMap = nullptr;
std::size_t g_captureBytes = 0;

void describe(char* error, std::size_t size, const char* what, const char* path, int err) {
  std::snprintf(error, size, "%s %s: %s", what, path, std::strerror(err));
}

}  // namespace

std::uint8_t* openCapture(const char* tempPath, std::size_t bytes, char* error, std::size_t errorSize) {
  // Not truncated before it is held: it may be another recorder's.
  const int fd = open(tempPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    describe(error, errorSize, "cannot create", tempPath, errno);
    return nullptr;
  }
  // The lock is non-blocking: EWOULDBLOCK means another process holds it, and then the file is
  // neither cut nor removed.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
      std::snprintf(error, errorSize, "%s is being recorded by another proxy", tempPath);
    else
      describe(error, errorSize, "cannot lock", tempPath, err);
    return nullptr;
  }
  // A file size limit would end the process with SIGXFSZ when the file
  // grew past it: refused before.
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur) {
    std::snprintf(error, errorSize, "cannot reserve %zu bytes for %s: the file size limit is %llu bytes", bytes,
                  tempPath, static_cast<unsigned long long>(limit.rlim_cur));
    close(fd);
    // The lock is held here, so the file is this recorder's to remove.
    unlink(tempPath);
    return nullptr;
  }
  // The disk space now, so a disk that fills later cannot cut the records
  // (a store into a mapped page without its block would end the process).
  int err = ftruncate(fd, 0) == 0 ? 0 : errno;
  // posix_fallocate returns its error number instead of setting errno.
  if (err == 0) err = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  void* map = MAP_FAILED;
  if (err == 0) {
    // A shared mapping, so stores go to the file itself.
    map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) err = errno;
  }
  if (err != 0) {
    std::snprintf(error, errorSize, "cannot reserve %zu bytes for %s: %s", bytes, tempPath, std::strerror(err));
    close(fd);
    unlink(tempPath);
    return nullptr;
  }
  // One store on each page: the cyclic path then finds every page present
  // and writable.
  auto* p = static_cast<volatile std::uint8_t*>(map);
  // Example: for 10000 bytes, offsets 0, 4096 and 8192 are touched.
  for (std::size_t at = 0; at < bytes; at += 4096) p[at] = 0;
  g_captureFd = fd;
  g_captureMap = map;
  g_captureBytes = bytes;
  return static_cast<std::uint8_t*>(map);
}

bool finishCapture(const char* tempPath, const char* finalPath, std::size_t bytes, char* error, std::size_t errorSize) {
  // Without an open capture it returns false and leaves error untouched.
  if (g_captureFd < 0) return false;
  // The memory is unmapped first, then the file is cut to the bytes actually recorded.
  munmap(g_captureMap, g_captureBytes);
  g_captureMap = nullptr;
  int err = ftruncate(g_captureFd, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
  // The data reaches the disk before the rename makes it visible under the final name.
  if (err == 0 && fdatasync(g_captureFd) != 0) err = errno;
  const char* what = "cannot finish";
  // rename replaces an existing capture in one step when both paths are on one file system, which
  // the temporary file beside the capture gives.
  if (err == 0 && rename(tempPath, finalPath) != 0) {
    err = errno;
    what = "cannot put the capture in place of";
  }
  close(g_captureFd);  // gives up the lock
  g_captureFd = -1;
  // A cut or sync failure names the temporary file; a rename failure names the final path.
  if (err != 0) describe(error, errorSize, what, std::strcmp(what, "cannot finish") == 0 ? tempPath : finalPath, err);
  return err == 0;
}

}  // namespace proxyplat
