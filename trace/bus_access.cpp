#include "bus_access.h"

#include <cstdio>

namespace trace {

namespace {
std::vector<BusAccess> g_records;
std::size_t g_count = 0, g_dropped = 0;
bool g_on = false;
} // namespace

void reserve(std::size_t capacity) {
  g_records.assign(capacity, BusAccess{});
  g_count = g_dropped = 0;
}
void record(const BusAccess& a) {
  if (!g_on) return;
  if (g_count < g_records.size())
    g_records[g_count++] = a;
  else
    ++g_dropped;
}
std::size_t recordedCount() { return g_count; }
const BusAccess* recorded() { return g_records.data(); }
std::size_t droppedCount() { return g_dropped; }
void clearRecords() { g_count = g_dropped = 0; }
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
  char b[64];
  std::snprintf(b, sizeof b, "%s %c%d 0x%04x=0x%0*x", kindName(a.kind), a.write ? 'W' : 'R', a.width, a.offset,
                a.width / 4, a.value);
  return b;
}

std::vector<std::string> toText(const std::vector<BusAccess>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const BusAccess& a : list) out.push_back(toText(a));
  return out;
}

} // namespace trace
