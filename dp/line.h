// The line a DP master talks through: one telegram out, one answer in, and
// the line's clock. The modeled line of the simulated bus and a serial port
// implement it alike, so the master runs the same code on both.
//
// Time is counted in bit times of the line's baud rate. The idle and slot
// times a request needs come from dp/timing.h; the line only keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dp {

class Line {
 public:
  virtual ~Line() = default;

  // The line's clock, in bit times since the line was opened.
  virtual std::uint64_t now() const = 0;

  // Sends one telegram's octets. The first character goes out once the line
  // has been idle for `idle_bits` (the receiver sees no character for that
  // long: TSYN and the set-up and quiet times, i.e. TID1 after an answer,
  // TID2 after a telegram that gets none). Whatever the line received
  // before the telegram goes out is dropped: a late answer to an earlier
  // request never reaches the master as the answer to this one. When send
  // returns, now() is the end of the telegram's last character.
  virtual void send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) = 0;

  // Waits for an answer to the telegram just sent: its first character must
  // begin within `slot_bits` of the end of that telegram (the slot time).
  // Returns the octets received, up to `cap`, once the line falls idle after
  // them, with now() at the end of the last one; or 0 when no character
  // began within the slot time, with now() at the slot's end. The octets are
  // raw: the caller frames and checks them.
  virtual std::size_t receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) = 0;

  // Bits per second, for turning bit times into wall time.
  virtual std::uint32_t baud() const = 0;

  // The last receive's octets came with a parity or framing error (or a
  // break) reported by the port: the answer is damaged whatever its octets
  // say. A line that sees no such errors never sets it.
  virtual bool last_receive_damaged() const { return false; }
};

}  // namespace dp
