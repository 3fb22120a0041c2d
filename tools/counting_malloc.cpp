/*
 * Replaces the process's malloc-family entry points with wrappers that first call count() and then
 * pass the request unchanged to glibc's own __libc_ allocators. The three counters are shared
 * atomics that the measuring programs read. Nothing is counted until one of those programs sets
 * the counting flag.
 */
#include "counting_malloc.h"

#include <cstddef>

#if IODRV_HAVE_EMU
#include "../emu/pe_engine.h"
#endif

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

namespace counting_malloc {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> emulatorAllocations{0};
}  // namespace counting_malloc

namespace {
// Only the totals matter, so the increments are relaxed. When the emulator is built in, a call
// made while it runs goes to its own tally and not to allocations.
inline void count() {
  if (!counting_malloc::counting.load(std::memory_order_relaxed)) return;
#if IODRV_HAVE_EMU
  if (emu::emulatorRunning) {
    counting_malloc::emulatorAllocations.fetch_add(1, std::memory_order_relaxed);
    return;
  }
#endif
  counting_malloc::allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
  count();
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}
extern "C" void* memalign(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void** p, std::size_t a, std::size_t n) {
  count();
  *p = __libc_memalign(a, n);
  return *p == nullptr ? 12 : 0;
}
extern "C" void* aligned_alloc(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
