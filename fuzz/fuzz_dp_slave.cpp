// A simulated DP slave fed any requests. The first octet picks the slave's
// faults (none that spoil its framing on purpose: extended diagnosis, a
// dropout, Cfg_Fault); the rest is a run of requests, each led by a control
// octet: raw octets framed as they come (whatever decodes and is addressed
// to the slave or broadcast reaches it), or a request built from the input
// to the slave's address (any FC, SAPs, data) so the fuzzer reaches the
// services. Between requests the clock moves on by an amount the input
// picks, so watchdog expiries happen too.
//
// Oracle: no crash; every answer decodes as exactly one telegram of the
// length given, is a short acknowledgement or a response (not a request)
// from the slave to the requester (SAPs mirrored when it has them, unless
// it repeats its last answer for a repeated frame count bit), and
// fits the buffer (nothing written past it); the slave's state is one of
// its three.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dp/fdl.h"
#include "world/dp_slave.h"

namespace {

// A failed check names its line before it aborts.
void fail(int line) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? void() : fail(__LINE__))

constexpr std::uint8_t kStation = 5;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

void feed(world::DpSlave& s, const dp::fdl::Telegram& t, std::uint64_t at, std::size_t cap) {
  if (t.kind != dp::fdl::Kind::data) return;
  if ((t.da & 0x7F) != kStation && (t.da & 0x7F) != 127) return;
  std::uint8_t out[dp::fdl::MAX_TELEGRAM + 16];
  std::memset(out, 0xA5, sizeof out);
  std::uint32_t delay = 0;
  const std::uint32_t repeats = s.repeats_answered;
  const std::size_t n = s.answer(t, at, 1500000, out, cap, delay);
  check(n <= cap);
  for (std::size_t i = cap; i < sizeof out; ++i) check(out[i] == 0xA5);  // nothing past the buffer
  const auto st = s.state();
  check(st == world::DpSlave::State::wait_prm || st == world::DpSlave::State::wait_cfg ||
        st == world::DpSlave::State::data_exch);
  if (n == 0) return;
  dp::fdl::Telegram a;
  const dp::fdl::Decoded d = dp::fdl::decode(out, n, a);
  check(d.error == dp::fdl::Error::none && !d.incomplete && d.size == n);
  check(a.kind != dp::fdl::Kind::token);
  if (a.kind == dp::fdl::Kind::data) {
    check(!dp::fdl::is_request(a.fc));
    check(a.sa == kStation && a.da == t.sa);
    // A repeated frame count gets the last answer again, whatever SAP the
    // repeat names; any other answer comes from the SAP asked.
    if (a.has_ssap && s.repeats_answered == repeats)
      check(t.has_ssap && a.has_dsap && a.ssap == t.dsap && a.dsap == t.ssap);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t f = in.byte();
  world::DpSlaveConfig c;
  c.station = kStation;
  c.ident = 0x8031;
  c.cfg = {0x11, 0x21};
  c.user_prm = {0x00, 0x0A, 0x00};
  c.inputs = 2;
  c.outputs = 2;
  if (f & 1) c.faults.extDiag = {0x05, 0x81, 0x02, 0x03, 0x04};
  if (f & 2) {
    c.faults.dropAfter = 1 + (f >> 4);
    c.faults.dropFor = 2;
  }
  if (f & 4) c.faults.cfgFault = true;
  world::DpSlave s(c);
  s.echo = (f & 8) == 0;

  std::uint64_t at = 0;
  // The answer buffer: a whole telegram, or (rarely) a short one.
  while (!in.empty()) {
    const std::uint8_t k = in.byte();
    at += std::uint64_t{in.byte()} << ((k >> 5) & 7) * 3;
    const std::size_t cap = (k & 0x10) ? in.byte() : dp::fdl::MAX_TELEGRAM;
    if (k & 1) {
      // Raw octets: every telegram that decodes from them.
      std::size_t len = in.byte();
      std::uint8_t raw[256];
      std::size_t got = 0;
      while (got < len && !in.empty()) raw[got++] = in.byte();
      for (std::size_t pos = 0; pos < got;) {
        dp::fdl::Telegram t;
        const dp::fdl::Decoded d = dp::fdl::decode(raw + pos, got - pos, t);
        if (d.error != dp::fdl::Error::none || d.incomplete || d.size == 0) {
          ++pos;
          continue;
        }
        pos += d.size;
        feed(s, t, at, cap);
      }
    } else {
      // A request to the slave from what follows.
      dp::fdl::Telegram t;
      t.kind = dp::fdl::Kind::data;
      t.da = (k & 2) ? 127 : kStation;
      t.sa = in.byte() & 0x7F;
      t.fc = in.byte();
      if (k & 4) {
        t.has_dsap = t.has_ssap = true;
        t.dsap = in.byte() & 0x3F;
        t.ssap = in.byte() & 0x3F;
        if (k & 8) t.dsap = static_cast<std::uint8_t>(58 + (t.dsap & 7));  // the DP SAPs and nearby
      }
      std::size_t len = in.byte();
      const std::size_t room = dp::fdl::MAX_UNIT - t.unit_size();
      if (len > room) len = room;
      t.length = static_cast<std::uint8_t>(len);
      for (std::size_t i = 0; i < len; ++i) t.data[i] = in.byte();
      feed(s, t, at, cap);
    }
  }
  return 0;
}
