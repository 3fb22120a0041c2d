/*
 * Drives a loaded driver through the host's read and write calls and supplies small helpers for
 * the tools: configuring a net into the driver, building a block load from a net's slaves, a floor
 * of modeled bus bits, the program's own directory and JSON string quoting. LoadRunner keeps one
 * guarded buffer per operation, with data_[i] belonging to ops_[i]. It brackets each batch of
 * reads or writes between the driver's Start and Done calls.
 */
#include "host_cycle.h"

#include <unistd.h>

#include <cstring>

#include "../dp/timing.h"
#include "../world/dp_floor.h"

LoadRunner::LoadRunner(LoadedDriver& d, const std::vector<LoadOp>& ops, trace::Stats& stats)
    : d_(d), ops_(ops), stats_(stats) {
  // A bit operation gets a one-byte buffer, and every other operation gets its full size.
  for (const LoadOp& op : ops) data_.push_back(std::make_unique<GuardedMemory>(op.bit ? 1 : op.size));
}

void LoadRunner::readInputs(bool count) {
  call(count, "StartReadInputs", [&] { d_.IODrvFctStartReadInputs(0); });
  for (std::size_t i = 0; i < ops_.size(); ++i)
    if (ops_[i].dir == LoadOp::In) {
      // Cleared before each read, so bytes the driver leaves unwritten read as zero rather than as
      // the previous cycle's values.
      std::memset(data_[i]->data(), 0, data_[i]->size());
      call(count, "ReadInputs", [&] { d_.IODrvFctReadInputs(ops_[i].address, size(i), data_[i]->data(), 0); });
    }
  call(count, "DoneReadInputs", [&] { d_.IODrvFctDoneReadInputs(0); });
}

void LoadRunner::writeOutputs(std::uint64_t cycle, bool count) {
  call(count, "StartWriteOutputs", [&] { d_.IODrvFctStartWriteOutputs(0); });
  for (std::size_t i = 0; i < ops_.size(); ++i)
    if (ops_[i].dir == LoadOp::Out) {
      ops_[i].fill(cycle, data_[i]->data());
      call(count, "WriteOutputs", [&] { d_.IODrvFctWriteOutputs(ops_[i].address, size(i), data_[i]->data(), 0); });
    }
  call(count, "DoneWriteOutputs", [&] { d_.IODrvFctDoneWriteOutputs(0); });
}

void configureHalvex(LoadedDriver& driver, const ProfibusNet& net) {
  // Modules go in between StartConfigureIONet and DoneConfigureIONet, in slave order, and the
  // device's bus description comes after them.
  driver.IODrvFctStartConfigureIONet(0);
  for (std::size_t i = 0; i < net.slaves.size(); ++i)
    driver.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net.slaves[i].record, 0);
  driver.IODrvFctDoneConfigureIONet(0);
  driver.IODrvFctConfigureDevice(&net.busDesc, 0);
}

std::vector<LoadOp> netBlockLoad(const ProfibusNet& net) {
  std::vector<LoadOp> ops;
  for (const NetSlave& s : net.slaves) {
    // Bit starts and counts become byte addresses and sizes by dividing by 8. For example, inStart
    // 16 and inBits 24 give address 2 and size 3. A slave with no bits in a direction gets no
    // operation for it.
    if (s.inBits != 0) ops.push_back({LoadOp::In, false, s.inStart / 8, s.inBits / 8});
    if (s.outBits != 0) ops.push_back({LoadOp::Out, false, s.outStart / 8, s.outBits / 8, LoadOp::Count});
  }
  return ops;
}

std::uint64_t netFloorBits(const ProfibusNet& net, const ProcessArea& area, std::uint64_t& tid1) {
  // TID1 from the net's set-up time (the area's header) and the rate's
  // quiet time, as the bus parameters give them: 35 + 2 TSET + TQUI.
  const dp::BusTiming* row = dp::timing_for_code(area.ulBusParam3);
  // An unknown rate code falls back to code 6's timing row.
  dp::BusTiming t = row != nullptr ? *row : *dp::timing_for_code(6);
  t.tset = area.ucBusParam11;
  tid1 = dp::tid1(t);
  std::uint64_t floor = 0;
  for (const NetSlave& n : net.slaves)
    floor += world::exchange_floor_bits(n.inBits / 8, n.outBits / 8, n.minTsdr, tid1);
  return floor;
}

std::string selfDir() {
  char buf[4096];
  // readlink writes no terminator, so the returned length builds the string. On failure or an
  // empty result, and for a path without a slash, the result is ".".
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string jsonText(const std::string& v) {
  std::string s = "\"";
  for (const char c : v) {
    if (c == '"' || c == '\\') s += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
      s += b;
      continue;
    }
    s += c;
  }
  return s + "\"";
}
