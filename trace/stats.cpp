/*
 * Turns the accesses of each cycle into statistics and prints them as text or JSON. Costs holds a
 * modeled cost in microseconds for each access class, set from --cost KEY=VALUE arguments.
 * Stats::addCycle charges each access against those costs while counting accesses by kind,
 * direction and width, read-backs of the output area and the caller's lower bound. CpuSamples
 * holds the host CPU time of untraced cycles: the first kExact samples exactly, and every sample
 * in a fixed log-linear histogram. text() and json() divide the totals by the cycle count and
 * compare traced CPU time with the untraced median to get a tracing cost per window access.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trace {

namespace {

// Formats one double with a printf format; snprintf truncates any output longer than 63
// characters.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

} // namespace

const char* Costs::keys() {
  return "isa16, isa32, port-out16, port-out32, port-in16, firmware, pci-read, pci-write";
}

bool Costs::set(const std::string& a, std::string& error) {
  const std::size_t eq = a.find('=');
  const std::string key = a.substr(0, eq);
  // With no '=', find returns npos and key is the whole argument, so a bare 'isa16' still finds a
  // slot; that is why the check below tests eq as well as slot.
  double* slot = key == "isa16"        ? &isa16
                 : key == "isa32"      ? &isa32
                 : key == "port-out16" ? &portOut16
                 : key == "port-out32" ? &portOut32
                 : key == "port-in16"  ? &portIn16
                 : key == "firmware"   ? &firmware
                 : key == "pci-read"   ? &pciRead
                 : key == "pci-write"  ? &pciWrite
                                       : nullptr;
  if (eq == std::string::npos || slot == nullptr) {
    error = "--cost takes KEY=MICROSECONDS with KEY one of " + std::string(keys()) + ", not '" + a + "'";
    return false;
  }
  char* end = nullptr;
  const std::string v = a.substr(eq + 1);
  const double d = std::strtod(v.c_str(), &end);
  // strtod must consume the whole value. The negated range test also rejects NaN, because every
  // comparison with NaN is false. So '2.5' is accepted, while '2.5us', '-1' and an empty value are
  // refused.
  if (v.empty() || *end != '\0' || !(d >= 0 && d <= 1e6)) {
    error = "--cost " + key + " takes a number of microseconds from 0 to 1000000, not '" + v + "'";
    return false;
  }
  *slot = d;
  return true;
}

// Port reads cost portIn16 at every width, and only port writes depend on width; a kind value
// outside the switch costs 0.
double Costs::of(Kind kind, bool write, int width) const {
  switch (kind) {
    case Kind::IsaWindow: return width == 32 ? isa32 : isa16;
    case Kind::FirmwareWindow: return firmware;
    case Kind::Pci: return write ? pciWrite : pciRead;
    case Kind::Port: return !write ? portIn16 : width == 32 ? portOut32 : portOut16;
  }
  return 0;
}

// Values below kSteps get one bucket each. Above that, e is the top set bit, each doubling of v
// adds kSteps buckets, and the low bits of v >> (e - 6) pick the step inside the doubling. For v =
// 1000, e is 9 and v >> 3 is 125.
int CpuSamples::bucketOf(std::uint64_t v) {
  if (v < kSteps) return static_cast<int>(v);
  int e = 63;
  while ((v >> e) == 0) --e;  // e >= 6
  return kSteps + (e - 6) * kSteps + static_cast<int>((v >> (e - 6)) & (kSteps - 1));
}

void CpuSamples::add(std::uint64_t nanos) {
  // The first add allocates the histogram, so a CpuSamples that never receives a sample holds
  // nothing.
  if (buckets_.empty()) {
    buckets_.assign(kBuckets, 0);
    exact_.reserve(kExact);
  }
  // Only the first kExact samples are kept exactly; every sample goes into the histogram, the
  // count and the maximum.
  if (exact_.size() < kExact) exact_.push_back(nanos);
  ++buckets_[static_cast<std::size_t>(bucketOf(nanos))];
  ++count_;
  worst_ = std::max(worst_, nanos);
}

double CpuSamples::quantile(double q) const {
  if (count_ == 0) return 0;
  // Nearest-rank index rounded down: 101 samples at q = 0.99 give rank 99.
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1));
  if (count_ <= exact_.size()) {
    // Works on a copy so the const method leaves exact_ in arrival order; this path is taken only
    // while every sample is still kept exactly.
    std::vector<std::uint64_t> v = exact_;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank), v.end());
    return static_cast<double>(v[rank]);
  }
  std::uint64_t below = 0;
  for (int b = 0; b < kBuckets; ++b) {
    below += buckets_[static_cast<std::size_t>(b)];
    if (below <= rank) continue;
    // A bucket below kSteps holds a single value, so its index is the answer.
    if (b < kSteps) return b;
    const int e = (b - kSteps) / kSteps + 6, step = (b - kSteps) % kSteps;
    // Inverts bucketOf: the step's lower edge is (kSteps + step) << (e - 6). The method returns
    // the middle of the step, half of 1 << (e - 6) above that edge (4 above it when e is 9),
    // capped at worst_.
    const double low = static_cast<double>(std::uint64_t{static_cast<std::uint64_t>(kSteps + step)} << (e - 6));
    return std::min(low + static_cast<double>(std::uint64_t{1} << (e - 6)) / 2, static_cast<double>(worst_));
  }
  return static_cast<double>(worst_);
}

void Stats::countCall(const char* entry) {
  // Pointer equality skips strcmp when the caller passes the same literal each time.
  for (auto& [name, n] : calls_)
    if (name == entry || std::strcmp(name, entry) == 0) {
      ++n;
      return;
    }
  // Stores the pointer, not a copy, so entry must stay valid for as long as this Stats is used.
  // Sorting keeps text() and json() listing entries by name.
  calls_.push_back({entry, 1});
  std::sort(calls_.begin(), calls_.end(),
            [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
}

void Stats::addCycle(const BusAccess* a, std::size_t n, const LowerBound& bound) {
  ++cycles_;
  for (std::size_t i = 0; i < n; ++i) {
    ++counts_[Class{a[i].kind, a[i].write, a[i].width}];
    micros_ += costs_.of(a[i].kind, a[i].write, a[i].width);
    // A read of the output area: the read-back of a partly written word.
    const std::uint32_t fpgaByte = a[i].kind == Kind::IsaWindow   ? a[i].offset
                                   : a[i].kind == Kind::Pci       ? a[i].offset & 0x7FF
                                   : a[i].offset >= 0x1000        ? a[i].offset - 0x1000
                                                                  : 0xFFFFFFFF;
    // Maps the access to a byte offset in the output area, or to 0xFFFFFFFF when it lies outside.
    // For example, a PCI read at offset 0x840 masks to 0x40, which is below 1024, so it counts as
    // a read-back; a firmware or port read below 0x1000 never counts.
    if (!a[i].write && fpgaByte < 1024) ++readBacks_;
  }
  // The lower bound is accumulated alongside the modeled time so the two can be compared per
  // cycle.
  boundMicros_ += bound.micros;
  boundAccesses_ += static_cast<std::uint64_t>(bound.reads16 + bound.reads32 + bound.writes16 + bound.writes32);
}

double Stats::accessesPerCycle() const {
  std::uint64_t total = 0;
  for (const auto& [c, n] : counts_) total += n;
  // With no cycles every per-cycle figure reports 0 instead of dividing by zero.
  return cycles_ == 0 ? 0 : static_cast<double>(total) / static_cast<double>(cycles_);
}
double Stats::microsPerCycle() const { return cycles_ == 0 ? 0 : micros_ / static_cast<double>(cycles_); }
double Stats::boundMicrosPerCycle() const { return cycles_ == 0 ? 0 : boundMicros_ / static_cast<double>(cycles_); }

Stats::Percentiles Stats::cpuMicros() const {
  if (cpu_.count() == 0) return {0, 0, 0};
  return {cpu_.quantile(0.5) / 1000.0, cpu_.quantile(0.99) / 1000.0, cpu_.worst() / 1000.0};
}

// Per window access: port accesses are seen through the host services, not traced.
double Stats::tracingMicrosPerAccess() const {
  std::uint64_t window = 0;
  for (const auto& [c, n] : counts_)
    if (c.kind != Kind::Port) window += n;
  const double accesses = cycles_ == 0 ? 0 : static_cast<double>(window) / static_cast<double>(cycles_);
  // tracedCpu_ is in nanoseconds over all cycles. For example, 50 us of traced CPU per cycle
  // against a 10 us untraced median, with 20 window accesses per cycle, gives 2 us per access; a
  // negative difference reports 0.
  if (cycles_ == 0 || cpu_.count() == 0 || accesses == 0 || tracedCpu_ == 0) return 0;
  const double traced = static_cast<double>(tracedCpu_) / 1000.0 / static_cast<double>(cycles_);
  const double extra = traced - cpuMicros().median;
  return extra > 0 ? extra / accesses : 0;
}

std::string Stats::text(bool traced) const {
  std::string s = "-- statistics\n";
  s += "  cycles                 " + std::to_string(cycles_) + "\n";
  s += "  calls per entry       ";
  for (const auto& [entry, n] : calls_) s += std::string(" ") + entry + "=" + std::to_string(n);
  s += "\n";
  if (traced) {
    // c falls back to 1 so the per-cycle divisions below stay defined when no cycle ran.
    const double c = cycles_ == 0 ? 1 : static_cast<double>(cycles_);
    s += "  accesses per cycle     " + fmt("%.1f", accessesPerCycle()) + "\n";
    // One line per access class, giving its average count per cycle, with the value padded to line
    // up after the kind name.
    for (const auto& [k, n] : counts_)
      s += std::string("    ") + kindName(k.kind) + (k.write ? " W" : " R") + std::to_string(k.width) +
           std::string(12 - std::string(kindName(k.kind)).size(), ' ') + fmt("%.1f", static_cast<double>(n) / c) + "\n";
    s += "  modeled bus time       " + fmt("%.1f", microsPerCycle()) + " us per cycle\n";
    s += "  lower bound            " + fmt("%.1f", boundMicrosPerCycle()) + " us per cycle, " +
         fmt("%.1f", static_cast<double>(boundAccesses_) / c) + " accesses\n";
    // Splits the gap between modeled time and the lower bound into the read-back count and a
    // remainder.
    s += "  above the bound        " + fmt("%.1f", microsPerCycle() - boundMicrosPerCycle()) + " us: " +
         fmt("%.1f", static_cast<double>(readBacks_) / c) +
         " read-backs of partly written output words per cycle, the rest in access widths and words "
         "written or read more than the load needs\n";
    if (dropped_ != 0) s += "  (" + std::to_string(dropped_) + " accesses were not recorded: the record was full)\n";
    // The tracing cost needs both traced CPU time and untraced samples; without them the line is
    // left out.
    if (tracedCpu_ != 0 && cpu_.count() != 0) {
      s += "  tracing cost           " + fmt("%.2f", tracingMicrosPerAccess()) +
           " us of host CPU per traced window access (traced cycles against the untraced median)\n";
      if (floorNanos_ > 0)
        s += "  fault floor            " + fmt("%.2f", floorNanos_ / 1000.0) +
             " us per bare fault round trip, measured in this run; tracing cost / floor " +
             fmt("%.2f", tracingMicrosPerAccess() * 1000.0 / floorNanos_) + "\n";
    }
  } else {
    s += "  accesses               not traced\n";
  }
  const Percentiles p = cpuMicros();
  // With no CPU samples the report ends with this line instead of the percentiles.
  if (cpu_.count() == 0) return s + "  host CPU per cycle     not measured (--timing-cycles 0)\n";
  s += "  host CPU per cycle     median " + fmt("%.2f", p.median) + " us, 99th percentile " + fmt("%.2f", p.p99) +
       " us, worst " + fmt("%.2f", p.worst) + " us (" + std::to_string(cpu_.count()) +
       " untraced cycles, thread CPU time)\n";
  return s;
}

std::string Stats::json(bool traced) const {
  std::string s = "{\"cycles\":" + std::to_string(cycles_) + ",\"calls\":{";
  bool first = true;
  for (const auto& [entry, n] : calls_) {
    s += std::string(first ? "" : ",") + "\"" + entry + "\":" + std::to_string(n);
    first = false;
  }
  s += "}";
  if (traced) {
    const double c = cycles_ == 0 ? 1 : static_cast<double>(cycles_);
    s += ",\"accessesPerCycle\":" + fmt("%.3f", accessesPerCycle()) + ",\"byClass\":[";
    first = true;
    for (const auto& [k, n] : counts_) {
      s += std::string(first ? "" : ",") + "{\"kind\":\"" + kindName(k.kind) + "\",\"write\":" +
           (k.write ? "true" : "false") + ",\"width\":" + std::to_string(k.width) +
           ",\"perCycle\":" + fmt("%.3f", static_cast<double>(n) / c) + "}";
      first = false;
    }
    // Unlike text(), JSON always includes tracingMicrosPerAccess when traced, with the value 0
    // when it could not be measured.
    s += "],\"busMicrosPerCycle\":" + fmt("%.3f", microsPerCycle()) +
         ",\"lowerBoundMicrosPerCycle\":" + fmt("%.3f", boundMicrosPerCycle()) +
         ",\"lowerBoundAccessesPerCycle\":" + fmt("%.3f", static_cast<double>(boundAccesses_) / c) +
         ",\"readBacksPerCycle\":" + fmt("%.3f", static_cast<double>(readBacks_) / c) +
         ",\"dropped\":" + std::to_string(dropped_) +
         ",\"tracingMicrosPerAccess\":" + fmt("%.3f", tracingMicrosPerAccess());
    if (floorNanos_ > 0)
      s += ",\"faultFloorMicros\":" + fmt("%.3f", floorNanos_ / 1000.0) +
           ",\"tracingToFloor\":" + fmt("%.3f", tracingMicrosPerAccess() * 1000.0 / floorNanos_);
  }
  const Percentiles p = cpuMicros();
  s += ",\"cpuMicrosPerCycle\":{\"median\":" + fmt("%.3f", p.median) + ",\"p99\":" + fmt("%.3f", p.p99) +
       ",\"worst\":" + fmt("%.3f", p.worst) + ",\"cycles\":" + std::to_string(cpu_.count()) + "}}";
  return s;
}

} // namespace trace
