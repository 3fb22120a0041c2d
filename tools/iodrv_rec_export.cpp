/*
 * Turns a recording-proxy capture into iodrv-sim's input files by reading it twice as a stream.
 * The first read feeds each record to a Walk. The Walk counts the cycles, keeps the shapes of
 * cycle 1's calls, finds the first cycle that cannot be exported, and keeps the configuration
 * records a halvex net is built from. makeNet and moduleLine write those records as a .net and
 * return each module's input byte ranges. The second read replays each exportable cycle's calls,
 * matched to ops in reads-first order. It turns output bytes into set lines when they change and
 * input bits into stimulus lines when they change, and stops before either file would pass its
 * limits. What the files cannot say is collected in out.notes, and a refusal goes in out.error.
 */
#include "iodrv_rec_export.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "profibus/halvex.h"
#include "world/load.h"
#include "world/profibus_net.h"

namespace rec {

namespace {

using capture::Blob;
using capture::Record;

// The FPGA's input bytes: a stimulus setting past them is ignored.
constexpr std::uint64_t kFpgaInputBytes = 1024;
// The largest block a load op takes, the last cycle a load or stimulus names.
constexpr std::uint32_t kMaxOpBytes = 65536;
// endCycle ends the export before any cycle numbered above this.
constexpr std::uint64_t kMaxCycles = 10'000'000;

// Writes two lower-case hex digits per byte with no separator; for example, the bytes 0x0B, 0xA0
// give "0ba0". The set lines of the load use this form.
std::string hexRun(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// "0B,1F,02" without the trailing zeros; empty when all are zero.
std::string hexList(const std::vector<std::uint8_t>& bytes) {
  // Trailing zero bytes are dropped before formatting. For example, {0x0B,0x1F,0x02,0,0} gives n=3
  // and "0B,1F,02", and an all-zero vector gives "", which callers test to leave a key out.
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i != 0) s += ',';
    s += b;
  }
  return s;
}

// Gives the stimulus form of a byte; for example, 5 gives "0x05".
std::string hexByte(std::uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

// Reads four bytes little-endian from at to at+3; for example, 01 02 00 00 gives 513. Callers pass
// blocks from blockOf, whose fixed sizes cover those offsets.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Reads two bytes little-endian from at and at+1; for example, 0C 00 gives 12.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A blob's bytes as a block of size bytes: zeros where the blob has none.
std::vector<std::uint8_t> blockOf(const Record& r, std::uint16_t tag, std::uint8_t index, std::size_t size,
                                  bool& missing) {
  // The result always has size bytes, so callers can index fixed offsets. For example, a 3-byte
  // blob asked for as 5 bytes gives its 3 bytes and then 2 zeros. missing is only ever set, never
  // cleared, so one flag gathers every block a caller asks for.
  std::vector<std::uint8_t> v(size, 0);
  const Blob* b = r.find(tag, index);
  if (b == nullptr || b->bytes.size() < size) missing = true;
  if (b != nullptr) std::copy_n(b->bytes.begin(), std::min(size, b->bytes.size()), v.begin());
  return v;
}

// "#12", as iodrv-rec dump numbers records.
// (Appended, not "#" + text: GCC 12 at -O3 warns of an overlap there.)
std::string at(std::size_t record) {
  std::string s = "#";
  s += std::to_string(record);
  return s;
}

// One ReadInputs or WriteOutputs call of a cycle.
struct Call {
  // sameShape compares everything but the bytes. A cycle is exportable only if its calls match
  // cycle 1's call for call.
  bool write = false, bit = false;
  std::uint32_t address = 0, size = 0;  // size 0: a bit
  std::vector<std::uint8_t> in, out;    // the buffer before and after (bit: 1 byte)
  bool sameShape(const Call& o) const {
    return write == o.write && bit == o.bit && address == o.address && size == o.size;
  }
  // Gives the call's form for messages; for example, a 4-byte read at 16 gives "ReadInputs(16,
  // 4)".
  std::string text() const {
    return std::string(write ? "WriteOutputs(" : "ReadInputs(") + std::to_string(address) + ", " +
           std::to_string(size) + ")";
  }
};

// What an entry record is to the export.
enum class Entry { kOther, kCycleStart, kCall, kOtherDevice, kBeforeFirst, kNullData, kNegative, kTooLarge };

// A record's place in the cycles; inCycle: a cycle of device 0 has begun.
// For kCall, call gets its shape (not its bytes).
Entry classify(const Record& r, bool inCycle, Call& call) {
  // Only entry records can be cycle starts or calls. A StartReadInputs whose first argument is 0
  // begins a cycle of device 0.
  if (r.kind != capture::kKindEntry) return Entry::kOther;
  // A missing argument reads as 0, so a StartReadInputs with no arguments still begins a cycle.
  const auto arg = [&](std::size_t k) { return k < r.args.size() ? r.args[k] : 0; };
  switch (r.code) {
    case capture::kEntryStartReadInputs:
      return static_cast<std::uint32_t>(arg(0)) == 0 ? Entry::kCycleStart : Entry::kOther;
    case capture::kEntryWriteOutputs:
    case capture::kEntryReadInputs: {
      // A call record with fewer than four arguments is ignored, not counted among the calls left
      // out.
      if (r.args.size() < 4) return Entry::kOther;
      // The checks run in a set order. Another device is counted first, then a call before cycle
      // 1, a null buffer, a negative size and an oversized one. A call thus falls into only the
      // first class that fits.
      if (static_cast<std::uint32_t>(arg(3)) != 0) return Entry::kOtherDevice;
      if (!inCycle) return Entry::kBeforeFirst;
      // The size is read as signed 32 bits, so 0xFFFFFFFF gives -1 and kNegative. A size of 0
      // marks a bit access whose address counts bits.
      const auto size = static_cast<std::int32_t>(arg(1));
      if (arg(2) == 0) return Entry::kNullData;
      if (size < 0) return Entry::kNegative;
      if (static_cast<std::uint32_t>(size) > kMaxOpBytes) return Entry::kTooLarge;
      call.write = r.code == capture::kEntryWriteOutputs;
      call.bit = size == 0;
      call.address = static_cast<std::uint32_t>(arg(0));
      call.size = static_cast<std::uint32_t>(size);
      return Entry::kCall;
    }
    default:
      return Entry::kOther;
  }
}

// A call's buffers as the record has them; missing: a buffer is short.
void callBytes(const Record& r, Call& call, bool& missing) {
  // A bit access carries one byte. For a write, only the buffer before the call matters, since it
  // holds the bytes written. For a read, out holds what the driver returned.
  const std::size_t n = call.bit ? 1 : call.size;
  call.in = blockOf(r, capture::kBlobIn, 2, n, missing);
  if (call.write)
    call.out.clear();
  else
    call.out = blockOf(r, capture::kBlobOut, 2, n, missing);
}

// A configuration record as the net needs it: its blobs of the tag, the
// first of each index, cut to the most bytes the net reads of one (a longer
// blob reads as one of that length). A kept record holds a few KiB however
// large the one in the capture.
constexpr std::size_t kKeptBlobBytes = 512;
// These checks make sure kept never cuts a blob shorter than the most bytes makeNet or moduleLine
// read of one. A cut blob would otherwise be padded with zeros and reported as missing.
static_assert(kKeptBlobBytes >= IO_DESC_SIZE && kKeptBlobBytes >= BLOCK16_SIZE && kKeptBlobBytes >= PRM_DATA_SIZE &&
              kKeptBlobBytes >= CFG_DATA_SIZE && kKeptBlobBytes >= BLOCK492_SIZE && kKeptBlobBytes >= BLOCK102_SIZE &&
              kKeptBlobBytes >= 7 + BUS_PARAM_SIZE + 1 && kKeptBlobBytes >= 65);
// Indexes 0 to 5 are the six blocks that moduleLine reads of a module record.
constexpr std::uint8_t kKeptBlobIndexes = 6;

// Copies the record's header fields and, of the blobs with the given tag, the first one at each
// index below kKeptBlobIndexes, cut to kKeptBlobBytes. Arguments are not copied, since the net
// reads only the blobs of a kept record.
Record kept(const Record& r, std::uint16_t tag) {
  Record k;
  k.offset = r.offset;
  k.kind = r.kind;
  k.flags = r.flags;
  k.code = r.code;
  for (const Blob& b : r.blobs) {
    if (b.tag != tag || b.index >= kKeptBlobIndexes || k.find(tag, b.index) != nullptr) continue;
    Blob c;
    c.tag = b.tag;
    c.index = b.index;
    c.truncated = b.truncated;
    c.offset = b.offset;
    c.bytes.assign(b.bytes.begin(),
                   b.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(b.bytes.size(), kKeptBlobBytes)));
    k.blobs.push_back(std::move(c));
  }
  return k;
}

// A configuration record kept with its number.
struct Kept {
  // The record's place in the capture, as dump numbers it, used in notes through at().
  std::size_t number = 0;
  Record record;
};

// What the capture says, read once as a stream: the counts, the number of
// cycles, the shapes of cycle 1's calls, the first cycle that cannot be
// exported and why, and the records the net is made of. Its memory does not
// grow with the number of cycles.
struct Walk {
  std::size_t cycles = 0;
  std::vector<Call> first;          // cycle 1's calls, shapes only
  std::size_t cut = SIZE_MAX;       // the first cycle (0: cycle 1) that cannot be exported
  std::string why;                  // and why
  std::vector<Kept> storeAtCycle1;  // the ConfigureModule records halvex held at cycle 1
  bool cycle1Seen = false;
  bool deviceSeen = false;
  Kept device;  // the last ConfigureDevice before cycle 1
  // These count calls left out by their class, plus the IODrvFctConfigureIONet calls. They appear
  // only in notes.
  std::size_t beforeFirst = 0, otherDevice = 0, nullData = 0, negative = 0, tooLarge = 0, ioNet = 0;
  bool moduleNumbers = true;  // every iModule equals its place in the store

  // The records of the capture in order; number: its place.
  void add(const Record& r, std::size_t number) {
    // An incomplete record matters only once a cycle has begun. It then marks that cycle as not
    // exportable.
    if (!r.complete() && cycles != 0) incomplete_ = true;
    Call call;
    const Entry e = classify(r, cycles != 0, call);
    const auto arg = [&](std::size_t k) { return k < r.args.size() ? r.args[k] : 0; };
    const bool inCycle = cycles != 0;
    switch (e) {
      case Entry::kCycleStart:
        // At the first cycle start, the modules stored so far are set aside as the net's modules
        // and store_ is emptied. At each later start, the previous cycle is judged first, before
        // its per-cycle state is reset below.
        if (cycles == 0) {
          storeAtCycle1 = std::move(store_);
          store_.clear();
          cycle1Seen = true;
        } else {
          endCycle();
        }
        ++cycles;
        incomplete_ = reconfigured_ = false;
        calls_ = 0;
        mismatch_ = SIZE_MAX;
        break;
      case Entry::kCall: {
        bool missing = false;
        // The lengths of the blobs are checked where they lie, without copying the bytes, so
        // memory does not grow with the size of the calls.
        const std::size_t n = call.bit ? 1 : call.size;
        const Blob* in = r.find(capture::kBlobIn, 2);
        if (in == nullptr || in->bytes.size() < n) missing = true;
        if (!call.write) {
          const Blob* out = r.find(capture::kBlobOut, 2);
          if (out == nullptr || out->bytes.size() < n) missing = true;
        }
        if (missing) incomplete_ = true;
        // Cycle 1 sets the shapes. In later cycles, only the first call that differs is recorded,
        // and only while no cycle has been cut. For example, if cycle 1 made 3 calls and a later
        // cycle makes a 4th, calls_ 3 is past first, so mismatch_ is 3.
        if (cycles == 1) {
          first.push_back(call);
        } else if (cut == SIZE_MAX && mismatch_ == SIZE_MAX &&
                   (calls_ >= first.size() || !first[calls_].sameShape(call))) {
          mismatch_ = calls_;
          mismatchText_ = call.text();
        }
        ++calls_;
        break;
      }
      case Entry::kOtherDevice:
        ++otherDevice;
        break;
      case Entry::kBeforeFirst:
        ++beforeFirst;
        break;
      case Entry::kNullData:
        ++nullData;
        break;
      case Entry::kNegative:
        ++negative;
        break;
      case Entry::kTooLarge:
        ++tooLarge;
        break;
      case Entry::kOther:
        // kOther also covers records that are not entries, and those change nothing here.
        if (r.kind != capture::kKindEntry) break;
        switch (r.code) {
          case capture::kEntryStartConfigureIONet:
            if (inCycle) reconfigured_ = true;
            store_.clear();
            storeSize_ = 0;
            break;
          case capture::kEntryConfigureIONet:
            ++ioNet;
            break;
          case capture::kEntryConfigureModule:
            if (inCycle) reconfigured_ = true;
            // A second argument of 0 empties the store; any other value adds a module, up to
            // MAX_MODULES. storeSize_ keeps counting after cycle 1 so that the numbering check
            // goes on. For example, modules numbered 1, 2, 3 make the first compare 1 with 0 and
            // clear moduleNumbers.
            if (arg(1) == 0) {
              store_.clear();
              storeSize_ = 0;
            } else if (storeSize_ < MAX_MODULES) {
              if (static_cast<std::int32_t>(arg(0)) != static_cast<std::int32_t>(storeSize_)) moduleNumbers = false;
              ++storeSize_;
              if (!cycle1Seen) store_.push_back({number, kept(r, capture::kBlobModConf)});
            }
            break;
          // The last ConfigureDevice before cycle 1 is the net's bus line. Any ConfigureDevice
          // inside a cycle marks that cycle as reconfigured.
          case capture::kEntryConfigureDevice:
            if (inCycle) {
              reconfigured_ = true;
            } else {
              device = {number, kept(r, capture::kBlobBusDesc)};
              deviceSeen = true;
            }
            break;
          default:
            break;
        }
        break;
    }
  }

  // After the last record.
  void end() {
    // Judges the last cycle. A capture with no cycle start still hands the modules stored at its
    // end to the net.
    if (cycles != 0) endCycle();
    if (!cycle1Seen) storeAtCycle1 = std::move(store_);
    store_.clear();
  }

 private:
  // The cycle now ending (cycles - 1, counted from 0): the first that cannot
  // be exported says why.
  void endCycle() {
    // Only the first cycle that cannot be exported is kept; the ones after it are not judged.
    if (cut != SIZE_MAX) return;
    const std::size_t k = cycles - 1;
    // An unreturned call outweighs a reconfiguration, which outweighs a mismatch. Cycle 1 (k 0)
    // can be cut only for the first two.
    if (incomplete_) {
      why = "a call of cycle " + std::to_string(k + 1) + " had not returned when the capture was written";
    } else if (reconfigured_) {
      why = "the host configured halvex again in cycle " + std::to_string(k + 1) + ", which a net cannot say";
    } else if (k > 0) {
      // A cycle with fewer calls than cycle 1 differs at its first missing call. For example, 2
      // calls against 3 give "call 3: none, not ..." in the message.
      if (mismatch_ == SIZE_MAX && calls_ < first.size()) {
        mismatch_ = calls_;
        mismatchText_ = "none";
      }
      if (mismatch_ != SIZE_MAX)
        why = "cycle " + std::to_string(k + 1) + " makes other calls than cycle 1 (call " +
              std::to_string(mismatch_ + 1) + ": " + mismatchText_ + ", not " +
              (mismatch_ < first.size() ? first[mismatch_].text() : "none") +
              "), and a load makes the same calls every cycle";
    }
    // cut counts from 0. cut k means cycles 1 to k can be exported and cycle k+1 cannot.
    if (!why.empty()) cut = k;
  }

  // The store is filled only before cycle 1. After that, storeSize_ alone follows the host's
  // ConfigureModule calls.
  std::vector<Kept> store_;  // before cycle 1: the records halvex holds
  std::size_t storeSize_ = 0;
  bool incomplete_ = false;          // a call in the cycle had not returned when the capture was written
  bool reconfigured_ = false;        // the host configured halvex again in it
  std::size_t calls_ = 0;            // the calls of the cycle so far
  std::size_t mismatch_ = SIZE_MAX;  // the first of them unlike cycle 1's
  std::string mismatchText_;
};

// --- the net ---------------------------------------------------------------------

struct InRange {
  // A module's input bytes in the host's byte space. settable uses these ranges for halvex.
  std::uint64_t first, count;  // host bytes
};

// One net line from a ConfigureModule record; station already chosen.
std::string moduleLine(const Record& r, std::size_t record, int station, std::vector<std::string>& notes,
                       std::vector<InRange>& inputs) {
  // Every note for this module begins with this prefix, which names its record.
  const std::string where = "halvex: the module of record " + at(record) + ": ";
  bool missing = false;
  // The six blocks are read at fixed sizes from blob indexes 0 to 5. A block absent or short in
  // the capture reads as zeros and sets missing.
  const auto io = blockOf(r, capture::kBlobModConf, 0, IO_DESC_SIZE, missing);
  const auto b16 = blockOf(r, capture::kBlobModConf, 1, BLOCK16_SIZE, missing);
  const auto prm = blockOf(r, capture::kBlobModConf, 2, PRM_DATA_SIZE, missing);
  const auto cfg = blockOf(r, capture::kBlobModConf, 3, CFG_DATA_SIZE, missing);
  const auto b492 = blockOf(r, capture::kBlobModConf, 4, BLOCK492_SIZE, missing);
  const auto b102 = blockOf(r, capture::kBlobModConf, 5, BLOCK102_SIZE, missing);
  if (missing)
    notes.push_back(where + "a block the record points at is not in the capture (a null pointer): written as zeros");
  std::string s = "station=" + std::to_string(station);
  char b[64];
  // The ident is read big-endian from parameter bytes 6 and 7; for example, 0x80 and 0x1F give
  // ident=0x801F.
  std::snprintf(b, sizeof b, " ident=0x%04X", static_cast<unsigned>(prm[6] << 8 | prm[7]));
  s += b;
  for (const bool in : {true, false}) {
    // The input range's start and length in bits are read from the I/O description at 9 and 13,
    // the output range's at 19 and 23.
    const std::uint64_t start = u32(io, in ? 9 : 19), bits = u32(io, in ? 13 : 23);
    // A range is written only if it is whole bytes, at most kMaxSlaveBytes long and inside the
    // 32-bit bit space. For example, start 16 and 32 bits give "in=16/32" and the input bytes 2 to
    // 5; anything else is written as 0/0.
    const bool ok = start % 8 == 0 && bits % 8 == 0 && bits <= kMaxSlaveBytes * 8 && start + bits <= (1ull << 32);
    if (!ok)
      notes.push_back(where + (in ? "the input" : "the output") + " range of " + std::to_string(bits) +
                      " bits from bit " + std::to_string(start) +
                      " is not whole bytes of at most 244 inside the 32-bit bit space, as a net's ranges are: "
                      "written as " +
                      (in ? "in" : "out") + "=0/0");
    s += std::string(in ? " in=" : " out=") + (ok ? std::to_string(start) + "/" + std::to_string(bits) : "0/0");
    // Only valid, non-empty input ranges are returned. They alone decide which input bytes the
    // stimulus may set for halvex.
    if (ok && in && bits != 0) inputs.push_back({start / 8, bits / 8});
  }
  std::snprintf(b, sizeof b, " status=0x%02X wd=%u,%u tsdr=%u", prm[2], prm[3], prm[4], prm[5]);
  s += b;
  // The lengths the net writes are 9 + User_Prm_Data and 2 + configuration bytes.
  const unsigned prmLen = u16(prm, 0), cfgLen = u16(cfg, 0);
  // A length of 12 gives 3 user bytes. A length below 9 gives none, and a length past the block is
  // clamped to the block's end.
  const std::size_t nUser = prmLen < 9 ? 0 : std::min<std::size_t>(prmLen - 9, PRM_DATA_SIZE - 9);
  const std::size_t nCfg = cfgLen < 2 ? 0 : std::min<std::size_t>(cfgLen - 2, CFG_DATA_SIZE - 2);
  if (prmLen < 9 || prmLen > PRM_DATA_SIZE)
    notes.push_back(where + "the parameter block's length " + std::to_string(prmLen) +
                    " lies outside 9..251: written as " + std::to_string(9 + nUser));
  if (cfgLen < 2 || cfgLen > CFG_DATA_SIZE)
    notes.push_back(where + "the configuration block's length " + std::to_string(cfgLen) +
                    " lies outside 2..257: written as " + std::to_string(2 + nCfg));
  // Bytes past the stated lengths are not written. A note is added only when one of them is
  // non-zero.
  if (std::any_of(prm.begin() + 9 + static_cast<std::ptrdiff_t>(nUser), prm.end(),
                  [](std::uint8_t v) { return v != 0; }))
    notes.push_back(where + "the parameter block holds bytes past its length, which a net cannot set: left out");
  if (std::any_of(cfg.begin() + 2 + static_cast<std::ptrdiff_t>(nCfg), cfg.end(),
                  [](std::uint8_t v) { return v != 0; }))
    notes.push_back(where + "the configuration block holds bytes past its length, which a net cannot set: left out");
  s += " userprm=";
  for (std::size_t i = 0; i < nUser; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? "," : "", prm[9 + i]);
    s += b;
  }
  s += " cfg=";
  for (std::size_t i = 0; i < nCfg; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? "," : "", cfg[2 + i]);
    s += b;
  }
  // group is written only when it is non-zero.
  if (prm[8] != 0) s += " group=" + std::to_string(prm[8]);
  // Keeps the I/O description bytes that no key above writes: 1 to 8, and 17 and 18 between the
  // two ranges. Byte 0 is the tag that makeNet uses for the station.
  std::vector<std::uint8_t> carried(io.begin() + 1, io.begin() + 9);
  carried.push_back(io[17]);
  carried.push_back(io[18]);
  // Each key is written only when its hexList is non-empty, that is, when some byte of it is
  // non-zero.
  const std::pair<const char*, std::string> extra[] = {{"iodesc", hexList(carried)},
                                                       {"block16", hexList(b16)},
                                                       {"block492", hexList(b492)},
                                                       {"block102", hexList(b102)}};
  for (const auto& [key, value] : extra)
    if (!value.empty()) s += std::string(" ") + key + "=" + value;
  return s;
}

// Returns true only if at least one module line was written. inputs gathers every written module's
// input ranges for the stimulus.
bool makeNet(const Walk& w, std::string& text, std::vector<std::string>& notes, std::vector<InRange>& inputs) {
  text =
      "# A Profibus net made by iodrv-rec export: the modules halvex held when the\n"
      "# first cycle began, in the order they were stored (format: sample.net).\n";
  if (!w.deviceSeen) {
    notes.push_back("halvex: no IODrvFctConfigureDevice before the first cycle: the net has no bus line");
  } else {
    const Record& d = w.device.record;
    bool missing = false;
    // desc holds 7 head bytes, then the bus parameters, then one more byte. entry holds the first
    // entry's 65 bytes.
    const auto desc = blockOf(d, capture::kBlobBusDesc, 0, 7 + BUS_PARAM_SIZE + 1, missing);
    const auto entry = blockOf(d, capture::kBlobBusDesc, 1, 65, missing);
    if (missing)
      notes.push_back("halvex: the bus description of record " + at(w.device.number) +
                      " is not whole in the capture: the rest written as zeros");
    // head takes bytes 0 to 6 and byte 74 of desc. carried takes entry bytes 0 to 58 and 61 to 64,
    // leaving out 59 and 60, which hold the count of further entries.
    std::vector<std::uint8_t> head(desc.begin(), desc.begin() + 7), carried(entry.begin(), entry.begin() + 59);
    head.push_back(desc[74]);
    carried.insert(carried.end(), entry.begin() + 61, entry.begin() + 65);
    if (const unsigned listed = u16(entry, 59); listed != 0)
      notes.push_back("halvex: the bus description's first entry lists " + std::to_string(listed) +
                      " further entries, which a net cannot hold: left out (halvex copies them and reads none)");
    // param is always written, even as an empty list when all the parameters are zero. desc and
    // entry are written only when they have a non-zero byte.
    text += "bus param=" + hexList(std::vector<std::uint8_t>(desc.begin() + 7, desc.begin() + 7 + BUS_PARAM_SIZE));
    if (!hexList(head).empty()) text += " desc=" + hexList(head);
    if (!hexList(carried).empty()) text += " entry=" + hexList(carried);
    text += "\n";
  }
  if (w.ioNet != 0)
    notes.push_back("halvex: " + std::to_string(w.ioNet) +
                    " IODrvFctConfigureIONet calls are not in the net (iodrv-sim makes none; halvex changes nothing)");
  if (!w.moduleNumbers)
    notes.push_back(
        "halvex: the host numbered its modules (iModule) otherwise than 0, 1, 2...; iodrv-sim numbers them so");
  // Stations: the module's tag where it is a station address not yet taken,
  // else the lowest free one.
  bool used[kMaxStation + 1] = {};
  std::vector<int> station(w.storeAtCycle1.size(), -1);
  for (std::size_t k = 0; k < station.size(); ++k) {
    const Blob* io = w.storeAtCycle1[k].record.find(capture::kBlobModConf, 0);
    const int tag = io != nullptr && !io->bytes.empty() ? io->bytes[0] : -1;
    // Both sets the module's station and marks that address as taken.
    if (tag >= 0 && tag <= kMaxStation && !used[tag]) used[station[k] = tag] = true;
  }
  int lines = 0;
  for (std::size_t k = 0; k < station.size(); ++k) {
    const std::size_t record = w.storeAtCycle1[k].number;
    const Record& r = w.storeAtCycle1[k].record;
    if (station[k] < 0) {
      const Blob* io = r.find(capture::kBlobModConf, 0);
      const std::string tag = io != nullptr && !io->bytes.empty() ? std::to_string(io->bytes[0]) : "(none)";
      int free = 0;
      while (free <= kMaxStation && used[free]) ++free;
      // When all addresses are taken, the module is left out and does not count toward lines.
      if (free > kMaxStation) {
        notes.push_back("halvex: the module of record " + at(record) +
                        ": no station address is left for it (a net has 0..125, each once): left out");
        continue;
      }
      used[station[k] = free] = true;
      notes.push_back("halvex: the module of record " + at(record) + ": its tag " + tag +
                      " is no station address a net can take again (0..125, each once): written as station " +
                      std::to_string(free));
    }
    text += moduleLine(r, record, station[k], notes, inputs) + "\n";
    ++lines;
  }
  return lines > 0;
}

// --- load and stimulus -----------------------------------------------------------

struct Known {
  // These are kept per host input byte across all cycles. They let an input bit that does not
  // change produce no further stimulus line.
  std::uint8_t value = 0, mask = 0;  // the input bits set so far
};

struct Files {
  std::string load, stim;
  std::size_t loadLines = 0, stimLines = 0;
};

}  // namespace

// Returns false with error set when the capture cannot be read or changed between the reads, and
// false with out.error when nothing can be exported. Otherwise it returns true, possibly with only
// the .net for halvex.
bool exportCaptureFile(const std::string& path, capture::CaptureHeader& header, Export& out,
                       capture::ReadError& error) {
  out = Export{};
  error = capture::ReadError{};
  header = capture::CaptureHeader{};
  // The first read: the counts, the cycles and the net's records.
  Walk w;
  {
    capture::RecordStream s;
    if (!s.openFile(path, error)) return false;
    header = s.header();
    Record r;
    // n counts records from 0, the way dump numbers them.
    for (std::size_t n = 0; s.next(r, error); ++n) w.add(r, n);
    if (!error.what.empty()) return false;
    w.end();
  }
  // For halvex only, a .net is written and the stimulus is limited to the net's input ranges.
  const bool halvex = header.deliverable == capture::kHalvex;
  std::vector<std::string>& notes = out.notes;

  std::vector<InRange> inputs;
  if (halvex) {
    ExportFile net{".net", {}, 0};
    if (!makeNet(w, net.text, notes, inputs)) {
      out.error =
          "halvex had no module stored (IODrvFctConfigureModule) when the first cycle began, or the capture "
          "ended; a net file needs one";
      return false;
    }
    // The line count includes the two comment lines.
    net.lines = static_cast<std::size_t>(std::count(net.text.begin(), net.text.end(), '\n'));
    out.files.push_back(std::move(net));
  }

  // The cycles the load can make: whole ones, each with cycle 1's calls.
  std::size_t last = w.cycles;
  // With records dropped, the last cycle may be partial. For example, 10 cycles become 9.
  if (header.dropped > 0 && last > 0) {
    --last;
    notes.push_back("the capture's buffer filled (" + std::to_string(header.dropped) +
                    " records dropped): its last cycle, " + std::to_string(last + 1) +
                    ", may be partial and is left out");
  }
  // For example, cut 4 keeps cycles 1 to 4, with cycle 5 being the first bad one. A cut of
  // SIZE_MAX never passes this test.
  if (w.cut < last) {
    notes.push_back(w.why + ": the export ends at cycle " + std::to_string(w.cut));
    last = w.cut;
  }
  if (w.beforeFirst != 0)
    notes.push_back(std::to_string(w.beforeFirst) +
                    " ReadInputs/WriteOutputs calls before the first cycle (IODrvFctStartReadInputs) are left out");
  if (w.otherDevice != 0)
    notes.push_back(std::to_string(w.otherDevice) +
                    " calls for devices other than 0 are left out (iodrv-sim runs device 0)");
  if (w.nullData + w.negative + w.tooLarge != 0)
    notes.push_back(std::to_string(w.nullData + w.negative + w.tooLarge) +
                    " ReadInputs/WriteOutputs calls with a null buffer, a negative size or more than 65536 bytes are "
                    "left out (a load has none)");

  // For halvex, missing cycles still leave the net as a result. Any other deliverable has nothing
  // to write, so this is an error.
  if (last == 0 || w.first.empty()) {
    const std::string why = w.cycles == 0 ? "the capture holds no cycle (no IODrvFctStartReadInputs of device 0)"
                            : last == 0   ? "no whole cycle can be exported"
                                          : "its cycles make no ReadInputs or WriteOutputs call";
    if (!halvex) {
      out.error = why;
      return false;
    }
    notes.push_back("no load or stimulus: " + why);
    return true;
  }

  // The load's ops: cycle 1's calls, reads first (iodrv-sim makes a cycle's
  // reads before its writes).
  const std::vector<Call>& first = w.first;
  // order maps a call's place in the cycle to its op. For example, [write a, read b, write c]
  // gives ops [b, a, c] and order [1, 0, 2].
  std::vector<std::size_t> order;  // call position -> op
  std::vector<const Call*> ops;
  bool readAfterWrite = false, sawWrite = false;
  for (const Call& call : first) {
    if (call.write) sawWrite = true;
    if (!call.write && sawWrite) readAfterWrite = true;
  }
  if (readAfterWrite)
    notes.push_back(
        "cycle 1 reads inputs after it writes outputs; iodrv-sim makes a cycle's reads first, and so does the load");
  order.resize(first.size());
  for (const bool write : {false, true})
    for (std::size_t p = 0; p < first.size(); ++p)
      if (first[p].write == write) {
        order[p] = ops.size();
        ops.push_back(&first[p]);
      }
  // A bit access counts as one byte toward kMaxLoadBytes.
  std::uint64_t moved = 0;
  for (const Call* op : ops) moved += op->bit ? 1 : op->size;
  // Over the limits, halvex still returns the net as success, while any other deliverable fails.
  if (ops.size() > kMaxLoadOps || moved > kMaxLoadBytes) {
    out.error = "a cycle makes " + std::to_string(ops.size()) + " calls moving " + std::to_string(moved) +
                " bytes; a load holds at most " + std::to_string(kMaxLoadOps) + " accesses moving at most " +
                std::to_string(kMaxLoadBytes) + " bytes";
    if (halvex) {
      notes.push_back("no load or stimulus: " + out.error);
      out.error.clear();
      return true;
    }
    return false;
  }

  // Output bytes per op as set lines, input bits as stimulus settings, cycle
  // by cycle while both files stay inside an input file's limits.
  std::vector<std::string> sets(ops.size());
  std::vector<std::size_t> setCount(ops.size(), 0);
  // previous[j] holds the bytes op j wrote in the last accepted cycle. This lets a set line be
  // written only when they change.
  std::vector<std::vector<std::uint8_t>> previous(ops.size());
  std::string stim =
      "# A stimulus made by iodrv-rec export: the input bytes and bits the recorded\n"
      "# driver returned, from the cycle it returned them on (goes with the .load).\n";
  // These start by counting the comment lines: 3 for the load and 2 for the stimulus.
  std::size_t loadBytes = 0, loadLines = 3, stimLines = 2;
  // This estimate is deliberately large, so the load written at the end stays within
  // kMaxInputFileBytes.
  for (const Call* op : ops) loadBytes += 32 + (op->write ? 6 : 0);  // an op line, generously
  loadBytes += 300;                                                  // the comment lines
  loadLines += ops.size();
  std::map<std::uint64_t, Known> known;
  std::size_t conflicts = 0, unsettable = 0, nonZeroBuffers = 0;
  // Without halvex, every FPGA input byte below 1024 can be set. With halvex, only bytes inside
  // some module's input range in the net can.
  const auto settable = [&](std::uint64_t byte) {
    if (!halvex) return byte < kFpgaInputBytes;
    return std::any_of(inputs.begin(), inputs.end(),
                       [&](const InRange& r) { return byte >= r.first && byte < r.first + r.count; });
  };
  std::uint64_t done = 0;
  // The second read, cycle by cycle: only the cycle being read, the output
  // bytes of the one before and the files so far are held.
  capture::RecordStream s;
  if (!s.openFile(path, error)) return false;
  // The file is not what the first read saw.
  const auto changed = [&](std::uint64_t offset) {
    error.offset = offset;
    error.what = "the capture changed while it was read";
    return false;
  };
  // A header that differs from the first read's means the file changed, reported at offset 0.
  if (s.header().deliverable != header.deliverable || s.header().recordCount != header.recordCount ||
      s.header().dropped != header.dropped)
    return changed(0);
  std::size_t k = 0;  // the cycle being read (0: cycle 1)
  bool reading = false;
  std::string cs;
  std::vector<std::pair<std::size_t, std::string>> newSets;
  std::string newStim;
  std::size_t newStimLines = 0;
  std::map<std::uint64_t, std::uint8_t> seen;  // bits read in this cycle
  std::vector<std::vector<std::uint8_t>> written(ops.size());
  std::vector<bool> wrote(ops.size(), false);
  std::size_t p = 0;  // the call of the cycle
  // Clears the per-cycle staging. A cycle's set and stimulus lines are held apart until endCycle
  // accepts the cycle whole or drops it.
  const auto begin = [&](std::size_t cycle) {
    k = cycle;
    reading = true;
    cs = std::to_string(k + 1);
    newSets.clear();
    newStim.clear();
    newStimLines = 0;
    seen.clear();
    std::fill(wrote.begin(), wrote.end(), false);
    p = 0;
  };
  // The cycle read whole: into the files, or where they end. Go on, stop,
  // or return what the export gives.
  enum class After { kGoOn, kStop, kFail, kNoLoad };
  // Checks the cycle limit and the file limits before anything is committed, so a rejected cycle
  // leaves the files as they were. On acceptance it moves the staged lines in and records done.
  const auto endCycle = [&]() -> After {
    reading = false;
    const std::uint64_t cycle = k + 1;
    std::size_t addBytes = 0;
    for (const auto& set : newSets) addBytes += set.second.size() + 1;
    // For example, k 10,000,000 is cycle 10,000,001, which passes kMaxCycles; the export stops
    // there with done at 10,000,000.
    if (cycle > kMaxCycles) {
      notes.push_back("the export ends at cycle " + std::to_string(k) + ": iodrv-sim runs at most " +
                      std::to_string(kMaxCycles) + " cycles");
      return After::kStop;
    }
    if (loadBytes + addBytes > kMaxInputFileBytes ||
        loadLines + newSets.size() > static_cast<std::size_t>(kMaxInputFileLines) ||
        stim.size() + newStim.size() > kMaxInputFileBytes ||
        stimLines + newStimLines > static_cast<std::size_t>(kMaxInputFileLines)) {
      // If not even cycle 1 fits, halvex keeps just its net (kNoLoad), and any other deliverable
      // fails.
      if (k == 0) {
        out.error =
            "cycle 1 alone would take the load or the stimulus past an input file's limits (1 MiB, 100000 lines)";
        if (!halvex) return After::kFail;
        notes.push_back("no load or stimulus: " + out.error);
        out.error.clear();
        return After::kNoLoad;
      }
      notes.push_back("the export ends at cycle " + std::to_string(k) + ": with cycle " + cs +
                      " the load or the stimulus " + "would pass an input file's limits (1 MiB, 100000 lines)");
      return After::kStop;
    }
    for (auto& [j, line] : newSets) {
      sets[j] += line + "\n";
      ++setCount[j];
    }
    // Only ops that wrote in this cycle swap in their new bytes; the others keep their older ones
    // for comparison.
    for (std::size_t j = 0; j < ops.size(); ++j)
      if (wrote[j]) previous[j].swap(written[j]);
    loadBytes += addBytes;
    loadLines += newSets.size();
    stim += newStim;
    stimLines += newStimLines;
    done = cycle;
    return After::kGoOn;
  };
  std::size_t begun = 0;  // cycles begun
  After after = After::kGoOn;
  Record r;
  while (after == After::kGoOn && s.next(r, error)) {
    Call call;
    // begun != 0 matches the inCycle that the first read passed, so records fall into the same
    // classes in both reads.
    const Entry e = classify(r, begun != 0, call);
    if (e == Entry::kCycleStart) {
      if (reading) after = endCycle();
      // When last cycles have begun, the next cycle start ends the export after judging the open
      // cycle. For example, with last 4, the start of cycle 5 commits cycle 4 and breaks.
      if (after != After::kGoOn || begun == last) break;
      begin(begun++);
      continue;
    }
    // As in the first read, calls before cycle 1, calls of other devices and calls left out by
    // classify are skipped.
    if (e != Entry::kCall || !reading) continue;
    // The first read found every cycle up to last shaped like cycle 1. A call that is out of place
    // here therefore means the file changed.
    if (p >= order.size() || !ops[order[p]]->sameShape(call)) return changed(r.offset);
    const std::size_t j = order[p++];
    bool missing = false;
    callBytes(r, call, missing);
    if (call.write) {
      // Cycle 1 always gets a set line. A later cycle gets one only when the op's bytes differ
      // from those last written; for example, 00ff then 00ff gives one line, and 0100 after that
      // gives a second.
      if (k == 0 || call.in != previous[j])
        newSets.emplace_back(j, "set " + cs + " " + hexRun(call.in.data(), call.in.size()));
      written[j].swap(call.in);
      wrote[j] = true;
      continue;
    }
    // For a read, call.in is the buffer the host passed in before the driver filled it.
    if (std::any_of(call.in.begin(), call.in.end(), [](std::uint8_t v) { return v != 0; })) ++nonZeroBuffers;
    const std::uint64_t n = call.bit ? 1 : call.size;
    for (std::uint64_t i = 0; i < n; ++i) {
      // For a bit access, the address counts bits; for example, 19 is byte 2 with mask 0x08. For a
      // block, each byte is at address + i with mask 0xFF.
      const std::uint64_t byte = call.bit ? call.address / 8 : std::uint64_t{call.address} + i;
      const std::uint8_t mask = call.bit ? static_cast<std::uint8_t>(1u << (call.address % 8)) : 0xFF;
      const std::uint8_t value = call.out[i] & mask;
      // A byte that cannot be set is counted only when the driver returned some non-zero bit in
      // it.
      if (!settable(byte)) {
        if (value != 0) ++unsettable;
        continue;
      }
      Known& kn = known[byte];  // a cycle that is cut ends the export, so no undo
      std::uint8_t& seenBits = seen[byte];
      // A conflict is a bit already read in this cycle with another value. kn.value holds the
      // first value, since that first read wrote it into known.
      if (((kn.value ^ value) & seenBits & mask) != 0) {
        ++conflicts;  // the first value read in the cycle stays
        continue;
      }
      seenBits |= mask;
      // The bits are already known with the same value, so an unchanged input produces no stimulus
      // line.
      if ((kn.mask & mask) == mask && ((kn.value ^ value) & mask) == 0) continue;
      kn.value = static_cast<std::uint8_t>((kn.value & ~mask) | value);
      kn.mask |= mask;
      // Lines are "<cycle> bit <bit address> 0|1" for bit reads and "<cycle> byte <byte> 0xNN" for
      // block reads.
      newStim += cs +
                 (call.bit ? " bit " + std::to_string(call.address) + " " + (value != 0 ? "1" : "0")
                           : " byte " + std::to_string(byte) + " " + hexByte(value)) +
                 "\n";
      ++newStimLines;
    }
  }
  if (!error.what.empty()) return false;
  // If the capture ends inside a cycle, that last cycle is judged here as well.
  if (after == After::kGoOn && reading) after = endCycle();
  if (after == After::kFail) return false;
  if (after == After::kNoLoad) return true;
  // Reaching this point still at kGoOn with fewer cycles than last means the capture is shorter
  // than it was on the first read.
  if (after == After::kGoOn && done != last) return changed(r.offset);
  if (nonZeroBuffers != 0)
    notes.push_back(std::to_string(nonZeroBuffers) +
                    " ReadInputs calls got a buffer that was not all zero; iodrv-sim hands over zeros, so bits the "
                    "driver leaves alone come back as 0");
  if (conflicts != 0)
    notes.push_back(std::to_string(conflicts) +
                    " input bits were read twice in one cycle with different values; the stimulus sets the first");
  if (unsettable != 0)
    notes.push_back(
        std::to_string(unsettable) + " input bytes were read non-zero where " +
        (halvex ? "no module's input range lies in the net" : "no FPGA input register is (past byte 1023)") +
        ": the stimulus cannot set them");

  // The header is built only now because it names done, the last committed cycle.
  std::string load =
      "# A load made by iodrv-rec export: the calls of each recorded cycle, reads first,\n"
      "# with the output bytes of every cycle (set lines; format: world/load.h).\n"
      "# Cycles 1 to " +
      std::to_string(done) + ", as iodrv-rec dump numbers them.\n";
  // Ops are written in reads-first order, with each write op's set lines under its "table" line.
  for (std::size_t j = 0; j < ops.size(); ++j) {
    const Call& op = *ops[j];
    load += std::string(op.write ? "out " : "in ") + (op.bit ? "bit " : "block ") + std::to_string(op.address);
    if (!op.bit) load += " " + std::to_string(op.size);
    load += op.write ? " table\n" + sets[j] : "\n";
  }
  // The load and stimulus follow the .net, if any, in out.files, and iodrv-rec reports them in
  // that order.
  out.files.push_back({".load", load, loadLines});
  out.files.push_back({".stim", stim, stimLines});
  // cycles is the last cycle written, and the files cover cycles 1 to that one.
  out.cycles = done;
  return true;
}

}  // namespace rec
