/*
 * Writes a VCD file lazily. add() registers signals and gives each a short id; the first time()
 * writes the header and opens the $dumpvars block; each later time() closes that block if still
 * open and stamps the timestep; value() writes a signal only when it differs from its last written
 * value. Every output goes through put(), which counts bytes and keeps the errno of the first
 * failure, and finish() closes an open block and flushes.
 */
#include "vcd.h"

#include <cerrno>
#include <cstdarg>

namespace trace {

namespace {

// Short printable identifiers: !, ", #, ... then two characters.
std::string idOf(std::size_t i) {
  // Base-94 digits over the printable characters from '!', least significant first: index 94 gives
  // the two characters ! and ".
  std::string s;
  do {
    s += static_cast<char>('!' + i % 94);
    i /= 94;
  } while (i != 0);
  return s;
}

}  // namespace

VcdWriter::~VcdWriter() {
  if (f_ != nullptr) finish();
  if (owned_ && f_ != nullptr) std::fclose(f_);
}

bool VcdWriter::open(const std::string& path) {
  f_ = std::fopen(path.c_str(), "w");
  owned_ = true;
  return f_ != nullptr;
}

void VcdWriter::attach(std::FILE* f) {
  f_ = f;
  owned_ = false;
}

int VcdWriter::add(const std::string& name, int width, Type type) {
  // Width is clamped to 1..128 because write() builds the bits in a 129-byte buffer; a width of
  // 200 becomes 128.
  signals_.push_back(Signal{name, idOf(signals_.size()), width < 1 ? 1 : width > 128 ? 128 : width, type, 0, 0, false});
  return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::put(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(f_, format, args);
  va_end(args);
  if (n < 0) {
    // Only the first failure's errno is kept; later failures leave it as it was.
    if (!failed_) errno_ = errno;
    failed_ = true;
  } else
    bytes_ += static_cast<std::uint64_t>(n);
}

void VcdWriter::header() {
  put("$date iodrv-sim $end\n$version iodrv-sim $end\n$timescale %s $end\n$scope module iodrv $end\n", timescale_);
  for (const Signal& s : signals_)
    put("$var %s %d %s %s $end\n", s.type == Integer ? "integer" : "wire", s.width, s.id.c_str(), s.name.c_str());
  put("$upscope $end\n$enddefinitions $end\n");
  headerDone_ = true;
}

void VcdWriter::endDump() {
  for (Signal& s : signals_)
    if (!s.known) write(s);
  put("$end\n");
  inDump_ = false;
}

void VcdWriter::time(std::uint64_t t) {
  if (f_ == nullptr) return;
  const bool first = !headerDone_;
  if (first) header();
  // A new timestep first closes the initial-values block, which fills in 0 for every signal still
  // without a value.
  if (inDump_) endDump();
  put("#%llu\n", static_cast<unsigned long long>(t));
  if (first) {
    put("$dumpvars\n");
    inDump_ = true;
  }
}

void VcdWriter::value(int signal, std::uint64_t v, std::uint64_t high) {
  if (f_ == nullptr || signal < 0 || static_cast<std::size_t>(signal) >= signals_.size()) return;
  Signal& s = signals_[static_cast<std::size_t>(signal)];
  // known starts false, so a signal's first value is written even when it is 0.
  if (s.known && s.last == v && s.lastHigh == high) return;
  s.last = v;
  s.lastHigh = high;
  write(s);
}

void VcdWriter::write(Signal& s) {
  s.known = true;
  char bits[129];
  int n = 0;
  for (int b = s.width - 1; b >= 0; --b)
    bits[n++] = ((b >= 64 ? s.lastHigh >> (b - 64) : s.last >> b) & 1) != 0 ? '1' : '0';
  bits[n] = '\0';
  // A one-bit wire uses the scalar form, the bit directly followed by the id; everything else uses
  // the vector form "b<bits> <id>".
  if (s.width == 1 && s.type == Wire)
    put("%c%s\n", bits[0], s.id.c_str());
  else
    put("b%s %s\n", bits, s.id.c_str());
}

bool VcdWriter::finish() {
  if (f_ == nullptr) return false;
  if (!headerDone_) header();
  if (inDump_) endDump();
  if (std::fflush(f_) != 0 || std::ferror(f_) != 0) {
    if (!failed_) errno_ = errno;
    failed_ = true;
  }
  return !failed_;
}

}  // namespace trace
