// The serial line: its option text, the PARMRK decoding, the rate's
// fallbacks, and the line itself on a pty pair (which carries no parity: the
// marking of errored characters is shown on byte sequences instead).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dp/serial_line.h"
#include "serial_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using dptest::PtyPair;

std::unique_ptr<dp::SerialLine> open_line(const std::string& device, std::uint32_t baud, int latency_us = -1) {
  dp::SerialOptions o;
  o.device = device;
  o.baud = baud;
  o.latency_us = latency_us;
  std::string error;
  auto l = dp::SerialLine::open(o, error);
  EXPECT_NE(l, nullptr) << error;
  return l;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(SerialLine, LineDescriptions) {
  struct Case {
    const char* text;
    bool ok;
    const char* device;
    std::uint32_t baud;
    dp::SerialOptions::Rs485 rs485;
    int latency;
  };
  using R = dp::SerialOptions::Rs485;
  const Case cases[] = {
      {"/dev/ttyUSB0", true, "/dev/ttyUSB0", 0, R::automatic, -1},
      {"/dev/ttyS1,baud=1500000,rs485=kernel", true, "/dev/ttyS1", 1500000, R::kernel, -1},
      {"fd:3,rs485=adapter,latency=2500,baud=45450", true, "fd:3", 45450, R::adapter, 2500},
      {"/dev/ttyS1,rs485=auto,latency=0", true, "/dev/ttyS1", 0, R::automatic, 0},
      {"", false, "", 0, R::automatic, -1},
      {",baud=9600", false, "", 0, R::automatic, -1},
      {"/dev/ttyS1,baud=0", false, "", 0, R::automatic, -1},
      {"/dev/ttyS1,baud=12000001", false, "", 0, R::automatic, -1},
      {"/dev/ttyS1,baud=9k6", false, "", 0, R::automatic, -1},
      {"/dev/ttyS1,rs485=yes", false, "", 0, R::automatic, -1},
      {"/dev/ttyS1,parity=odd", false, "", 0, R::automatic, -1},
      {"/dev/ttyS1,latency=-5", false, "", 0, R::automatic, -1},
  };
  for (const Case& c : cases) {
    dp::SerialOptions o;
    std::string error;
    EXPECT_EQ(dp::parse_line_description(c.text, o, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(o.device, c.device) << c.text;
    EXPECT_EQ(o.baud, c.baud) << c.text;
    EXPECT_EQ(o.rs485, c.rs485) << c.text;
    EXPECT_EQ(o.latency_us, c.latency) << c.text;
  }
}

// The marking the kernel makes under PARMRK (without IGNPAR): a data 0xFF
// doubled, an errored octet X as 0xFF 0x00 X, a break as 0xFF 0x00 0x00.
TEST(SerialLine, ParityMarkingDecoded) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
    bool damaged;
  };
  const Case cases[] = {
      {"plain octets", {0x68, 0x05, 0x05, 0x68, 0x02}, {0x68, 0x05, 0x05, 0x68, 0x02}, false},
      {"a data 0xFF, doubled", {0x10, 0xFF, 0xFF, 0x16}, {0x10, 0xFF, 0x16}, false},
      {"two data 0xFF", {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, false},
      {"an errored octet", {0x10, 0xFF, 0x00, 0x03, 0x16}, {0x10, 0x03, 0x16}, true},
      {"an errored 0xFF", {0xE5, 0xFF, 0x00, 0xFF}, {0xE5, 0xFF}, true},
      {"a break", {0x10, 0xFF, 0x00, 0x00, 0x16}, {0x10, 0x16}, true},
      {"a data 0x00 after a data 0xFF", {0xFF, 0xFF, 0x00}, {0xFF, 0x00}, false},
      {"0xFF then another octet (no kernel marking)", {0x10, 0xFF, 0x42}, {0x10, 0x42}, true},
  };
  for (const Case& c : cases) {
    // Whole, and split at every point: a marking may straddle two reads.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      dp::MarkDecoder d;
      std::uint8_t out[16] = {};
      bool damaged = false;
      std::size_t m = d.decode(c.in.data(), cut, out, damaged);
      EXPECT_LE(m, cut);
      const std::size_t m2 = d.decode(c.in.data() + cut, c.in.size() - cut, out + m, damaged);
      EXPECT_LE(m2, c.in.size() - cut);
      m += m2;
      EXPECT_EQ(Bytes(out, out + m), c.out) << c.what << ", cut at " << cut;
      EXPECT_EQ(damaged, c.damaged) << c.what << ", cut at " << cut;
      EXPECT_EQ(d.state, dp::MarkDecoder::State::plain) << c.what;
    }
  }
}

// Drivers that lack one of the rate interfaces, played by fakes.
struct FakeDriver {
  static inline int any_result = 0, standard_result = 0;
  static inline std::uint32_t runs_at = 0;
  static int set_any(int, std::uint32_t baud, std::uint32_t& actual) {
    actual = runs_at != 0 ? runs_at : baud;
    return any_result;
  }
  // Every driver takes 8E1 raw at the rate it has (baud 0).
  static int set_standard(int, std::uint32_t baud) { return baud == 0 ? 0 : standard_result; }
  static dp::RateOps ops() { return dp::RateOps{&set_any, &set_standard}; }
};

TEST(SerialLine, RateFallbacksAndErrors) {
  struct Case {
    const char* what;
    std::uint32_t baud;
    bool pty;
    int any, standard;
    std::uint32_t runs_at;
    bool ok;
    const char* text;  // in `how` when ok, in the error otherwise
  };
  const Case cases[] = {
      {"termios2 takes it", 45450, false, 0, EINVAL, 0, true, "termios2"},
      {"rounded within 1%", 1500000, false, 0, 0, 1500300, true, "termios2"},
      {"rounded too far", 93750, false, 0, 0, 96000, false, "/dev/ttyX: asked for 93750 bit/s, the port runs at 96000"},
      {"no termios2, a standard rate", 1500000, false, ENOTTY, 0, 0, true, "standard rate constant"},
      {"no termios2, a non-standard rate", 45450, false, ENOTTY, EINVAL, 0, false,
       "/dev/ttyX: the driver cannot run 45450 bit/s: the arbitrary-rate interface (termios2) failed"},
      {"no termios2, the standard constant refused", 500000, false, ENOTTY, EIO, 0, false,
       "the standard constant failed"},
      {"a pty without termios2 (an emulator)", 187500, true, ENOTTY, EINVAL, 0, true, "a pty carries no rate"},
      {"no rate", 0, false, 0, 0, 0, false, "/dev/ttyX: no rate given"},
  };
  for (const Case& c : cases) {
    FakeDriver::any_result = c.any;
    FakeDriver::standard_result = c.standard;
    FakeDriver::runs_at = c.runs_at;
    std::uint32_t actual = 0;
    std::string how, error;
    const bool ok = dp::set_rate(-1, "/dev/ttyX", c.baud, c.pty, FakeDriver::ops(), actual, how, error);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
    EXPECT_NE((ok ? how : error).find(c.text), std::string::npos) << c.what << ": " << (ok ? how : error);
  }
}

TEST(SerialLine, OpenRefusesWhatIsNoPort) {
  dp::SerialOptions o;
  std::string error;
  o.device = "/dev/null";
  o.baud = 1500000;
  EXPECT_EQ(dp::SerialLine::open(o, error), nullptr);
  EXPECT_EQ(error, "/dev/null: not a serial device");
  o.device = "/nonexistent/tty";
  EXPECT_EQ(dp::SerialLine::open(o, error), nullptr);
  EXPECT_NE(error.find("/nonexistent/tty: "), std::string::npos) << error;
  PtyPair p;
  o.device = p.slave_path;
  o.baud = 0;
  EXPECT_EQ(dp::SerialLine::open(o, error), nullptr);
  EXPECT_EQ(error, p.slave_path + ": no rate given");
  o.baud = 45450;
  o.rs485 = dp::SerialOptions::Rs485::kernel;
  EXPECT_EQ(dp::SerialLine::open(o, error), nullptr);
  EXPECT_NE(error.find("a pty has no RS-485 mode"), std::string::npos) << error;
}

// What a start-up line shows: the device, the rate, that a pty carries no
// parity, the RS-485 mode and the latency allowance with where it came from.
TEST(SerialLine, DescribesThePort) {
  PtyPair p;
  auto l = open_line(p.slave_path, 45450);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->latency_us(), 20000u);
  const std::string d = l->describe();
  for (const std::string& part :
       {p.slave_path + " (a pty): 45450 bit/s (", std::string("8E1 raw (a pty carries neither parity nor rate"),
        std::string("RS-485: none (a pty)"), std::string("latency allowance 20000 µs (a pty's default)")})
    EXPECT_NE(d.find(part), std::string::npos) << part << " in " << d;
  dp::SerialOptions o;
  std::string error;
  ASSERT_TRUE(dp::parse_line_description(p.slave_path + ",baud=1500000,rs485=adapter,latency=1500", o, error));
  auto set = dp::SerialLine::open(o, error);
  ASSERT_TRUE(set) << error;
  EXPECT_EQ(set->latency_us(), 1500u);
  EXPECT_NE(set->describe().find("RS-485: the adapter switches by itself"), std::string::npos) << set->describe();
  EXPECT_NE(set->describe().find("latency allowance 1500 µs (as set)"), std::string::npos) << set->describe();
}

// Both ends of a pty as lines at every DP rate: a telegram with data 0xFF
// octets goes out on one end and comes back whole on the other, octet for
// octet (the slave end's doubling undone, the master end's left alone).
TEST(SerialLine, TelegramsBothWaysOnAPty) {
  for (std::uint32_t baud :
       {9600u, 19200u, 31250u, 45450u, 93750u, 187500u, 500000u, 1500000u, 3000000u, 6000000u, 12000000u}) {
    PtyPair p;
    ASSERT_FALSE(p.slave_path.empty());
    auto a = open_line(p.give_master(), baud, 200000);
    auto b = open_line(p.slave_path, baud, 200000);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->pty() && b->pty());
    EXPECT_NE(b->describe().find("a pty carries neither parity nor rate"), std::string::npos) << b->describe();
    EXPECT_NE(b->describe().find("latency allowance 200000 µs"), std::string::npos) << b->describe();
    // SD2 with four data octets, two of them 0xFF.
    const Bytes t = {0x68, 0x07, 0x07, 0x68, 0x02, 0x03, 0x08, 0xFF, 0x01, 0xFF, 0x00, 0x0C, 0x16};
    for (int dir = 0; dir < 2; ++dir) {
      dp::SerialLine& from = dir == 0 ? *a : *b;
      dp::SerialLine& to = dir == 0 ? *b : *a;
      std::uint8_t got[300] = {};
      std::size_t n = 0;
      from.send(t.data(), t.size(), 33);
      const std::uint64_t deadline = to.clock_ns() + 2000000000ull;
      while (n < t.size()) {
        bool damaged = false, hangup = false;
        n += to.read_some(got + n, sizeof got - n, deadline, damaged, hangup);
        EXPECT_FALSE(damaged);
        if (hangup || to.clock_ns() >= deadline) break;
      }
      EXPECT_EQ(Bytes(got, got + n), t) << baud << " bit/s, direction " << dir;
      // And an answer comes back within the slot, whole.
      const Bytes sc = {0xE5};
      to.write_all(sc.data(), sc.size());
      const std::size_t m = from.receive(got, sizeof got, 100);
      EXPECT_EQ(Bytes(got, got + m), sc) << baud << " bit/s, direction " << dir;
      EXPECT_FALSE(from.last_receive_damaged());
    }
  }
}

// The send waits for the idle time and the telegram's wire time; a receive
// with no answer returns 0 at the slot's end (plus the allowance); an
// answer in pieces is read until it is whole.
TEST(SerialLine, TimingOnAPty) {
  PtyPair p;
  const std::uint32_t baud = 9600;
  auto a = open_line(p.give_master(), baud, 5000);
  auto b = open_line(p.slave_path, baud, 5000);
  ASSERT_TRUE(a && b);
  const Bytes t = {0x10, 0x03, 0x02, 0x49, 0x4E, 0x16};
  const std::uint64_t t0 = a->now();
  a->send(t.data(), t.size(), 330);
  const std::uint64_t t1 = a->now();
  // The line's clock starts at the open: idle 330 bits from there (the
  // last character seen), then 66 bits on the wire.
  EXPECT_GE(t1, 330u + 66u);
  EXPECT_GE(t1 - t0, 66u);
  std::uint8_t got[300];
  const std::size_t m = a->receive(got, sizeof got, 960);  // 100 ms at 9600
  EXPECT_EQ(m, 0u);
  // No answer: the slot and the allowance (48 bits) from the telegram's end.
  const std::uint64_t t2 = a->now();
  EXPECT_GE(t2, 330u + 66u + 960u + 5000u * baud / 1000000u);
  // The answer in two pieces 3 ms apart (within the gap: 4 characters, 4.6
  // ms at 9600 bit/s, plus the 5 ms allowance): read whole.
  a->send(t.data(), t.size(), 33);
  const Bytes ans = {0x68, 0x05, 0x05, 0x68, 0x02, 0x03, 0x08, 0x11, 0x22, 0x40, 0x16};
  b->write_all(ans.data(), 5);
  struct timespec pause {
    0, 3000000
  };
  nanosleep(&pause, nullptr);
  b->write_all(ans.data() + 5, ans.size() - 5);
  const std::size_t n = a->receive(got, sizeof got, 960);
  EXPECT_EQ(Bytes(got, got + n), ans);
}

// An echoing adapter reads our own telegram back first: it is skipped and
// the answer after it is returned.
TEST(SerialLine, OwnEchoSkipped) {
  PtyPair p;
  auto a = open_line(p.give_master(), 1500000, 50000);
  auto b = open_line(p.slave_path, 1500000, 50000);
  ASSERT_TRUE(a && b);
  const Bytes t = {0x10, 0x03, 0x02, 0x49, 0x4E, 0x16};
  a->send(t.data(), t.size(), 33);
  Bytes echo_then_answer = t;
  echo_then_answer.push_back(0xE5);
  b->write_all(echo_then_answer.data(), echo_then_answer.size());
  std::uint8_t got[300];
  const std::size_t n = a->receive(got, sizeof got, 300);
  EXPECT_EQ(Bytes(got, got + n), Bytes{0xE5});
  EXPECT_EQ(a->counters().echoes, 1u);
}

// The other end closed: reads fail with EIO and poll reports a hang-up at
// once. Each receive is no answer after the slot, counted, and the line does
// not spin meanwhile.
TEST(SerialLine, OtherEndClosedIsNoAnswerWithoutSpinning) {
  PtyPair p;
  auto a = open_line(p.give_master(), 1500000, 20000);
  ASSERT_TRUE(a);
  close(p.slave);
  p.slave = -1;
  const Bytes t = {0x10, 0x03, 0x02, 0x49, 0x4E, 0x16};
  const double cpu0 = cpu_seconds();
  const std::uint64_t w0 = a->clock_ns();
  std::uint8_t got[300];
  for (int k = 0; k < 10; ++k) {
    a->send(t.data(), t.size(), 33);
    EXPECT_EQ(a->receive(got, sizeof got, 300), 0u);
  }
  const double wall = static_cast<double>(a->clock_ns() - w0) / 1e9, cpu = cpu_seconds() - cpu0;
  EXPECT_GE(a->counters().hangups, 10u);
  // Ten slots of 20 ms allowance each were waited out...
  EXPECT_GE(wall, 0.2);
  // ...sleeping: a busy loop would burn about as much CPU as wall time.
  EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s in " << wall << " s";
}

}  // namespace
