// The C interface of libiodrv-dp: dp::HostMaster on a dp::SerialLine.
#include "dp/iodrv_dp.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dp/host_master.h"
#include "dp/serial_line.h"

// The handle the C functions hand out. It owns the HostMaster, which owns the serial line.
// `before` holds messages made before the master existed, and `baud` is the opened line's rate,
// not the area's.
struct iodrv_dp_master {
  std::unique_ptr<dp::HostMaster> host;
  std::vector<std::string> before;  // the line's description, before the master's messages
  std::uint32_t baud = 0;
};

namespace {

// Copies `why` into the caller's buffer; snprintf cuts it to `size` and ends it with a NUL. A null
// buffer or a size of 0 only skips the text. Returning `code` lets each failure path be a single
// return.
int fail(int code, const std::string& why, char* error, std::size_t size) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", why.c_str());
  return code;
}

// Reads four octets least significant first, the order the master uses to write the counters: 01
// 02 00 00 gives 0x0201 = 513.
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Unpacks the status octets at dp::status's offsets into the C struct: single octets as they are,
// counters as little-endian 32-bit words.
void decode(const dp::RecordStatus& r, iodrv_dp_slave_status& s) {
  namespace st = dp::status;
  s.in_use = r.in_use;
  s.station = r.station;
  s.state = r.bytes[st::STATE];
  s.not_started = r.bytes[st::NOT_STARTED];
  for (int i = 0; i < 6; ++i) s.diag[i] = r.bytes[st::DIAG + i];
  s.ext_diag_length = r.bytes[st::EXT_DIAG_LENGTH];
  s.live = r.bytes[st::LIVE];
  s.requests = u32(r.bytes + st::REQUESTS);
  s.retries = u32(r.bytes + st::RETRIES);
  s.timeouts = u32(r.bytes + st::TIMEOUTS);
  s.frame_errors = u32(r.bytes + st::FRAME_ERRORS);
  s.times_lost = u32(r.bytes + st::TIMES_LOST);
  s.data_exchanges = u32(r.bytes + st::DATA_EXCHANGES);
  s.cycle_bits = u32(r.bytes + st::CYCLE_BITS);
}

// Both bounds are inclusive: in_range(-1, -1, 255) holds.
bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

extern "C" {

// -1 leaves each timing value to the area or the baud rate: the master takes tsl and max_tsdr only
// when above 0, and tqui and retry_limit only when 0 or more.
void iodrv_dp_default_options(iodrv_dp_options* o) {
  if (o == nullptr) return;
  o->tsl = o->max_tsdr = o->tqui = o->retry_limit = -1;
  o->rt_priority = 0;
  o->min_cycle_us = 0;
}

int iodrv_dp_open(void* area, const char* line, const iodrv_dp_options* options, iodrv_dp_master** out, char* error,
                  std::size_t error_size) {
  // Cleared first so that every failure below leaves *out null.
  if (out != nullptr) *out = nullptr;
  if (area == nullptr || line == nullptr || out == nullptr)
    return fail(IODRV_DP_EARG, "iodrv_dp_open: the area, the line description and the result may not be null", error,
                error_size);
  iodrv_dp_options o;
  iodrv_dp_default_options(&o);
  // A given options struct replaces the defaults whole; the defaults apply only when options is
  // null.
  if (options != nullptr) o = *options;
  // These ranges keep the values within the uint16 and uint8 fields the master casts them into.
  if (!in_range(o.tsl, -1, 65535) || !in_range(o.max_tsdr, -1, 65535) || !in_range(o.tqui, -1, 255) ||
      !in_range(o.retry_limit, -1, 255))
    return fail(IODRV_DP_EARG, "iodrv_dp_open: tsl and max_tsdr take -1..65535, tqui and retry_limit -1..255", error,
                error_size);
  if (!in_range(o.rt_priority, 0, 99))
    return fail(IODRV_DP_EARG, "iodrv_dp_open: rt_priority takes 0 (none) or 1..99", error, error_size);

  dp::SerialOptions so;
  std::string why;
  if (!dp::parse_line_description(line, so, why)) return fail(IODRV_DP_ELINE, why, error, error_size);
  const auto* pa = static_cast<const ProcessArea*>(area);
  const dp::BusTiming* t = dp::timing_for_code(pa->ulBusParam3);
  // A rate named in the description that is not the area's: the master
  // still takes its bit times (and states the net's bus cycle) at the
  // area's rate, which a user who chose the rate should be told.
  std::string other_rate;
  // Only a rate named in the description can differ from the area's; when none is named, the
  // area's rate is taken below.
  if (so.baud != 0 && t != nullptr && t->baud != so.baud)
    other_rate = "the line runs at " + std::to_string(so.baud) + " bit/s, not at the area's baud rate code " +
                 std::to_string(pa->ulBusParam3) + " (" + std::to_string(t->baud) +
                 " bit/s): the bus timing in bit times (slot time, max_TSDR, TQUI) and the start-up's bus cycle "
                 "figures are the code's";
  // baud 0 means the description named no rate, so the area's code must map to a timing, or the
  // line cannot be opened.
  if (so.baud == 0) {
    if (t == nullptr)
      return fail(IODRV_DP_EAREA,
                  "the area's baud rate code " + std::to_string(pa->ulBusParam3) +
                      " has no bus timing: name the rate in the line description (baud=N)",
                  error, error_size);
    so.baud = t->baud;
  }
  // If a later step returns early, `sl` is still owned here and its destructor releases the line.
  std::unique_ptr<dp::SerialLine> sl = dp::SerialLine::open(so, why);
  if (!sl) return fail(IODRV_DP_ELINE, why, error, error_size);

  // With nothrow, an allocation failure comes back as null and an error code, not as an exception
  // through the C interface.
  auto* m = new (std::nothrow) iodrv_dp_master;
  if (m == nullptr) return fail(IODRV_DP_EARG, "iodrv_dp_open: out of memory", error, error_size);
  // These come before the master's own messages in iodrv_dp_message's numbering.
  m->before.push_back("line: " + sl->describe());
  if (!other_rate.empty()) m->before.push_back(other_rate);
  m->baud = sl->baud();
  dp::HostMasterOptions ho;
  ho.master.tsl = o.tsl;
  ho.master.max_tsdr = o.max_tsdr;
  ho.master.tqui = o.tqui;
  ho.master.retry_limit = o.retry_limit;
  ho.rt_priority = o.rt_priority;
  ho.min_cycle_us = o.min_cycle_us;
  m->host = std::make_unique<dp::HostMaster>(area, std::move(sl), ho);
  // Runs start-up on the caller's thread, including the live-list poll, before iodrv_dp_run starts
  // the master thread.
  m->host->start();
  *out = m;
  return IODRV_DP_OK;
}

int iodrv_dp_run(iodrv_dp_master* m, char* error, std::size_t error_size) {
  if (m == nullptr) return fail(IODRV_DP_EARG, "iodrv_dp_run: no master", error, error_size);
  // Checked here so that a second run gives ESTATE rather than ETHREAD.
  if (m->host->running()) return fail(IODRV_DP_ESTATE, "iodrv_dp_run: the master runs already", error, error_size);
  std::string why;
  if (!m->host->run(why)) return fail(IODRV_DP_ETHREAD, why, error, error_size);
  return IODRV_DP_OK;
}

void iodrv_dp_outputs_written(iodrv_dp_master* m) {
  if (m != nullptr) m->host->outputs_written();
}

void iodrv_dp_restart_stats(iodrv_dp_master* m) {
  if (m != nullptr) m->host->restart_histogram();
}

int iodrv_dp_stop(iodrv_dp_master* m) {
  if (m == nullptr) return IODRV_DP_EARG;
  return m->host->stop() ? IODRV_DP_OK : IODRV_DP_ESTATE;
}

void iodrv_dp_close(iodrv_dp_master* m) {
  if (m == nullptr) return;
  // The thread is ended before the handle is freed; stop's false result (no thread ran) needs no
  // handling here.
  m->host->stop();
  delete m;
}

int iodrv_dp_read_slave(const iodrv_dp_master* m, int record, iodrv_dp_slave_status* out, uint64_t* bus_cycles) {
  if (m == nullptr || out == nullptr) return IODRV_DP_EARG;
  dp::RecordStatus r;
  std::uint64_t n = 0;
  if (!m->host->record(record, r, n)) return IODRV_DP_EARG;
  decode(r, *out);
  if (bus_cycles != nullptr) *bus_cycles = n;
  return IODRV_DP_OK;
}

int iodrv_dp_snapshot(const iodrv_dp_master* m, iodrv_dp_slave_status* records, uint64_t* bus_cycles) {
  if (m == nullptr || records == nullptr) return IODRV_DP_EARG;
  // All records come from one snapshot call, so they belong to the same bus cycle; `records` must
  // hold MAX_MODULES entries.
  dp::RecordStatus r[MAX_MODULES];
  std::uint64_t n = 0;
  m->host->snapshot(r, n);
  for (int i = 0; i < MAX_MODULES; ++i) decode(r[i], records[i]);
  if (bus_cycles != nullptr) *bus_cycles = n;
  return IODRV_DP_OK;
}

int iodrv_dp_read_stats(const iodrv_dp_master* m, iodrv_dp_cycle_stats* out) {
  if (m == nullptr || out == nullptr) return IODRV_DP_EARG;
  const dp::CycleStats s = m->host->stats();
  out->bus_cycles = s.bus_cycles;
  out->measured = s.measured;
  // The rate of the opened line, which can differ from the area's code.
  out->baud = m->baud;
  out->last_ns = s.last_ns;
  out->median_ns = s.median_ns;
  out->p99_ns = s.p99_ns;
  out->worst_ns = s.worst_ns;
  out->last_bits = s.last_bits;
  out->thread_cpu_ns = s.thread_cpu_ns;
  out->operating = s.operating ? 1 : 0;
  return IODRV_DP_OK;
}

std::size_t iodrv_dp_message_count(const iodrv_dp_master* m) {
  return m == nullptr ? 0 : m->before.size() + m->host->messages().size();
}

const char* iodrv_dp_message(const iodrv_dp_master* m, std::size_t i) {
  if (m == nullptr) return nullptr;
  if (i < m->before.size()) return m->before[i].c_str();
  // Indices continue past `before`: with 2 line messages, index 3 is the master's message 1.
  i -= m->before.size();
  const std::vector<std::string>& v = m->host->messages();
  return i < v.size() ? v[i].c_str() : nullptr;
}

const char* iodrv_dp_state_name(int state) {
  // Rejects values outside the IODRV_DP_* states before the cast to dp::SlaveState.
  if (state < 0 || state > IODRV_DP_DATA_EXCH) return "?";
  return dp::slave_state_name(static_cast<dp::SlaveState>(state));
}

}  // extern "C"
