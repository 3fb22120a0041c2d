// The host side the fuzz targets give a driver: the service table with a
// counting print, the configuration file served from memory (optionally
// delivering fewer bytes than its size says), the board's ports, and host
// buffers placed exactly against inaccessible pages.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/function_table.h"
#include "frame/host_services.h"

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

// The board's port space; the default answers 0 and keeps nothing.
struct Ports {
  virtual ~Ports() = default;
  virtual std::uint16_t in16(IODrvWord port) = 0;
  virtual void out16(IODrvWord port, std::uint16_t value) = 0;
  virtual void out32(IODrvWord port, IODrvWord value) = 0;
};

struct Host {
  IODrvHostServices services{};
  long prints = 0;           // print calls so far
  std::string file;          // C:\DAV3I.CFG, when present
  bool filePresent = false;
  IODrvSWord reportedSize = 0; // what the size service answers
  std::size_t delivered = 0;   // at most this many bytes per open come back from reads
  bool openFails = false;
  int opens = 0, closes = 0, reads = 0;
  Ports* ports = nullptr;

  void fill();                 // every slot the drivers use
  static Host* current;
};

// Memory for host buffers: a region whose end touches an inaccessible page
// and one whose start does. buffer(n, atEnd) is n bytes against one edge.
class EdgeBuffers {
 public:
  explicit EdgeBuffers(std::size_t capacity);
  ~EdgeBuffers();
  EdgeBuffers(const EdgeBuffers&) = delete;
  EdgeBuffers& operator=(const EdgeBuffers&) = delete;
  std::uint8_t* buffer(std::size_t n, bool againstEnd) const {
    return againstEnd ? endRegion_ + capacity_ - n : startRegion_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::uint8_t* endRegion_;
  std::uint8_t* startRegion_;
  void* maps_[2];
  std::size_t lengths_[2];
};

} // namespace fuzzhost
