// What the PLC program reads and writes each cycle (the load), and what the
// field does to the inputs at given cycles (the stimulus), for iodrv-sim;
// and the reading every input file of iodrv-sim shares (load, stimulus, net).
//
// Every input file is a regular file of at most 1 MiB and 100000 lines,
// read whole before anything runs. Numbers are decimal or hexadecimal with
// 0x: a leading 0 is decimal (010 is ten). '#' starts a comment.
//
// Load file, one access a line, at most 4096 accesses moving at most 1 MiB:
//   in  block BYTE SIZE          read SIZE input bytes from byte address BYTE
//   in  bit   BIT                read one input bit (bit address: bit BIT % 8
//                                of byte BIT / 8)
//   out block BYTE SIZE [VALUE]  write SIZE output bytes from byte address BYTE
//   out bit   BIT       [VALUE]  write one output bit
// VALUE says what is written in cycle c (counting from 1):
//   light      a running light (default). Output bit ops: the i-th out bit
//              line (from 0) is on in the cycles c with c mod 16 = i mod 16,
//              so 16 bit ops light one after the other and each comes on
//              again 16 cycles later. A block's byte i is 1 << ((c + i) mod 8):
//              its lit bit moves up one place a cycle and repeats every 8.
//   count      byte i of a block is (c + i) mod 256; a bit is c mod 2
//   half       even bytes 0x5A, odd bytes (3c + i) mod 256; bits: even ops 1,
//              odd ops c mod 2 (half of the bytes and bits change each cycle)
//   0xNN, NN   that byte in every byte (bits: its bit 0)
//   table      the bytes of each cycle come from the set lines that follow
//              the op (iodrv-rec export writes these):
//                set CYCLE HEX   from cycle CYCLE on the op writes these
//                                bytes: 2 hex digits per byte, SIZE bytes
//                                (a bit op: the one byte the host hands
//                                over, written whole, not only its bit)
//              CYCLE from 1 to 10000000, rising from one set line to the
//              next; before the first set line's cycle the bytes are 0. At
//              least one set line; they count towards the file's limits.
//
// Stimulus file, one setting a line:
//   CYCLE byte ADDRESS VALUE     input byte ADDRESS is VALUE from CYCLE on
//   CYCLE bit  BIT     0|1       input bit BIT is 0 or 1 from CYCLE on
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../trace/stats.h"
#include "board_table.h"

// The limits of every input file, checked while it is read.
constexpr std::uint64_t kMaxInputFileBytes = 1u << 20;
constexpr int kMaxInputFileLines = 100000;
// The limits of a load: each access has host memory of its own.
constexpr std::size_t kMaxLoadOps = 4096;
constexpr std::uint64_t kMaxLoadBytes = 1u << 20;

// The bytes of a "table" op: from cycles[k] on, bytes[k * width ..].
struct LoadTable {
  std::uint32_t width = 0;
  std::vector<std::uint64_t> cycles;  // rising
  std::vector<std::uint8_t> bytes;
};

struct LoadOp {
  enum Dir { In, Out } dir;
  bool bit;               // a single bit (address in bits) or a block of bytes
  std::uint32_t address;  // bit or byte address
  std::uint32_t size;     // bytes of a block
  enum Value { Light, Count, Half, Constant, Table } value = Light;
  std::uint8_t constant = 0;
  int index = 0;          // position among the load's ops of its kind
  int line = 0;           // the line of the load file (0: the built-in load)
  std::shared_ptr<const LoadTable> table = nullptr;  // Table: the bytes per cycle
  // The bytes (or, for a bit, byte 0's bit 0) written in cycle c.
  void fill(std::uint64_t cycle, std::uint8_t* out) const;
  // The host bytes it covers: [firstByte, firstByte + byteCount).
  std::uint64_t firstByte() const { return bit ? address / 8 : address; }
  std::uint64_t byteCount() const { return bit ? 1 : size; }
  // "out block 16 4", "in bit 72"
  std::string text() const;
};

struct Stimulus {
  std::uint64_t cycle;
  bool bit;
  std::uint32_t address;
  std::uint8_t value;
  int line = 0;
  std::uint64_t byte() const { return bit ? address / 8 : address; }
  // The byte after this setting, from the byte before it.
  std::uint8_t apply(std::uint8_t old) const {
    return bit ? static_cast<std::uint8_t>((old & ~(1u << (address % 8))) | (value << (address % 8))) : value;
  }
};

// Every parse names file, line and field on a fault and says what is allowed.
bool loadLoadFile(const std::string& path, std::vector<LoadOp>& ops, std::string& error);
// The settings come back in the order of their cycles (a file's order within one cycle).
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

// --- what the input files share ----------------------------------------------

// A whole number no larger than max: decimal digits, or 0x and hex digits.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value);
// text in single quotes for a message, cut to 40 characters, unprintable
// characters as '?'.
std::string quoted(const std::string& text);
// The lines of an input file (without their line ends): a regular file
// within the limits above. what names the kind of file in the error.
bool readInputFile(const std::string& path, const char* what, std::vector<std::string>& lines, std::string& error);
