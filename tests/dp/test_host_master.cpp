// The master on a thread of its own (dp::HostMaster) over the modeled line:
// the status the host reads while the thread writes it, the host's "outputs
// written", the bus cycle's wall-time quantiles, the thread's priority and
// pacing.
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bus_fixture.h"
#include "dp/host_master.h"

namespace {

using dptest::Bus;
using dptest::RecordSpec;

using dptest::Borrowed;

// The modeled line with a clock that runs on the wall as a serial port's
// does: time passes between two looks at it whether or not anything is sent.
class WallClocked : public Borrowed {
 public:
  using Borrowed::Borrowed;
  std::uint64_t now() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0_);
    return static_cast<std::uint64_t>(ns.count()) * baud() / 1000000000u + 1000 * Borrowed::now();
  }

 private:
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

std::uint32_t u32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// 32 slaves of 8 input and 8 output octets at stations 3..34.
void add32(Bus& bus) {
  for (int i = 0; i < 32; ++i) {
    RecordSpec s;
    s.station = static_cast<std::uint8_t>(3 + i);
    s.cfg = {0x17, 0x27};
    s.in = s.out = 8;
    bus.add(i, s);
  }
}

std::unique_ptr<dp::HostMaster> host_on(Bus& bus, dp::HostMasterOptions o = {}) {
  bus.line->keep_log = false;
  auto h = std::make_unique<dp::HostMaster>(bus.area.get(), std::make_unique<Borrowed>(*bus.line), o);
  h->start();
  return h;
}

template <class Pred>
bool wait_for(Pred p, int ms = 10000) {
  for (int k = 0; k < ms; ++k) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

// Every slave of the net enters data exchange in the same bus cycle and
// exchanges once a cycle after that, so within one bus cycle's status all
// 32 records have the same requests and data exchanges, and requests run
// ahead of data exchanges by the start-up's four. A status mixed from two
// bus cycles breaks that: the host reads it as fast as it can while the
// thread cycles.
TEST(HostMaster, SnapshotIsOneBusCycleWhileTheThreadWrites) {
  Bus bus(6);
  add32(bus);
  auto h = host_on(bus);
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > 5; }));
  dp::RecordStatus r[MAX_MODULES];
  std::uint64_t cycles = 0, mixed = 0, reads = 0, last_seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until || reads < 2000) {
    h->snapshot(r, cycles);
    ++reads;
    ASSERT_GE(cycles, last_seen);
    last_seen = cycles;
    const std::uint32_t req0 = u32(r[0].bytes + dp::status::REQUESTS);
    const std::uint32_t dx0 = u32(r[0].bytes + dp::status::DATA_EXCHANGES);
    for (int i = 0; i < 32; ++i) {
      const std::uint32_t req = u32(r[i].bytes + dp::status::REQUESTS);
      const std::uint32_t dx = u32(r[i].bytes + dp::status::DATA_EXCHANGES);
      if (req != req0 || dx != dx0 || (dx != 0 && req != dx + 4)) ++mixed;
    }
  }
  h->stop();
  EXPECT_EQ(mixed, 0u) << "of " << reads << " snapshots";
  EXPECT_GT(cycles, 5u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(r[i].in_use, 0xFF);
    EXPECT_EQ(r[i].station, 3 + i);
    EXPECT_EQ(r[i].bytes[dp::status::STATE], static_cast<std::uint8_t>(dp::SlaveState::data_exch));
  }
  EXPECT_EQ(r[32].in_use, 0);
}

// One record read alone is one bus cycle's too: its requests are always its
// data exchanges plus the start-up's four once it exchanges.
TEST(HostMaster, OneRecordIsOneBusCycle) {
  Bus bus(6);
  add32(bus);
  auto h = host_on(bus);
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;
  dp::RecordStatus r;
  std::uint64_t cycles = 0, bad = 0, reads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(h->record(31, r, cycles));
    ++reads;
    const std::uint32_t req = u32(r.bytes + dp::status::REQUESTS), dx = u32(r.bytes + dp::status::DATA_EXCHANGES);
    if (dx != 0 && req != dx + 4) ++bad;
    if (dx != 0 && dx != cycles) ++bad;  // data exchange from the first bus cycle on
  }
  h->stop();
  EXPECT_EQ(bad, 0u) << "of " << reads;
  EXPECT_FALSE(h->record(-1, r, cycles));
  EXPECT_FALSE(h->record(MAX_MODULES, r, cycles));
}

// The host's "outputs written" reaches the thread: Global_Control goes to
// Operate, and the slaves take the outputs the host wrote.
TEST(HostMaster, OutputsWrittenOnTheHostsThreadReachTheSlaves) {
  Bus bus(6);
  world::DpSlave* s = bus.add(0, RecordSpec{});
  auto h = host_on(bus);
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > 3; }));
  EXPECT_FALSE(h->stats().operating);
  bus.rec(0).abOutputs[0] = 0x5A;  // as halvex's IODrvFctWriteOutputs stores them
  bus.rec(0).abOutputs[1] = 0xA5;
  h->outputs_written();
  ASSERT_TRUE(wait_for([&] { return h->stats().operating; }));
  const std::uint64_t after = h->stats().bus_cycles;
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > after + 2; }));
  h->stop();
  EXPECT_EQ(s->outputs()[0], 0x5A);
  EXPECT_EQ(s->outputs()[1], 0xA5);
  EXPECT_FALSE(s->clear_data());
}

TEST(HostMaster, StopsRunsAgainAndCountsTheThreadsCpu) {
  Bus bus(6);
  bus.add(0, RecordSpec{});
  auto h = host_on(bus);
  EXPECT_FALSE(h->stop());  // not running
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;
  EXPECT_FALSE(h->run(error));
  EXPECT_NE(error.find("runs already"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > 100; }));
  EXPECT_TRUE(h->stop());
  const dp::CycleStats a = h->stats();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h->stats().bus_cycles, a.bus_cycles);  // stopped
  EXPECT_GT(a.thread_cpu_ns, 0u);
  EXPECT_GT(a.worst_ns, 0u);
  EXPECT_LE(a.median_ns, a.p99_ns);
  EXPECT_LE(a.p99_ns, a.worst_ns);
  EXPECT_GT(a.last_bits, 0u);
  ASSERT_TRUE(h->run(error)) << error;
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > a.bus_cycles + 10; }));
  EXPECT_TRUE(h->stop());
}

// With a least bus cycle the thread waits out each period: about a second's
// worth of 20 ms periods, never more than the periods allow.
TEST(HostMaster, LeastBusCycleWaitsOutThePeriod) {
  Bus bus(6);
  bus.add(0, RecordSpec{});
  dp::HostMasterOptions o;
  o.min_cycle_us = 20000;
  auto h = host_on(bus, o);
  std::string error;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->run(error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  h->stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t n = h->stats().bus_cycles;
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<std::uint64_t>(seconds / 0.020) + 1);
}

// A bus with nothing to send (no record in use, or every record refused at
// start-up) has bus cycles of no line time at all: the thread rests between
// them instead of spinning a core. Over 300 ms it makes a few hundred bus
// cycles at most (a 1 ms rest each) and its CPU stays a small part of the
// wall time; a record the host adds later still starts.
TEST(HostMaster, ABusWithNothingToSendDoesNotSpin) {
  struct Case {
    const char* name;
    bool refused_record;  // a record whose configuration disagrees with its byte counts
    bool wall_clock;      // the line's clock runs on its own, as a serial port's
  };
  for (const Case c : {Case{"no record in use", false, false}, Case{"the only record refused", true, false},
                       Case{"no record in use, a clock that runs", false, true},
                       Case{"the only record refused, a clock that runs", true, true}}) {
    SCOPED_TRACE(c.name);
    Bus bus(6);
    if (c.refused_record) {
      RecordSpec bad;
      bad.in = 4;  // the octets 0x11, 0x21 say 2 input bytes
      bus.add(0, bad, false);
    }
    bus.line->keep_log = false;
    std::unique_ptr<dp::Line> line =
        c.wall_clock ? std::make_unique<WallClocked>(*bus.line) : std::make_unique<Borrowed>(*bus.line);
    auto h = std::make_unique<dp::HostMaster>(bus.area.get(), std::move(line));
    h->start();
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h->run(error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const dp::CycleStats s = h->stats();
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s.bus_cycles, 1u);
    EXPECT_LE(s.bus_cycles, static_cast<std::uint64_t>(wall_ns / 1e6) + 1)
        << "bus cycles in " << wall_ns / 1e6 << " ms";
    EXPECT_LT(static_cast<double>(s.thread_cpu_ns), wall_ns * 0.2)
        << "master thread CPU " << s.thread_cpu_ns / 1000 << " us in " << wall_ns / 1e6 << " ms";
    h->stop();
  }
  // Resting, the thread still takes up a record written after it started
  // (its slave on the line from the start).
  Bus bus(6);
  const RecordSpec later;
  bus.slaves.push_back(std::make_unique<world::DpSlave>(dptest::slave_of(later)));
  bus.line->attach(*bus.slaves.back());
  auto h = host_on(bus);
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dptest::write_record(bus.area->aModule[0], later);
  dp::RecordStatus r[MAX_MODULES];
  std::uint64_t n = 0;
  EXPECT_TRUE(wait_for([&] {
    h->snapshot(r, n);
    return r[0].bytes[dp::status::STATE] == static_cast<std::uint8_t>(dp::SlaveState::data_exch);
  }));
  h->stop();
}

// A real-time priority: SCHED_FIFO where the process may, else the normal
// priority and a message saying why; the thread runs either way.
TEST(HostMaster, RealTimePriorityOrAMessageSayingItIsNotPermitted) {
  Bus bus(6);
  bus.add(0, RecordSpec{});
  dp::HostMasterOptions o;
  o.rt_priority = 10;
  auto h = host_on(bus, o);
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > 3; }));
  h->stop();
  const auto& m = h->messages();
  const bool said = std::any_of(m.begin(), m.end(), [](const std::string& s) {
    return s == "master thread: SCHED_FIFO priority 10" || s.find("SCHED_FIFO priority 10 not permitted") == 0 ||
           s.find("master thread: SCHED_FIFO priority 10 not permitted") == 0;
  });
  EXPECT_TRUE(said);
}

std::atomic<int> g_usr1_handled{0};
extern "C" void on_usr1(int) { g_usr1_handled.fetch_add(1); }

// The master thread takes none of the process's signals: with the host's
// own thread blocking one too, a signal sent to the process stays pending
// for the host instead of running its handler on the master thread (and
// cutting a wait of the line short).
TEST(HostMaster, TheThreadTakesNoneOfTheProcesssSignals) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Bus bus(6);
  bus.add(0, RecordSpec{});
  auto h = host_on(bus);
  std::string error;
  ASSERT_TRUE(h->run(error)) << error;  // made while this thread takes SIGUSR1
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  g_usr1_handled = 0;
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(wait_for([&] { return h->stats().bus_cycles > 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_usr1_handled.load(), 0);
  const timespec zero{};
  EXPECT_EQ(sigtimedwait(&usr1, nullptr, &zero), SIGUSR1);  // still pending, taken here
  h->stop();
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
}

// The histogram's buckets: each value lies in its bucket, a bucket is at
// most 1/64 of its values wide, and quantiles come from the samples.
TEST(DurationHistogram, BucketsHoldTheirValuesWithin1Point6Percent) {
  for (const std::uint64_t v : {0ull, 1ull, 63ull, 64ull, 65ull, 127ull, 128ull, 1000ull, 123456ull, 999999999ull,
                                (1ull << 40) + 12345, ~0ull}) {
    const int b = dp::DurationHistogram::bucket(v);
    ASSERT_GE(b, 0);
    ASSERT_LT(b, dp::DurationHistogram::BUCKETS);
    EXPECT_GE(dp::DurationHistogram::upper(b), v) << v;
    const std::uint64_t lower = b == 0 ? 0 : dp::DurationHistogram::upper(b - 1) + 1;
    EXPECT_LE(lower, v) << v;
    EXPECT_LE(static_cast<double>(dp::DurationHistogram::upper(b) - lower), static_cast<double>(lower) / 64 + 1) << v;
  }
  dp::DurationHistogram h;
  EXPECT_EQ(h.quantile(0.5), 0u);
  // 1..1000 us: the median near 500 us, the 99th percentile near 990 us.
  for (std::uint64_t us = 1000; us >= 1; --us) h.add(us * 1000);
  EXPECT_EQ(h.count(), 1000u);
  EXPECT_EQ(h.worst(), 1000000u);
  EXPECT_NEAR(static_cast<double>(h.quantile(0.5)), 500e3, 500e3 / 64);
  EXPECT_NEAR(static_cast<double>(h.quantile(0.99)), 990e3, 990e3 / 64);
  EXPECT_EQ(h.quantile(1.0), 1000000u);
  h.clear();
  EXPECT_EQ(h.count(), 0u);
}

}  // namespace
