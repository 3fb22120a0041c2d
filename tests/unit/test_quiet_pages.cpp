// Quiet pages: a write to one is made and noted (the page writable again),
// a read changes nothing, the pages not armed stay as they were, and any
// other fault still ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "host/quiet_pages.h"

namespace {

struct Pages {
  std::size_t page = quiet::pageSize();
  std::uint8_t* p = nullptr;
  explicit Pages(std::size_t n) {
    void* m = mmap(nullptr, n * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
    size = n * page;
  }
  ~Pages() {
    quiet::release();
    if (p != nullptr) munmap(p, size);
  }
  volatile std::uint8_t& at(std::size_t pageIndex, std::size_t offset) { return p[pageIndex * page + offset]; }
  std::size_t size = 0;
};

TEST(QuietPages, AWriteIsMadeAndNotedAndNothingElseChanges) {
  Pages m(4);
  ASSERT_NE(m.p, nullptr);
  m.at(2, 7) = 0x11;
  ASSERT_TRUE(quiet::arm(m.p, 0b0110));
  EXPECT_FALSE(quiet::arm(m.p, 0b0001)) << "one set at a time";
  EXPECT_EQ(quiet::quietPages(), 0b0110u);
  m.at(0, 5) = 1;  // not armed
  m.at(3, 0) = 2;
  EXPECT_EQ(m.at(2, 7), 0x11);  // a read
  EXPECT_EQ(quiet::quietPages(), 0b0110u);
  m.at(1, 100) = 0x5A;  // the write is made, page 1 no longer quiet
  EXPECT_EQ(m.at(1, 100), 0x5A);
  EXPECT_EQ(quiet::quietPages(), 0b0100u);
  m.at(1, 101) = 0x5B;  // writable now: no fault, nothing more noted
  EXPECT_EQ(quiet::quietPages(), 0b0100u);
  quiet::release();
  EXPECT_FALSE(quiet::armed());
  m.at(2, 8) = 0x22;  // writable again
  EXPECT_EQ(m.at(2, 8), 0x22);
  EXPECT_EQ(m.at(2, 7), 0x11);
  EXPECT_EQ(quiet::quietPages(), 0u);
  // Armed again after a release; an address not page-aligned is refused.
  EXPECT_FALSE(quiet::arm(m.p + 1, 0b0001));
  EXPECT_TRUE(quiet::arm(m.p, 0b1000));
  m.at(3, 1) = 3;
  EXPECT_EQ(quiet::quietPages(), 0u);
}

// Only whole pages of a range are made quiet: the partial page at either
// end holds memory of others (the bytes before or after a driver's area),
// and a page that any byte of a range kept writable lies on is taken out.
TEST(QuietPages, OnlyWholePagesOfTheRangeAndNoneItKeeps) {
  const std::uintptr_t page = quiet::pageSize(), base = 1000 * page;
  struct Case {
    const char* what;
    std::uintptr_t begin, end, first;
    std::uint64_t mask;
  };
  const Case cases[] = {
      {"partial at both ends", base + 7, base + 3 * page + 7, base + page, 0b11},
      {"aligned both ends", base, base + 2 * page, base, 0b11},
      {"one byte short of a page", base, base + page - 1, 0, 0},
      {"no whole page amid", base + 1, base + 2 * page - 1, 0, 0},
      {"more than 64 pages", base, base + 70 * page, base, ~std::uint64_t{0}},
      {"64 pages and a part", base + 9, base + 65 * page + 9, base + page, ~std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    const quiet::Pages p = quiet::wholePages(c.begin, c.end);
    EXPECT_EQ(p.mask, c.mask) << c.what;
    if (c.mask != 0) {
      EXPECT_EQ(p.first, c.first) << c.what;
    }
  }
  struct Out {
    const char* what;
    std::uintptr_t a, b;
    std::uint64_t left;
  };
  const Out outs[] = {
      {"across a page boundary", base + page - 1, base + page + 1, 0b1100},
      {"from before the first page", base - 10, base + 1, 0b1110},
      {"the last byte of a page", base + 3 * page - 1, base + 3 * page, 0b1011},
      {"past the pages", base + 4 * page, base + 9 * page, 0b1111},
      {"nothing", base + page, base + page, 0b1111},
  };
  for (const Out& o : outs) {
    quiet::Pages p{base, 0b1111};
    quiet::takeOut(p, o.a, o.b);
    EXPECT_EQ(p.mask, o.left) << o.what;
  }
  // A byte on a page of the set, or not.
  const quiet::Pages set{base, 0b0101};
  EXPECT_TRUE(quiet::holds(set, base));
  EXPECT_TRUE(quiet::holds(set, base + 3 * page - 1));
  EXPECT_FALSE(quiet::holds(set, base + page));
  EXPECT_FALSE(quiet::holds(set, base - 1));
  EXPECT_FALSE(quiet::holds(quiet::Pages{base, ~std::uint64_t{0}}, base + 64 * page));
}

// A fault on memory that is not quiet ends the process as it would have
// without quiet pages (killed by the signal, or under the sanitizers by
// their report): a child that faults so with pages quiet ends as one that
// faults so with none.
TEST(QuietPages, AnyOtherFaultStillEndsTheProcess) {
  Pages m(2);
  ASSERT_NE(m.p, nullptr);
  ASSERT_EQ(mprotect(m.p + m.page, m.page, PROT_NONE), 0);
  const auto endOf = [&](bool arm) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a handler that let the fault run again forever ends here
      if (arm && !quiet::arm(m.p, 0b01)) _exit(3);
      m.at(0, 0) = 1;  // quiet (when armed): made
      m.at(1, 0) = 1;  // inaccessible, never armed
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  const int plain = endOf(false), armed = endOf(true);
  EXPECT_FALSE(WIFEXITED(plain) && WEXITSTATUS(plain) == 0) << plain;
  EXPECT_EQ(armed, plain);
}

}  // namespace
