// A Profibus net described in a small text file (see world/nets/sample.net),
// turned into the records the host hands to halvex, and the bus side that
// works on halvex's process area from outside the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "profibus/halvex.h"

// What one DP slave can have: a station address of 0..125 and at most 244
// input and 244 output bytes.
constexpr int kMaxStation = 125;
constexpr std::uint32_t kMaxSlaveBytes = 244;
// The carried bytes a net line can set (see sample.net).
constexpr std::size_t kIoCarriedBytes = 10;     // descriptor bytes 1..8 and 17..18
constexpr std::size_t kBusCarriedBytes = 8;     // description bytes 0..6 and 74
constexpr std::size_t kEntryCarriedBytes = 63;  // first entry bytes 0..58 and 61..64

// Faults a simulated slave on the modeled line can have (optional keys of
// a slave line; halvex never sees them).
struct NetFaults {
  bool silent = false;       // silent=1: never answers
  std::uint32_t late = 0;    // late=BITS: answers BITS bit times after the request, not after Tsdr
  std::uint32_t badFcs = 0;  // badfcs=N: every Nth answer with a wrong FCS
  bool cfgFault = false;     // cfgfault=1: takes no Chk_Cfg, reports Cfg_Fault
  std::vector<std::uint8_t>
      extDiag;  // extdiag=HEX,...: extended diagnosis from its first data exchange on, announced by DH
  std::uint32_t dropAfter = 0, dropFor = 0;  // dropout=N,M: after N data exchanges silent for M requests, then back
                                             // as after power-up
};

struct NetSlave {
  int station = 0;
  int line = 0;  // of the net file
  std::uint16_t ident = 0;
  std::uint32_t inStart = 0, inBits = 0, outStart = 0, outBits = 0;
  std::uint8_t status = 0, wdFact1 = 0, wdFact2 = 0, minTsdr = 0;
  std::vector<std::uint8_t> userPrm, cfg;
  // What halvex stores but does not read: Group_Ident (the parameter
  // block's byte 8), the descriptor's bytes 1..8 and 17..18, and the three
  // opaque blocks (each from its byte 0; the rest zero).
  std::uint8_t groupIdent = 0;
  std::vector<std::uint8_t> ioCarried, carried16, carried492, carried102;
  NetFaults faults;

  // The six blocks and the record pointing at them.
  std::array<std::uint8_t, IO_DESC_SIZE> ioDesc{};
  std::array<std::uint8_t, BLOCK16_SIZE> block16{};
  std::array<std::uint8_t, PRM_DATA_SIZE> prmData{};
  std::array<std::uint8_t, CFG_DATA_SIZE> cfgData{};
  std::array<std::uint8_t, BLOCK492_SIZE> block492{};
  std::array<std::uint8_t, BLOCK102_SIZE> block102{};
  ModConfData record{};
  void buildBlocks();
};

struct ProfibusNet {
  std::vector<NetSlave> slaves;
  // What the file allows but may not mean: ranges that overlap (the slave
  // stored first serves a request both hold), each naming both lines.
  std::vector<std::string> warnings;
  // The bus description's bytes halvex does not read: bytes 0..6 and 74 of
  // the description, 0..58 and 61..64 of its first entry.
  std::vector<std::uint8_t> busCarried, entryCarried;
  BusDescEntry firstEntry{};
  BusDesc busDesc{};
  void buildBusDesc(const std::vector<std::uint8_t>& busParam);
};

// Reads a net file (a regular file within the limits of world/load.h;
// numbers decimal or 0x, a leading 0 decimal): at most one "bus param=..."
// line (with desc= and entry= where the net sets them), then one slave a line, each with its own station=; at least one
// slave. On a fault returns false with the file, the line and what is
// allowed in error.
bool loadNet(const std::string& path, ProfibusNet& net, std::string& error);

// The slave whose input (or output) range holds the whole request of count
// bytes from host byte address, as halvex finds it (the slave stored first
// wins), and the byte offset in its sub-area; -1 if none does.
int slaveHolding(const ProfibusNet& net, bool inputs, std::uint64_t address, std::uint64_t count,
                 std::uint32_t& offset);

// The bus side's loopback: each configured slave's outputs come back as its inputs.
void loopbackArea(ProcessArea& area);
