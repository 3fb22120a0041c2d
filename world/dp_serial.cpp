#include "world/dp_serial.h"

#include "dp/fdl.h"
#include "dp/timing.h"

namespace world {

namespace {
constexpr std::uint64_t POLL_NS = 50000000ull;    // how often `stop` is looked at
constexpr std::uint64_t HANGUP_NS = 20000000ull;  // the wait before looking at a gone peer again
}  // namespace

int serve_stations(const dp::SerialOptions& o, std::vector<Station*> stations, const std::atomic<bool>& stop,
                   std::string& error, const ServeOptions& extra) {
  auto line = dp::SerialLine::open(o, error);
  if (!line) return 1;
  if (extra.opened) extra.opened(line->describe());
  ServeCounters local;
  ServeCounters& n = extra.counters != nullptr ? *extra.counters : local;

  // Telegrams are separated by idle line (TSYN at least): a quiet line that
  // long (plus the latency allowance) starts the framer afresh, and ends the
  // damage a parity error put on the octets before it.
  const std::uint64_t reset_ns = line->bits_ns(dp::TSYN) + std::uint64_t{line->latency_us()} * 1000;
  dp::fdl::Framer framer;
  dp::fdl::Telegram request;
  std::uint8_t buf[2 * dp::fdl::MAX_TELEGRAM];
  std::uint8_t out[dp::fdl::MAX_TELEGRAM];
  std::uint64_t last_octet_ns = 0;
  bool damaged_run = false;

  while (!stop.load(std::memory_order_relaxed)) {
    bool damaged = false, hangup = false;
    const std::size_t got = line->read_some(buf, sizeof buf, line->clock_ns() + POLL_NS, damaged, hangup);
    if (hangup) {
      ++n.hangups;
      dp::SerialLine::sleep_until(line->clock_ns() + HANGUP_NS);
      continue;
    }
    if (got == 0 && !damaged) continue;
    const std::uint64_t end_ns = line->clock_ns();
    if (end_ns - last_octet_ns >= reset_ns) {
      dp::fdl::framer_reset(framer);
      damaged_run = false;
    }
    last_octet_ns = end_ns;
    if (damaged || damaged_run) {
      // An errored character: the telegram it is in is no request. The
      // octets up to the next idle gap are dropped.
      n.dropped += static_cast<std::uint32_t>(got);
      dp::fdl::framer_reset(framer);
      damaged_run = true;
      continue;
    }
    const std::uint8_t* p = buf;
    std::size_t left = got;
    for (;;) {
      const dp::fdl::FramerResult r = dp::fdl::framer_feed(framer, p, left, request);
      p += r.consumed;
      left -= r.consumed;
      if (r.status == dp::fdl::FramerStatus::need_more) break;
      if (r.status == dp::fdl::FramerStatus::rejected) {
        ++n.dropped;
        continue;
      }
      if (request.kind != dp::fdl::Kind::data || !dp::fdl::is_request(request.fc)) continue;
      const bool broadcast = request.da == dp::fdl::BROADCAST;
      bool answered = false, addressed = false;
      const std::uint64_t at = line->now();
      for (Station* s : stations) {
        if (!broadcast && request.da != s->address()) continue;
        addressed = true;
        std::uint32_t delay = dp::MIN_TSDR;
        const std::size_t m = s->answer(request, at, line->baud(), out, sizeof out, delay);
        if (m == 0 || broadcast || answered) continue;
        answered = true;
        dp::SerialLine::sleep_until(end_ns + line->bits_ns(delay < dp::MIN_TSDR ? dp::MIN_TSDR : delay));
        if (line->write_all(out, m)) ++n.answers;
      }
      if (addressed) ++n.requests;
      if (addressed && extra.after_request) extra.after_request();
    }
  }
  return 0;
}

}  // namespace world
