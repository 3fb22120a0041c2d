// iodrv-sim's input files (net, load, stimulus) with any bytes: each gives
// either what the simulator can run or an error that names the file (and
// the line, for a fault within one) and stays short whatever the line; what
// is accepted stays inside what a slave, a net, a load or a stimulus may
// hold.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_host.h"
#include "world/profibus_net.h"
#include "world/load.h"

namespace {

std::string g_path;

void checkError(const std::string& error) {
  FUZZ_CHECK(error.compare(0, g_path.size(), g_path) == 0, "an error that does not name the file");
  FUZZ_CHECK(error.size() > g_path.size() + 2, "an error that says nothing");
  // A quoted value is cut to 40 characters; the rest says what is allowed.
  FUZZ_CHECK(error.size() < g_path.size() + 400, "an error that echoes a long line");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  g_path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/iodrv-fuzz-input-" + std::to_string(getpid());
  // libFuzzer ends a timed run with exit(): the file goes with the process.
  std::atexit([] { std::remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  FILE* f = std::fopen(g_path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write the input file");
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  std::string error;
  if (kind == 0) {
    ProfibusNet net;
    if (!loadNet(g_path, net, error)) {
      checkError(error);
    } else {
      FUZZ_CHECK(net.slaves.size() <= MAX_MODULES, "more slaves than halvex stores");
      FUZZ_CHECK(!net.slaves.empty(), "an accepted net without a slave");
      bool station[kMaxStation + 1] = {};
      for (const NetSlave& s : net.slaves) {
        FUZZ_CHECK(!station[s.station], "a station twice");
        station[s.station] = true;
        FUZZ_CHECK(s.station >= 0 && s.station <= kMaxStation, "station out of range");
        FUZZ_CHECK(s.inBits % 8 == 0 && s.inBits <= kMaxSlaveBytes * 8, "input range");
        FUZZ_CHECK(s.outBits % 8 == 0 && s.outBits <= kMaxSlaveBytes * 8, "output range");
        FUZZ_CHECK(std::uint64_t{s.inStart} + s.inBits <= (std::uint64_t{1} << 32), "input range past 2^32");
        FUZZ_CHECK(std::uint64_t{s.outStart} + s.outBits <= (std::uint64_t{1} << 32), "output range past 2^32");
        FUZZ_CHECK(s.userPrm.size() <= 242 && s.cfg.size() <= 255, "parameter or configuration bytes");
        FUZZ_CHECK(s.record.pIoDesc == s.ioDesc.data(), "record not built");
      }
    }
  } else if (kind == 1) {
    std::vector<LoadOp> ops;
    if (!loadLoadFile(g_path, ops, error)) {
      checkError(error);
    } else {
      FUZZ_CHECK(!ops.empty(), "an accepted load without an access");
      FUZZ_CHECK(ops.size() <= kMaxLoadOps, "more accesses than a load holds");
      std::uint64_t bytes = 0;
      for (const LoadOp& op : ops) bytes += op.byteCount();
      FUZZ_CHECK(bytes <= kMaxLoadBytes, "a load that moves more than it may");
      for (const LoadOp& op : ops) {
        FUZZ_CHECK(op.bit ? op.size == 0 || op.size == 1 : op.size >= 1, "an op without bytes");
        static std::uint8_t bytes[65536]; // the largest block a load accepts
        op.fill(12345, bytes);
      }
    }
  } else {
    std::vector<Stimulus> settings;
    if (!loadStimulusFile(g_path, settings, error)) {
      checkError(error);
    } else {
      for (std::size_t i = 1; i < settings.size(); ++i)
        FUZZ_CHECK(settings[i - 1].cycle <= settings[i].cycle, "settings out of the order of their cycles");
    }
  }
  return 0;
}
