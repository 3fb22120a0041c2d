// What the PLC program reads and writes each cycle (the load), and what the
// field does to the inputs at given cycles (the stimulus), for iodrv-sim.
//
// Load file, one access a line ('#' starts a comment):
//   in  block BYTE SIZE          read SIZE input bytes from byte address BYTE
//   in  bit   BIT                read one input bit (bit address)
//   out block BYTE SIZE [VALUE]  write SIZE output bytes from byte address BYTE
//   out bit   BIT       [VALUE]  write one output bit
// VALUE says what is written in cycle c (counting from 1):
//   light      a running light (default): bit i of the op's bits is set when
//              i = c mod (its bit count); a block's byte i is 1 << ((c + i) mod 8)
//   count      byte i of a block is (c + i) mod 256; a bit is c mod 2
//   half       even bytes 0x5A, odd bytes (3c + i) mod 256; bits: even ops 1,
//              odd ops c mod 2 (half of the bytes and bits change each cycle)
//   0xNN       that byte in every byte (bits: its bit 0)
//
// Stimulus file, one setting a line:
//   CYCLE byte ADDRESS VALUE     input byte ADDRESS is VALUE from CYCLE on
//   CYCLE bit  BIT     0|1       input bit BIT is 0 or 1 from CYCLE on
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../trace/stats.h"
#include "board_table.h"

struct LoadOp {
  enum Dir { In, Out } dir;
  bool bit;               // a single bit (address in bits) or a block of bytes
  std::uint32_t address;  // bit or byte address
  std::uint32_t size;     // bytes of a block
  enum Value { Light, Count, Half, Constant } value = Light;
  std::uint8_t constant = 0;
  int index = 0;          // position among the load's ops of its kind
  // The bytes (or, for a bit, byte 0's bit 0) written in cycle c.
  void fill(std::uint64_t cycle, std::uint8_t* out) const;
};

struct Stimulus {
  std::uint64_t cycle;
  bool bit;
  std::uint32_t address;
  std::uint8_t value;
};

// Every parse names file, line and field on a fault and says what is allowed.
bool loadLoadFile(const std::string& path, std::vector<LoadOp>& ops, std::string& error);
bool loadStimulusFile(const std::string& path, std::vector<Stimulus>& settings, std::string& error);

// The built-in load of qmxdrv: a running light over 16 single output bits
// (one in each of output bytes 0..15) and a 32-byte block at output byte 16;
// inputs read as a 32-byte block at input byte 0 and 16 single bits.
std::vector<LoadOp> defaultQmxdrvLoad();
// The standard cycle of the benchmarks: the same addresses, "half" values.
std::vector<LoadOp> standardQmxdrvLoad();

// The cheapest accesses that move one cycle of the load on that board: every
// input word it reads read once, every output word whose value changed
// (before and after: the FPGA's 1024 output bytes) written once, aligned
// word pairs as one 32-bit access where the board's path has one for that
// direction, each costed as the board's row says (nothing where the path
// makes no access).
trace::LowerBound loadLowerBound(const BoardKind& board, const trace::Costs& costs, const std::vector<LoadOp>& ops,
                                 const std::uint8_t* before, const std::uint8_t* after);
