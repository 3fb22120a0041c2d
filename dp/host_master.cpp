/*
 * Runs the bus master on a thread of its own and shows its state to other threads without locks.
 * cycle_once runs one cycle of master_, times it into a DurationHistogram and copies the module
 * records into atomic words under a sequence counter, which snapshot and record read as a seqlock.
 * run starts the thread in loop, which either paces cycles by min_cycle_us or rests after a cycle
 * that sent nothing. stop sets stop_ and joins the thread, and the destructor calls it. Other
 * threads pass requests to the cycle through the atomic flags outputs_pending_ and restart_hist_.
 */
#include "dp/host_master.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace dp {

namespace {

std::uint64_t clock_ns(clockid_t c) {
  timespec t;
  clock_gettime(c, &t);
  // 64 bits of nanoseconds cover centuries of clock time, so the product does not overflow for any
  // realistic clock value.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

// --- DurationHistogram ---------------------------------------------------------

int DurationHistogram::bucket(std::uint64_t ns) {
  // Values below SUB each get an exact bucket. Above that, a bucket is chosen by the top bit e and
  // the six bits below it. With SUB 64, which the shift by e - 6 implies, 1000 ns has e 9 and 1000
  // >> 3 = 125, giving bucket 4 * 64 + 61 = 317.
  if (ns < SUB) return static_cast<int>(ns);
  const int e = 63 - __builtin_clzll(ns);  // 6 and up
  return (e - 5) * SUB + static_cast<int>((ns >> (e - 6)) - SUB);
}

std::uint64_t DurationHistogram::upper(int b) {
  // This inverts bucket. For 317, e = 9 and m = 125, so the bound is (126 << 3) - 1 = 1007; bucket
  // 317 holds 1000 to 1007.
  if (b < SUB) return static_cast<std::uint64_t>(b);
  const int e = b / SUB + 5;
  const std::uint64_t m = static_cast<std::uint64_t>(b % SUB + SUB);
  // The topmost bucket's (m + 1) << 57 would be 2^64, so the maximum is returned instead.
  if (e == 63 && m == 2 * SUB - 1) return ~std::uint64_t{0};
  return ((m + 1) << (e - 6)) - 1;
}

void DurationHistogram::add(std::uint64_t ns) {
  std::atomic<std::uint32_t>& c = b_[bucket(ns)];
  // A load then a store, not fetch_add, is enough because only the master thread adds. Readers may
  // see bucket counts and n_ that are briefly one apart.
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
  if (ns > worst_.load(std::memory_order_relaxed)) worst_.store(ns, std::memory_order_relaxed);
  // n_ is released last, so a reader that acquires a count also sees the buckets written before
  // it.
  n_.store(n_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::uint64_t DurationHistogram::quantile(double q) const {
  const std::uint64_t n = count();
  if (n == 0) return 0;
  // The rank is about ceil(q * n): with n 10, q 0.5 gives rank 5 and q 0.99 gives 9.99, truncated
  // to 10.
  auto rank = static_cast<std::uint64_t>(q * static_cast<double>(n) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > n) rank = n;
  std::uint64_t seen = 0;
  const std::uint64_t w = worst();
  for (int b = 0; b < BUCKETS; ++b) {
    seen += b_[b].load(std::memory_order_relaxed);
    // A bucket's upper bound can exceed every sample in it, so the result is capped by the largest
    // value seen.
    if (seen >= rank) return upper(b) < w ? upper(b) : w;
  }
  // This is reached if the bucket counts read so far sum below the rank while the writer is
  // adding.
  return w;
}

void DurationHistogram::clear() {
  // Within the shown code, only cycle_once clears, on the master thread, so clear never runs at
  // the same time as add.
  for (auto& c : b_) c.store(0, std::memory_order_relaxed);
  worst_.store(0, std::memory_order_relaxed);
  n_.store(0, std::memory_order_release);
}

// --- HostMaster ----------------------------------------------------------------

HostMaster::HostMaster(void* area, std::unique_ptr<Line> line, HostMasterOptions options)
    : line_(std::move(line)),
      counting_(*line_),
      master_(area, counting_, options.master),
      options_(options),
      area_(static_cast<ProcessArea*>(area)) {}

// The thread is joined before any member is destroyed, so loop never uses a destroyed master_ or
// line.
HostMaster::~HostMaster() { stop(); }

void HostMaster::start() {
  master_.start();
  messages_ = master_.messages;
  // The records are published once before the first cycle, so a reader never waits on, or copies,
  // an area that was never written.
  publish(bus_cycles_.load(std::memory_order_relaxed));
}

void HostMaster::publish(std::uint64_t bus_cycles) {
  // This is the seqlock's writer side: the sequence is odd while the words change, so 4 becomes 5
  // during the copy and 6 after it.
  const std::uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  // The fence keeps the odd value visible before any word store that follows.
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < MAX_MODULES; ++i) {
    const ModuleRecord& r = area_->aModule[i];
    std::uint8_t b[WORDS * 4] = {};
    b[0] = r.ucInUse;
    b[1] = r.ucTag;
    std::memcpy(b + 2, r.abReserved, status::SIZE);
    // Each record is packed into octets and stored as 32-bit atomic words, so a reader that races
    // with a publish reads only atomics and then discards the copy.
    for (int w = 0; w < WORDS; ++w) {
      std::uint32_t v;
      std::memcpy(&v, b + 4 * w, 4);
      words_[i][w].store(v, std::memory_order_relaxed);
    }
  }
  snap_cycles_.store(bus_cycles, std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
}

void HostMaster::snapshot(RecordStatus* records, std::uint64_t& bus_cycles) const {
  for (;;) {
    const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
    // An odd sequence means a publish is under way, so the reader yields instead of copying words
    // that are half written.
    if ((s1 & 1) != 0) {
      sched_yield();
      continue;
    }
    for (int i = 0; i < MAX_MODULES; ++i) {
      std::uint8_t b[WORDS * 4];
      for (int w = 0; w < WORDS; ++w) {
        const std::uint32_t v = words_[i][w].load(std::memory_order_relaxed);
        std::memcpy(b + 4 * w, &v, 4);
      }
      records[i].in_use = b[0];
      records[i].station = b[1];
      std::memcpy(records[i].bytes, b + 2, status::SIZE);
    }
    bus_cycles = snap_cycles_.load(std::memory_order_relaxed);
    // The fence orders the word loads before the check of the sequence. An unchanged even value
    // means no publish overlapped, so every record and bus_cycles come from the same publish.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == s1) return;
  }
}

bool HostMaster::record(int index, RecordStatus& out, std::uint64_t& bus_cycles) const {
  // An index out of range returns false without reading anything.
  if (index < 0 || index >= MAX_MODULES) return false;
  for (;;) {
    const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
    if ((s1 & 1) != 0) {
      sched_yield();
      continue;
    }
    std::uint8_t b[WORDS * 4];
    for (int w = 0; w < WORDS; ++w) {
      const std::uint32_t v = words_[index][w].load(std::memory_order_relaxed);
      std::memcpy(b + 4 * w, &v, 4);
    }
    bus_cycles = snap_cycles_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // This retries before unpacking, so out is written only from a copy that is consistent.
    if (seq_.load(std::memory_order_relaxed) != s1) continue;
    out.in_use = b[0];
    out.station = b[1];
    std::memcpy(out.bytes, b + 2, status::SIZE);
    return true;
  }
}

CycleStats HostMaster::stats() const {
  CycleStats s;
  // Each field is read on its own, outside the sequence, so values from neighbouring cycles can be
  // mixed.
  s.bus_cycles = bus_cycles_.load(std::memory_order_acquire);
  s.last_ns = last_ns_.load(std::memory_order_relaxed);
  s.last_bits = last_bits_.load(std::memory_order_relaxed);
  s.measured = hist_.count();
  s.worst_ns = hist_.worst();
  s.median_ns = hist_.quantile(0.5);
  s.p99_ns = hist_.quantile(0.99);
  s.operating = operating_.load(std::memory_order_relaxed);
  s.thread_cpu_ns = final_cpu_ns_.load(std::memory_order_acquire);
  clockid_t c;
  // While the thread runs, its CPU clock is read live. After stop, the value loop stored at exit
  // is kept.
  if (thread_started_ && pthread_getcpuclockid(thread_, &c) == 0) s.thread_cpu_ns = clock_ns(c);
  return s;
}

void HostMaster::cycle_once() {
  // exchange takes each request from another thread exactly once, even if several were set since
  // the last cycle.
  if (outputs_pending_.exchange(false, std::memory_order_acq_rel)) master_.outputs_written();
  if (restart_hist_.exchange(false, std::memory_order_acq_rel)) hist_.clear();
  const std::uint64_t t0 = clock_ns(CLOCK_MONOTONIC);
  // Only master_.cycle is timed, not the publish or the flags.
  master_.cycle();
  const std::uint64_t ns = clock_ns(CLOCK_MONOTONIC) - t0;
  hist_.add(ns);
  last_ns_.store(ns, std::memory_order_relaxed);
  last_bits_.store(master_.last_cycle_bits(), std::memory_order_relaxed);
  operating_.store(master_.operating(), std::memory_order_relaxed);
  const std::uint64_t n = bus_cycles_.load(std::memory_order_relaxed) + 1;
  // The records are published before the count is released, so a reader that sees cycle n in stats
  // finds records at least that recent.
  publish(n);
  bus_cycles_.store(n, std::memory_order_release);
}

void HostMaster::loop() {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stop_.load(std::memory_order_acquire)) {
    // The count of octets sent before the cycle shows afterwards whether the cycle put anything on
    // the line.
    const std::uint64_t sent = counting_.sent();
    cycle_once();
    if (options_.min_cycle_us == 0) {
      // A bus cycle that put nothing on the line (no record started, e.g.
      // every one refused or none configured) takes no time: the thread
      // would spin a core. It looks again after a short rest instead, soon
      // enough for a record the host adds.
      if (counting_.sent() == sent) {
        const timespec rest{0, IDLE_REST_NS};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, nullptr) == EINTR) {
        }
      }
      continue;
    }
    // The deadline is absolute and grows by one period, so sleep times do not add up drift. A
    // period of 2500000 us adds 2 s and 500000000 ns, and the overflow is carried below.
    next.tv_nsec += static_cast<long>(options_.min_cycle_us % 1000000u) * 1000;
    next.tv_sec += static_cast<time_t>(options_.min_cycle_us / 1000000u);
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
      next = now;  // late: the next period starts now, none is made up
      continue;
    }
    // The sleep is retried after EINTR, so a signal cannot start the next cycle early.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  // The CPU time is stored here because the thread's clock is gone once the thread has been
  // joined.
  final_cpu_ns_.store(clock_ns(CLOCK_THREAD_CPUTIME_ID), std::memory_order_release);
}

void* HostMaster::thread_main(void* self) {
  // This is the pthread entry point: self is the HostMaster that run passes to pthread_create.
  static_cast<HostMaster*>(self)->loop();
  return nullptr;
}

bool HostMaster::run(std::string& error) {
  if (thread_started_) {
    error = "the master thread runs already";
    return false;
  }
  // The flag is cleared so that a run after stop starts a loop that does not exit at once.
  stop_.store(false, std::memory_order_release);
  // The thread takes none of the process's signals (they stay the host's:
  // its SIGINT or SIGTERM handler runs on one of its own threads, and no
  // wait of the line is cut short by one): it is made with them blocked.
  sigset_t all, before;
  sigfillset(&all);
  // The fault signals stay unblocked so that a fault in the thread is still delivered to it.
  for (const int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, sync);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  struct Restore {
    sigset_t& mask;
    // The new thread inherits the blocked mask from the caller. This destructor gives the caller
    // back its own mask on every return path.
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  int rc = 0;
  if (options_.rt_priority > 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param p{};
    p.sched_priority = options_.rt_priority;
    // Explicit scheduling makes pthread_create use this policy and priority instead of the
    // creator's.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    rc = pthread_attr_setschedparam(&attr, &p);
    if (rc == 0) rc = pthread_create(&thread_, &attr, thread_main, this);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      messages_.push_back("master thread: SCHED_FIFO priority " + std::to_string(options_.rt_priority));
    } else if (rc == EPERM) {
      messages_.push_back("master thread: SCHED_FIFO priority " + std::to_string(options_.rt_priority) +
                          " not permitted (" + std::strerror(rc) +
                          "; it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least that): runs at the normal priority");
      rc = pthread_create(&thread_, nullptr, thread_main, this);
    } else {
      error = "cannot make the master thread at SCHED_FIFO priority " + std::to_string(options_.rt_priority) + ": " +
              std::strerror(rc);
      return false;
    }
  } else {
    rc = pthread_create(&thread_, nullptr, thread_main, this);
  }
  if (rc != 0) {
    error = std::string("cannot make the master thread: ") + std::strerror(rc);
    return false;
  }
  thread_started_ = true;
  return true;
}

bool HostMaster::stop() {
  // Without a running thread this returns false and does nothing.
  if (!thread_started_) return false;
  stop_.store(true, std::memory_order_release);
  // loop checks stop_ once per cycle, so the join waits for at most the current cycle and its
  // sleep.
  pthread_join(thread_, nullptr);
  thread_started_ = false;
  return true;
}

}  // namespace dp
