// The bus timing, in bit times (one bit time = 1 / baud rate), per baud rate
// code of the master's bus parameter set. The one place these numbers live:
// the master times its requests by them, the modeled line keeps time by
// them, and a bus cycle's floor is computed from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dp {

constexpr std::uint32_t CHARACTER_BITS = 11;  // start, 8 data LSB first, even parity, stop
constexpr std::uint32_t TSYN = 33;            // idle line before every request
constexpr std::uint32_t MIN_TSDR = 11;        // a responder never answers sooner

// The defaults a master uses at a baud rate. The slot time, max_TSDR, set-up
// and quiet times and the retry limit are those commonly configured for the
// rate; TSL and min_TSDR may be overridden by the area's header, the rest by
// options.
struct BusTiming {
  std::uint8_t code;         // baud rate code in the bus parameter set
  std::uint32_t baud;        // bit/s
  std::uint16_t tsl;         // slot time: longest wait for an answer's first octet
  std::uint16_t max_tsdr;    // latest a responder may answer
  std::uint8_t tset;         // set-up time
  std::uint8_t tqui;         // quiet time (transmitter/repeater switch-over)
  std::uint8_t retry_limit;  // repeats of a request without a valid answer
};

inline constexpr BusTiming TIMING_TABLE[] = {
    {0, 9600, 100, 60, 1, 0, 1},
    {1, 19200, 100, 60, 1, 0, 1},
    {2, 93750, 100, 60, 1, 0, 1},
    {3, 187500, 100, 60, 1, 0, 1},
    {4, 500000, 200, 100, 1, 0, 1},
    {6, 1500000, 300, 150, 1, 0, 1},
    {7, 3000000, 400, 250, 4, 3, 2},
    {8, 6000000, 600, 450, 8, 6, 3},
    {9, 12000000, 1000, 800, 16, 9, 4},
    // The two coupler rates. 31.25 kbit/s has no defaults of its own here
    // and takes the 45.45 kbit/s row (long slot and set-up times); 45.45
    // kbit/s is counted as 45,450 bit/s.
    {10, 31250, 640, 400, 95, 0, 1},
    {11, 45450, 640, 400, 95, 0, 1},
};

// The row for a baud rate code, or null for a code without one (5, 12 and up).
constexpr const BusTiming* timing_for_code(std::uint32_t code) {
  for (const BusTiming& t : TIMING_TABLE)
    if (t.code == code) return &t;
  return nullptr;
}

// Idle time before a request that follows an answer (or the master's own
// previous telegram when none came). It holds TSYN, the quiet time and the
// set-up time on both sides: 35 + 2 TSET + TQUI, never below the least the
// standard allows, max(TSYN + TSET, TQUI + 2 TSET).
constexpr std::uint32_t tid1(const BusTiming& t) { return 35u + 2u * t.tset + t.tqui; }
constexpr std::uint32_t tid1_least(const BusTiming& t) {
  const std::uint32_t a = TSYN + t.tset, b = std::uint32_t{t.tqui} + 2u * t.tset;
  return a > b ? a : b;
}
// Idle time after a telegram that gets no answer (SDN, a broadcast): a
// responder that was still answering the one before has finished.
constexpr std::uint32_t tid2(const BusTiming& t) {
  const std::uint32_t a = TSYN + t.tset;
  return a > t.max_tsdr ? a : t.max_tsdr;
}
// The responder's delay as timed: the slave's min_Tsdr, never below 11 bits.
constexpr std::uint32_t tsdr(std::uint32_t min_tsdr) { return min_tsdr < MIN_TSDR ? MIN_TSDR : min_tsdr; }
// A telegram of n octets on the wire; characters follow without gaps.
constexpr std::uint32_t wire_bits(std::size_t octets) { return static_cast<std::uint32_t>(octets) * CHARACTER_BITS; }
// Bit times to nanoseconds at a baud rate, rounded up.
constexpr std::uint64_t bits_to_ns(std::uint64_t bits, std::uint32_t baud) {
  return (bits * 1000000000ull + baud - 1) / baud;
}

}  // namespace dp
