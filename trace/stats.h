// What a run of the simulated host cost: accesses per cycle by kind,
// direction and width, the bus time they model, the lower bound of the load
// beside it, and the host CPU time per cycle.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bus_access.h"

namespace trace {

// Modeled time of one access, in microseconds, by access class.
struct Costs {
  double isa16 = 1.0, isa32 = 1.0;                          // ISA window, either direction
  double portOut16 = 1.0, portOut32 = 1.5, portIn16 = 1.5;  // host port services
  double firmware = 1.0;                                    // LPC firmware window
  double pciRead = 0.8, pciWrite = 0.1;
  // "isa16=0.9"; false with a message naming what is allowed.
  bool set(const std::string& assignment, std::string& error);
  double of(Kind kind, bool write, int width) const;
  static const char* keys();
};

// The cheapest set of accesses that moves one cycle's load: every input
// word the load reads read once, every output word whose value it changes
// written once, with no read-back; aligned word pairs as one 32-bit access
// where the back-end has one for that direction.
struct LowerBound {
  int reads16 = 0, reads32 = 0, writes16 = 0, writes32 = 0;
  double micros = 0;
};

// Host CPU times of any number of cycles in bounded memory: the first
// kExact samples exactly, all of them also in a histogram of 64 steps per
// power of two (within 1.6 %), from which the percentiles of longer runs
// come. The worst is always exact.
class CpuSamples {
 public:
  static constexpr std::size_t kExact = 65536;
  void add(std::uint64_t nanos);
  std::uint64_t count() const { return count_; }
  // The sample at rank q * (count - 1) of the sorted samples, in nanoseconds.
  double quantile(double q) const;
  double worst() const { return static_cast<double>(worst_); }

 private:
  static constexpr int kSteps = 64;
  static constexpr int kBuckets = kSteps + 58 * kSteps;
  static int bucketOf(std::uint64_t v);
  std::vector<std::uint64_t> exact_;
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0, worst_ = 0;
};

class Stats {
 public:
  explicit Stats(const Costs& costs) : costs_(costs) {}
  // An entry by its name (a string that lives as long as the Stats); counting
  // allocates nothing after an entry's first call.
  void countCall(const char* entry);
  // One finished cycle: its accesses, its bound and its host CPU time.
  void addCycle(const BusAccess* accesses, std::size_t n, const LowerBound& bound);
  void addCpuNanos(std::uint64_t nanos) { cpu_.add(nanos); }
  CpuSamples& cpuSamples() { return cpu_; }
  // Host CPU time of the traced cycles: with the untraced cycles' median it
  // gives what tracing costs per access.
  void addTracedCpuNanos(std::uint64_t nanos) { tracedCpu_ += nanos; }
  // A bare fault round trip measured in the same run (the page tracer's
  // floor), printed beside the tracing cost with their ratio.
  void setFaultFloorNanos(double nanos) { floorNanos_ = nanos; }
  void noteDropped(std::size_t n) { dropped_ += n; }

  std::uint64_t cycles() const { return cycles_; }
  double accessesPerCycle() const;
  double microsPerCycle() const;
  double boundMicrosPerCycle() const;
  std::string text(bool traced) const;
  std::string json(bool traced) const;

 private:
  struct Class {
    Kind kind;
    bool write;
    int width;
    bool operator<(const Class& o) const {
      return kind != o.kind ? kind < o.kind : write != o.write ? write < o.write : width < o.width;
    }
  };
  Costs costs_;
  std::vector<std::pair<const char*, std::uint64_t>> calls_;
  std::map<Class, std::uint64_t> counts_;
  std::uint64_t cycles_ = 0, readBacks_ = 0, dropped_ = 0, tracedCpu_ = 0;
  double micros_ = 0, boundMicros_ = 0, floorNanos_ = 0;
  std::uint64_t boundAccesses_ = 0;
  CpuSamples cpu_;
  struct Percentiles {
    double median, p99, worst;
  };
  Percentiles cpuMicros() const;
  double tracingMicrosPerAccess() const;
};

} // namespace trace
