// The proxy's seam on Linux: dlopen for the wrapped library, and its GOT
// rewritten for the imports the proxy records.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "proxy_platform.h"

namespace proxyplat {

namespace {

void* lookupWrapper(void* handle, const char* name) { return onLookup(handle, name, dlsym(handle, name)); }

#if UINTPTR_MAX == 0xFFFFFFFFu
using Rel = Elf32_Rel;
using Rela = Elf32_Rela;
inline unsigned relSym(Elf32_Word info) { return ELF32_R_SYM(info); }
inline unsigned relType(Elf32_Word info) { return ELF32_R_TYPE(info); }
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

struct Relro {
  std::uintptr_t start = 0, end = 0;
};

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

bool selfPath(char* out, std::size_t size) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&selfPath), &info) == 0 || info.dli_fname == nullptr) return false;
  if (std::strlen(info.dli_fname) >= size) return false;
  std::strcpy(out, info.dli_fname);
  return true;
}

void* loadLibrary(const char* path, char* error, std::size_t errorSize) {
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

void* patchImport(void* library, const char*, const char* symbol, void* replacement) {
  link_map* lm = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr || lm->l_ld == nullptr) return nullptr;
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
  if (strtab == nullptr || symtab == nullptr) return nullptr;
  std::pair<std::uintptr_t, Relro> relro{base, {}};
  dl_iterate_phdr(findRelro, &relro);

  void* previous = nullptr;
  auto visit = [&](std::uintptr_t offset, unsigned sym, unsigned type) {
    if (type != kJumpSlot && type != kGlobDat && type != kAbsolute) return;
    if (sym == 0 || std::strcmp(strtab + symtab[sym].st_name, symbol) != 0) return;
    const std::uintptr_t at = base + offset;
    void* current;
    std::memcpy(&current, reinterpret_cast<void*>(at), sizeof current);
    if (current == replacement) return;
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

const char* lookupImportLibrary() { return ""; }
const char* lookupImportName() { return "dlsym"; }
void* lookupReplacement() { return reinterpret_cast<void*>(&lookupWrapper); }

#if !defined(__x86_64__) && !defined(__i386__)
std::uint64_t threadTag() { return static_cast<std::uint64_t>(pthread_self()); }
#endif

int formatText(char* out, std::size_t size, const char* format, va_list args) {
  return std::vsnprintf(out, size, format, args);
}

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

bool writeFile(const char* path, const void* a, std::size_t na, const void* b, std::size_t nb) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (const auto& [p, n] : {std::pair<const void*, std::size_t>{a, na}, {b, nb}}) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t done = 0; ok && done < n;) {
      const ssize_t w = write(fd, c + done, n - done);
      if (w <= 0)
        ok = false;
      else
        done += static_cast<std::size_t>(w);
    }
  }
  return close(fd) == 0 && ok;
}

void* reserveBuffer(std::size_t bytes) {
  // Zeroed, then one store per page through a volatile pointer: calloc (and
  // a memset of zeros after malloc, which the compiler turns into calloc)
  // leaves the fresh pages of a large block untouched, so each page of
  // records would fault on the cyclic path.
  auto* p = static_cast<volatile std::uint8_t*>(std::calloc(bytes, 1));
  if (p != nullptr)
    for (std::size_t at = 0; at < bytes; at += 4096) p[at] = 0;
  return const_cast<std::uint8_t*>(p);
}
void releaseBuffer(void* buffer) { std::free(buffer); }

}  // namespace proxyplat
