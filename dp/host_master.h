// The DP master as a host runs it: dp::Master on halvex's process area,
// cycling on a thread of its own over a dp::Line, with a status the host
// reads while the thread writes it.
//
// The host's side and the master thread share three things, none of them
// through a lock:
//   - "outputs written": an atomic flag the host sets, taken by the thread
//     before its next bus cycle (Global_Control goes to Operate);
//   - the status snapshot: after every bus cycle the thread copies each
//     record's ucInUse, ucTag and status octets (abReserved, as
//     dp::status:: lays them out) and the cycle counters into words guarded
//     by a sequence counter; a reader copies them and tries again while the
//     counter was odd or moved, so what it gets is one bus cycle's whole
//     state;
//   - the bus cycle's wall time: a histogram of atomic counters (log-linear
//     buckets, 64 per octave: a quantile is within 1.6 % of the time seen),
//     the last and the worst.
// The thread's loop allocates nothing, logs nothing, takes no lock and
// makes no system call but the line's own reads, writes and waits (and the
// wait for the next period when a least bus cycle is set, or a rest of 1 ms
// after a bus cycle that had nothing to send).
//
// Linux only (POSIX threads and scheduling).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dp/line.h"
#include "dp/master.h"

namespace dp {

struct HostMasterOptions {
  MasterOptions master;
  // 0: the thread keeps the creating thread's scheduling; 1..99: SCHED_FIFO
  // at that priority (where the process may not, the thread runs at the
  // normal priority and a message says so).
  int rt_priority = 0;
  // A bus cycle starts no sooner than this after the one before (0: back to
  // back).
  std::uint32_t min_cycle_us = 0;
};

// One record as the snapshot holds it.
struct RecordStatus {
  std::uint8_t in_use = 0;  // the record's ucInUse
  std::uint8_t station = 0;
  std::uint8_t bytes[status::SIZE] = {};  // the record's status octets
};

struct CycleStats {
  std::uint64_t bus_cycles = 0;
  std::uint64_t measured = 0;  // the bus cycles in the histogram
  std::uint64_t last_ns = 0, worst_ns = 0;
  std::uint64_t median_ns = 0, p99_ns = 0;  // 0 before the first bus cycle
  std::uint64_t last_bits = 0;              // as the master counts it on the line's clock
  std::uint64_t thread_cpu_ns = 0;          // the master thread's CPU time since run()
  bool operating = false;
};

// Quantiles of durations in nanoseconds, one writer, readers on other
// threads; a value is counted in a bucket 1/64 of its octave wide.
class DurationHistogram {
 public:
  static constexpr int SUB = 64;
  static constexpr int BUCKETS = (64 - 6 + 1) * SUB;
  static int bucket(std::uint64_t ns);
  static std::uint64_t upper(int bucket);  // the bucket's greatest value
  void add(std::uint64_t ns);
  std::uint64_t count() const { return n_.load(std::memory_order_acquire); }
  // The least value at or above which a fraction 1 - q of the samples lie
  // (the bucket's upper bound, never above the worst); 0 when empty.
  std::uint64_t quantile(double q) const;
  std::uint64_t worst() const { return worst_.load(std::memory_order_relaxed); }
  void clear();

 private:
  std::atomic<std::uint32_t> b_[BUCKETS] = {};
  std::atomic<std::uint64_t> n_{0}, worst_{0};
};

class HostMaster {
 public:
  // `area`: the address IODrvFctGetIORange reported. The line is owned.
  HostMaster(void* area, std::unique_ptr<Line> line, HostMasterOptions options = {});
  ~HostMaster();
  HostMaster(const HostMaster&) = delete;
  HostMaster& operator=(const HostMaster&) = delete;

  // The master's start-up (the records read, the live list polled), on the
  // calling thread; its report in messages().
  void start();
  // Starts the master thread. False with `error` when it cannot be made (or
  // runs already). A refused real-time priority is no error: a message.
  bool run(std::string& error);
  // Ends the thread after its current bus cycle; false when none ran.
  bool stop();
  bool running() const { return thread_started_; }
  // The host has written outputs.
  void outputs_written() { outputs_pending_.store(true, std::memory_order_release); }
  // The bus cycle's quantiles and worst count again from the thread's next
  // bus cycle on (e.g. once every slave exchanges data).
  void restart_histogram() { restart_hist_.store(true, std::memory_order_release); }

  // One bus cycle's consistent state of every record (MAX_MODULES of them)
  // and the bus cycle count it was taken after.
  void snapshot(RecordStatus* records, std::uint64_t& bus_cycles) const;
  // One record's; false for a record number out of range.
  bool record(int index, RecordStatus& out, std::uint64_t& bus_cycles) const;
  CycleStats stats() const;
  const DurationHistogram& histogram() const { return hist_; }

  const std::vector<std::string>& messages() const { return messages_; }
  Master& master() { return master_; }
  Line& line() { return *line_; }

  // Runs one bus cycle on the calling thread as the thread does (tests, and
  // a host that cycles the master itself).
  void cycle_once();

 private:
  static constexpr int WORDS = (2 + status::SIZE + 3) / 4;
  // The rest after a bus cycle that sent nothing.
  static constexpr long IDLE_REST_NS = 1'000'000;
  static void* thread_main(void* self);
  void loop();
  void publish(std::uint64_t bus_cycles);

  // The owned line as the master sees it, counting the telegrams sent: a
  // bus cycle that sent none had nothing to do (a serial line's clock runs
  // on without it, so its length in bit times does not tell).
  class CountingLine : public Line {
   public:
    explicit CountingLine(Line& l) : l_(l) {}
    std::uint64_t now() const override { return l_.now(); }
    void send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) override {
      ++sent_;
      l_.send(octets, n, idle_bits);
    }
    std::size_t receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) override {
      return l_.receive(buf, cap, slot_bits);
    }
    std::uint32_t baud() const override { return l_.baud(); }
    bool last_receive_damaged() const override { return l_.last_receive_damaged(); }
    std::uint64_t sent() const { return sent_; }

   private:
    Line& l_;
    std::uint64_t sent_ = 0;
  };

  std::unique_ptr<Line> line_;
  CountingLine counting_;
  Master master_;
  HostMasterOptions options_;
  ProcessArea* area_;
  std::vector<std::string> messages_;

  pthread_t thread_{};
  bool thread_started_ = false;
  std::atomic<bool> stop_{false}, outputs_pending_{false}, restart_hist_{false};
  std::atomic<bool> operating_{false};

  // The snapshot: seq_ odd while the thread writes words_.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> snap_cycles_{0};
  std::atomic<std::uint32_t> words_[MAX_MODULES][WORDS] = {};

  DurationHistogram hist_;
  std::atomic<std::uint64_t> bus_cycles_{0}, last_ns_{0}, last_bits_{0};
  // The thread's CPU time, taken by the thread itself as it ends (a running
  // thread's is read through its clock).
  std::atomic<std::uint64_t> final_cpu_ns_{0};
};

}  // namespace dp
