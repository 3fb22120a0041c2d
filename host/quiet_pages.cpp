#include "quiet_pages.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quiet {
namespace {

std::atomic<std::uintptr_t> g_first{0};  // 0: nothing armed
std::atomic<std::uint64_t> g_quiet{0};
std::atomic<std::uint64_t> g_armed{0};  // the pages armed (made read-only)
struct sigaction g_before {};

std::uintptr_t page() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Whether the fault was a write (the CPU's error code says so on x86).
bool isWrite(void* context) {
#if defined(__x86_64__) || defined(__i386__)
  return (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)context;
  return true;
#endif
}

// A write to a quiet page: the page writable again, noted, and the write
// made when the instruction runs again. Any other fault goes to the
// handler before this one; without one, the default action is restored and
// the instruction faults again, ending the process as it would have.
void onFault(int sig, siginfo_t* si, void* context) {
  const std::uintptr_t first = g_first.load(std::memory_order_acquire);
  const auto at = reinterpret_cast<std::uintptr_t>(si->si_addr);
  if (first != 0 && si->si_code == SEGV_ACCERR && at >= first && at - first < 64 * page()) {
    const std::uintptr_t n = (at - first) / page();
    const std::uint64_t bit = std::uint64_t{1} << n;
    // A write to any page armed, quiet or not: a second thread's write to a
    // page a first one's fault has just made writable again is retried, not
    // taken for a fault elsewhere. (An instruction fetched from there is
    // not a write: it goes on to the handler before.)
    if ((g_armed.load(std::memory_order_relaxed) & bit) != 0 && isWrite(context)) {
      const int saved = errno;
      mprotect(reinterpret_cast<void*>(first + n * page()), page(), PROT_READ | PROT_WRITE);
      g_quiet.fetch_and(~bit, std::memory_order_release);
      errno = saved;
      return;
    }
  }
  if ((g_before.sa_flags & SA_SIGINFO) != 0 && g_before.sa_sigaction != nullptr) {
    g_before.sa_sigaction(sig, si, context);
  } else if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
    g_before.sa_handler(sig);
  } else {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
  }
}

}  // namespace

std::size_t pageSize() { return page(); }

Pages wholePages(std::uintptr_t begin, std::uintptr_t end) {
  const std::uintptr_t size = page();
  const std::uintptr_t first = (begin + size - 1) & ~(size - 1);
  if (end < first + size) return {};
  const std::uintptr_t n = (end - first) / size;
  return {first, n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1};
}

void takeOut(Pages& p, std::uintptr_t a, std::uintptr_t b) {
  const std::uintptr_t size = page();
  for (std::uintptr_t at = a < p.first ? p.first : (a - p.first) / size * size + p.first;
       at < b && at < p.first + 64 * size; at += size)
    p.mask &= ~(std::uint64_t{1} << ((at - p.first) / size));
}

bool holds(const Pages& p, std::uintptr_t at) {
  const std::uintptr_t n = (at - p.first) / page();
  return at >= p.first && n < 64 && ((p.mask >> n) & 1) != 0;
}

bool arm(const void* first, std::uint64_t mask) {
  const auto f = reinterpret_cast<std::uintptr_t>(first);
  if (g_armed.load() != 0 || f == 0 || f % page() != 0 || mask == 0) return false;
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = onFault;
  if (sigaction(SIGSEGV, &sa, &g_before) != 0) return false;
  std::uint64_t done = 0;
  for (unsigned n = 0; n < 64; ++n) {
    const std::uint64_t bit = std::uint64_t{1} << n;
    if ((mask & bit) == 0) continue;
    if (mprotect(reinterpret_cast<void*>(f + n * page()), page(), PROT_READ) != 0) break;
    done |= bit;
  }
  if (done != mask) {
    for (unsigned n = 0; n < 64; ++n)
      if ((done >> n) & 1) mprotect(reinterpret_cast<void*>(f + n * page()), page(), PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &g_before, nullptr);
    return false;
  }
  g_armed.store(mask);
  g_quiet.store(mask, std::memory_order_relaxed);
  g_first.store(f, std::memory_order_release);
  return true;
}

std::uint64_t quietPages() { return g_quiet.load(std::memory_order_acquire); }

bool armed() { return g_armed.load() != 0; }

void release() {
  if (g_armed.load() == 0) return;
  const std::uintptr_t f = g_first.load(std::memory_order_relaxed);
  const std::uint64_t quiet = g_quiet.load(std::memory_order_acquire);
  for (unsigned n = 0; n < 64; ++n)
    if ((quiet >> n) & 1) mprotect(reinterpret_cast<void*>(f + n * page()), page(), PROT_READ | PROT_WRITE);
  g_quiet.store(0, std::memory_order_relaxed);
  g_first.store(0, std::memory_order_release);
  g_armed.store(0);
  sigaction(SIGSEGV, &g_before, nullptr);
}

}  // namespace quiet
