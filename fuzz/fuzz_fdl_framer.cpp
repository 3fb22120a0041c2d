// The telegram framer with any bytes, in chunks of any size, against a plain
// walk over the whole input: at each start delimiter decode what follows;
// a telegram is taken whole, a rejection drops only that start octet, and a
// run of other octets is one start-delimiter rejection. The framer must
// report the same telegrams and rejections at the same places whatever the
// chunking; every telegram encodes back to exactly the input octets it came
// from; it takes no octet it was not given (each chunk sits in its own
// allocation of exactly its size, so ASan sees a read past it); it always
// gets through its buffered octets. The service parsers then read each
// telegram's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dp/fdl.h"
#include "dp/services.h"

using namespace dp::fdl;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whatever a decoded telegram holds, the service layer classifies it and
// parses its data without reading past it.
void services(const Telegram& t) {
  const dp::Service s = dp::service_of(t);
  check(dp::service_name(s) != nullptr);
  dp::SetPrm prm;
  if (dp::parse_set_prm(t.data, t.length, prm)) check(prm.user_prm_length + dp::PRM_STANDARD == t.length);
  dp::SlaveDiag d;
  if (dp::parse_slave_diag(t.data, t.length, d)) {
    std::size_t at = 0;
    dp::ExtBlock b;
    dp::ExtDiagError e;
    while (dp::next_ext_block(d.ext, d.ext_length, at, b, e)) check(at <= d.ext_length);
  }
  const dp::IoCounts c = dp::cfg_io_counts(t.data, t.length);
  check(c.error != dp::CfgError::none || (c.inputs <= dp::MAX_IO && c.outputs <= dp::MAX_IO));
}

struct Event {
  bool telegram;
  Error error;
  std::size_t end;  // input offset just past the telegram (telegrams only)
  bool operator==(const Event& o) const { return telegram == o.telegram && error == o.error && end == o.end; }
};

std::vector<Event> reference(const std::uint8_t* p, std::size_t n) {
  std::vector<Event> events;
  bool skipping = false;
  Telegram t;
  for (std::size_t pos = 0; pos < n;) {
    const std::uint8_t b = p[pos];
    if (b != SD1 && b != SD2 && b != SD3 && b != SD4 && b != SC) {
      if (!skipping) events.push_back({false, Error::start_delimiter, 0});
      skipping = true;
      ++pos;
      continue;
    }
    const Decoded d = decode(p + pos, n - pos, t);
    if (d.error != Error::none) {
      events.push_back({false, d.error, 0});
      skipping = true;
      ++pos;
    } else if (d.incomplete) {
      break;  // still pending at the end of the input
    } else {
      pos += d.size;
      events.push_back({true, Error::none, pos});
      skipping = false;
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first octet picks the chunking: 0 all at once, else chunks of 1..255
  // octets whose sizes step through the rest of the input.
  const std::uint8_t mode = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t total = size - 1;

  Framer f;
  Telegram t;
  std::uint8_t out[MAX_TELEGRAM];
  std::size_t at = 0, step = 0;
  std::vector<Event> events;
  while (at < total) {
    std::size_t n = total - at;
    if (mode != 0) {
      const std::size_t want = (std::size_t{stream[step++ % total]} + mode) % 255 + 1;
      if (want < n) n = want;
    }
    auto* chunk = static_cast<std::uint8_t*>(std::malloc(n));
    check(chunk != nullptr);
    std::memcpy(chunk, stream + at, n);
    const std::uint8_t* p = chunk;
    std::size_t left = n, idle = 0;
    for (;;) {
      const FramerResult r = framer_feed(f, p, left, t);
      check(r.consumed <= left);
      p += r.consumed;
      left -= r.consumed;
      at += r.consumed;
      // Without new input the framer works through at most its buffer.
      idle = r.consumed == 0 ? idle + 1 : 0;
      check(idle <= MAX_TELEGRAM + 1);
      check(framer_pending(f) <= MAX_TELEGRAM && framer_pending(f) <= at);
      if (r.status == FramerStatus::need_more) {
        check(left == 0);
        break;
      }
      if (r.status == FramerStatus::rejected) {
        check(r.error != Error::none && std::strlen(error_name(r.error)) > 0);
        events.push_back({false, r.error, 0});
        continue;
      }
      const std::size_t len = encode(t, out, sizeof out);
      const std::size_t end = at - framer_pending(f);
      check(len > 0 && end >= len && std::memcmp(out, stream + (end - len), len) == 0);
      events.push_back({true, Error::none, end});
      services(t);
    }
    std::free(chunk);
  }
  check(events == reference(stream, total));

  Decoded d = decode(stream, total, t);
  if (d.error == Error::none && !d.incomplete) {
    check(encode(t, out, sizeof out) == d.size && std::memcmp(out, stream, d.size) == 0);
  }
  return 0;
}
