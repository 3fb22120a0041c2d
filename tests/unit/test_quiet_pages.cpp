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
