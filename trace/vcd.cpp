#include "vcd.h"

namespace trace {

namespace {

// Short printable identifiers: !, ", #, ... then two characters.
std::string idOf(std::size_t i) {
  std::string s;
  do {
    s += static_cast<char>('!' + i % 94);
    i /= 94;
  } while (i != 0);
  return s;
}

} // namespace

VcdWriter::~VcdWriter() {
  if (f_ != nullptr) std::fclose(f_);
}

bool VcdWriter::open(const std::string& path) {
  f_ = std::fopen(path.c_str(), "w");
  return f_ != nullptr;
}

int VcdWriter::add(const std::string& name, int width) {
  signals_.push_back(Signal{name, idOf(signals_.size()), width < 1 ? 1 : width > 128 ? 128 : width, 0, 0, false});
  return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::header() {
  std::fprintf(f_, "$date iodrv-sim $end\n$version iodrv-sim $end\n$timescale 1us $end\n$scope module iodrv $end\n");
  for (const Signal& s : signals_) std::fprintf(f_, "$var wire %d %s %s $end\n", s.width, s.id.c_str(), s.name.c_str());
  std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n");
  headerDone_ = true;
}

void VcdWriter::time(std::uint64_t t) {
  if (f_ == nullptr) return;
  if (!headerDone_) header();
  if (std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(t)) < 0) failed_ = true;
}

void VcdWriter::value(int signal, std::uint64_t v, std::uint64_t high) {
  if (f_ == nullptr || signal < 0 || static_cast<std::size_t>(signal) >= signals_.size()) return;
  Signal& s = signals_[static_cast<std::size_t>(signal)];
  if (s.known && s.last == v && s.lastHigh == high) return;
  s.known = true;
  s.last = v;
  s.lastHigh = high;
  char bits[129];
  int n = 0;
  for (int b = s.width - 1; b >= 0; --b) bits[n++] = ((b >= 64 ? high >> (b - 64) : v >> b) & 1) != 0 ? '1' : '0';
  bits[n] = '\0';
  if (s.width == 1)
    std::fprintf(f_, "%c%s\n", bits[0], s.id.c_str());
  else
    std::fprintf(f_, "b%s %s\n", bits, s.id.c_str());
}

} // namespace trace
