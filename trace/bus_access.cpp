/*
 * Keeps this process's single bus-access record in a vector sized by reserve(). While g_on is set,
 * record() claims the next slot with a relaxed fetch_add on g_claimed and writes the access there,
 * or counts a drop once every slot is taken. The readers clamp the claimed count to the capacity.
 * toText renders one access as its kind, direction, width, signed window offset and zero-padded
 * hex value.
 */
#include "bus_access.h"

#include <atomic>
#include <cstdio>

namespace trace {

namespace {
std::vector<BusAccess> g_records;
std::atomic<std::size_t> g_claimed{0}, g_dropped{0};
std::atomic<bool> g_on{false};
} // namespace

void reserve(std::size_t capacity) {
  g_records.assign(capacity, BusAccess{});
  clearRecords();
}
void record(const BusAccess& a) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  const std::size_t slot = g_claimed.fetch_add(1, std::memory_order_relaxed);
  if (slot < g_records.size())
    g_records[slot] = a;
  else
    g_dropped.fetch_add(1, std::memory_order_relaxed);
}
std::size_t recordedCount() {
  // g_claimed keeps counting past the capacity, because each call made while recording claims a
  // slot whether it fits or not, so the count is capped here.
  const std::size_t n = g_claimed.load();
  return n < g_records.size() ? n : g_records.size();
}
const BusAccess* recorded() { return g_records.data(); }
std::size_t droppedCount() { return g_dropped.load(); }
void clearRecords() {
  g_claimed = 0;
  g_dropped = 0;
}
void setRecording(bool on) { g_on = on; }
bool recording() { return g_on; }

const char* kindName(Kind k) {
  switch (k) {
    case Kind::IsaWindow: return "isa";
    case Kind::FirmwareWindow: return "firmware";
    case Kind::Pci: return "pci";
    case Kind::Port: return "port";
  }
  return "?";
}

std::string toText(const BusAccess& a) {
  char b[96];
  // Outside ports, an offset of 0x80000000 or more is read as a start before the window, so
  // 0xFFFFFFFE prints as -0x0002.
  const bool before = a.kind != Kind::Port && a.offset >= 0x80000000u;
  const unsigned offset = before ? 0u - a.offset : a.offset;
  const int n = std::snprintf(b, sizeof b, "%s %c%d %s0x%04x=0x", kindName(a.kind), a.write ? 'W' : 'R', a.width,
                              before ? "-" : "", offset);
  // One hex digit per four bits, with at least one. A 128-bit access needs 32 digits, so the high
  // word is padded to 16 and the low word always prints 16.
  const int digits = a.width / 4 < 1 ? 1 : a.width / 4;
  if (digits > 16)
    std::snprintf(b + n, sizeof b - static_cast<std::size_t>(n), "%0*llx%016llx", digits - 16,
                  static_cast<unsigned long long>(a.valueHigh), static_cast<unsigned long long>(a.value));
  else
    std::snprintf(b + n, sizeof b - static_cast<std::size_t>(n), "%0*llx", digits,
                  static_cast<unsigned long long>(a.value));
  return b;
}

std::vector<std::string> toText(const std::vector<BusAccess>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const BusAccess& a : list) out.push_back(toText(a));
  return out;
}

} // namespace trace
