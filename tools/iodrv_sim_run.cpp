/*
 * Runs one driver library, either a native shared object or a DLL on the emulated CPU, through a
 * configurable load cycle by cycle and reports what it did and what it cost. runDriver loads the
 * driver and builds a World: QmxdrvWorld for qmxdrv on a simulated board, HalvexWorld for anything
 * else on a Profibus net. The order is fixed: World::setUp, then the driver's init, then
 * World::ready, then the shown cycles through LoadRunner with stimulus, tracing, statistics and an
 * optional waveform, then afterTracing, then untraced timing cycles through timeCycles. g_tracer
 * is shared with the mapping hook so that windows the driver maps while tracing is armed get
 * watched. For a DLL, the native library is then timed the same way in the same process for
 * comparison.
 */
#include "iodrv_sim_run.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../dp/master.h"
#include "../host/loaded_driver.h"
#include "../trace/page_tracer.h"
#include "../world/dp_floor.h"
#include "../world/dp_slave.h"
#include "../world/profibus_net.h"
#include "../world/rtt32_sim.h"

namespace {

// The FPGA's output and input areas: 1024 bytes each.
constexpr std::uint64_t kFpgaBytes = 1024;
// Progress shows once a run has taken this long, on a terminal only.
constexpr std::uint64_t kProgressAfterNanos = 2'000'000'000;
// Timing cycles that would take longer than this are scaled down (unless
// their count was given) to about a second, or their cost is said.
constexpr std::uint64_t kTimingBudgetNanos = 2'000'000'000;
// A VCD estimated larger than this is warned about before the run.
constexpr std::uint64_t kVcdWarnBytes = 100'000'000;

// The folder that holds the board's configuration file for one run, removed
// on every way out: a normal end, an error, or an interrupt.
class TempFolder {
 public:
  // TMPDIR falls back to /tmp when it is unset, empty or longer than sizeof path_ - 32 (224
  // characters), so the "/iodrv-sim-XXXXXX" suffix always fits in path_. file_ is 288 bytes, which
  // leaves room for a full path_ plus "/DAV3I.CFG". If mkdtemp fails, path_ is emptied, so path()
  // returns null and the destructor does nothing.
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0' || std::strlen(tmp) > sizeof path_ - 32) tmp = "/tmp";
    std::snprintf(path_, sizeof path_, "%s/iodrv-sim-XXXXXX", tmp);
    if (mkdtemp(path_) == nullptr) {
      path_[0] = '\0';
      return;
    }
    std::snprintf(file_, sizeof file_, "%s/DAV3I.CFG", path_);
    // Both names are registered for removal on a signal: the file with false and the folder with
    // true. The slots are kept so that a normal destruction can drop them again.
    fileSlot_ = RemovedOnSignal::add(file_, false);
    folderSlot_ = RemovedOnSignal::add(path_, true);
  }
  // The file is unlinked before rmdir because rmdir only removes an empty directory. The signal
  // slots are dropped only after both are gone.
  ~TempFolder() {
    if (path_[0] == '\0') return;
    unlink(file_);
    rmdir(path_);
    RemovedOnSignal::drop(fileSlot_);
    RemovedOnSignal::drop(folderSlot_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const char* path() const { return path_[0] != '\0' ? path_ : nullptr; }

 private:
  char path_[256];
  char file_[288];
  int fileSlot_ = -1, folderSlot_ = -1;
};

// Seconds and nanoseconds are combined into one 64-bit count. For example, 2 s and 5 ns give
// 2000000005.
std::uint64_t nanosOf(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}
// Thread CPU time is used to time the driver's cycles. Monotonic wall time is used for the
// progress display and the timing budget.
std::uint64_t threadNanos() { return nanosOf(CLOCK_THREAD_CPUTIME_ID); }
std::uint64_t wallNanos() { return nanosOf(CLOCK_MONOTONIC); }

// Rounds to the nearest second and picks the largest unit. For example, 3725.4 s becomes 3725,
// printed as "1 h 02 min", and 75 s prints as "1 min 15 s".
std::string duration(double seconds) {
  char b[32];
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(b, sizeof b, "%lld h %02lld min", s / 3600, s / 60 % 60);
  else if (s >= 60)
    std::snprintf(b, sizeof b, "%lld min %02lld s", s / 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%lld s", s);
  return b;
}

// Cycles done, their rate and the time left, on standard error when it is a
// terminal and the run has lasted a while; nothing otherwise.
class Progress {
 public:
  Progress(const char* name, std::uint64_t total)
      : name_(name), total_(total), on_(isatty(STDERR_FILENO) == 1), start_(wallNanos()) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void setTotal(std::uint64_t total) { total_ = total; }
  // Only every 16th cycle reads the clock at all. Nothing shows during the first two seconds, and
  // after that the line is redrawn at most once a second (next_). For example, 1600 cycles after 4
  // s with a total of 5600 gives 400 cycles/s and 4000 left, so "10 s left".
  void tick(std::uint64_t done) {
    if (!on_ || done % 16 != 0) return;
    const std::uint64_t now = wallNanos();
    if (now - start_ < kProgressAfterNanos || now < next_) return;
    next_ = now + 1'000'000'000;
    const double seconds = static_cast<double>(now - start_) / 1e9, rate = static_cast<double>(done) / seconds;
    // The time left is zero when the rate is zero or the count has passed the total, which keeps
    // the division and the unsigned subtraction in range.
    const double left = rate > 0 ? static_cast<double>(total_ > done ? total_ - done : 0) / rate : 0;
    // "\r\033[K" returns to the start of the terminal line and erases it, so each report
    // overwrites the one before.
    std::fprintf(stderr, "\r\033[Kiodrv-sim: %s: %llu of %llu cycles, %.0f cycles/s, %s left", name_,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate,
                 duration(left).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  // Erases the progress text only if some was drawn, so later messages on standard error start on
  // an empty line. The destructor calls this too.
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  const char* name_;
  std::uint64_t total_;
  bool on_, shown_ = false;
  std::uint64_t start_, next_ = 0;
};

// One cycle of a load through the driver's table, counting the calls.
class LoadRunner {
 public:
  // The buffers lie below 4 GiB, where a DLL on the emulated CPU reaches
  // them as they are.
  LoadRunner(LoadedDriver& d, const std::vector<LoadOp>& ops, trace::Stats& stats) : d_(d), ops_(ops), stats_(stats) {
    // One buffer per op, at the same index as the op: a bit op gets one byte, a byte op gets
    // op.size bytes. data(i) relies on this pairing.
    for (const LoadOp& op : ops) data_.push_back(std::make_unique<GuardedMemory>(op.bit ? 1 : op.size));
  }
  // Each cycle makes the read calls bracketed by Start/DoneReadInputs, then the write calls
  // bracketed by Start/DoneWriteOutputs, in load order. count is false for timing cycles, so their
  // calls stay out of the call counts.
  void run(std::uint64_t cycle, bool count) {
    call(count, "StartReadInputs", [&] { d_.IODrvFctStartReadInputs(0); });
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (ops_[i].dir == LoadOp::In) {
        // The input buffer is zeroed before every read, so a byte the driver leaves untouched
        // shows 0 rather than the previous cycle's value.
        std::memset(data_[i]->data(), 0, data_[i]->size());
        call(count, "ReadInputs", [&] { d_.IODrvFctReadInputs(ops_[i].address, size(i), data_[i]->data(), 0); });
      }
    call(count, "DoneReadInputs", [&] { d_.IODrvFctDoneReadInputs(0); });
    call(count, "StartWriteOutputs", [&] { d_.IODrvFctStartWriteOutputs(0); });
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (ops_[i].dir == LoadOp::Out) {
        // Output data comes from the op's fill for this cycle number, so it can change from cycle
        // to cycle.
        ops_[i].fill(cycle, data_[i]->data());
        call(count, "WriteOutputs", [&] { d_.IODrvFctWriteOutputs(ops_[i].address, size(i), data_[i]->data(), 0); });
      }
    call(count, "DoneWriteOutputs", [&] { d_.IODrvFctDoneWriteOutputs(0); });
  }
  const std::uint8_t* data(std::size_t i) const { return data_[i]->data(); }

 private:
  // A bit op is passed to the driver with size 0 and its bit address. A byte op passes its byte
  // count.
  std::int32_t size(std::size_t i) const { return ops_[i].bit ? 0 : static_cast<std::int32_t>(ops_[i].size); }
  template <class F>
  void call(bool count, const char* entry, F f) {
    if (count) stats_.countCall(entry);
    f();
  }
  LoadedDriver& d_;
  // Only a reference is held, so the op vector (World::load() in runDriver) must outlive the
  // runner.
  const std::vector<LoadOp>& ops_;
  trace::Stats& stats_;
  std::vector<std::unique_ptr<GuardedMemory>> data_;
};

// "  in bit    72     = byte 9 bit 0: 1"; a value of -1: no register holds the bit.
void printBit(std::FILE* out, const std::string& label, std::uint32_t address, int value,
              const std::string& where = "") {
  // The byte is address / 8 and the bit is address % 8. For example, bit address 13 prints as
  // "byte 1 bit 5".
  std::fprintf(out, "  %-9s %-6u = byte %u bit %u: %s%s\n", label.c_str(), address, address / 8, address % 8,
               value < 0    ? "-"
               : value != 0 ? "1"
                            : "0",
               where.c_str());
}

// Untraced cycles: a DLL then runs without the emulator's memory hooks on its
// windows, as the native library runs without its page traps.
void untraced(LoadedDriver& d) {
#if IODRV_HAVE_EMU
  // Only the emulated DLL has hooks to turn off. A native library is left as it is; its page
  // tracer is removed by World::afterTracing.
  if (d.dll() != nullptr) d.dll()->engine().traceOn(false);
#endif
  (void)d;
}

// A DLL's stores to its stack and data so far (0 for a native library).
std::uint64_t callbackStores(LoadedDriver& d) {
#if IODRV_HAVE_EMU
  // Callers take the difference of two readings to count the stores made by a run of cycles.
  if (d.dll() != nullptr) return d.dll()->engine().callbackStores();
#endif
  (void)d;
  return 0;
}

// --- the per-driver worlds -----------------------------------------------------

// What a driver works against in the cycle loop: it gives the load, takes
// the stimulus, loops outputs back, says what to print and which signals to
// dump. Made before the driver starts; ready() once it has.
class World {
 public:
  // A World holds references to the options and the driver, so it must not outlive either of them.
  World(const Options& opt, LoadedDriver& driver) : opt_(opt), driver_(driver) {}
  virtual ~World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  const std::vector<LoadOp>& load() const { return ops_; }
  // Before the driver starts / after it started (print: the text of it).
  virtual bool setUp(std::string& error) = 0;
  // A null text means print nothing. runDriver passes null with --stats-only, and so does the
  // native comparison run. A false return ends the run with 1.
  virtual bool ready(std::FILE* text) = 0;
  // The input byte at a host byte address, as the field sets it; null where none is.
  virtual std::uint8_t* inputByte(std::uint64_t byte) = 0;
  // The base reports no tracing and no bus, which is what HalvexWorld inherits.
  virtual bool traced() const { return false; }
  virtual bool bus() const { return false; }
  virtual void beforeCycle() {}
  virtual void arm() {}
  // After the cycle: false with the tracer's refusal.
  virtual bool disarm(std::string&) { return true; }
  virtual trace::LowerBound bound() const { return {}; }
  virtual void afterTracing(trace::Stats&, bool) {}
  virtual void loopback() = 0;
  // After each shown PLC cycle (not the timing cycles): the field's part.
  virtual void afterCycle() {}
  // After the shown cycles: what the field did, in the text and the JSON.
  virtual void report(std::FILE*, RunInfo&) {}
  // Lines of its own after the run's statistics.
  virtual void printStatistics(std::FILE*) {}
  // Each WaveSignal points into memory the world owns (registers, snapshots, process area) rather
  // than holding a copy of a value.
  virtual std::vector<WaveSignal> signals() = 0;
  // One op of the load as the driver left it; buffer: the host's buffer.
  virtual void printOp(std::FILE* out, const LoadOp& op, const std::uint8_t* buffer) = 0;
  virtual void printImage(std::FILE* out) = 0;
  virtual void describe(RunInfo& info) const = 0;

 protected:
  const Options& opt_;
  LoadedDriver& driver_;
  std::vector<LoadOp> ops_;
};

// Global because the map hook below is a plain function. QmxdrvWorld sets it in ready and clears
// it in afterTracing and in its destructor; while it is null, the hook does nothing.
trace::PageTracer* g_tracer = nullptr;

// Physical addresses at or above 0xFF000000 are watched as the firmware window, all others as an
// ISA window. A window that cannot be watched is reported on standard error, but the run goes on.
void watchMapping(std::uint32_t phys, void* virt, std::uint32_t size) {
  if (g_tracer != nullptr &&
      !g_tracer->watch(virt, size, phys >= 0xFF000000u ? trace::Kind::FirmwareWindow : trace::Kind::IsaWindow))
    std::fprintf(stderr, "iodrv-sim: the window at physical 0x%08x is not traced: %s\n", static_cast<unsigned>(phys),
                 g_tracer->error().c_str());
}

// qmxdrv on a simulated board: the FPGA's 1024 output and 1024 input bytes.
class QmxdrvWorld : public World {
 public:
  // Tracing needs three things: the caller's trace flag (false for the native comparison run),
  // --trace, and either the emulated DLL or an available page tracer. findBoard(opt.board) is
  // dereferenced, so the board name must already be known.
  QmxdrvWorld(const Options& opt, LoadedDriver& driver, const char* dir, bool trace)
      : World(opt, driver),
        dir_(dir),
        kind_(*findBoard(opt.board)),
        traced_(trace && opt.trace && (opt.dll || trace::PageTracer::available())) {
    ops_ = opt.load;
  }
  // Clears the global and the map hook so that no later mapping reaches a tracer that no longer
  // exists.
  ~QmxdrvWorld() override {
    if (tracer_) g_tracer = nullptr;
    rtt32SimSetMapHook(nullptr);
  }
  // Runs before the driver's init. A board that needs host-program exports gets hostprogN.so
  // loaded with RTLD_GLOBAL, which puts its symbols in the global namespace for later lookups. A
  // failed dlopen returns dlerror's text.
  bool setUp(std::string& error) override {
    board_ = std::make_unique<SimBoard>(kind_, dir_);
    if (kind_.hostProgExports > 0) {
      const std::string hp = opt_.libDir + "/hostprog" + std::to_string(kind_.hostProgExports) + ".so";
      if (dlopen(hp.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        error = dlerror();
        return false;
      }
    }
    board_->prepareHost(driver_.host);
    driver_.host.portDevice = board_.get();
    driver_.host.keepPorts = false;  // the bus record sees them; a long run keeps none
    // Register layout: the 1024 output bytes come first and the 1024 input bytes follow.
    regs_ = board_->registers();
    // The hook is installed here, but g_tracer is only set in ready. Mappings made during init are
    // therefore not watched, while mappings made in the traced cycles are.
    rtt32SimSetMapHook(watchMapping);
    return true;
  }
  // For a native library with tracing, the page tracer is made here, after init, and the PCI
  // window is watched when the board uses PCI; failing that fails the run. For a DLL, the emulator
  // records the accesses instead, given the PCI window address or 0.
  bool ready(std::FILE*) override {
    if (traced_ && !opt_.dll) {
      tracer_ = std::make_unique<trace::PageTracer>();
      g_tracer = tracer_.get();
      if (kind_.usePci != 0 && !tracer_->watch(reinterpret_cast<void*>(board_->pciWindow()), 4096, trace::Kind::Pci)) {
        std::fprintf(stderr, "iodrv-sim: the PCI window is not traced: %s\n", tracer_->error().c_str());
        return false;
      }
    }
#if IODRV_HAVE_EMU
    if (traced_ && opt_.dll)
      driver_.dll()->recordAccesses(kind_.usePci != 0 ? static_cast<std::uint32_t>(board_->pciWindow()) : 0);
#endif
    return true;
  }
  // Host bytes 0..1023 map to the input registers. For example, byte 5 maps to regs_[1029]. Byte
  // 1024 and up gives null, and that stimulus setting is skipped.
  std::uint8_t* inputByte(std::uint64_t byte) override {
    return byte < kFpgaBytes ? regs_ + kFpgaBytes + byte : nullptr;
  }
  bool traced() const override { return traced_; }
  bool bus() const override { return traced_; }
  // Taken after this cycle's stimulus and before the driver runs. before_ feeds bound().
  // inputsSeen_ keeps the inputs the driver saw even when a loopback later overwrites the
  // registers.
  void beforeCycle() override {
    std::memcpy(before_, regs_, sizeof before_);
    std::memcpy(inputsSeen_, regs_ + kFpgaBytes, sizeof inputsSeen_);
  }
  void arm() override {
    if (tracer_) tracer_->arm();
  }
  // The refusal text is copied out; a false return makes runDriver stop at this cycle with 1.
  bool disarm(std::string& refusal) override {
    if (!tracer_) return true;
    tracer_->disarm();
    if (!tracer_->refused()) return true;
    refusal = tracer_->refusal();
    return false;
  }
  trace::LowerBound bound() const override { return loadLowerBound(kind_, opt_.costs, ops_, before_, regs_); }
  // The fault floor is measured only when timing cycles follow. The tracer is then destroyed, so
  // the timing cycles run without page traps.
  void afterTracing(trace::Stats& stats, bool timing) override {
    if (tracer_ && timing) stats.setFaultFloorNanos(tracer_->faultFloorNanos(4000));
    g_tracer = nullptr;
    tracer_.reset();
  }
  void loopback() override { board_->loopback(); }
  // Marks each 16-bit word that any op touches. For example, an op on bytes 3..6 marks words 1, 2
  // and 3. Bytes at 1024 and beyond are skipped. Output words point at the live registers; input
  // words point at the inputsSeen_ snapshot.
  std::vector<WaveSignal> signals() override {
    bool inWord[512] = {}, outWord[512] = {};
    for (const LoadOp& op : ops_) {
      bool* words = op.dir == LoadOp::In ? inWord : outWord;
      for (std::uint64_t a = op.firstByte(); a < op.firstByte() + op.byteCount() && a < kFpgaBytes; ++a)
        words[a / 2] = true;
    }
    std::vector<WaveSignal> s;
    char name[32];
    for (std::uint32_t k = 0; k < 512; ++k) {
      if (outWord[k]) {
        std::snprintf(name, sizeof name, "out_w%03u", k);
        s.push_back({name, 16, regs_ + 2 * k});
      }
      if (inWord[k]) {
        std::snprintf(name, sizeof name, "in_w%03u", k);
        s.push_back({name, 16, inputsSeen_ + 2 * k});
      }
    }
    return s;
  }
  // Inputs: what the driver put in the host's buffer. Outputs: what reached
  // the FPGA's output registers, '--' where the load names bytes past them.
  void printOp(std::FILE* out, const LoadOp& op, const std::uint8_t* buffer) override {
    if (op.dir == LoadOp::In) {
      if (op.bit)
        printBit(out, "in bit", op.address, (buffer[0] >> (op.address % 8)) & 1);
      else
        printBytes(out, "in", op.address, std::vector<int>(buffer, buffer + op.size));
      return;
    }
    // -1 marks a byte past the output registers. For example, bit address 8200 is byte 1025 and
    // prints "-".
    const auto reg = [&](std::uint64_t a) { return a < kFpgaBytes ? static_cast<int>(regs_[a]) : -1; };
    if (op.bit) {
      const int v = reg(op.address / 8);
      printBit(out, "out bit", op.address, v < 0 ? -1 : (v >> (op.address % 8)) & 1);
      return;
    }
    std::vector<int> bytes(op.size);
    for (std::uint32_t i = 0; i < op.size; ++i) bytes[i] = reg(std::uint64_t{op.address} + i);
    printBytes(out, "out", op.address, bytes);
  }
  void printImage(std::FILE* out) override {
    // Prints both register banks in full, 1024 bytes each, independent of the load.
    printBytes(out, "outputs", 0, std::vector<int>(regs_, regs_ + kFpgaBytes));
    printBytes(out, "inputs", 0, std::vector<int>(regs_ + kFpgaBytes, regs_ + 2 * kFpgaBytes));
  }
  void describe(RunInfo& info) const override { info.board = kind_.name; }

 private:
  std::string dir_;
  const BoardKind& kind_;
  bool traced_;
  std::unique_ptr<SimBoard> board_;
  std::unique_ptr<trace::PageTracer> tracer_;
  std::uint8_t* regs_ = nullptr;
  std::uint8_t before_[kFpgaBytes] = {};
  std::uint8_t inputsSeen_[kFpgaBytes] = {};
};

// halvex on a Profibus net: each slave's inputs and outputs in the process area.
class HalvexWorld : public World {
 public:
  // bus: run the master and the slaves (--bus; not for the native library
  // timed beside a DLL, whose timing cycles run no bus).
  HalvexWorld(const Options& opt, LoadedDriver& driver, bool bus)
      : World(opt, driver), net_(*opt.loadedNet), bus_(bus) {
    // A load file wins. Otherwise each slave gets one input op and one output op covering its
    // whole range, with bits converted to bytes. For example, inStart 64 and inBits 16 give an
    // input op at byte 8 of 2 bytes. A slave with no input or output bits gets no op for that
    // side.
    if (!opt.loadFile.empty()) {
      ops_ = opt.load;
      return;
    }
    // Without a load file: each slave's inputs and outputs as one block.
    for (const NetSlave& s : net_.slaves) {
      if (s.inBits != 0) ops_.push_back({LoadOp::In, false, s.inStart / 8, s.inBits / 8});
      if (s.outBits != 0) ops_.push_back({LoadOp::Out, false, s.outStart / 8, s.outBits / 8, LoadOp::Count});
    }
  }
  bool setUp(std::string&) override { return true; }
  // The host log is cleared first, so the printed log holds only what the configuration calls
  // wrote. Each module is configured with its slave index. The process area is taken from table
  // word 244 only after ConfigureDevice, and the bus is started after that, because startBus reads
  // the bus parameters from the area.
  bool ready(std::FILE* text) override {
    SimHost& host = driver_.host;
    host.log.clear();
    driver_.IODrvFctStartConfigureIONet(0);
    for (std::size_t i = 0; i < net_.slaves.size(); ++i)
      driver_.IODrvFctConfigureModule(static_cast<std::int32_t>(i), &net_.slaves[i].record, 0);
    driver_.IODrvFctDoneConfigureIONet(0);
    driver_.IODrvFctConfigureDevice(&net_.busDesc, 0);
    area_ = reinterpret_cast<ProcessArea*>(driver_.word(244));
    if (bus_ && !startBus()) return false;
    if (text == nullptr) return true;
    std::fprintf(text, "-- configuration of %s\n%s", opt_.net.c_str(), host.log.c_str());
    std::fprintf(text, "-- configured records\n");
    // Records are listed in order until MAX_MODULES or the first record whose ucInUse is not 0xFF.
    for (int i = 0; i < MAX_MODULES && area_->aModule[i].ucInUse == 0xFF; ++i) {
      const ModuleRecord& r = area_->aModule[i];
      std::fprintf(text,
                   "  [%d] station %-3d ident 0x%04x  inputs %u bytes, outputs %u bytes, user_prm %u, cfg %u, status "
                   "0x%02x\n",
                   i, r.ucTag, r.usIdentNumber, r.ucInputBytes, r.ucOutputBytes, r.usUserPrmLen, r.usCfgLen,
                   r.ucStationStatus);
    }
    return true;
  }
  // With the bus the field is the slaves: a setting goes into the slave's
  // inputs, which reach the area by Data_Exchange.
  std::uint8_t* inputByte(std::uint64_t byte) override {
    std::uint32_t offset = 0;
    const int s = slaveHolding(net_, true, byte, 1, offset);
    if (s < 0) return nullptr;
    return master_ ? slaves_[static_cast<std::size_t>(s)]->inputs() + offset : area_->aModule[s].abInputs + offset;
  }
  // With the bus the slaves echo (when the run loops back) instead.
  void loopback() override {
    if (!master_) loopbackArea(*area_);
  }
  // The master is told the outputs were written, then runs --bus-cycles bus cycles. The fewest and
  // most bit times of any one bus cycle are tracked for the report.
  void afterCycle() override {
    if (!master_) return;
    master_->outputs_written();
    for (std::uint64_t k = 0; k < opt_.busCycles; ++k) {
      master_->cycle();
      ++busCycles_;
      const std::uint64_t bits = master_->last_cycle_bits();
      if (bits > maxCycleBits_) maxCycleBits_ = bits;
      if (bits < minCycleBits_) minCycleBits_ = bits;
    }
  }
  void report(std::FILE* text, RunInfo& info) override;
  void printStatistics(std::FILE* text) override { std::fputs(busStatistics_.c_str(), text); }
  std::vector<WaveSignal> signals() override {
    std::vector<WaveSignal> s;
    // Per slave its state (dp::SlaveState) and its requests so far (the
    // low 16 bits), as the master writes them into abReserved.
    for (std::size_t i = 0; master_ && i < net_.slaves.size(); ++i) {
      const std::string st = "st" + std::to_string(net_.slaves[i].station);
      s.push_back({st + "_state", 8, area_->aModule[i].abReserved + dp::status::STATE});
      s.push_back({st + "_requests", 16, area_->aModule[i].abReserved + dp::status::REQUESTS});
    }
    for (std::size_t i = 0; i < net_.slaves.size(); ++i) {
      const NetSlave& n = net_.slaves[i];
      const std::string st = "st" + std::to_string(n.station);
      for (std::uint32_t b = 0; b < n.inBits / 8; ++b)
        s.push_back({st + "_in" + std::to_string(b), 8, area_->aModule[i].abInputs + b});
      for (std::uint32_t b = 0; b < n.outBits / 8; ++b)
        s.push_back({st + "_out" + std::to_string(b), 8, area_->aModule[i].abOutputs + b});
    }
    return s;
  }
  // Each op with the station of the slave that served it (the one halvex
  // finds first); inputs from the host's buffer, outputs from the slave's
  // output bytes in the process area.
  void printOp(std::FILE* out, const LoadOp& op, const std::uint8_t* buffer) override {
    const bool in = op.dir == LoadOp::In;
    std::uint32_t offset = 0;
    const int s = slaveHolding(net_, in, op.firstByte(), op.byteCount(), offset);
    const std::string label = std::string(in ? "in" : "out") + (op.bit ? " bit" : "");
    if (s < 0) {
      if (op.bit)
        printBit(out, label, op.address, -1,
                 std::string(" (no slave holds it: nothing ") + (in ? "read)" : "written)"));
      else
        std::fprintf(out, "  %-9s @%-5u -- no slave holds bytes %u..%llu: nothing %s\n", label.c_str(), op.address,
                     op.address, static_cast<unsigned long long>(std::uint64_t{op.address} + op.size - 1),
                     in ? "read" : "written");
      return;
    }
    const std::string station = "st" + std::to_string(net_.slaves[static_cast<std::size_t>(s)].station);
    // Inputs come from the host's buffer; outputs come from the slave's record in the area at the
    // offset slaveHolding gave.
    const std::uint8_t* area = in ? buffer : area_->aModule[s].abOutputs + offset;
    if (op.bit)
      printBit(out, label, op.address, (area[0] >> (op.address % 8)) & 1, " (" + station + ")");
    else
      printBytes(out, label + " " + station, op.address, std::vector<int>(area, area + op.size));
  }
  void printImage(std::FILE* out) override {
    for (std::size_t i = 0; i < net_.slaves.size(); ++i) {
      const NetSlave& n = net_.slaves[i];
      const std::string st = "st" + std::to_string(n.station);
      const ModuleRecord& r = area_->aModule[i];
      printBytes(out, st + " in", n.inStart / 8, std::vector<int>(r.abInputs, r.abInputs + n.inBits / 8));
      printBytes(out, st + " out", n.outStart / 8, std::vector<int>(r.abOutputs, r.abOutputs + n.outBits / 8));
    }
  }
  void describe(RunInfo& info) const override { info.net = opt_.net; }

 private:
  bool startBus();

  const ProfibusNet& net_;
  bool bus_;
  ProcessArea* area_ = nullptr;
  // The bus (--bus): the modeled line, the net's slaves on it, the master
  // on the area.
  std::unique_ptr<world::ModeledLine> line_;
  std::vector<std::unique_ptr<world::DpSlave>> slaves_;
  std::unique_ptr<dp::Master> master_;
  std::uint32_t baud_ = 0;
  std::string busStatistics_;
  // minCycleBits_ starts at the largest value so that the first bus cycle sets it. report turns it
  // to 0 when no bus cycle ran.
  std::uint64_t busCycles_ = 0, maxCycleBits_ = 0, minCycleBits_ = ~std::uint64_t{0};
};

// The master on the address halvex reports (as IODrvFctGetIORange gives
// it), at the baud rate of the net's bus parameter set; what it reports at
// start-up goes to standard error.
bool HalvexWorld::startBus() {
  // The baud rate code in ulBusParam3 picks the timing; a code with no timing leaves the bus
  // unstarted and makes ready fail.
  const dp::BusTiming* t = dp::timing_for_code(area_->ulBusParam3);
  if (t == nullptr) {
    std::fprintf(stderr, "iodrv-sim: --bus: the net's baud rate code %u has no bus timing\n",
                 static_cast<unsigned>(area_->ulBusParam3));
    return false;
  }
  baud_ = t->baud;
  line_ = std::make_unique<world::ModeledLine>(baud_);
  line_->keep_log = false;  // a long run keeps no telegrams
  // One modeled slave per net slave, in the net's order, so slaves_[i] and area_->aModule[i]
  // describe the same station. Slaves echo only when the run loops back.
  for (const NetSlave& n : net_.slaves) {
    slaves_.push_back(std::make_unique<world::DpSlave>(world::slave_config(n)));
    slaves_.back()->echo = opt_.loopback();
    line_->attach(*slaves_.back());
  }
  master_ = std::make_unique<dp::Master>(area_, *line_);
  master_->start();
  for (const std::string& m : master_->messages) std::fprintf(stderr, "iodrv-sim: halvex: bus: %s\n", m.c_str());
  return true;
}

// Little-endian. For example, the bytes 01 02 00 00 give 0x201 = 513.
std::uint32_t u32At(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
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

// Per slave its state and counters as the master wrote them into the
// record's abReserved, and what the slave holds; the bus cycle in modeled
// time beside its floor.
void HalvexWorld::report(std::FILE* text, RunInfo& info) {
  if (!master_) return;
  const auto us = [&](std::uint64_t bits) { return static_cast<double>(bits) * 1e6 / baud_; };
  // TID1 from the net's set-up time (the area's header) and the rate's
  // quiet time, as the bus parameters give them: 35 + 2 TSET + TQUI.
  dp::BusTiming t = *dp::timing_for_code(area_->ulBusParam3);
  t.tset = area_->ucBusParam11;
  const std::uint64_t tid1 = dp::tid1(t);
  std::uint64_t floor = 0;
  // The floor is the sum of one data exchange per slave at the slave's input and output sizes, its
  // minimum Tsdr and TID1.
  for (const NetSlave& n : net_.slaves)
    floor += world::exchange_floor_bits(n.inBits / 8, n.outBits / 8, n.minTsdr, tid1);
  const std::uint64_t last = master_->last_cycle_bits();
  if (busCycles_ == 0) minCycleBits_ = 0;
  char b[512];
  std::string js = "{\"baud\":" + std::to_string(baud_) +
                   ",\"busCyclesPerPlcCycle\":" + std::to_string(opt_.busCycles) +
                   ",\"busCycles\":" + std::to_string(busCycles_) +
                   ",\"masterAddress\":" + std::to_string(master_->address()) + ",\"startUpReport\":[";
  // The master's start-up messages become a JSON array of strings, comma-separated after the
  // first.
  for (std::size_t i = 0; i < master_->messages.size(); ++i) js += (i ? "," : "") + jsonText(master_->messages[i]);
  std::snprintf(b, sizeof b,
                "],\"cycleBits\":{\"last\":%llu,\"min\":%llu,\"max\":%llu},\"floorBits\":%llu,\"tid1Bits\":%llu,"
                "\"slaves\":[",
                static_cast<unsigned long long>(last), static_cast<unsigned long long>(minCycleBits_),
                static_cast<unsigned long long>(maxCycleBits_), static_cast<unsigned long long>(floor),
                static_cast<unsigned long long>(tid1));
  js += b;
  if (text != nullptr) {
    std::fprintf(text, "-- bus (master at station %u, %u bit/s, %llu bus cycles, %llu after each PLC cycle)\n",
                 master_->address(), baud_, static_cast<unsigned long long>(busCycles_),
                 static_cast<unsigned long long>(opt_.busCycles));
  }
  // The bus cycle beside its floor, in the statistics (--stats shows them).
  std::snprintf(b, sizeof b,
                "  bus cycle, last        %llu bit times = %.1f us (modeled, %u bit/s)\n"
                "  bus cycle, min..max    %llu..%llu bit times\n"
                "  floor                  %llu bit times = %.1f us (every slave in data exchange: request\n"
                "                         and answer characters, Tsdr, TID1 %llu)\n"
                "  last against floor     %.3f\n",
                static_cast<unsigned long long>(last), us(last), baud_, static_cast<unsigned long long>(minCycleBits_),
                static_cast<unsigned long long>(maxCycleBits_), static_cast<unsigned long long>(floor), us(floor),
                static_cast<unsigned long long>(tid1), floor ? static_cast<double>(last) / floor : 0.0);
  // Kept for printStatistics, which runDriver calls after the timing statistics.
  busStatistics_ = b;
  // The counters are read from the bytes the master wrote into abReserved, four bytes
  // little-endian each. The slave's own counts and outputs are read from the modeled slave.
  for (std::size_t i = 0; i < net_.slaves.size(); ++i) {
    const NetSlave& n = net_.slaves[i];
    const std::uint8_t* r = area_->aModule[i].abReserved;
    const auto state = static_cast<dp::SlaveState>(r[dp::status::STATE]);
    const std::uint32_t req = u32At(r + dp::status::REQUESTS), ret = u32At(r + dp::status::RETRIES),
                        to = u32At(r + dp::status::TIMEOUTS), fe = u32At(r + dp::status::FRAME_ERRORS),
                        lost = u32At(r + dp::status::TIMES_LOST), dx = u32At(r + dp::status::DATA_EXCHANGES);
    const world::DpSlave& sl = *slaves_[i];
    std::snprintf(b, sizeof b,
                  "%s{\"station\":%d,\"state\":\"%s\",\"live\":%s,\"diag\":[%u,%u,%u,%u,%u,%u],\"requests\":%u,"
                  "\"retries\":%u,\"timeouts\":%u,\"frameErrors\":%u,\"timesLost\":%u,\"dataExchanges\":%u,"
                  "\"slaveDataExchanges\":%u,\"watchdogExpiries\":%u,\"outputsAtSlave\":[",
                  i ? "," : "", n.station, dp::slave_state_name(state), r[dp::status::LIVE] ? "true" : "false",
                  r[dp::status::DIAG], r[dp::status::DIAG + 1], r[dp::status::DIAG + 2], r[dp::status::DIAG + 3],
                  r[dp::status::DIAG + 4], r[dp::status::DIAG + 5], req, ret, to, fe, lost, dx, sl.data_exchanges,
                  sl.watchdog_expiries);
    js += b;
    // Piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a literal plus a
    // temporary string.
    for (std::uint32_t k = 0; k < n.outBits / 8; ++k) {
      if (k != 0) js += ',';
      js += std::to_string(sl.outputs()[k]);
    }
    js += "]}";
    // The JSON entry for each slave is finished before this point, so info.bus is complete even
    // when no text is printed.
    if (text == nullptr) continue;
    std::fprintf(text,
                 "  st%-3d %-11s requests %u, retries %u, timeouts %u, frame errors %u, times lost %u, "
                 "data exchanges %u; diag %02x %02x %02x %02x %02x %02x\n",
                 n.station, dp::slave_state_name(state), req, ret, to, fe, lost, dx, r[dp::status::DIAG],
                 r[dp::status::DIAG + 1], r[dp::status::DIAG + 2], r[dp::status::DIAG + 3], r[dp::status::DIAG + 4],
                 r[dp::status::DIAG + 5]);
    // A slave the master never started also gets the master's explanation for it.
    if (state == dp::SlaveState::not_started)
      std::fprintf(text, "        %s\n", master_->describe(static_cast<int>(i)).c_str());
    printBytes(text, "at slave", n.outStart / 8, std::vector<int>(sl.outputs(), sl.outputs() + n.outBits / 8));
  }
  info.bus = js + "]}";
}

// The halvex bus runs only with --bus and tracing. The native comparison run passes trace false,
// so it runs no bus.
std::unique_ptr<World> makeWorld(const Options& opt, bool fpga, LoadedDriver& driver, const char* dir, bool trace) {
  if (fpga) return std::make_unique<QmxdrvWorld>(opt, driver, dir, trace);
  return std::make_unique<HalvexWorld>(opt, driver, opt.bus && trace);
}

// Untraced timed cycles from cycle first on, count of them (scaled down
// when they would take too long and their count was not given).
std::uint64_t timeCycles(const Options& opt, const char* name, World& world, LoadRunner& runner, std::uint64_t first,
                         std::uint64_t count, bool scale, trace::CpuSamples& samples, Progress* progress,
                         std::uint64_t done) {
  // The scale check happens once, either at cycle 10 or once a quarter of the budget (0.5 s) has
  // passed. If the cost per cycle times the count exceeds 2 s and the count was not given, the
  // count drops to about one second's worth but never below the cycles already begun. For example,
  // at 5 ms per cycle, 10000 cycles (50 s) become max(11, 200) = 200. A given count is only warned
  // about.
  const std::uint64_t start = wallNanos();
  bool decided = !scale;
  for (std::uint64_t i = 0; i < count; ++i) {
    // After 10 cycles, or half a second of them, the count is looked at once.
    const std::uint64_t spent = wallNanos() - start;
    if (!decided && i > 0 && (i == 10 || spent > kTimingBudgetNanos / 4)) {
      decided = true;
      const std::uint64_t per = spent / i;
      if (per > 0 && per * count > kTimingBudgetNanos) {
        const double seconds = static_cast<double>(per * count) / 1e9;
        if (!opt.timingCyclesGiven) {
          const std::uint64_t fewer = std::max<std::uint64_t>(i + 1, 1'000'000'000 / per);
          std::fprintf(stderr,
                       "iodrv-sim: %s: %llu timing cycles, not %llu: %llu would take about %.1f s here "
                       "(--timing-cycles N chooses)\n",
                       name, static_cast<unsigned long long>(fewer), static_cast<unsigned long long>(count),
                       static_cast<unsigned long long>(count), seconds);
          count = fewer;
        } else {
          std::fprintf(stderr, "iodrv-sim: %s: %llu timing cycles take about %.1f s here\n", name,
                       static_cast<unsigned long long>(count), seconds);
        }
        // The progress total follows the new count, so its "left" estimate stays right.
        if (progress != nullptr) progress->setTotal(done + count);
      }
    }
    // Only the runner's calls are timed. The loopback comes after the sample, so its cost is not
    // in it.
    const std::uint64_t t0 = threadNanos();
    runner.run(first + i, false);
    samples.add(threadNanos() - t0);
    if (opt.loopback()) world.loopback();
    if (progress != nullptr) progress->tick(done + i + 1);
  }
  // Returns the number of cycles actually run, which may be smaller than requested; runDriver uses
  // it for the native comparison.
  return count;
}

}  // namespace

std::vector<std::string> loadWarnings(const Options& opt, bool qmxdrv) {
  std::vector<std::string> w;
  const std::string who = qmxdrv ? "qmxdrv: " : "halvex: ";
  for (const LoadOp& op : opt.load) {
    if (op.line == 0) continue;  // the built-in load
    const std::string where = opt.loadFile + ":" + std::to_string(op.line) + ": " + op.text() + ": ";
    const bool in = op.dir == LoadOp::In;
    if (qmxdrv) {
      const std::uint64_t end = op.firstByte() + op.byteCount();
      if (end > kFpgaBytes)
        w.push_back(who + where + (op.firstByte() >= kFpgaBytes ? "lies" : "reaches") + " beyond the FPGA's 1024 " +
                    (in ? "input" : "output") + " bytes (0..1023); no " + (in ? "input" : "output") +
                    " register holds bytes " + std::to_string(std::max(op.firstByte(), kFpgaBytes)) + ".." +
                    std::to_string(end - 1) + (in ? "" : ", so the cycle view shows -- there"));
    } else if (opt.loadedNet) {
      std::uint32_t offset = 0;
      if (slaveHolding(*opt.loadedNet, in, op.firstByte(), op.byteCount(), offset) < 0)
        w.push_back(who + where + "no slave's " + (in ? "input" : "output") +
                    " range holds the whole request, so halvex " + (in ? "reads" : "writes") + " nothing for it");
    }
  }
  // Stimulus settings are checked for a cycle past the run and for a byte no input holds. Either
  // setting is then ignored by the cycle loop.
  for (const Stimulus& s : opt.stimulus) {
    const std::string where = opt.inputsFile + ":" + std::to_string(s.line) + ": ";
    if (s.cycle > opt.cycles)
      w.push_back(who + where + "cycle " + std::to_string(s.cycle) + " is past the run's " +
                  std::to_string(opt.cycles) + " cycles: the setting is ignored");
    std::uint32_t offset = 0;
    if (qmxdrv ? s.byte() >= kFpgaBytes : opt.loadedNet && slaveHolding(*opt.loadedNet, true, s.byte(), 1, offset) < 0)
      w.push_back(who + where + "input byte " + std::to_string(s.byte()) +
                  (qmxdrv ? " is beyond the FPGA's 1024 input bytes" : " is in no slave's input range") +
                  ": the setting is ignored");
  }
  return w;
}

bool readyToRun(LoadedDriver& driver) {
  if (!driver.loaded()) {
    std::fprintf(stderr, "iodrv-sim: %s\n", driver.error().c_str());
    return false;
  }
  // Each DLL entry call that reports a fault is named on standard error by its table offset; calls
  // without a fault print nothing.
  driver.afterDllCall = [](std::size_t offset, const std::string& fault, bool) {
    if (!fault.empty())
      std::fprintf(stderr, "iodrv-sim: the entry at table offset %zu faulted: %s\n", offset, fault.c_str());
  };
  return true;
}

int runDriver(const Options& opt, const char* name, RunOutputs& outputs) {
  std::FILE* text = opt.text();
  const bool full = !opt.statsOnly;
  const bool fpga = std::strcmp(name, "qmxdrv") == 0;
  const std::string path = opt.dll ? opt.dllDir + "/" + name + ".dll" : opt.libDir + "/" + name + ".so";
  std::fprintf(text, "== %s (%s%s)\n", name, path.c_str(), opt.dll ? ", on the emulated i386 CPU" : "");
  LoadedDriver driver(path);
  if (!readyToRun(driver)) return 1;
  std::unique_ptr<TempFolder> folder;
  // The folder exists only for qmxdrv. It is declared before the world, so it is destroyed after
  // it. The native comparison world reuses the same folder.
  if (fpga) {
    folder = std::make_unique<TempFolder>();
    if (folder->path() == nullptr) {
      std::fprintf(stderr, "iodrv-sim: cannot make a folder for the configuration file\n");
      return 1;
    }
  }
  std::unique_ptr<World> world = makeWorld(opt, fpga, driver, fpga ? folder->path() : nullptr, true);
  std::string error;
  if (!world->setUp(error)) {
    std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
    return 1;
  }
  if (fpga && full) {
    const BoardKind& kind = *findBoard(opt.board);
    std::fprintf(text, "board: %s (%s)\n", kind.name, kind.description);
  }
  // init runs after setUp, because the world has to install the board, ports and hooks first.
  const std::int32_t rc = driver.init();
  if (full) {
    std::fprintf(text, "-- driver log (IODrvInit returned %d)\n%s", rc, driver.host.log.c_str());
    // The table words are read by byte offset: 0, 212, 224 + 4i, 244 and 264. At most
    // IODRV_MAX_DEVICE_FLAGS flags are listed, and no more than the device count.
    const auto count = static_cast<std::int32_t>(driver.word(212));
    std::fprintf(text, "-- table words\n  ulInterfaceVersion  %u\n  lDeviceCount        %d\n",
                 static_cast<unsigned>(driver.word(0)), count);
    for (int i = 0; i < IODRV_MAX_DEVICE_FLAGS && i < count; ++i)
      std::fprintf(text, "  alDeviceFlags[%d]    %d\n", i, static_cast<std::int32_t>(driver.word(224 + 4 * i)));
    std::fprintf(text, "  ulIOOffset          0x%lx\n  ulIOSize            %lu\n",
                 static_cast<unsigned long>(driver.word(244)), static_cast<unsigned long>(driver.word(264)));
  }
  // A driver that did not start may have left its entries empty: no cycle
  // is run through them.
  if (rc != 1) {
    std::fprintf(stderr, "iodrv-sim: %s: IODrvInit returned %d: the driver did not start, so no cycle is run\n", name,
                 rc);
    return 1;
  }
  // ready only after a successful init: halvex reads the area from the table, and qmxdrv creates
  // its tracer here.
  if (!world->ready(full ? text : nullptr)) return 1;

  trace::Stats stats(opt.costs);
  LoadRunner runner(driver, world->load(), stats);
  const bool traced = world->traced();
  trace::reserve(1 << 16);
  std::unique_ptr<Waveform> wave;
  if (outputs.vcd.isOpen()) {
    wave = std::make_unique<Waveform>(outputs.vcd.file(), outputs.vcd.path(), opt.vcdAccesses, opt.periodMicros,
                                      world->bus(), world->signals());
    std::uint64_t words = 0;
    // The load is counted in 16-bit words, rounding up. For example, 3 bytes count as 2 words. The
    // estimate only triggers a warning above 100 MB; the run continues regardless.
    for (const LoadOp& op : world->load()) words += (op.byteCount() + 1) / 2;
    const std::uint64_t bytes = wave->estimateBytes(opt.cycles, words);
    if (bytes > kVcdWarnBytes)
      std::fprintf(stderr,
                   "iodrv-sim: warning: %s may grow to about %llu MB (%llu cycles of %zu signals, estimated "
                   "as if every signal changed in every cycle)\n",
                   outputs.vcd.path().c_str(), static_cast<unsigned long long>(bytes / 1'000'000),
                   static_cast<unsigned long long>(opt.cycles), world->signals().size());
  }

  // The total covers both the shown cycles and the timing cycles, which report into the same
  // display.
  Progress progress(name, opt.cycles + opt.timingCycles);
  const std::vector<Stimulus>& stim = opt.stimulus;
  std::size_t nextSetting = 0;
  for (std::uint64_t c = 1; c <= opt.cycles; ++c) {
    // Settings are consumed in list order, so they must be sorted by cycle. A setting whose cycle
    // is at or below c is applied at the start of cycle c (a cycle 0 setting applies before cycle
    // 1). A setting with no input byte is skipped.
    for (; nextSetting < stim.size() && stim[nextSetting].cycle <= c; ++nextSetting)
      if (std::uint8_t* p = world->inputByte(stim[nextSetting].byte())) *p = stim[nextSetting].apply(*p);
    // The order matters: snapshot, clear records, recording on, arm, run. This way only the
    // driver's own accesses during run() land in the records and in the traced CPU time.
    world->beforeCycle();
    trace::clearRecords();
    if (traced) trace::setRecording(true);
    world->arm();
    const std::uint64_t t0 = threadNanos();
    runner.run(c, true);
    if (traced) stats.addTracedCpuNanos(threadNanos() - t0);
    std::string refusal;
    const bool clean = world->disarm(refusal);
    // Recording stops before afterCycle, so the halvex master's bus cycles are not recorded as
    // driver accesses.
    trace::setRecording(false);
    world->afterCycle();
    if (!clean) {
      progress.clear();
      std::fprintf(stderr, "iodrv-sim: cycle %llu: %s\n", static_cast<unsigned long long>(c), refusal.c_str());
      return 1;
    }
    // The records are read only after a clean disarm, and are fed to the statistics with the
    // world's lower bound and the dropped count.
    const trace::BusAccess* acc = trace::recorded();
    const std::size_t n = trace::recordedCount();
    stats.addCycle(acc, n, world->bound());
    stats.noteDropped(trace::droppedCount());
    if (wave) {
      wave->cycle(acc, n, opt.costs);
      if (!wave->ok(error)) {
        progress.clear();
        std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
        outputs.vcd.discard();
        return 1;
      }
    }
    // Only the first and last cycles are printed, each with at most 200 accesses.
    if (full && opt.show != Show::None && (c == 1 || c == opt.cycles)) {
      std::fprintf(text, "-- cycle %llu\n", static_cast<unsigned long long>(c));
      for (std::size_t i = 0; i < world->load().size(); ++i) world->printOp(text, world->load()[i], runner.data(i));
      if (traced) {
        std::fprintf(text, "  bus accesses of this cycle: %zu\n", n);
        for (std::size_t i = 0; i < n && i < 200; ++i) std::fprintf(text, "    %s\n", trace::toText(acc[i]).c_str());
      }
      if (opt.show == Show::All) world->printImage(text);
    }
    // Loopback comes after printing, so the printed cycle shows what the driver left, and the
    // echoed values reach the next cycle's inputs.
    if (opt.loopback()) world->loopback();
    progress.tick(c);
  }
  // Ends tracing before the timing cycles. The fault floor is asked for only when there are timing
  // cycles.
  world->afterTracing(stats, opt.timingCycles > 0);
  RunInfo info;
  world->report(full ? text : nullptr, info);
  if (wave && !wave->finish(error)) {
    std::fprintf(stderr, "iodrv-sim: %s\n", error.c_str());
    outputs.vcd.discard();
    return 1;
  }
  if (traced && full)
    std::fprintf(
        text, "-- tracing: %s\n",
        opt.dll ? "the emulator's memory hooks" : "page traps, each instruction emulated in the fault handler");

  untraced(driver);
  const std::uint64_t storesBefore = callbackStores(driver);
  trace::CpuSamples& samples = stats.cpuSamples();
  const std::uint64_t timed =
      timeCycles(opt, name, *world, runner, opt.cycles + 1, opt.timingCycles, true, samples, &progress, opt.cycles);
  // The count of stores made by the timing cycles alone; it is 0 for a native library.
  const std::uint64_t timedCallbackStores = callbackStores(driver) - storesBefore;
  progress.clear();
  std::fputs(stats.text(traced).c_str(), text);
  world->printStatistics(text);

  info.driver = name;
  info.library = path;
  info.dll = opt.dll;
  info.traced = traced;
  info.timingCycles = timed;
  world->describe(info);
  // The native library gets an untraced world on the same folder and load. One warm-up cycle runs
  // first, then exactly as many cycles as the DLL ran, without scaling or progress. The quantiles
  // are in nanoseconds, so /1000 gives medians in microseconds, and the ratio is DLL median over
  // native median.
  if (opt.dll && samples.count() != 0) {
    // The DLL's cost beside its floor: the native library, same board, same
    // load, same number of untraced cycles, in this process right after.
    LoadedDriver lib(opt.libDir + "/" + name + ".so");
    std::unique_ptr<World> w = makeWorld(opt, fpga, lib, fpga ? folder->path() : nullptr, false);
    trace::CpuSamples ns;
    if (lib.loaded() && w->setUp(error) && lib.init() == 1 && w->ready(nullptr)) {
      trace::Stats unused(opt.costs);
      LoadRunner r(lib, w->load(), unused);
      r.run(opt.cycles + 1, false);  // maps the window
      timeCycles(opt, name, *w, r, opt.cycles + 1, timed, false, ns, nullptr, 0);
    }
    // A native library that could not be loaded, set up, started or readied leaves no samples, and
    // the run returns 1.
    if (ns.count() == 0) {
      std::fprintf(stderr, "iodrv-sim: the native %s.so could not be timed beside the DLL\n", name);
      return 1;
    }
    const double dll = samples.quantile(0.5) / 1000, nat = ns.quantile(0.5) / 1000;
    std::fprintf(text,
                 "  native, same run       median %.2f us per cycle (%s.so, same board and load, %llu untraced "
                 "cycles)\n"
                 "  DLL against native     %.1f times (median against median)\n"
                 "  DLL stack and data     %.0f guest stores per cycle (each a callback of the emulator)\n",
                 nat, name, static_cast<unsigned long long>(ns.count()), dll / nat,
                 static_cast<double>(timedCallbackStores) / static_cast<double>(samples.count()));
  }
  // The JSON is written only after all statistics, including the native comparison, are in place.
  if (outputs.json.isOpen()) std::fprintf(outputs.json.file(), "%s\n", runJson(opt, info, stats).c_str());
  return 0;
}
