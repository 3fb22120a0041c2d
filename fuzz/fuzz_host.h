// The host side the fuzz targets give a driver: the service table with a
// counting print, the configuration file served from memory (optionally
// delivering fewer bytes than its size says), the board's ports, and host
// buffers placed exactly against inaccessible pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/function_table.h"
#include "frame/host_services.h"
#include "host/guarded_memory.h"
#include "host/sim_host.h"

namespace fuzzhost {

// Stops the run with a message libFuzzer shows beside the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond, what) \
  do {                         \
    if (!(cond)) ::fuzzhost::fail(what); \
  } while (0)

// Fails with the first byte where got differs from want, if any.
inline void checkSame(const std::uint8_t* got, const std::uint8_t* want, std::size_t n, const char* what) {
  if (std::memcmp(got, want, n) == 0) return;
  for (std::size_t i = 0; i < n; ++i)
    if (got[i] != want[i]) {
      std::fprintf(stderr, "%s: byte 0x%zx is 0x%02x, expected 0x%02x\n", what, i, got[i], want[i]);
      break;
    }
  fail(what);
}

struct Host {
  IODrvHostServices services{};
  long prints = 0;           // print calls so far
  std::string file;          // C:\DAV3I.CFG, when present
  bool filePresent = false;
  IODrvSWord reportedSize = 0; // what the size service answers
  std::size_t delivered = 0;   // at most this many bytes per open come back from reads
  bool openFails = false;
  int opens = 0, closes = 0, reads = 0;
  PortDevice* ports = nullptr; // the board's ports; none: reads give 0

  void fill();                 // every slot the drivers use
  static Host* current;
};

// Memory for host buffers: a region whose end touches an inaccessible page
// and one whose start does. buffer(n, againstEnd) is n bytes against one edge.
class EdgeBuffers {
 public:
  explicit EdgeBuffers(std::size_t capacity)
      : end_(capacity, GuardedMemory::GuardAfter), start_(capacity, GuardedMemory::GuardBefore) {}
  std::uint8_t* buffer(std::size_t n, bool againstEnd) const {
    return againstEnd ? end_.data() + end_.size() - n : start_.data();
  }

 private:
  GuardedMemory end_, start_;
};

} // namespace fuzzhost
