// The page-trap tracer against a known sequence of loads and stores.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "trace/page_tracer.h"

namespace {

TEST(PageTracer, RecordsEachAccessWithItsWidthValueAndOrder) {
  if (!trace::PageTracer::available()) GTEST_SKIP() << "the page-trap tracer is built for Linux x86_64 only";
  void* m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* page = static_cast<volatile unsigned char*>(m);
  std::memset(m, 0, 8192);
  page[0x10] = 0x5A;
  trace::reserve(64);
  {
    trace::PageTracer tracer;
    ASSERT_TRUE(tracer.watch(m, 8192, trace::Kind::IsaWindow));
    trace::setRecording(true);
    tracer.arm();
    const std::uint8_t b = page[0x10];
    *reinterpret_cast<volatile std::uint16_t*>(page + 0x402) = 0xBEEF;
    const std::uint16_t w = *reinterpret_cast<volatile std::uint16_t*>(page + 0x402);
    *reinterpret_cast<volatile std::uint32_t*>(page + 0x1ffc) = 0x12345678; // the last word of the second page
    const std::uint32_t d = *reinterpret_cast<volatile std::uint32_t*>(page + 0x1ffc);
    tracer.disarm();
    trace::setRecording(false);
    page[0x20] = 1; // after disarm: not recorded
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(d, 0x12345678u);
    EXPECT_EQ(tracer.seen(), 5u);
  }
  const std::vector<std::string> want = {"isa R8 0x0010=0x5a", "isa W16 0x0402=0xbeef", "isa R16 0x0402=0xbeef",
                                         "isa W32 0x1ffc=0x12345678", "isa R32 0x1ffc=0x12345678"};
  EXPECT_EQ(trace::toText(std::vector<trace::BusAccess>(trace::recorded(), trace::recorded() + trace::recordedCount())),
            want);
  munmap(m, 8192);
}

} // namespace
