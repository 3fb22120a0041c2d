// A DP line over a POSIX serial device (Linux): a UART with an RS-485
// transceiver, a USB adapter, or one end of a pseudo-terminal pair.
//
// The port runs 8E1 raw (8 data bits, even parity, 1 stop bit), at any of
// the DP rates; the rates without a B-constant go through termios2 with
// BOTHER. Parity and framing errors come in-band (PARMRK: an errored
// character arrives as 0xFF 0x00 X, a data 0xFF as 0xFF 0xFF) and make the
// answer they are in a damaged one, which the master counts as a frame
// error, never as data.
//
// Timing: the line's clock is CLOCK_MONOTONIC in bit times. A send waits for
// the idle time measured from the last character seen, drops what came in
// before it, and returns once the telegram's wire time has passed. A receive
// waits for the first character within the slot time plus the latency
// allowance (a USB adapter hands over bytes in bursts a millisecond or more
// apart), then reads until the telegram is whole or the line stays quiet for
// a gap. send() and receive() make no system call but the port's reads and
// writes and the waits (ppoll, clock_nanosleep, clock_gettime), allocate
// nothing and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dp/fdl.h"
#include "dp/line.h"

namespace dp {

struct SerialOptions {
  // A path (/dev/ttyUSB0, /dev/pts/3) or "fd:N", an open descriptor the line
  // takes over (closes it when done).
  std::string device;
  std::uint32_t baud = 0;  // bit/s; 0: the caller fills it in
  // automatic: the kernel's RS-485 mode where the port has it, else none;
  // kernel: required (an error if the port lacks it); adapter: the adapter
  // switches direction by itself, the port is left as it is.
  enum class Rs485 : std::uint8_t { automatic, kernel, adapter } rs485 = Rs485::automatic;
  // The allowance for the adapter's delivery latency, µs, added to the slot
  // time and to the quiet gap that ends an answer; -1: the port's default.
  int latency_us = -1;
};

// "DEVICE[,baud=N][,rs485=auto|kernel|adapter][,latency=US]" -> options;
// false with `error` on a bad one.
bool parse_line_description(const std::string& text, SerialOptions& out, std::string& error);

// Undoes the PARMRK marking of received octets: 0xFF 0xFF is a data 0xFF,
// 0xFF 0x00 X an octet X received with a parity or framing error, 0xFF 0x00
// 0x00 a break. Keeps its state across reads, since a marking can be split
// between two of them.
struct MarkDecoder {
  enum class State : std::uint8_t { plain, after_ff, after_ff_00 } state = State::plain;
  // Decodes `n` octets of `in` into `out` (never more than n octets: a
  // 0xFF followed by anything but 0xFF or 0x00, which the kernel never
  // sends, is taken as damage, not as two data octets);
  // returns the octets written. Sets `damaged` when an errored character or
  // a break was among them (the errored octet itself is written, so a
  // telegram keeps its length; a break writes nothing).
  std::size_t decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool& damaged);
  void reset() { state = State::plain; }
};

// How the port's mode (8E1 raw) and rate are set: through termios2 (any
// rate), or through the plain termios and its B-constants (a few rates).
// Function pointers so a test can play a driver that lacks one of them.
struct RateOps {
  // 8E1 raw at `baud` through termios2 with BOTHER; reads back the rate the
  // port runs. 0 or an errno.
  int (*set_any)(int fd, std::uint32_t baud, std::uint32_t& actual);
  // 8E1 raw at a B-constant rate through tcsetattr (`baud` 0: the rate the
  // port has). 0 or an errno; EINVAL for a rate without a B-constant.
  int (*set_standard)(int fd, std::uint32_t baud);
};
RateOps system_rate_ops();
// Sets the port to 8E1 raw at `baud`; on failure false with `error` naming
// the device and the rate. `how` says how the rate went on, for describe().
// A pty takes any rate and ignores it: where neither interface takes the
// rate there (an emulator without termios2), the port is set without it and
// `how` says so.
bool set_rate(int fd, const std::string& device, std::uint32_t baud, bool pty, const RateOps& ops,
              std::uint32_t& actual, std::string& how, std::string& error);

class SerialLine : public Line {
 public:
  // The port opened and set up (8E1 raw, the rate, RS-485 mode); nullptr
  // with `error` naming the device and the rate when it cannot be.
  static std::unique_ptr<SerialLine> open(const SerialOptions& o, std::string& error);
  ~SerialLine() override;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  std::uint64_t now() const override;
  void send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) override;
  std::size_t receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) override;
  std::uint32_t baud() const override { return baud_; }
  bool last_receive_damaged() const override { return damaged_; }

  // One start-up line: device, rate, 8E1 (or that a pty carries no parity),
  // RS-485 mode, the latency allowance.
  std::string describe() const;
  std::uint32_t latency_us() const { return latency_us_; }
  void set_latency_us(std::uint32_t us) { latency_us_ = us; }
  int fd() const { return fd_; }
  bool pty() const { return pty_; }

  // What the line met, counted (read by a caller between cycles).
  struct Counters {
    std::uint32_t hangups = 0;  // the port reported a hang-up or a read error: no answer, slot waited out
    std::uint32_t damaged = 0;  // receives with a parity/framing error or a break
    std::uint32_t echoes = 0;   // our own telegram read back (an echoing adapter), skipped
    std::uint32_t stale = 0;    // octets dropped before a send
    std::uint32_t write_errors = 0;
  };
  const Counters& counters() const { return counters_; }

  // For a responder on the line (the simulated slaves): the monotonic clock
  // in ns, the bit time in ns, reading what is there (waiting until
  // `deadline_ns` for the first octet; decoded; `hangup` when the port
  // reported one), and writing.
  std::uint64_t clock_ns() const;
  std::uint64_t bits_ns(std::uint64_t bits) const;
  std::size_t read_some(std::uint8_t* buf, std::size_t cap, std::uint64_t deadline_ns, bool& damaged, bool& hangup);
  bool write_all(const std::uint8_t* p, std::size_t n);
  // Sleeps until the monotonic clock reaches `t_ns`.
  static void sleep_until(std::uint64_t t_ns);

 private:
  SerialLine() = default;
  enum class Wait : std::uint8_t { readable, timeout, hangup };
  Wait wait_readable(std::uint64_t deadline_ns);
  // Reads and decodes what is there; -1 on a hang-up or read error.
  long read_decoded(std::uint8_t* out, std::size_t cap, bool& damaged);

  int fd_ = -1;
  std::string device_;
  std::uint32_t baud_ = 0, actual_baud_ = 0, latency_us_ = 0;
  bool pty_ = false, pty_master_ = false, marking_ = true, rs485_kernel_ = false;
  std::string rate_how_, rs485_how_, latency_how_, kind_;
  std::uint64_t origin_ns_ = 0;
  std::uint64_t last_seen_ns_ = 0;  // the end of the last character on the line (ours or another's)
  std::uint64_t tx_end_ns_ = 0;
  bool damaged_ = false;
  MarkDecoder marks_;
  fdl::Telegram tel_;  // the answer as far as it has come, to see when it is whole
  Counters counters_;
  std::uint8_t tx_[fdl::MAX_TELEGRAM] = {};
  std::size_t tx_n_ = 0;
  std::uint8_t raw_[2 * fdl::MAX_TELEGRAM + 8] = {};
};

}  // namespace dp
