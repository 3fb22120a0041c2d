// The capture reader with any bytes: it reads them or names the byte offset
// where they stop making sense, and never reads outside them. Whatever it
// reads, both dump forms print, and read again a record at a time into one
// record used over and over, it gives the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
  const std::vector<std::string> whole = capture::dumpLines(c, true);
  capture::RecordStream s;
  capture::Record r;
  capture::Dumper d(true);
  if (!s.open(data, size, e)) std::abort();
  std::size_t k = 0;
  for (; s.next(r, e); ++k)
    if (k >= whole.size() || d.line(r, k) != whole[k]) std::abort();
  if (!e.what.empty() || k != whole.size()) std::abort();
  return 0;
}
