/*
 * Writes the run's outputs. OutputFile either writes into a temporary file beside the target and
 * renames it over the target at close, or writes directly. Either way it registers with
 * RemovedOnSignal whatever an interrupting SIGINT, SIGTERM or SIGHUP must delete, and drops that
 * registration once the file is closed or discarded. checkOutputs compares each output with the
 * inputs and the earlier outputs by device and inode, or by the resolved path. Waveform turns each
 * cycle's bus accesses and watched bytes into VCD value changes at strictly increasing nanosecond
 * times. runJson and printBytes format the JSON document and hex dumps.
 */
#include "iodrv_sim_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Fixed static storage lets the signal handler touch no allocator; a path needs its terminating
// zero in the 4096 bytes, so one of 4096 characters or more is refused.
constexpr int kSlots = 6;
char g_removed[kSlots][4096];
volatile std::sig_atomic_t g_used[kSlots];
volatile std::sig_atomic_t g_folder[kSlots];
bool g_installed = false;

// Only async-signal-safe calls, then the default action of the signal.
void removeAndEnd(int sig) {
  // Pass 0 unlinks the files and pass 1 runs rmdir on the folders, so a folder emptied in pass 0
  // can be removed in pass 1.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kSlots; ++i)
      if (g_used[i] != 0 && (g_folder[i] != 0) == (pass == 1)) {
        if (pass == 0)
          unlink(g_removed[i]);
        else
          rmdir(g_removed[i]);
      }
  // Restoring the default action and raising the signal again ends the process as the signal
  // itself would have.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int RemovedOnSignal::add(const char* path, bool folder) {
  const std::size_t n = std::strlen(path);
  if (n >= sizeof g_removed[0]) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] != 0) continue;
    // g_used is set last, after the path and the folder flag, so a handler running in between
    // never sees a half-filled slot.
    std::memcpy(g_removed[i], path, n + 1);
    g_folder[i] = folder ? 1 : 0;
    g_used[i] = 1;
    // The handlers are installed once, with the first path, for all three signals.
    if (!g_installed) {
      g_installed = true;
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, removeAndEnd);
    }
    return i;
  }
  return -1;
}

void RemovedOnSignal::drop(int slot) {
  if (slot >= 0 && slot < kSlots) g_used[slot] = 0;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string& error) {
  path_ = path;
  if (path == "-") {
    f_ = stdout;
    return true;
  }
  // stat follows a link and lstat does not; a dangling link gives exists false and isLink true, so
  // it skips the temporary route and is opened directly.
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  struct stat link;
  const bool isLink = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  target_ = path;
  if (exists && isLink) {
    // Through a link to the file it names: the link stays a link.
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr) target_ = real;
  }
  // The temporary route is taken only for nothing at the path or a regular file (also through a
  // link); devices and FIFOs are written directly.
  if ((!exists && !isLink) || (exists && S_ISREG(st.st_mode))) {
    std::string temp = target_ + ".incomplete-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd >= 0) {
      // The new file gets the old file's permission bits; for a new path the umask is read by
      // setting and restoring it, e.g. mask 022 gives 0644.
      mode_t mode = st.st_mode & 07777;
      if (!exists) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
      }
      fchmod(fd, mode);
      f_ = fdopen(fd, "w");
      if (f_ == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        unlink(temp.c_str());
        return false;
      }
      temp_ = temp;
      // Whether a file stood at the path before the run, for keepsEarlierFile.
      earlier_ = exists;
      slot_ = RemovedOnSignal::add(temp_.c_str(), false);
      return true;
    }
    // No file can be made beside it (a folder the run may not write): the
    // file itself, removed again if the run does not finish it.
    removeCut_ = true;
  }
  f_ = std::fopen(path.c_str(), "w");
  if (f_ == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    removeCut_ = false;
    return false;
  }
  // Only a direct write that replaces the temporary route is removed on a signal; stdout and
  // devices are not.
  if (removeCut_) slot_ = RemovedOnSignal::add(path.c_str(), false);
  return true;
}

void OutputFile::forget() {
  RemovedOnSignal::drop(slot_);
  slot_ = -1;
  temp_.clear();
  removeCut_ = false;
}

bool OutputFile::close(std::string& error) {
  if (f_ == nullptr) return true;
  // Which error is reported: ferror yields EIO, a failing flush replaces it with errno, and a
  // failing fclose counts only when nothing failed before. Standard output is flushed, never
  // closed.
  bool ok = std::ferror(f_) == 0;
  int why = ok ? 0 : EIO;
  if (std::fflush(f_) != 0) {
    ok = false;
    why = errno;
  }
  if (f_ != stdout && std::fclose(f_) != 0 && ok) {
    ok = false;
    why = errno;
  }
  f_ = nullptr;
  // The rename happens only when every write, the flush and the close succeeded, so a failed run
  // leaves the earlier file untouched.
  if (ok && !temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) != 0) {
    ok = false;
    why = errno;
  }
  if (!ok) {
    if (!temp_.empty()) unlink(temp_.c_str());
    if (removeCut_) unlink(path_.c_str());
    error = "cannot write " + (path_ == "-" ? std::string("the standard output") : path_) + ": " + std::strerror(why);
  }
  // Dropping the slot keeps a later signal from deleting the finished file.
  forget();
  return ok;
}

// The temporary file is always deleted here; the target only when it was written directly and so
// is cut.
void OutputFile::discard() {
  if (f_ != nullptr && f_ != stdout) std::fclose(f_);
  f_ = nullptr;
  if (!temp_.empty()) unlink(temp_.c_str());
  if (removeCut_) unlink(path_.c_str());
  forget();
}

namespace {

// The file's identity where it exists, else its path made absolute.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

Identity identify(const std::string& path) {
  Identity id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  // For a missing path the folder is resolved and the last component appended. With "x", slash is
  // npos, the folder is ".", and substr(npos + 1) wraps to substr(0), the whole name.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  id.path = realpath(dir.c_str(), real) != nullptr ? std::string(real) + "/" + path.substr(slash + 1) : path;
  return id;
}

bool same(const Identity& a, const Identity& b) {
  // An existing file never equals one not yet there.
  return a.exists == b.exists && (a.exists ? a.dev == b.dev && a.ino == b.ino : a.path == b.path);
}

}  // namespace

bool checkOutputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs, std::string& error) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Standard output is never a file that could clash.
    if (outputs[i].path == "-") continue;
    const Identity out = identify(outputs[i].path);
    for (const NamedPath& in : inputs)
      if (!in.path.empty() && same(out, identify(in.path))) {
        error = outputs[i].option + " " + outputs[i].path + " is the file " + in.option + " reads (" + in.path +
                "); an output may not overwrite an input";
        return false;
      }
    // Each output is checked only against earlier ones, so every pair is checked once.
    for (std::size_t k = 0; k < i; ++k)
      if (outputs[k].path != "-" && same(out, identify(outputs[k].path))) {
        error = outputs[i].option + " " + outputs[i].path + " is the file " + outputs[k].option + " writes (" +
                outputs[k].path + "); each output needs a file of its own";
        return false;
      }
  }
  return true;
}

Waveform::Waveform(std::FILE* f, const std::string& path, bool perAccess, double periodMicros, bool bus,
                   const std::vector<WaveSignal>& signals)
    : path_(path), perAccess_(perAccess), bus_(bus), periodMicros_(periodMicros) {
  vcd_.attach(f);
  vcd_.timescale("1ns");
  if (bus_) {
    for (int k = 0; k < trace::kKinds; ++k) {
      const std::string name = std::string("bus_") + trace::kindName(static_cast<trace::Kind>(k));
      // Per access, each kind holds the accessed value in 128 bits; per cycle, it holds a 32-bit
      // count of that kind's accesses.
      kinds_[k] = perAccess ? vcd_.add(name, 128) : vcd_.add(name, 32, trace::VcdWriter::Integer);
    }
    if (perAccess) {
      offset_ = vcd_.add("bus_offset", 32);
      write_ = vcd_.add("bus_write", 1);
    }
  }
  for (const WaveSignal& s : signals) {
    words_.push_back({vcd_.add(s.name, s.width), s.bytes});
    widths_.push_back(s.width);
  }
}

std::uint64_t Waveform::estimateBytes(std::uint64_t cycles, std::uint64_t accessesPerCycle) const {
  // A value line: 'b', the bits, a space, an identifier of up to 3
  // characters, a line end; a timestep line: '#', up to 13 digits, a line end.
  std::uint64_t words = 0;
  for (int w : widths_) words += static_cast<std::uint64_t>(w) + 6;
  std::uint64_t perCycle = 15 + words;
  if (bus_ && !perAccess_) perCycle += trace::kKinds * (32 + 6);
  if (bus_ && perAccess_) perCycle += std::max<std::uint64_t>(accessesPerCycle, 1) * (15 + 128 + 6 + 32 + 6 + 4);
  return perCycle * cycles;
}

void Waveform::at(std::uint64_t ns) {
  // A time not after the last one written is moved one nanosecond past it.
  if (started_ && ns <= last_) ns = last_ + 1;  // times increase
  vcd_.time(ns);
  started_ = true;
  last_ = ns;
}

void Waveform::words() {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const std::uint8_t* p = words_[i].second;
    // Signals wider than 8 bits take two little-endian bytes; narrower ones take one.
    vcd_.value(words_[i].first, widths_[i] > 8 ? static_cast<std::uint64_t>(p[0] | p[1] << 8) : p[0]);
  }
}

void Waveform::cycle(const trace::BusAccess* acc, std::size_t n, const trace::Costs& costs) {
  // The first cycle starts at 0; later ones at now_, or one nanosecond past the last time written
  // if that is later.
  const std::uint64_t start = started_ ? std::max(now_, last_ + 1) : 0;
  double modeled = 0;  // us
  if (bus_ && perAccess_ && n > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      // Each access starts after the summed modeled cost of those before it. Costs of 0.5 and 1.2
      // us put the accesses at start and start + 500 ns, and the cycle lasts 1700 ns.
      at(start + static_cast<std::uint64_t>(std::llround(modeled * 1000)));
      vcd_.value(kinds_[static_cast<int>(acc[i].kind)], acc[i].value, acc[i].valueHigh);
      vcd_.value(offset_, acc[i].offset);
      vcd_.value(write_, acc[i].write);
      // The watched words are written once per cycle, at the first access's time.
      if (i == 0) words();
      modeled += costs.of(acc[i].kind, acc[i].write, acc[i].width);
    }
  } else {
    at(start);
    if (bus_) {
      std::uint64_t perKind[trace::kKinds] = {};
      for (std::size_t i = 0; i < n; ++i) {
        ++perKind[static_cast<int>(acc[i].kind)];
        modeled += costs.of(acc[i].kind, acc[i].write, acc[i].width);
      }
      if (!perAccess_)
        for (int k = 0; k < trace::kKinds; ++k) vcd_.value(kinds_[k], perKind[k]);
    }
    words();
  }
  // A fixed period wins; otherwise the modeled time, or 1 us when nothing was modeled. At least 1
  // ns keeps now_ advancing.
  const double micros = periodMicros_ > 0 ? periodMicros_ : modeled > 0 ? modeled : 1.0;
  now_ = start + std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(micros * 1000)));
}

bool Waveform::ok(std::string& error) const {
  if (vcd_.ok()) return true;
  // EIO stands in when the writer recorded no errno.
  error = "cannot write " + path_ + ": " + std::strerror(vcd_.error() != 0 ? vcd_.error() : EIO);
  return false;
}

bool Waveform::finish(std::string& error) {
  if (vcd_.finish()) return true;
  return ok(error);
}

namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

std::string runJson(const Options& opt, const RunInfo& run, const trace::Stats& stats) {
  std::string s = "{\"driver\":" + jsonString(run.driver) + ",\"library\":" + jsonString(run.library) +
                  ",\"dll\":" + (run.dll ? "true" : "false");
  // Board and net are omitted when empty.
  if (!run.board.empty()) s += ",\"board\":" + jsonString(run.board);
  if (!run.net.empty()) s += ",\"net\":" + jsonString(run.net);
  s += ",\"options\":{\"cycles\":" + std::to_string(opt.cycles) +
       ",\"timingCycles\":" + std::to_string(run.timingCycles) +
       ",\"timingCyclesAsked\":" + std::to_string(opt.timingCycles) + ",\"traced\":" + (run.traced ? "true" : "false") +
       ",\"load\":" + (opt.loadFile.empty() ? "null" : jsonString(opt.loadFile)) +
       ",\"inputs\":" + (opt.inputsFile.empty() ? "null" : jsonString(opt.inputsFile)) +
       ",\"loopback\":" + (opt.loopback() ? "true" : "false") + ",\"commandLine\":[";
  for (std::size_t i = 0; i < opt.given.size(); ++i) {
    if (i != 0) s += ',';  // not "," + ...: GCC 12 at -O3 warns of overlapping copies there (-Wrestrict)
    s += jsonString(opt.given[i]);
  }
  const trace::Costs& c = opt.costs;
  s += "]},\"costsMicros\":{\"isa16\":" + number(c.isa16) + ",\"isa32\":" + number(c.isa32) +
       ",\"port-out16\":" + number(c.portOut16) + ",\"port-out32\":" + number(c.portOut32) +
       ",\"port-in16\":" + number(c.portIn16) + ",\"firmware\":" + number(c.firmware) +
       ",\"pci-read\":" + number(c.pciRead) + ",\"pci-write\":" + number(c.pciWrite) + "}";
  if (!run.bus.empty()) s += ",\"bus\":" + run.bus;
  return s + ",\"statistics\":" + stats.json(run.traced) + "}";
}

void printBytes(std::FILE* out, const std::string& label, std::uint64_t address, const std::vector<int>& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    // The label goes only on the first line. 20 bytes at address 100 print as "@100" with 16 bytes
    // and "@116" with 4.
    std::fprintf(out, "  %-9s @%-5llu", at == 0 ? label.c_str() : "", static_cast<unsigned long long>(address + at));
    for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
      // A negative entry, an unknown byte, prints as "--".
      if (bytes[i] < 0)
        std::fputs(" --", out);
      else
        std::fprintf(out, " %02x", bytes[i]);
    }
    std::fputc('\n', out);
  }
}
