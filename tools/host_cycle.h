// What the programs that play the runtime share (iodrv-sim, iodrv-dp
// master): the PLC cycle of a load through a driver's table, halvex
// configured from a net file as the runtime does it, the bus cycle's floor
// for a net, where the program lies, JSON strings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../host/loaded_driver.h"
#include "../trace/stats.h"
#include "../world/load.h"
#include "../world/profibus_net.h"

// One cycle of a load through the driver's table, counting the calls.
class LoadRunner {
 public:
  // The buffers lie below 4 GiB, where a DLL on the emulated CPU reaches
  // them as they are.
  LoadRunner(LoadedDriver& d, const std::vector<LoadOp>& ops, trace::Stats& stats);
  // The inputs read, then the outputs of cycle `cycle` written.
  void run(std::uint64_t cycle, bool count) {
    readInputs(count);
    writeOutputs(cycle, count);
  }
  // StartReadInputs, each input op's ReadInputs into its buffer (cleared
  // first), DoneReadInputs.
  void readInputs(bool count);
  // StartWriteOutputs, each output op's bytes of cycle `cycle` through
  // WriteOutputs, DoneWriteOutputs.
  void writeOutputs(std::uint64_t cycle, bool count);
  const std::uint8_t* data(std::size_t i) const { return data_[i]->data(); }

 private:
  std::int32_t size(std::size_t i) const { return ops_[i].bit ? 0 : static_cast<std::int32_t>(ops_[i].size); }
  template <class F>
  void call(bool count, const char* entry, F f) {
    if (count) stats_.countCall(entry);
    f();
  }
  LoadedDriver& d_;
  const std::vector<LoadOp>& ops_;
  trace::Stats& stats_;
  std::vector<std::unique_ptr<GuardedMemory>> data_;
};

// halvex configured from the net as the runtime does it: StartConfigureIONet,
// one ConfigureModule per slave line, DoneConfigureIONet, ConfigureDevice
// with the net's bus description.
void configureHalvex(LoadedDriver& driver, const ProfibusNet& net);

// Without a load file: each slave's inputs and outputs as one block, the
// outputs counting ("count").
std::vector<LoadOp> netBlockLoad(const ProfibusNet& net);

// The least bus cycle of the net with every slave in data exchange, in bit
// times (world/dp_floor.h), at the baud rate code and set-up time of the
// area's header; tid1: the TID1 it counted (35 + 2 TSET + TQUI).
std::uint64_t netFloorBits(const ProfibusNet& net, const ProcessArea& area, std::uint64_t& tid1);

// The folder of the running program.
std::string selfDir();

// A JSON string of v, quoted and escaped.
std::string jsonText(const std::string& v);
