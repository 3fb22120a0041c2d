// The least time a bus cycle can take on the line with every slave in data
// exchange, from the telegrams' lengths and the bus timing alone: per slave
// the Data_Exchange request's and its answer's characters, the slave's Tsdr
// (its min_Tsdr, never below 11 bit times) and TID1 before the request. A
// cycle measured on the modeled line is shown beside it.
#pragma once

#include <cstdint>

#include "dp/timing.h"

namespace world {

// A Data_Exchange request with `out` output octets: SD1 DA SA FC FCS ED (6)
// when there are none, SD3 DA SA FC, 8 octets, FCS ED (14) for exactly 8,
// otherwise SD2 LE LEr SD2 DA SA FC, the octets, FCS ED (9 + out).
constexpr std::uint64_t exchange_request_octets(std::uint64_t out) { return out == 0 ? 6 : out == 8 ? 14 : 9 + out; }
// Its answer with `in` input octets: the short acknowledgement SC (1) when
// the slave has no inputs, 14 for exactly 8, otherwise 9 + in.
constexpr std::uint64_t exchange_answer_octets(std::uint64_t in) { return in == 0 ? 1 : in == 8 ? 14 : 9 + in; }

// One slave's share of the floor, in bit times.
constexpr std::uint64_t exchange_floor_bits(std::uint64_t in, std::uint64_t out, std::uint32_t min_tsdr,
                                            std::uint64_t tid1) {
  return dp::CHARACTER_BITS * (exchange_request_octets(out) + exchange_answer_octets(in)) + dp::tsdr(min_tsdr) + tid1;
}

}  // namespace world
