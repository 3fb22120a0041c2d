// Guarded host buffers handed out again: the same pages come back zeroed,
// with the inaccessible page still right after the bytes handed out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "host/guarded_memory.h"

namespace {

// Whether one byte at p can be written (in a child, so that a fault ends
// only the child).
bool writable(unsigned char* p) {
  const pid_t pid = fork();
  if (pid == 0) {
    *p = 1;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(GuardedPool, BuffersComeBackZeroedAgainstTheirGuard) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  GuardedPool pool;
  // Sizes of one page and of two: each taken, written all over its data
  // pages, given back and taken again with another size of as many pages.
  const struct { std::size_t first, again; } cases[] = {{32, 1}, {1, page}, {page + 1, 2 * page}, {2 * page, page + 7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.first) + " then " + std::to_string(k.again));
    GuardedMemory& a = pool.take(k.first);
    unsigned char* const pages = a.data() + a.size() - a.capacity();
    std::memset(pages, 0xEE, a.capacity());  // what a driver may have written around its buffer
    pool.releaseAll();
    EXPECT_EQ(pool.inUse(), 0u);
    GuardedMemory& b = pool.take(k.again);
    EXPECT_EQ(&b, &a) << "the same buffer again";
    ASSERT_EQ(b.size(), k.again);
    EXPECT_EQ(b.data() + b.size(), pages + b.capacity()) << "against the guard page";
    for (std::size_t i = 0; i < b.capacity(); ++i) ASSERT_EQ(pages[i], 0) << "byte " << i << " of the pages";
    EXPECT_TRUE(writable(b.data() + b.size() - 1));
    EXPECT_FALSE(writable(b.data() + b.size())) << "the byte past the buffer is the guard page";
    pool.releaseAll();
  }
}

// A buffer handed out again is zero however little of its pages was written:
// one byte at each place a line or a page begins or ends, alone.
TEST(GuardedPool, OneByteWrittenAnywhereIsZeroAgain) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  GuardedPool pool;
  const std::size_t size = 2 * page;  // two data pages
  const std::size_t at[] = {0, 1, 31, 32, 33, 63, 64, 65, 127, page - 1, page, page + 40, 2 * page - 33, 2 * page - 1};
  for (const std::size_t i : at) {
    SCOPED_TRACE("byte " + std::to_string(i));
    GuardedMemory& a = pool.take(size);
    ASSERT_EQ(a.capacity(), size);
    a.data()[i] = 0x5A;
    pool.releaseAll();
    GuardedMemory& b = pool.take(page + 40);
    ASSERT_EQ(&b, &a);
    const unsigned char* pages = b.data() + b.size() - b.capacity();
    for (std::size_t k = 0; k < b.capacity(); ++k) ASSERT_EQ(pages[k], 0) << "byte " << k << " of the pages";
    pool.releaseAll();
  }
}

// One buffer handed out again and again, as the replay's cyclic calls take
// theirs: zero each time against its guard, in the same memory while it is
// large enough; what was handed out before is zero again (a larger size
// before a smaller one too), and a byte written before everything handed
// out is found, counted once and made zero.
TEST(GuardedSlot, HandedOutZeroAgainstTheGuardStrayBytesFound) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  GuardedSlot slot;
  EXPECT_EQ(slot.strayBytes(), 0u) << "nothing handed out yet";
  GuardedMemory& first = slot.take(32);
  unsigned char* const pages = first.data() + first.size() - first.capacity();
  const struct {
    std::size_t size;
    std::size_t stray;  // a byte written this far before the buffer (0: none)
  } uses[] = {{32, 0}, {64, 0}, {8, 0}, {64, 65}, {1, 0}, {0, 0}, {page, 0}, {100, 0}};
  for (const auto& u : uses) {
    SCOPED_TRACE("size " + std::to_string(u.size));
    GuardedMemory& m = slot.take(u.size);
    EXPECT_EQ(&m, &first) << "the same memory again";
    const std::size_t size = u.size == 0 ? 1 : u.size;
    ASSERT_EQ(m.size(), size);
    EXPECT_EQ(m.data() + m.size(), pages + m.capacity()) << "against the guard page";
    for (std::size_t i = 0; i < m.capacity(); ++i) ASSERT_EQ(pages[i], 0) << "byte " << i << " of the pages";
    EXPECT_TRUE(writable(m.data() + m.size() - 1));
    EXPECT_FALSE(writable(m.data() + m.size())) << "the byte past the buffer is the guard page";
    std::memset(m.data(), 0xEE, m.size());  // what the caller and the driver write into it
    if (u.stray != 0) m.data()[-static_cast<std::ptrdiff_t>(u.stray)] = 0x77;
    // Bytes written inside what was handed out are no stray bytes.
    EXPECT_EQ(slot.strayBytes(), u.stray != 0 ? 1u : 0u);
    EXPECT_EQ(slot.strayBytes(), 0u) << "each counted once";
  }
  // More than the pages hold: new memory, and what the old held before it
  // was let go is still told.
  GuardedSlot other;
  GuardedMemory& small = other.take(32);
  small.data()[-1] = 0x77;
  GuardedMemory& big = other.take(3 * page);
  EXPECT_EQ(big.size(), 3 * page);
  EXPECT_FALSE(writable(big.data() + big.size()));
  EXPECT_EQ(other.strayBytes(), 1u) << "the byte written before the buffer in the memory let go";
}

TEST(GuardedPool, BuffersInUseAreDistinct) {
  GuardedPool pool;
  std::set<unsigned char*> seen;
  for (int round = 0; round < 3; ++round) {
    std::set<unsigned char*> now;
    for (int i = 0; i < 8; ++i) now.insert(pool.take(100).data());
    EXPECT_EQ(now.size(), 8u) << "round " << round;
    if (round > 0) {
      EXPECT_EQ(now, seen) << "the same eight again";
    }
    seen = now;
    pool.releaseAll();
  }
  // A size of more pages than any given back gets memory of its own.
  GuardedMemory& big = pool.take(3 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(seen.count(big.data()), 0u);
  EXPECT_FALSE(writable(big.data() + big.size()));
}

}  // namespace
