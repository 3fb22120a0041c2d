// The capture reader with any bytes: it reads them or names the byte offset
// where they stop making sense, and never reads outside them. Whatever it
// reads, both dump forms print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "capture/capture_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  capture::Capture c;
  capture::ReadError e;
  if (!capture::readCapture(data, size, c, e)) {
    if (e.offset > size || e.what.empty()) std::abort();
    return 0;
  }
  std::size_t n = capture::headerLine(c, false).size() + capture::headerLine(c, true).size();
  for (bool json : {false, true})
    for (const std::string& line : capture::dumpLines(c, json)) n += line.size();
  if (n == 0) std::abort();
  return 0;
}
