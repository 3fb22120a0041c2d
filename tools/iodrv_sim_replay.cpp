#include "iodrv_sim_replay.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "../capture/capture_reader.h"
#include "../host/loaded_driver.h"
#include "../host/quiet_pages.h"
#include "../trace/bus_access.h"
#include "../trace/page_tracer.h"
#include "../world/board.h"
#include "../world/hostprog.h"
#include "../world/profibus_net.h"
#include "../world/rtt32_sim.h"
#include "iodrv_sim_run.h"

namespace {

// The records as the replay reads them: their blobs' bytes in place in the
// stream's read buffer, nothing copied.
using Blob = capture::BlobView;
using Record = capture::RecordView;

// The FPGA's input bytes start here in its register file.
constexpr std::size_t kFpgaInputs = 1024;
// A buffer the replay hands over is at most this large; a larger recorded
// size is passed on as it was, with a buffer of this many bytes.
constexpr std::size_t kMaxBuffer = 64u << 20;
// Bytes of a table, counted in the host's 32-bit words.
constexpr std::size_t kTableWords = sizeof(IODrvFunctionTable) / sizeof(IODrvWord);
// Listed bus entries a capture holds at most.
constexpr std::size_t kBusEntriesKept = 128;
constexpr std::size_t kBusEntryBytes = 65;
constexpr std::size_t kBusDescBytes = 75;
constexpr std::size_t kBlockSizes[6] = {IO_DESC_SIZE,  BLOCK16_SIZE,  PRM_DATA_SIZE,
                                        CFG_DATA_SIZE, BLOCK492_SIZE, BLOCK102_SIZE};
// The bytes of the table IODrvFctGetExtRefTable returns.
constexpr std::size_t kExtRefTableBytes = 36;
// The calls before a difference shown with it.
constexpr std::size_t kCallsBefore = 4;

// Up to n of a blob's bytes to dst (an empty blob has no bytes to copy).
void copyBytes(void* dst, const capture::Bytes& bytes, std::size_t n) {
  n = std::min(n, bytes.size());
  if (n != 0) std::memcpy(dst, bytes.data(), n);
}

std::string hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (const char c : s) {
    if (c == '\n')
      o += "\\n";
    else if (c == '\r')
      o += "\\r";
    else if (c == '"' || c == '\\')
      o += std::string("\\") + c;
    else if (static_cast<unsigned char>(c) < 0x20)
      o += "\\x" + hex(static_cast<unsigned char>(c)).substr(2);
    else
      o += c;
  }
  return o + "\"";
}

const char* entryName(std::uint16_t code) {
  const char* n = capture::entryName(code);
  return n != nullptr ? n : "?";
}
const char* serviceName(std::uint16_t code) {
  const char* n = capture::serviceName(code);
  return n != nullptr ? n : "?";
}

// --- addresses in printed text ------------------------------------------------

// An address range a driver may print (a table, a host buffer, the process
// area), with the name both sessions give it.
struct AddressRange {
  std::uint64_t lo, size;
  const char* name;  // a literal: the ranges are set up for every call
  // A table's width of a word: its addresses are named by the host's 32-bit
  // word offset, the same whatever the width of the host that printed them.
  std::size_t wordBytes = 0;
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The name of v among ranges, or empty; truncated: only v's low 32 bits are
// known (a pointer printed with %d).
std::string nameOf(std::uint64_t v, bool truncated, const std::vector<AddressRange>& ranges) {
  for (const AddressRange& r : ranges) {
    std::uint64_t off = v - r.lo;
    if (truncated) off = static_cast<std::uint32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(r.lo));
    if (v == 0 || off >= r.size) continue;
    if (r.wordBytes != 0)
      return std::string("<") + r.name + " word " + std::to_string(off / r.wordBytes * 4) +
             (off % r.wordBytes != 0 ? "+" + std::to_string(off % r.wordBytes) : "") + ">";
    return std::string("<") + r.name + (r.size > 1 ? "+" + std::to_string(off) : "") + ">";
  }
  return "";
}

// The text with every number that is one of the session's addresses (hex
// with or without 0x, or decimal as %d prints a pointer's low 32 bits)
// replaced by the address's name, so that two sessions whose buffers and
// tables lie at different addresses print the same text.
std::string maskAddresses(const std::string& text, const std::vector<AddressRange>& ranges) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool boundary = i == 0 || !isAlnum(text[i - 1]);
    if (!boundary || !(isHex(text[i]) || text[i] == '-')) {
      out += text[i++];
      continue;
    }
    std::size_t at = i;
    // "0x%p" prints two prefixes where the C library prints one itself.
    while (at + 3 < text.size() && text[at] == '0' && (text[at + 1] | 0x20) == 'x' && text[at + 2] == '0' &&
           (text[at + 3] | 0x20) == 'x')
      at += 2;
    std::string name;
    std::size_t end = at;
    if (at + 2 < text.size() && text[at] == '0' && (text[at + 1] | 0x20) == 'x' && isHex(text[at + 2])) {
      end = at + 2;
      while (end < text.size() && isHex(text[end])) ++end;
      if (end - at - 2 <= 16) name = nameOf(std::stoull(text.substr(at + 2, end - at - 2), nullptr, 16), false, ranges);
    } else {
      const bool minus = text[at] == '-';
      std::size_t s = minus ? at + 1 : at;
      end = s;
      while (end < text.size() && isHex(text[end])) ++end;
      const std::string run = text.substr(s, end - s);
      const bool decimal = !run.empty() && run.find_first_not_of("0123456789") == std::string::npos;
      if (!run.empty() && (end == text.size() || !isAlnum(text[end]))) {
        if (decimal && run.size() <= 19) {
          const std::uint64_t d = std::stoull(run);
          name = nameOf(minus ? 0 - d : d, true, ranges);
        }
        if (name.empty() && !minus && run.size() >= 8 && run.size() <= 16)
          name = nameOf(std::stoull(run, nullptr, 16), false, ranges);
      } else if (run.empty()) {
        end = at + 1;
      }
    }
    if (!name.empty()) {
      out += text.substr(i, at - i) + name;
    } else {
      out += text.substr(i, end - i);
    }
    i = end > i ? end : i + 1;
  }
  return out;
}

// --- the simulated host's services ------------------------------------------------

// A service call the driver under test made.
struct ServiceCall {
  std::uint16_t code = 0;
  std::vector<std::uint64_t> args;
  std::string text0, text1;
  std::int64_t result = 0;
};

// What the services serve and keep while one entry runs.
struct ServiceState {
  std::vector<const Record*> recorded;  // the entry's recorded service calls
  std::map<std::uint16_t, std::size_t> next;
  std::vector<ServiceCall> made;
  PortDevice* board = nullptr;
  // The next recorded call of the code in this entry, or null.
  const Record* serve(std::uint16_t code) {
    std::size_t& k = next[code];
    for (; k < recorded.size(); ++k)
      if (recorded[k]->code == code) return recorded[k++];
    return nullptr;
  }
};
ServiceState* g_svc = nullptr;

std::string textBlob(const Record* r, std::uint8_t index) {
  const Blob* b = r != nullptr ? r->find(capture::kBlobText, index) : nullptr;
  return b != nullptr ? b->text() : "";
}

void IODRV_CALL svcPrint(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.assign(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  g_svc->made.push_back({capture::kSvcPrint, {}, text, "", 0});
}

IODrvSWord IODRV_CALL svcFileGetSize(const char* name) {
  const Record* r = g_svc->serve(capture::kSvcFileGetSize);
  const IODrvSWord v = r != nullptr ? static_cast<IODrvSWord>(r->result) : -1;
  g_svc->made.push_back({capture::kSvcFileGetSize, {}, name != nullptr ? name : "", "", v});
  return v;
}

IODrvWord IODRV_CALL svcFileOpen(const char* name, const char* mode) {
  const Record* r = g_svc->serve(capture::kSvcFileOpen);
  const IODrvWord v = r != nullptr ? static_cast<IODrvWord>(r->result) : 0;
  g_svc->made.push_back({capture::kSvcFileOpen,
                         {},
                         name != nullptr ? name : "",
                         mode != nullptr ? mode : "",
                         static_cast<std::int64_t>(v)});
  return v;
}

IODrvSWord IODRV_CALL svcFileRead(IODrvWord handle, void* buffer, IODrvWord count) {
  const Record* r = g_svc->serve(capture::kSvcFileRead);
  IODrvSWord v = -1;
  if (r != nullptr) {
    v = static_cast<IODrvSWord>(r->result);
    const Blob* b = r->find(capture::kBlobOut, 1);
    if (b != nullptr && buffer != nullptr) copyBytes(buffer, b->bytes, count);
  }
  g_svc->made.push_back({capture::kSvcFileRead, {handle, count}, "", "", v});
  return v;
}

IODrvSWord IODRV_CALL svcFileClose(IODrvWord handle) {
  const Record* r = g_svc->serve(capture::kSvcFileClose);
  const IODrvSWord v = r != nullptr ? static_cast<IODrvSWord>(r->result) : -1;
  g_svc->made.push_back({capture::kSvcFileClose, {handle}, "", "", v});
  return v;
}

// Port inputs: the values recorded, in recorded order; past them the board.
IODrvSWord IODRV_CALL svcInWord(IODrvWord port) {
  const Record* r = g_svc->serve(capture::kSvcInWord);
  const auto p = static_cast<std::uint32_t>(port);
  const std::uint16_t v = r != nullptr              ? static_cast<std::uint16_t>(r->result)
                          : g_svc->board != nullptr ? g_svc->board->in16(p)
                                                    : 0;
  g_svc->made.push_back({capture::kSvcInWord, {port}, "", "", v});
  return v;
}

IODrvSWord IODRV_CALL svcOutWord(IODrvWord port, IODrvWord value) {
  g_svc->made.push_back({capture::kSvcOutWord, {port, value}, "", "", 0});
  if (g_svc->board != nullptr) g_svc->board->out16(static_cast<std::uint32_t>(port), static_cast<std::uint16_t>(value));
  return 0;
}

IODrvSWord IODRV_CALL svcOutDword(IODrvWord port, IODrvWord value) {
  g_svc->made.push_back({capture::kSvcOutDword, {port, value}, "", "", 0});
  if (g_svc->board != nullptr) g_svc->board->out32(static_cast<std::uint32_t>(port), static_cast<std::uint32_t>(value));
  return 0;
}

void installServices(IODrvHostServices& s) {
  s.pfnPrint = svcPrint;
  s.pfnFileGetSize = svcFileGetSize;
  s.pfnFileOpen = svcFileOpen;
  s.pfnFileRead = svcFileRead;
  s.pfnFileClose = svcFileClose;
  s.pfnInWord = svcInWord;
  s.pfnOutWord = reinterpret_cast<PFN_IODrvHostOutWord>(reinterpret_cast<void (*)()>(svcOutWord));
  s.pfnOutDword = svcOutDword;
}

// --- the capture, read for the replay ----------------------------------------------

// One recorded entry call with the calls the driver made inside it.
struct Step {
  std::size_t index = 0;  // of the entry's record
  const Record* entry = nullptr;
  std::uint64_t cycle = 0;
  std::vector<std::size_t> services, platform;  // record indexes
  bool closed = false;                          // every call made inside it is read
};

// Objects in order, taken from the front and added at the back, in a ring
// of slots that grows by doubling. Each slot keeps its object when it is
// taken from the front, to be filled again (with the room its vectors have)
// when the ring comes round to it; the objects stay in place as the ring
// grows, so pointers to them stay valid while they are held.
template <class T>
class HeldRing {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* operator[](std::size_t i) const { return v_[(head_ + i) & mask_].get(); }
  T* front() const { return (*this)[0]; }
  // The object push_back() adds next, to be filled before.
  T* next() {
    if (n_ == v_.size()) grow();
    std::unique_ptr<T>& p = v_[(head_ + n_) & mask_];
    if (!p) p = std::make_unique<T>();
    return p.get();
  }
  void push_back() { ++n_; }
  void pop_front() {
    head_ = (head_ + 1) & mask_;
    --n_;
  }

 private:
  void grow() {
    std::vector<std::unique_ptr<T>> w(std::max<std::size_t>(16, 2 * v_.size()));
    for (std::size_t i = 0; i < v_.size(); ++i) w[i] = std::move(v_[(head_ + i) & mask_]);
    v_.swap(w);
    head_ = 0;
    mask_ = v_.size() - 1;
  }
  std::vector<std::unique_ptr<T>> v_;
  std::size_t head_ = 0, n_ = 0, mask_ = 0;
};

// The capture's entry calls, each with the calls the driver made inside it,
// read from the capture as the replay goes. It holds the records from the
// step being replayed to the furthest step looked at, so its memory does not
// grow with the capture; a step whose records alone pass kMaxHeld bytes ends
// the replay there. The records' blobs are views into the stream's read
// buffer, which keeps the bytes of the records held and lets go of the rest.
class StepStream {
 public:
  static constexpr std::size_t kMaxHeld = 64u << 20;
  explicit StepStream(capture::RecordStream& in) : in_(in) {}

  // Step k, read up to it (complete: with every call made inside it); null
  // past the last step, at a read error (error) or past the memory bound
  // (tooLarge). k is never below a step released.
  const Step* step(std::size_t k, bool complete) {
    while (error.empty() && !tooLarge && !end_ &&
           (k >= stepBase_ + steps_.size() || (complete && !steps_[k - stepBase_]->closed)))
      readOne();
    if (k >= stepBase_ + steps_.size()) return nullptr;
    const Step* st = steps_[k - stepBase_];
    if (complete && !st->closed) return nullptr;
    return st;
  }
  // A record of a step held.
  const Record& record(std::size_t i) const { return *records_[i - recordBase_]; }
  // The steps before k are done with: their records go.
  void release(std::size_t k) {
    while (stepBase_ < k && !steps_.empty()) {
      steps_.pop_front();
      ++stepBase_;
    }
    const std::size_t keepFrom = steps_.empty() ? recordBase_ + records_.size() : steps_.front()->index;
    if (recordBase_ >= keepFrom) return;
    while (recordBase_ < keepFrom && !records_.empty()) {
      const Record* r = records_.front();
      held_ -= r->length;
      releasedTo_ = r->offset + r->length;
      records_.pop_front();
      ++recordBase_;
    }
    in_.release(records_.empty() ? releasedTo_ : records_.front()->offset);
  }
  // The records after those the replay read, read to the capture's end:
  // each checked (a record that is not ends it, with error set) and counted.
  void drain() {
    release(stepBase_ + steps_.size());
    Record r;
    capture::ReadError e;
    while (error.empty() && !end_) {
      if (!in_.next(r, e)) {
        if (!e.what.empty()) error = e.message();
        end_ = true;
        break;
      }
      seeEntry(r, in_.count() - 1);
      in_.release(r.offset + r.length);
    }
  }
  std::string error;      // the capture cannot be read on: where and why
  bool tooLarge = false;  // one step's records would pass kMaxHeld
  std::size_t tooLargeAt = 0;
  // The first entry call through the table before any IODrvInit, if any:
  // no session a driver could have served (its table holds no entries yet).
  bool early = false;
  std::size_t earlyIndex = 0;
  std::uint64_t earlyOffset = 0;
  std::uint16_t earlyCode = 0;

 private:
  void seeEntry(const Record& r, std::size_t i) {
    if (r.kind != capture::kKindEntry || sawInit_ || early) return;
    if (r.code == capture::kEntryIODrvInit) {
      sawInit_ = true;
    } else if (r.code != capture::kEntryMarkerExport && r.code != capture::kEntryFctInitExport) {
      early = true;
      earlyIndex = i;
      earlyOffset = r.offset;
      earlyCode = r.code;
    }
  }
  bool sawInit_ = false;

  void readOne() {
    Record* r = records_.next();
    capture::ReadError& e = readError_;
    if (!in_.next(*r, e)) {
      if (!e.what.empty()) error = e.message();
      end_ = true;
      for (std::size_t i = 0; i < steps_.size(); ++i) steps_[i]->closed = true;
      return;
    }
    const std::size_t i = recordBase_ + records_.size();
    seeEntry(*r, i);
    if (held_ + r->length > kMaxHeld) {
      tooLarge = true;
      tooLargeAt = i;
      return;
    }
    held_ += r->length;
    records_.push_back();
    const Record& rec = *r;
    if (rec.kind == capture::kKindEntry) {
      Step* st = steps_.next();
      st->index = i;
      st->entry = &rec;
      st->services.clear();
      st->platform.clear();
      st->closed = false;
      if (rec.code == capture::kEntryStartReadInputs && !rec.args.empty()) ++cycleOf(rec.args[0]);
      const bool device = rec.code >= capture::kEntryStartWriteOutputs && rec.code <= capture::kEntryDoneReadInputs;
      std::uint64_t dev = 0;
      if (device)
        dev = rec.code == capture::kEntryWriteOutputs || rec.code == capture::kEntryReadInputs
                  ? (rec.args.size() > 3 ? rec.args[3] : 0)
                  : (rec.args.empty() ? 0 : rec.args[0]);
      st->cycle = cycleOf(dev);
      // The thread's previous entry has all its calls now.
      std::size_t* last = lastOf(rec.thread);
      if (last != nullptr && *last >= stepBase_) steps_[*last - stepBase_]->closed = true;
      if (last == nullptr) last = &(lastThread_ = lastOfThread_.emplace(rec.thread, 0).first)->second;
      *last = stepBase_ + steps_.size();
      steps_.push_back();
    } else if (rec.kind == capture::kKindService || rec.kind == capture::kKindPlatform) {
      const std::size_t* last = lastOf(rec.thread);
      if (last == nullptr || *last < stepBase_) return;
      Step& st = *steps_[*last - stepBase_];
      (rec.kind == capture::kKindService ? st.services : st.platform).push_back(i);
    }
  }

  capture::RecordStream& in_;
  capture::ReadError readError_;  // kept: its text's room is not made for every record
  HeldRing<Record> records_;      // from record recordBase_ on
  std::size_t recordBase_ = 0, held_ = 0;
  std::uint64_t releasedTo_ = 0;  // the end of the last record let go
  HeldRing<Step> steps_;          // from step stepBase_ on
  std::size_t stepBase_ = 0;
  std::map<std::uint64_t, std::size_t> lastOfThread_;  // thread → step
  std::map<std::uint64_t, std::uint64_t> cycleOfDevice_;
  // The entries last looked up in the two maps (a map's entries stay in
  // place): most records are of the thread and device before them.
  std::map<std::uint64_t, std::size_t>::iterator lastThread_ = lastOfThread_.end();
  std::map<std::uint64_t, std::uint64_t>::iterator lastDevice_ = cycleOfDevice_.end();
  // The thread's last step, or null if it has none yet.
  std::size_t* lastOf(std::uint64_t thread) {
    if (lastThread_ == lastOfThread_.end() || lastThread_->first != thread) {
      const auto it = lastOfThread_.find(thread);
      if (it == lastOfThread_.end()) return nullptr;
      lastThread_ = it;
    }
    return &lastThread_->second;
  }
  std::uint64_t& cycleOf(std::uint64_t device) {
    if (lastDevice_ == cycleOfDevice_.end() || lastDevice_->first != device)
      lastDevice_ = cycleOfDevice_.try_emplace(device, 0).first;
    return lastDevice_->second;
  }
  bool end_ = false;
};

// The board the recorded selection implies: the host program's exports and
// answers and the configuration file's keys, found in the board table.
struct Selection {
  int exports = 0;       // the host-program functions the driver found
  bool missing = false;  // and one it looked for and did not: the host program has no more
  std::int32_t vmware = 0, congatec = 0, usePci = 0;
  bool asked[3] = {};  // which of the three answers the driver asked for
  bool configFile = false;
  std::string configText;  // the first read of the file
  // The keys the driver looks for, found in any of its reads of the file
  // (each read up to its first zero byte, as the driver searches it).
  bool wide = false, portInput = false;
  std::size_t portReads = 0;  // port inputs the capture answers
  const BoardKind* board = nullptr;
  bool exact = false;  // the row's configuration text is the recorded one too
  // The first entry call through the table before any IODrvInit, if any.
  bool sawInit = false, early = false;
  std::size_t earlyIndex = 0;
  std::uint64_t earlyOffset = 0;
  std::uint16_t earlyCode = 0;
};

// The keys qmxdrv's selection looks for in C:\DAV3I.CFG: the ISA width and
// the LPC input path.
bool hasKey(const std::string& text, const char* key) {
  return text.substr(0, text.find('\0')).find(key) != std::string::npos;
}
constexpr const char* kWideKey = "ISABusWidth=32";
constexpr const char* kPortKey = "LPCInputFunc=P";

// Whether a row's own file gives the keys the recorded reads gave. The LPC
// key counts only where the row's path reads it.
bool sameKeys(const BoardKind& b, const Selection& s) {
  const std::string text = b.configText != nullptr ? b.configText : "";
  if (hasKey(text, kWideKey) != s.wide) return false;
  const bool lpc = b.path == AccessPath::LpcMem || b.path == AccessPath::LpcPort;
  return !lpc || hasKey(text, kPortKey) == s.portInput;
}

// RECORDS: every record of the capture, in order (read whole or streamed).
template <class Records>
Selection selectionOf(Records&& records) {
  Selection s;
  bool sawSize = false, reading = false, readDone = false;
  std::string session;  // the text of the read in progress
  std::size_t index = 0;
  for (const Record& r : records) {
    const std::size_t i = index++;
    // The driver's entries are in the table only once IODrvInit has filled
    // it: an entry call through the table before that is no session a
    // driver could have served, and the replay would call through an empty
    // word.
    if (r.kind == capture::kKindEntry && r.code == capture::kEntryIODrvInit) s.sawInit = true;
    if (r.kind == capture::kKindEntry && !s.sawInit && !s.early && r.code != capture::kEntryMarkerExport &&
        r.code != capture::kEntryFctInitExport) {
      s.early = true;
      s.earlyIndex = i;
      s.earlyOffset = r.offset;
      s.earlyCode = r.code;
    }
    if (r.kind == capture::kKindPlatform && r.code == capture::kPlatLookup && r.args.size() > 1) {
      if (r.args[1] != 0)
        ++s.exports;
      else
        s.missing = true;
    }
    if (r.kind == capture::kKindPlatform && r.code >= capture::kPlatIsVMware &&
        r.code <= capture::kPlatUseCongatecMemoryPCI) {
      const int k = r.code - capture::kPlatIsVMware;
      if (!s.asked[k]) (k == 0 ? s.vmware : k == 1 ? s.congatec : s.usePci) = static_cast<std::int32_t>(r.result);
      s.asked[k] = true;
    }
    if (r.kind != capture::kKindService) continue;
    if (r.code == capture::kSvcInWord) ++s.portReads;
    if (r.code == capture::kSvcFileGetSize && !sawSize) {
      sawSize = true;
      s.configFile = r.result >= 0;
    } else if (r.code == capture::kSvcFileOpen) {
      reading = r.result != 0;
      session.clear();
    } else if (r.code == capture::kSvcFileRead && reading) {
      if (const Blob* b = r.find(capture::kBlobOut, 1); b != nullptr && r.result > 0)
        session.append(b->bytes.begin(), b->bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                b->bytes.size(), static_cast<std::size_t>(r.result))));
    } else if (r.code == capture::kSvcFileClose && reading) {
      reading = false;
      if (!readDone) s.configText = session;
      readDone = true;
      s.wide = s.wide || hasKey(session, kWideKey);
      s.portInput = s.portInput || hasKey(session, kPortKey);
    }
  }
  // The answers of functions the host program does not export are never
  // asked. First a row with the recorded text itself, then one whose text
  // gives the same keys, then (a text the table has no row for) any row
  // with the recorded answers.
  for (int pass = 0; pass < 3 && s.board == nullptr; ++pass)
    for (int i = 0; i < kBoardCount; ++i) {
      const BoardKind& b = kBoards[i];
      // A function the driver did not look for may be there or not.
      if (s.missing ? b.hostProgExports != s.exports : b.hostProgExports < s.exports) continue;
      if ((s.exports >= 1 && b.vmware != s.vmware) || (s.exports >= 2 && b.congatec != s.congatec) ||
          (s.exports >= 3 && b.usePci != s.usePci))
        continue;
      const bool sameText =
          (b.configText != nullptr) == s.configFile && (b.configText == nullptr || s.configText == b.configText);
      if (pass == 0 && !sameText) continue;
      if (pass == 1 && !sameKeys(b, s)) continue;
      s.board = &b;
      s.exact = sameText;
      break;
    }
  return s;
}

// Which of the board's answers the replay takes from the capture, and which
// from the board's row.
std::string answersOf(const Selection& s) {
  static const char* const kNames[3] = {"_isVMware", "_isCongatec", "_useCongatecMemoryPCI"};
  const std::int32_t values[3] = {s.vmware, s.congatec, s.usePci};
  std::string answers;
  for (int k = 0; k < 3; ++k)
    if (s.asked[k]) answers += (answers.empty() ? "" : ", ") + std::string(kNames[k]) + " " + std::to_string(values[k]);
  std::string from = "the host program's functions the driver found (" + std::to_string(s.exports) + ")";
  if (!answers.empty()) from += " and their answers (" + answers + ")";
  from += s.configFile ? ", the configuration file's text" : ", no configuration file";
  if (s.portReads != 0) from += ", " + std::to_string(s.portReads) + " port reads";
  return "from the capture: " + from +
         "; from the board: the PCI window's address, the mapped windows' memory the capture does not hold" +
         (s.portReads != 0 ? ", port reads past the recorded ones" : ", port reads");
}

// --- the replay ----------------------------------------------------------------

struct Difference {
  std::size_t record;  // the call that differs: an entry's or a service call's record
  std::uint64_t cycle;
  std::string entry, what;
  // The window bytes the replay invented that the entry read, if it read any.
  std::string invented;
};

// --- window memory the capture does not hold ----------------------------------------
//
// A capture holds no window memory, yet a driver reads it (the LPC flush
// reads back the output words it merges into). The replay keeps, for each
// byte of the ISA window, the firmware window and the PCI window, whether it
// knows the byte: from the capture (inputs the recorded driver handed the
// host, output words the recorded driver wrote to the ports), or because
// the driver under test wrote it. Every other byte the driver reads is one
// the replay's board invented, and a difference in the entry that read it
// is named as one that may come from it.
constexpr std::size_t kWindowBytes = 64u << 10;
constexpr int kWindowKinds = 3;  // trace::Kind IsaWindow, FirmwareWindow, Pci
constexpr std::size_t kTraceCapacity = 1u << 16;

trace::PageTracer* g_replayTracer = nullptr;
void watchReplayWindow(std::uint32_t phys, void* virt, std::uint32_t size) {
  if (g_replayTracer != nullptr)
    g_replayTracer->watch(virt, size, phys >= 0xFF000000u ? trace::Kind::FirmwareWindow : trace::Kind::IsaWindow);
}

const char* windowName(int kind) { return kind == 0 ? "isa window" : kind == 1 ? "firmware window" : "pci window"; }

// The bytes as ranges: "firmware window 0x1006..0x1007, 0x100a"; at most a
// few ranges, then how many more.
std::string rangesText(int kind, const std::vector<std::uint32_t>& sorted) {
  std::string out = windowName(kind);
  std::size_t shown = 0, i = 0;
  while (i < sorted.size()) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (shown == 4) {
      out += ", and more";
      break;
    }
    out += (shown == 0 ? " " : ", ") + hex(sorted[i]) + (j > i ? ".." + hex(sorted[j]) : "");
    ++shown;
    i = j + 1;
  }
  return out;
}

// The table's entry words (host byte offsets), which the driver fills.
bool isEntryWord(std::size_t n) {
  static const std::size_t kEntries[] = {4,  8,  12, 16, 20, 24, 28, 32,  36,  40,  44, 48,
                                         52, 56, 60, 64, 72, 76, 80, 136, 140, 144, 176};
  return std::find(std::begin(kEntries), std::end(kEntries), n) != std::end(kEntries);
}

std::uint64_t wordOf(const capture::Bytes& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width && at + i < b.size(); ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

std::int64_t signedOf(const capture::Bytes& b, std::size_t width) {
  const std::uint64_t v = wordOf(b, 0, width);
  if (width >= 8 || width == 0) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

class Replayer {
 public:
  Replayer(const capture::CaptureHeader& c, StepStream& steps, const ReplayOptions& o, LoadedDriver& d)
      : c_(c), steps_(steps), o_(o), d_(d) {}

  bool prepare(std::FILE* out, const Selection& sel);
  void run();
  const std::vector<Difference>& diffs() const { return diffs_; }
  bool windowsTraced() const { return windowsTraced_; }
  const std::string& untraced() const { return untraced_; }
  std::uint64_t inventedBytes() const { return inventedBytes_; }
  std::uint64_t inventedDiffs() const { return inventedDiffs_; }
  std::uint64_t diffCount() const { return diffCount_; }
  std::size_t entriesCompared() const { return entries_; }
  std::size_t servicesCompared() const { return services_; }
  std::uint64_t cycles() const { return cycles_; }
  // By the entry's name (codes of one name counted together).
  std::map<std::string, std::size_t> callsPerEntry() const {
    std::map<std::string, std::size_t> byName;
    for (std::size_t code = 0; code < perCode_.size(); ++code)
      if (perCode_[code] != 0) byName[entryName(static_cast<std::uint16_t>(code))] += perCode_[code];
    return byName;
  }
  std::string stopped;  // why the replay ended before the last record, if it did
  std::string refused;  // a call the replay would not make: it stopped there, not identical

 private:
  const capture::CaptureHeader& c_;
  StepStream& steps_;
  const ReplayOptions& o_;
  LoadedDriver& d_;
  bool halvex_ = false;
  std::unique_ptr<SimBoard> board_;
  std::vector<Difference> diffs_;
  std::uint64_t diffCount_ = 0;
  std::size_t entries_ = 0, services_ = 0;
  std::uint64_t cycles_ = 0;
  std::vector<std::size_t> perCode_;  // calls made, by entry code
  // halvex: the modules configured, in order, for where an input byte lies.
  ProfibusNet net_;
  // The module holding each input byte below kInputBytesKnown, as
  // slaveHolding finds it (-1: none, -2: not looked up yet); emptied whenever
  // the modules change.
  static constexpr std::size_t kInputBytesKnown = 1u << 16;
  std::vector<std::int16_t> inputSlave_;
  int inputSlave(std::uint64_t byte, std::uint32_t& offset) {
    if (byte >= kInputBytesKnown) return slaveHolding(net_, true, byte, 1, offset);
    if (inputSlave_.empty()) inputSlave_.assign(kInputBytesKnown, -2);
    std::int16_t& m = inputSlave_[byte];
    if (m == -2) m = static_cast<std::int16_t>(slaveHolding(net_, true, byte, 1, offset));
    if (m >= 0) offset = static_cast<std::uint32_t>(byte - net_.slaves[static_cast<std::size_t>(m)].inStart / 8);
    return m;
  }
  // The recording's tables' addresses.
  std::vector<AddressRange> recTables_;
  // The host buffers' addresses of the call being replayed, in both
  // sessions (kept from call to call for their room).
  std::vector<AddressRange> recAddr_, repAddr_;
  std::uint64_t recArea_ = 0;
  // Buffers the driver may keep pointers to: the calls' guarded buffers, the
  // same ones again for the next calls once let go.
  GuardedPool keep_;
  // The cyclic calls' buffers, one for WriteOutputs and one for ReadInputs,
  // handed out again for each call: only the bytes handed out are made zero
  // again. Every kStrayCheck calls, and at the end, the rest of their pages
  // is looked at: a byte there that is not zero is one the driver wrote
  // before the start of a buffer it was handed, a difference.
  static constexpr std::uint64_t kStrayCheck = 1024;
  struct CyclicBuffer {
    GuardedSlot slot;
    std::uint64_t uses = 0;
    std::size_t since = 0;  // the record of the first call since the last look
  };
  CyclicBuffer cyclic_[2];
  void lookForStrayBytes(CyclicBuffer& b, const char* entry, std::size_t record, std::uint64_t cycle);
  // Window memory: whether the replay sees the driver's window accesses,
  // which bytes it knows, which invented bytes were read (each counted once).
  bool windowsSeen_ = false;
  bool windowsTraced_ = false;  // seen from the start
  std::unique_ptr<trace::PageTracer> tracer_;
  std::string untraced_;  // why window reads stopped being seen, if they did
  std::vector<std::uint8_t> known_[kWindowKinds], inventedRead_[kWindowKinds];
  std::uint64_t inventedBytes_ = 0, inventedDiffs_ = 0;
  void know(int kind, std::uint64_t at, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (at + i < kWindowBytes) known_[kind][at + i] = 1;
  }
  // The FPGA's byte x where the board keeps it, as known from the capture.
  void knowFpga(std::uint64_t x, std::size_t n) {
    if (board_) {
      const RegisterHome& home = *board_->kind().registers;
      know(static_cast<int>(home.window), home.fpgaOffset + x, n);
    }
  }
  void watchWindows();
  std::string inventedReads();
  void seedPortWrites(const Step& s);

  void differ(std::size_t record, const Step& s, const std::string& what) {
    ++diffCount_;
    if (diffs_.size() < o_.maxDiffs) diffs_.push_back({record, s.cycle, entryName(s.entry->code), what, ""});
  }
  void compareBytes(const Step& s, const char* field, const capture::Bytes& recorded, const std::uint8_t* replayed,
                    std::size_t n);
  void compareServices(const Step& s, const ServiceState& st, bool last, const std::vector<AddressRange>& recAddr,
                       const std::vector<AddressRange>& repAddr);
  void comparePlatform(const Step& s, const int rtt[3], const int prog[4], bool last);
  void compareTable(const Step& s, const Blob* after);
  void seedTable(const Blob* before);
  void compareOutputs(const Step& s, const Blob* recorded);
  // halvex, the native library: the pages of the process area that hold
  // only records of slots neither in use nor configured are kept read-only
  // while the cycles run (host/quiet_pages.h), so that the end of a cycle
  // need not read the in-use byte of every record to know that no slot
  // beyond those recorded is in use: only the slots on the other pages are
  // looked at, and all of them again once a write has reached a quiet page.
  // Any other entry makes the pages writable again first.
  bool quietWanted_ = false;
  bool quietTried_ = false;  // since the last entry that was not cyclic (none may be quiet)
  IODrvWord quietArea_ = 0;
  std::size_t quietSlots_ = 0;
  std::uintptr_t quietFirst_ = 0;      // the first whole page of the area
  std::uint64_t quietSeen_ = 0;        // the quiet pages when looked_ was made
  std::vector<std::uint16_t> looked_;  // the slots whose in-use byte is on no quiet page
  void armQuiet(IODrvWord at, std::size_t slots);
  void lookedAgain(IODrvWord at, std::size_t slots);
  bool hostRangeQuery_ = false;  // the recorded host put a range query of its own at 544
  void placeInputs(const Record& r) { placeInputs(r, r.find(capture::kBlobOut, 2)); }
  // The same with the record's blob of the host's buffer after the call (or null).
  void placeInputs(const Record& r, const Blob* b);
  std::uint8_t* inputByte(std::uint64_t x, IODrvWord area);
  // Input ranges found to lie in one module, by their first byte.
  struct InputRun {
    std::uint64_t generation = 0;  // of the modules they were found in
    IODrvWord area = 0;
    std::uint64_t first = 0;
    std::size_t count = 0;
    std::uint8_t* at = nullptr;
  };
  static constexpr std::size_t kInputRuns = 16;
  InputRun inputRuns_[kInputRuns];
  std::uint64_t inputGeneration_ = 1;  // counts the changes of the modules configured
  void placeCycleInputs(std::size_t step);
  std::size_t step_ = 0;        // the step being replayed
  std::size_t lastRecord_ = 0;  // its entry's record
  std::uint64_t lastCycle_ = 0;
  std::int64_t call(const Step& s, std::vector<AddressRange>& recAddr, std::vector<AddressRange>& repAddr);
  // A cyclic call's host buffer (handed_: one was handed over), by address
  // in the recording and in the replay.
  std::int64_t cyclicCall(const Step& s);
  bool handed_ = false;
  AddressRange handedRec_{}, handedRep_{};
  GuardedMemory& buffer(std::size_t n) { return keep_.take(std::max<std::size_t>(n, 1)); }
  // The host program's call counts (none without one), its counter looked up
  // once it is loaded: a lookup for every call cost more than the call.
  int (*progCalls_)(int) = nullptr;
  int progCount(int which) const { return progCalls_ != nullptr ? progCalls_(which) : 0; }
};

bool Replayer::prepare(std::FILE* out, const Selection& sel) {
  halvex_ = c_.deliverable == capture::kHalvex;
  if (!halvex_) {
    if (sel.board == nullptr) {
      std::fprintf(stderr,
                   "iodrv-sim: the recorded selection (%d host-program functions, answers %d %d %d, %s) matches no "
                   "board of the table\n",
                   sel.exports, sel.vmware, sel.congatec, sel.usePci,
                   sel.configFile ? "a configuration file" : "no configuration file");
      return false;
    }
    std::fprintf(out, "board: %s (%s)%s\n", sel.board->name, sel.board->description,
                 sel.exact ? "" : ", the configuration file as recorded");
    std::fprintf(out, "%s\n", answersOf(sel).c_str());
    // The board's folder would hold the configuration file, which the
    // replay serves from the capture instead: none is written.
    board_ = std::make_unique<SimBoard>(*sel.board, "/nonexistent");
    std::memset(board_->registers(), 0, 2 * kFpgaInputs);
    if (sel.board->hostProgExports > 0) {
      const std::string hp = o_.libDir + "/hostprog" + std::to_string(sel.board->hostProgExports) + ".so";
      if (dlopen(hp.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "iodrv-sim: %s\n", dlerror());
        return false;
      }
      hostProgSetAnswers(sel.vmware, sel.congatec, sel.usePci, board_->pciWindow());
    }
  }
  installServices(d_.host.services);
  d_.host.portDevice = board_.get();
  quietWanted_ = halvex_ && !d_.isDll() && sizeof(void*) == 8;
  if (board_ && board_->kind().path != AccessPath::VirtualMachine) watchWindows();
  progCalls_ = reinterpret_cast<int (*)(int)>(dlsym(RTLD_DEFAULT, "hostProgCalls"));
  return true;
}

// The driver's window accesses, seen as iodrv-sim sees them: the native
// library's through the page tracer (each window watched as the driver maps
// it), the DLL's through the emulator's memory hooks.
void Replayer::watchWindows() {
  for (int k = 0; k < kWindowKinds; ++k) {
    known_[k].assign(kWindowBytes, 0);
    inventedRead_[k].assign(kWindowBytes, 0);
  }
  const bool pci = board_->kind().usePci != 0;
#if IODRV_HAVE_EMU
  if (d_.isDll()) {
    trace::reserve(kTraceCapacity);
    d_.dll()->recordAccesses(pci ? static_cast<std::uint32_t>(board_->pciWindow()) : 0);
    windowsSeen_ = windowsTraced_ = true;
    return;
  }
#endif
  if (d_.isDll() || !trace::PageTracer::available()) {
    untraced_ = "this build cannot trace the native library's window accesses";
    return;
  }
  trace::reserve(kTraceCapacity);
  tracer_ = std::make_unique<trace::PageTracer>();
  g_replayTracer = tracer_.get();
  rtt32SimSetMapHook(watchReplayWindow);
  if (pci && !tracer_->watch(reinterpret_cast<void*>(board_->pciWindow()), 4096, trace::Kind::Pci)) {
    untraced_ = "the PCI window is not traced: " + tracer_->error();
    return;
  }
  windowsSeen_ = windowsTraced_ = true;
}

// The window accesses of the entry just made: writes make their bytes
// known, reads of bytes not known are the invented bytes it read (as
// ranges, one text per window, empty when none).
std::string Replayer::inventedReads() {
  std::vector<std::uint32_t> read[kWindowKinds];
  const std::size_t n = trace::recordedCount();
  const trace::BusAccess* a = trace::recorded();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].kind == trace::Kind::Port) continue;
    const int kind = static_cast<int>(a[i].kind);
    // An access that starts before the window has a negative offset.
    const auto from = static_cast<std::int64_t>(static_cast<std::int32_t>(a[i].offset));
    for (std::int64_t b = from; b < from + a[i].width / 8; ++b) {
      if (b < 0 || static_cast<std::uint64_t>(b) >= kWindowBytes) continue;
      const auto at = static_cast<std::uint32_t>(b);
      if (a[i].write) {
        known_[kind][at] = 1;
      } else if (known_[kind][at] == 0) {
        read[kind].push_back(at);
        if (inventedRead_[kind][at] == 0) ++inventedBytes_;
        inventedRead_[kind][at] = 1;
      }
    }
  }
  if (trace::droppedCount() != 0 && untraced_.empty())
    untraced_ = "an entry made more window accesses than the replay keeps (" + std::to_string(kTraceCapacity) + ")";
  std::string text;
  for (int k = 0; k < kWindowKinds; ++k) {
    if (read[k].empty()) continue;
    std::sort(read[k].begin(), read[k].end());
    read[k].erase(std::unique(read[k].begin(), read[k].end()), read[k].end());
    text += (text.empty() ? "" : "; ") + rangesText(k, read[k]);
  }
  return text;
}

// What the capture tells of the FPGA's registers: the output words the
// recorded driver wrote to its ports in the entry. The board takes them as
// the recording's board did, so the driver's next read-back finds them.
void Replayer::seedPortWrites(const Step& s) {
  if (!board_ || !board_->kind().registers->ports) return;
  for (const std::size_t i : s.services) {
    const Record& r = steps_.record(i);
    if ((r.code != capture::kSvcOutWord && r.code != capture::kSvcOutDword) || r.args.size() < 2) continue;
    const auto port = static_cast<std::uint32_t>(r.args[0]);
    const std::size_t n = r.code == capture::kSvcOutWord ? 2 : 4;
    if (port < 0x1000 || port - 0x1000 + n > 2 * kFpgaInputs) continue;
    if (n == 2)
      board_->out16(port, static_cast<std::uint16_t>(r.args[1]));
    else
      board_->out32(port, static_cast<std::uint32_t>(r.args[1]));
    knowFpga(port - 0x1000, n);
  }
}

void Replayer::compareBytes(const Step& s, const char* field, const capture::Bytes& recorded,
                            const std::uint8_t* replayed, std::size_t n) {
  if (replayed == nullptr) {
    if (!recorded.empty())
      differ(s.index, s, std::string(field) + ": recorded " + std::to_string(recorded.size()) + " bytes, replay none");
    return;
  }
  // Compared whole first; the byte that differs is looked for only then.
  const std::size_t m = std::min(recorded.size(), n);
  if (m == 0 || std::memcmp(recorded.data(), replayed, m) == 0) return;
  for (std::size_t i = 0; i < m; ++i)
    if (recorded[i] != replayed[i]) {
      differ(s.index, s,
             std::string(field) + " byte " + std::to_string(i) + ": recorded " + hex(recorded[i]) + ", replay " +
                 hex(replayed[i]));
      return;
    }
}

std::string describe(const ServiceCall& m) {
  std::string s = serviceName(m.code);
  s += "(";
  if (m.code == capture::kSvcPrint) s += quoted(m.text0);
  if (m.code == capture::kSvcFileGetSize) s += quoted(m.text0);
  if (m.code == capture::kSvcFileOpen) s += quoted(m.text0) + ", " + quoted(m.text1);
  for (std::size_t i = 0; i < m.args.size(); ++i) s += (i ? ", " : "") + hex(m.args[i]);
  return s + ")";
}

ServiceCall asCall(const Record& r) {
  ServiceCall m{r.code, {}, textBlob(&r, 0), textBlob(&r, 1), r.result};
  switch (r.code) {
    case capture::kSvcFileRead:
      if (r.args.size() > 2) m.args = {r.args[0], r.args[2]};
      break;
    case capture::kSvcFileClose:
    case capture::kSvcInWord:
      if (!r.args.empty()) m.args = {r.args[0]};
      break;
    case capture::kSvcOutWord:
    case capture::kSvcOutDword:
      if (r.args.size() > 1) m.args = {r.args[0], r.args[1]};
      break;
    default:
      break;
  }
  return m;
}

// Pairwise in order; the first service call that differs is named, the rest
// of the entry's calls would follow from it. last: the capture's last entry
// with records dropped after it, whose recorded calls may stop early.
void Replayer::compareServices(const Step& s, const ServiceState& st, bool last,
                               const std::vector<AddressRange>& recAddr, const std::vector<AddressRange>& repAddr) {
  const std::size_t n = std::max(s.services.size(), st.made.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::string nth = "service call " + std::to_string(k + 1) + " of the entry";
    if (k >= s.services.size()) {
      if (last) return;
      differ(s.index, s, nth + ": the replay made " + describe(st.made[k]) + ", the capture has no such call");
      return;
    }
    const std::size_t ri = s.services[k];
    const Record& r = steps_.record(ri);
    if (k >= st.made.size()) {
      differ(ri, s, nth + ": recorded " + describe(asCall(r)) + ", the replay made no such call");
      return;
    }
    ++services_;
    ServiceCall rec = asCall(r);
    ServiceCall rep = st.made[k];
    if (rec.code == capture::kSvcPrint) {
      rec.text0 = maskAddresses(rec.text0, recAddr);
      rep.text0 = maskAddresses(rep.text0, repAddr);
    }
    rec.result = rep.result = 0;  // the results are served from the capture
    const std::string a = describe(rec), b = describe(rep);
    if (a != b || rec.text0 != rep.text0 || rec.text1 != rep.text1) {
      differ(ri, s, std::string(serviceName(r.code)) + ", " + nth + ": recorded " + a + ", replay " + b);
      return;
    }
  }
}

// last: as for the services, the capture's calls may stop early; the
// replay's may be more, not fewer.
void Replayer::comparePlatform(const Step& s, const int rtt[3], const int prog[4], bool last) {
  const auto differs = [last](int recorded, int replayed) { return last ? replayed < recorded : replayed != recorded; };
  static const char* const kRtt[3] = {"RTFindPhysMem", "RTReserveVirtualAddress", "RTMapMem"};
  static const char* const kProg[4] = {"_isVMware", "_isCongatec", "_useCongatecMemoryPCI",
                                       "_getCongatecMemoryPCIBaseAddress"};
  int recRtt[3] = {}, recProg[4] = {};
  for (const std::size_t i : s.platform) {
    const Record& r = steps_.record(i);
    if (r.code >= capture::kPlatFindPhysMem && r.code <= capture::kPlatMapMem) ++recRtt[r.code - 1];
    if (r.code >= capture::kPlatIsVMware && r.code <= capture::kPlatGetCongatecMemoryPCIBase)
      ++recProg[r.code - capture::kPlatIsVMware];
  }
  for (int k = 0; k < 3; ++k)
    if ((c_.visible & (capture::kSeesFindPhysMem << k)) != 0 && differs(recRtt[k], rtt[k]))
      differ(s.index, s,
             std::string(kRtt[k]) + " calls: recorded " + std::to_string(recRtt[k]) + ", replay " +
                 std::to_string(rtt[k]));
  if ((c_.visible & capture::kSeesHostLookup) != 0)
    for (int k = 0; k < 4; ++k)
      if (differs(recProg[k], prog[k]))
        differ(s.index, s,
               std::string(kProg[k]) + " calls: recorded " + std::to_string(recProg[k]) + ", replay " +
                   std::to_string(prog[k]));
}

// The table's words after IODrvInit or IODrvFctInit: every word but the
// entries (the capture's hold the proxy's recording entries: only whether
// one is there is compared) and, for halvex, the process area's address.
// The host's words as the host handed its table to IODrvInit (a host need
// not zero it): every word but the entries, which the driver fills, and the
// host's range query at 544, a function of the recording process that the
// replay cannot call. A word wider than the replay's keeps its low bytes.
void Replayer::seedTable(const Blob* before) {
  if (before == nullptr) return;
  const std::size_t width = c_.pointerWidth;
  for (std::size_t k = 0; k < kTableWords && (k + 1) * width <= before->bytes.size(); ++k) {
    const std::size_t n = 4 * k;
    if (isEntryWord(n)) continue;
    const std::uint64_t v = wordOf(before->bytes, k * width, width);
    if (n == IODrvTableOffset::IODrvFctGetIORangeEx) {
      hostRangeQuery_ = v != 0;
      continue;
    }
    d_.setWord(n, static_cast<IODrvWord>(v));
  }
}

void Replayer::compareTable(const Step& s, const Blob* after) {
  if (after == nullptr) return;
  const std::size_t width = c_.pointerWidth;
  // A recorded word wider than the replay's is compared in the replay's width.
  const std::size_t repWidth = d_.isDll() ? 4 : sizeof(IODrvWord);
  const std::uint64_t mask = repWidth < width ? 0xFFFFFFFFu : ~std::uint64_t{0};
  for (std::size_t k = 0; k < kTableWords && (k + 1) * width <= after->bytes.size(); ++k) {
    const std::size_t n = 4 * k;
    const std::uint64_t rec = wordOf(after->bytes, k * width, width) & mask;
    const std::uint64_t rep = d_.word(n);
    const bool entry = isEntryWord(n);
    // The words the host's own range query stored: the replay has none.
    if (hostRangeQuery_ && (n == IODrvTableOffset::ulIOOffset || n == IODrvTableOffset::ulIOSize ||
                            n == IODrvTableOffset::ulHostWord548 || n == IODrvTableOffset::ulHostWord568))
      continue;
    bool same = rec == rep;
    std::string r = hex(rec), p = hex(rep);
    if (entry) {
      same = (rec != 0) == (rep != 0);
      r = rec != 0 ? "an entry" : "none";
      p = rep != 0 ? "an entry" : "none";
    } else if (halvex_ && n == IODrvTableOffset::ulIOOffset) {
      same = (rec != 0) == (rep != 0);
      r = rec != 0 ? "the process area" : "0";
      p = rep != 0 ? "the process area" : "0";
    }
    if (!same) differ(s.index, s, "table word " + std::to_string(n) + ": recorded " + r + ", replay " + p);
  }
}

// halvex's outputs as the bus takes them at the end of the cycle: each slave
// record in use, its output byte count and bytes, in slot order, as the
// recording proxy wrote them (slot, count, bytes) and as the replay's
// driver left its process area. The first difference is named.
void Replayer::compareOutputs(const Step& s, const Blob* recorded) {
  if (recorded == nullptr) return;
  const IODrvWord at = d_.word(IODrvTableOffset::ulIOOffset);
  if (at == 0) {
    differ(s.index, s, "the slaves' outputs: recorded, the replay's driver has no process area");
    return;
  }
  const auto* area = reinterpret_cast<const ProcessArea*>(at);
  const std::size_t ioSize = d_.word(IODrvTableOffset::ulIOSize);
  const capture::Bytes& b = recorded->bytes;
  std::size_t i = 0;
  std::size_t next = 0;  // the replay's slots below it are compared
  // The slots the area's size holds: those past it are not in use.
  const std::size_t head = offsetof(ProcessArea, aModule);
  const std::size_t slots =
      std::min<std::size_t>(MAX_MODULES, ioSize >= head ? (ioSize - head) / sizeof(ModuleRecord) : 0);
  const auto inUse = [&](std::size_t m) { return m < slots && area->aModule[m].ucInUse == 0xFF; };
  // With quiet pages no write reached since the slots to look at were
  // listed, only those are looked at; otherwise every one.
  if (quiet::armed() && (quietArea_ != at || quietSlots_ != slots)) quiet::release();
  bool quietNow = false;
  if (quiet::armed()) {
    if (quiet::quietPages() == quietSeen_)
      quietNow = true;
    else
      lookedAgain(at, slots);  // this time every slot is looked at
  }
  // The first slot in use from `from` on, below `to` (at most slots), or
  // `to`. A slot not in use most often holds 0 there: the in-use bytes of
  // sixteen slots are or-ed together first, and only where bit 7 is set
  // (one of them may be 0xFF) are they looked at one by one. The last block
  // ends at `to`, over slots already looked at if need be.
  const auto maybeInUse = [&](std::size_t first) {
    const ModuleRecord* const r = area->aModule + first;
    unsigned h0 = 0, h1 = 0;
    for (unsigned j = 0; j < 16; j += 2) {
      h0 |= r[j].ucInUse;
      h1 |= r[j + 1].ucInUse;
    }
    return ((h0 | h1) & 0x80u) != 0;
  };
  const auto firstInUse = [&](std::size_t from, std::size_t to) {
    if (quietNow) {
      for (auto it = std::lower_bound(looked_.begin(), looked_.end(), from); it != looked_.end() && *it < to; ++it)
        if (area->aModule[*it].ucInUse == 0xFF) return static_cast<std::size_t>(*it);
      return to;
    }
    std::size_t m = from;
    while (m < to) {
      const std::size_t block = to - from < 16 ? m : std::min(m, to - 16);
      const std::size_t end = std::min(block + 16, to);
      if (end - block == 16 && !maybeInUse(block)) {
        m = end;
        continue;
      }
      for (; m < end; ++m)
        if (area->aModule[m].ucInUse == 0xFF) return m;
    }
    return to;
  };
  while (i + 2 <= b.size()) {
    const std::size_t slot = b[i], count = b[i + 1];
    if (next < std::min(slot, slots)) {
      next = firstInUse(next, std::min(slot, slots));
      if (next < std::min(slot, slots)) {
        differ(s.index, s,
               "the slaves' outputs: slot " + std::to_string(next) + " is in use in the replay, not in the recording");
        return;
      }
    }
    next = slot + 1;
    if (slot >= MAX_MODULES || !inUse(slot)) {
      differ(s.index, s,
             "the slaves' outputs: slot " + std::to_string(slot) + " is in use in the recording, not in the replay");
      return;
    }
    const ModuleRecord& m = area->aModule[slot];
    if (m.ucOutputBytes != count) {
      differ(s.index, s,
             "the slaves' outputs, slot " + std::to_string(slot) + ": recorded " + std::to_string(count) +
                 " output bytes, replay " + std::to_string(m.ucOutputBytes));
      return;
    }
    // Compared whole first; the byte that differs is looked for only then.
    const std::size_t held = std::min(count, b.size() - (i + 2));
    if (held != 0 && std::memcmp(b.data() + i + 2, m.abOutputs, held) != 0)
      for (std::size_t k = 0; k < held; ++k)
        if (b[i + 2 + k] != m.abOutputs[k]) {
          differ(s.index, s,
                 "the slaves' outputs, slot " + std::to_string(slot) + " output byte " + std::to_string(k) +
                     ": recorded " + hex(b[i + 2 + k]) + ", replay " + hex(m.abOutputs[k]));
          return;
        }
    i += 2 + count;
  }
  if (recorded->truncated) return;  // the recording left out slots past its room
  if (next < slots && (next = firstInUse(next, slots)) < slots) {
    differ(s.index, s,
           "the slaves' outputs: slot " + std::to_string(next) + " is in use in the replay, not in the recording");
    return;
  }
  if (quietWanted_ && !quiet::armed() && !quietTried_) armQuiet(at, slots);
}

// The whole pages of the process area at AT whose bytes all lie in records
// of slots neither in use nor configured (nor in the area's head) made
// quiet, and the slots whose in-use byte is on none of them listed.
void Replayer::armQuiet(IODrvWord at, std::size_t slots) {
  // Tried once until the configuration changes: with every page holding a
  // configured slot (a full net) there is none to make quiet.
  quietTried_ = true;
  const std::size_t head = offsetof(ProcessArea, aModule);
  const std::uintptr_t begin = static_cast<std::uintptr_t>(at), end = begin + head + slots * sizeof(ModuleRecord);
  quiet::Pages pages = quiet::wholePages(begin, end);
  quiet::takeOut(pages, begin, begin + head);
  const auto* area = reinterpret_cast<const ProcessArea*>(at);
  for (std::size_t m = 0; m < slots; ++m)
    if (m < net_.slaves.size() || area->aModule[m].ucInUse == 0xFF) {
      const std::uintptr_t r = begin + head + m * sizeof(ModuleRecord);
      quiet::takeOut(pages, r, r + sizeof(ModuleRecord));
    }
  if (pages.mask == 0 || !quiet::arm(reinterpret_cast<const void*>(pages.first), pages.mask)) return;
  quietArea_ = at;
  quietSlots_ = slots;
  quietFirst_ = pages.first;
  lookedAgain(at, slots);
}

// The slots whose in-use byte is on no page quiet now.
void Replayer::lookedAgain(IODrvWord at, std::size_t slots) {
  const quiet::Pages now{quietFirst_, quiet::quietPages()};
  looked_.clear();
  for (std::size_t m = 0; m < slots; ++m)
    if (!quiet::holds(now, static_cast<std::uintptr_t>(at) + offsetof(ProcessArea, aModule) + m * sizeof(ModuleRecord)))
      looked_.push_back(static_cast<std::uint16_t>(m));
  quietSeen_ = now.mask;
}

// Bytes of a cyclic buffer's pages before every buffer handed out that are
// not zero: the driver wrote outside a buffer it was handed (the recording's
// host would have had its own memory there overwritten). Said once for the
// calls since the last look, at the call where they are found.
void Replayer::lookForStrayBytes(CyclicBuffer& b, const char* entry, std::size_t record, std::uint64_t cycle) {
  const std::size_t n = b.slot.strayBytes();
  if (n == 0) return;
  ++diffCount_;
  if (diffs_.size() < o_.maxDiffs)
    diffs_.push_back({record, cycle, entry,
                      "the driver wrote " + std::to_string(n) +
                          " bytes before the start of a buffer it was handed, in " + entry + " from record " +
                          std::to_string(b.since) + " on",
                      ""});
}

// The bytes the recorded driver handed the host for a ReadInputs, placed
// where the driver under test reads them: the FPGA's input registers, or the
// input bytes of the halvex module that holds them.
void Replayer::placeInputs(const Record& r, const Blob* b) {
  if (b == nullptr || b->bytes.empty() || r.args.size() < 2) return;
  const std::uint64_t address = r.args[0];
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.args[1]));
  if (size < 0) return;
  const bool bit = size == 0;
  const std::uint64_t first = bit ? address / 8 : address;
  const std::size_t count = bit ? 1 : b->bytes.size();
  if (bit) {
    std::uint8_t* at = nullptr;
    if (halvex_) {
      const IODrvWord area = d_.word(IODrvTableOffset::ulIOOffset);
      if (area != 0) at = inputByte(first, area);
    } else if (board_ && first < kFpgaInputs) {
      at = board_->registers() + kFpgaInputs + first;
      if (windowsSeen_) knowFpga(kFpgaInputs + first, 1);
    }
    if (at != nullptr) {
      const std::uint8_t mask = static_cast<std::uint8_t>(1u << (address % 8));
      *at = static_cast<std::uint8_t>((*at & ~mask) | (b->bytes[0] & mask));
    }
    return;
  }
  if (!halvex_) {
    // The FPGA's input registers, one after the other.
    if (!board_ || first >= kFpgaInputs) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kFpgaInputs - first));
    std::memcpy(board_->registers() + kFpgaInputs + first, b->bytes.data(), n);
    if (windowsSeen_) knowFpga(kFpgaInputs + first, n);
    return;
  }
  const IODrvWord area = d_.word(IODrvTableOffset::ulIOOffset);
  if (area == 0) return;
  // A range whose bytes all lie one after the other in one module (one
  // module's inputs, read cycle after cycle) is remembered as such until the
  // modules or the process area change, and copied at once.
  InputRun& run = inputRuns_[first % kInputRuns];
  if (run.generation == inputGeneration_ && run.area == area && run.first == first && run.count == count) {
    std::memcpy(run.at, b->bytes.data(), count);
    return;
  }
  std::size_t i = 0;
  while (i < count) {
    std::uint8_t* const at = inputByte(first + i, area);
    std::size_t n = 1;
    if (at != nullptr)
      while (i + n < count && inputByte(first + i + n, area) == at + n) ++n;
    if (at != nullptr) std::memcpy(at, b->bytes.data() + i, n);
    if (at != nullptr && n == count) run = {inputGeneration_, area, first, count, at};
    i += n;
  }
}

// Where input byte x of the host's range lies in the halvex module that holds
// it in the process area at AREA, or null.
std::uint8_t* Replayer::inputByte(std::uint64_t x, IODrvWord area) {
  std::uint32_t offset = 0;
  const int m = inputSlave(x, offset);
  if (m < 0) return nullptr;
  return reinterpret_cast<ProcessArea*>(area)->aModule[m].abInputs + offset;
}

// A cycle's inputs are all placed at its StartReadInputs, for a driver that
// takes its inputs in at the start of the cycle.
void Replayer::placeCycleInputs(std::size_t step) {
  // As far as a cycle's steps may be held (a cycle that never ends is looked
  // at this far, its later inputs placed by their own calls).
  constexpr std::size_t kLookAhead = 1u << 16;
  for (std::size_t k = step + 1; k < step + kLookAhead; ++k) {
    const Step* next = steps_.step(k, false);
    if (next == nullptr) return;
    const Record& r = *next->entry;
    if (r.code == capture::kEntryDoneReadInputs || r.code == capture::kEntryStartReadInputs) return;
    if (r.code == capture::kEntryReadInputs) placeInputs(r);
  }
}

// The recorded call made again; recAddr and repAddr get the host buffers'
// addresses of both sessions by argument.
std::int64_t Replayer::call(const Step& s, std::vector<AddressRange>& recAddr, std::vector<AddressRange>& repAddr) {
  const Record& r = *s.entry;
  const auto arg = [&](std::size_t i) -> std::uint64_t { return i < r.args.size() ? r.args[i] : 0; };
  const auto u32 = [&](std::size_t i) { return static_cast<std::uint32_t>(arg(i)); };
  // The replay's address is the one the driver was handed, known once the
  // call has handed it over (a DLL may get a copy in its own memory).
  const auto pointer = [&](std::size_t i, void* replay, std::size_t size) {
    if (arg(i) == 0 || replay == nullptr) return;
    static const char* const kArgument[] = {"argument 1", "argument 2", "argument 3", "argument 4"};
    const char* const name = kArgument[i];
    recAddr.push_back({arg(i), size, name});
    repAddr.push_back({reinterpret_cast<std::uintptr_t>(replay), size, name});
  };
  const std::size_t width = c_.pointerWidth;
  // The cyclic entries first: their blobs looked up in one pass.
  if (r.code == capture::kEntryWriteOutputs || r.code == capture::kEntryReadInputs) return cyclicCall(s);
  const Blob* out0 = r.find(capture::kBlobOut, 0);
  const Blob* out1 = r.find(capture::kBlobOut, 1);
  switch (r.code) {
    case capture::kEntryIODrvInit: {
      seedTable(r.find(capture::kBlobTableBefore, 1));
      const std::int32_t rc = d_.init();
      compareTable(s, r.find(capture::kBlobTableAfter, 1));
      return rc;
    }
    case capture::kEntryFctInitExport: {
      const std::int32_t rc = d_.fctInit();
      compareTable(s, r.find(capture::kBlobTableAfter, 1));
      return rc;
    }
    case capture::kEntryMarkerExport: {
      const IODrvWord fn = d_.exportAddress(halvex_ ? "_Halvex_dll" : "_QMXDrv_dll");
      if (fn == 0) {
        differ(s.index, s, "the driver has no such export");
      } else {
#if IODRV_HAVE_EMU
        if (d_.dll() != nullptr) {
          d_.dll()->call(static_cast<emu::GuestAddr>(fn), std::vector<std::uint32_t>{});
          return 0;
        }
#endif
        reinterpret_cast<void(IODRV_CALL*)(void)>(fn)();
      }
      return 0;
    }
    case capture::kEntryExit:
      return d_.IODrvFctExit();
    case capture::kEntryGetId: {
      GuardedMemory* m = arg(0) != 0 ? &buffer(sizeof(IODrvSWord)) : nullptr;
      pointer(0, m != nullptr ? m->data() : nullptr, sizeof(IODrvSWord));
      const std::int32_t rc = d_.IODrvFctGetId(m != nullptr ? m->as<IODrvSWord>() : nullptr);
      if (out0 != nullptr && m != nullptr && signedOf(out0->bytes, out0->bytes.size()) != *m->as<IODrvSWord>())
        differ(s.index, s,
               "the device count stored: recorded " + std::to_string(signedOf(out0->bytes, out0->bytes.size())) +
                   ", replay " + std::to_string(*m->as<IODrvSWord>()));
      return rc;
    }
    case capture::kEntryGetVersion: {
      GuardedMemory* m = arg(0) != 0 ? &buffer(sizeof(const char*)) : nullptr;
      pointer(0, m != nullptr ? m->data() : nullptr, sizeof(const char*));
      const char** pp = m != nullptr ? m->as<const char*>() : nullptr;
      const std::int32_t rc = d_.IODrvFctGetVersion(pp);
      if (m != nullptr && out0 != nullptr) {
        const bool rec = wordOf(out0->bytes, 0, width) != 0, rep = *pp != nullptr;
        if (rec != rep)
          differ(s.index, s,
                 std::string("the version pointer stored: recorded ") + (rec ? "a text" : "null") + ", replay " +
                     (rep ? "a text" : "null"));
        const Blob* t = r.find(capture::kBlobText, 0);
        const std::string text = rep ? *pp : "";
        if (t != nullptr && rep && t->text() != text)
          differ(s.index, s, "the version text: recorded " + quoted(t->text()) + ", replay " + quoted(text));
      }
      return rc;
    }
    case capture::kEntryGetDescription: {
      const std::size_t n = std::min<std::size_t>(std::max<std::uint32_t>(u32(1), 4097), kMaxBuffer);
      GuardedMemory* m = arg(0) != 0 ? &buffer(n) : nullptr;
      pointer(0, m != nullptr ? m->data() : nullptr, u32(1));
      const std::int32_t rc = d_.IODrvFctGetDescription(m != nullptr ? m->as<char>() : nullptr, u32(1));
      if (out0 != nullptr) compareBytes(s, "the description", out0->bytes, m != nullptr ? m->data() : nullptr, n);
      return rc;
    }
    case capture::kEntryGetModuleName: {
      GuardedMemory* m = arg(0) != 0 ? &buffer(4096) : nullptr;
      pointer(0, m != nullptr ? m->data() : nullptr, 256);
      const std::int32_t rc = d_.IODrvFctGetModuleName(m != nullptr ? m->as<char>() : nullptr);
      if (out0 != nullptr) compareBytes(s, "the module name", out0->bytes, m != nullptr ? m->data() : nullptr, 4096);
      return rc;
    }
    case capture::kEntryGetDeviceFlags:
      return d_.IODrvFctGetDeviceFlags(u32(0));
    case capture::kEntryGetIORange: {
      GuardedMemory* a = arg(0) != 0 ? &buffer(sizeof(IODrvWord)) : nullptr;
      GuardedMemory* b = arg(1) != 0 ? &buffer(sizeof(IODrvWord)) : nullptr;
      pointer(0, a != nullptr ? a->data() : nullptr, sizeof(IODrvWord));
      pointer(1, b != nullptr ? b->data() : nullptr, sizeof(IODrvWord));
      const std::int32_t rc = d_.IODrvFctGetIORange(a != nullptr ? a->as<IODrvWord>() : nullptr,
                                                    b != nullptr ? b->as<IODrvWord>() : nullptr);
      if (a != nullptr && out0 != nullptr) {
        const std::uint64_t rec = wordOf(out0->bytes, 0, width), rep = *a->as<IODrvWord>();
        const bool same = halvex_ ? (rec != 0) == (rep != 0) : rec == rep;
        if (!same) differ(s.index, s, "the offset stored: recorded " + hex(rec) + ", replay " + hex(rep));
      }
      if (b != nullptr && out1 != nullptr && wordOf(out1->bytes, 0, width) != *b->as<IODrvWord>())
        differ(
            s.index, s,
            "the size stored: recorded " + hex(wordOf(out1->bytes, 0, width)) + ", replay " + hex(*b->as<IODrvWord>()));
      return rc;
    }
    case capture::kEntryStartConfigureIONet:
      net_.slaves.clear();
      inputSlave_.clear();
      ++inputGeneration_;
      return d_.IODrvFctStartConfigureIONet(u32(0));
    case capture::kEntryDoneConfigureIONet:
      return d_.IODrvFctDoneConfigureIONet(u32(0));
    case capture::kEntryConfigureIONet: {
      GuardedMemory* m = arg(1) != 0 ? &buffer(4096) : nullptr;
      pointer(1, m != nullptr ? m->data() : nullptr, 1);
      return d_.IODrvFctConfigureIONet(u32(0), m != nullptr ? m->data() : nullptr, u32(2));
    }
    case capture::kEntryConfigureModule: {
      GuardedMemory* rec = arg(1) != 0 ? &buffer(sizeof(ModConfData)) : nullptr;
      pointer(1, rec != nullptr ? rec->data() : nullptr, 1);
      if (rec != nullptr) {
        const std::uint8_t** blocks = reinterpret_cast<const std::uint8_t**>(rec->data());
        for (std::uint8_t k = 0; k < 6; ++k) {
          const Blob* b = r.find(capture::kBlobModConf, k);
          if (b == nullptr) continue;
          GuardedMemory& m = buffer(kBlockSizes[k]);
          copyBytes(m.data(), b->bytes, kBlockSizes[k]);
          blocks[k] = m.data();
        }
      }
      const std::int32_t rc = d_.IODrvFctConfigureModule(static_cast<std::int32_t>(u32(0)),
                                                         rec != nullptr ? rec->as<ModConfData>() : nullptr, u32(2));
      // Where its inputs are, for the cycles: from its I/O description. The
      // modules are numbered as the host configured them; a null record
      // starts the numbering again, as a new configuration does.
      inputSlave_.clear();
      ++inputGeneration_;
      if (arg(1) == 0) {
        net_.slaves.clear();
      } else if (net_.slaves.size() < MAX_MODULES) {
        NetSlave sl;
        if (const Blob* io = r.find(capture::kBlobModConf, 0); io != nullptr && io->bytes.size() >= IO_DESC_SIZE) {
          sl.inStart = static_cast<std::uint32_t>(wordOf(io->bytes, 9, 4));
          sl.inBits = static_cast<std::uint32_t>(wordOf(io->bytes, 13, 4));
          sl.outStart = static_cast<std::uint32_t>(wordOf(io->bytes, 19, 4));
          sl.outBits = static_cast<std::uint32_t>(wordOf(io->bytes, 23, 4));
        }
        net_.slaves.push_back(sl);
      }
      return rc;
    }
    case capture::kEntryConfigureDevice: {
      GuardedMemory* desc = arg(0) != 0 ? &buffer(sizeof(BusDesc)) : nullptr;
      pointer(0, desc != nullptr ? desc->data() : nullptr, 1);
      if (desc != nullptr) {
        if (const Blob* b = r.find(capture::kBlobBusDesc, 0)) copyBytes(desc->data(), b->bytes, kBusDescBytes);
        if (const Blob* e = r.find(capture::kBlobBusDesc, 1)) {
          GuardedMemory& first = buffer(sizeof(BusDescEntry));
          copyBytes(first.data(), e->bytes, kBusEntryBytes);
          desc->as<BusDesc>()->pFirstEntry = first.as<BusDescEntry>();
          const Blob* listed = r.find(capture::kBlobBusDesc, 2);
          const Blob* there = r.find(capture::kBlobBusDesc, 3);
          if (listed != nullptr || there != nullptr) {
            // As many pointers as the first entry counts; those past the
            // capture's (at most 128) are null.
            const std::size_t count = first.as<BusDescEntry>()->usEntryCount;
            GuardedMemory& list = buffer(sizeof(BusDescEntry*) * std::max<std::size_t>(count, 1));
            auto** p = list.as<BusDescEntry*>();
            for (std::size_t k = 0; k < count && k < kBusEntriesKept; ++k) {
              const bool present =
                  there != nullptr && k / 8 < there->bytes.size() && (there->bytes[k / 8] >> (k % 8)) & 1;
              if (!present || listed == nullptr || (k + 1) * kBusEntryBytes > listed->bytes.size()) continue;
              GuardedMemory& m = buffer(sizeof(BusDescEntry));
              std::memcpy(m.data(), listed->bytes.data() + k * kBusEntryBytes, kBusEntryBytes);
              p[k] = m.as<BusDescEntry>();
            }
            first.as<BusDescEntry>()->ppEntries = p;
          }
        }
      }
      const std::int32_t rc = d_.IODrvFctConfigureDevice(desc != nullptr ? desc->as<BusDesc>() : nullptr, u32(1));
      if (const Blob* area = r.find(capture::kBlobProcessArea, 0)) {
        const IODrvWord at = d_.word(IODrvTableOffset::ulIOOffset);
        const std::size_t size = std::min<std::size_t>(d_.word(IODrvTableOffset::ulIOSize), area->bytes.size());
        if (at == 0) {
          differ(s.index, s, "the process area: recorded, the replay's driver has none");
        } else {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
          for (std::size_t i = 0; i < area->bytes.size(); ++i)
            if (i >= size || area->bytes[i] != bytes[i]) {
              const std::size_t head = offsetof(ProcessArea, aModule);
              std::string where = i < head ? "its head"
                                           : "module " + std::to_string((i - head) / sizeof(ModuleRecord)) + " byte " +
                                                 std::to_string((i - head) % sizeof(ModuleRecord));
              differ(s.index, s,
                     "the process area byte " + std::to_string(i) + " (" + where + "): recorded " +
                         hex(area->bytes[i]) + ", replay " + (i < size ? hex(bytes[i]) : std::string("beyond it")));
              break;
            }
        }
      }
      return rc;
    }
    case capture::kEntryStartWriteOutputs:
      return d_.IODrvFctStartWriteOutputs(u32(0));
    case capture::kEntryDoneWriteOutputs: {
      const std::int32_t rc = d_.IODrvFctDoneWriteOutputs(u32(0));
      if (halvex_) compareOutputs(s, r.find(capture::kBlobOutputs, 0));
      return rc;
    }
    case capture::kEntryStartReadInputs:
      placeCycleInputs(step_);
      return d_.IODrvFctStartReadInputs(u32(0));
    case capture::kEntryDoneReadInputs:
      return d_.IODrvFctDoneReadInputs(u32(0));
    case capture::kEntryGetExtRefTable: {
      const void* p = d_.IODrvFctGetExtRefTable();
      if (out0 != nullptr && p == nullptr) {
        differ(s.index, s, "the result: recorded a table, replay null");
      } else if (out0 != nullptr) {
        compareBytes(s, "the table returned", out0->bytes, static_cast<const std::uint8_t*>(p),
                     std::min<std::size_t>(out0->bytes.size(), kExtRefTableBytes));
      } else if (r.result == 0 && p != nullptr) {
        differ(s.index, s, "the result: recorded null, replay a table");
      }
      return r.result;  // an address: compared as a table's presence and bytes
    }
    case capture::kEntryLibReserved:
      return d_.IODrvFctLibReserved();
    case capture::kEntryLibGetState:
      return d_.IODrvFctLibGetState();
    case capture::kEntryGetRevision: {
      GuardedMemory* a = arg(0) != 0 ? &buffer(4) : nullptr;
      GuardedMemory* b = arg(1) != 0 ? &buffer(4) : nullptr;
      pointer(0, a != nullptr ? a->data() : nullptr, 4);
      pointer(1, b != nullptr ? b->data() : nullptr, 4);
      const bool rc = d_.IODrvFctGetRevision(a != nullptr ? a->as<std::uint32_t>() : nullptr,
                                             b != nullptr ? b->as<std::uint32_t>() : nullptr);
      if (out0 != nullptr) compareBytes(s, "the revision", out0->bytes, a != nullptr ? a->data() : nullptr, 4);
      if (out1 != nullptr) compareBytes(s, "the build", out1->bytes, b != nullptr ? b->data() : nullptr, 4);
      return rc ? 1 : 0;
    }
    default:
      differ(s.index, s, "an entry the replay does not know (code " + std::to_string(r.code) + "): not made");
      return r.result;
  }
}

// A WriteOutputs or ReadInputs made again, as call() makes the others.
std::int64_t Replayer::cyclicCall(const Step& s) {
  const Record& r = *s.entry;
  const auto arg = [&](std::size_t i) -> std::uint64_t { return i < r.args.size() ? r.args[i] : 0; };
  const auto u32 = [&](std::size_t i) { return static_cast<std::uint32_t>(arg(i)); };
  const bool read = r.code == capture::kEntryReadInputs;
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(arg(1)));
  // The host's buffer before and after the call (the first blob of each).
  const Blob* in = nullptr;
  const Blob* out = nullptr;
  for (const Blob& b : r.blobs)
    if (b.index == 2 && b.tag == capture::kBlobIn && in == nullptr)
      in = &b;
    else if (b.index == 2 && b.tag == capture::kBlobOut && out == nullptr)
      out = &b;
  // The buffer as large as the size says (one byte for a bit), as far as
  // the replay hands over buffers.
  std::size_t n = size < 0 ? (in != nullptr ? in->bytes.size() : 0) : size == 0 ? 1 : static_cast<std::size_t>(size);
  if (n > kMaxBuffer && arg(2) != 0) {
    // A host buffer larger than any the FPGA or a net could fill: the
    // driver may well use all of it, so it is not made with less.
    refused = "record " + std::to_string(s.index) + " (" + entryName(r.code) + ") hands over a buffer of " +
              std::to_string(n) + " bytes, more than the replay hands over (" + std::to_string(kMaxBuffer) +
              "): the replay stops before it";
    return r.result;
  }
  CyclicBuffer& cyclic = cyclic_[read ? 1 : 0];
  if (arg(2) != 0 && cyclic.uses++ % kStrayCheck == 0) cyclic.since = s.index;
  GuardedMemory* m = arg(2) != 0 ? &cyclic.slot.take(n) : nullptr;
  // The buffer's addresses in both sessions, put in the lists by run() only
  // where the call's service calls are compared (most cyclic calls make none).
  handed_ = m != nullptr;
  if (m != nullptr) {
    const std::size_t bytes = std::max<std::size_t>(n, 1);
    handedRec_ = {arg(2), bytes, "argument 3"};
    handedRep_ = {reinterpret_cast<std::uintptr_t>(m->data()), bytes, "argument 3"};
  }
  if (m != nullptr && in != nullptr) copyBytes(m->data(), in->bytes, n);
  if (read) placeInputs(r, out);
  const std::int32_t rc = read ? d_.IODrvFctReadInputs(u32(0), size, m != nullptr ? m->data() : nullptr, u32(3))
                               : d_.IODrvFctWriteOutputs(u32(0), size, m != nullptr ? m->data() : nullptr, u32(3));
  if (out != nullptr)
    compareBytes(s, "the host's buffer after the call", out->bytes, m != nullptr ? m->data() : nullptr, n);
  if (!read && m != nullptr && in != nullptr)
    compareBytes(s, "the host's output buffer (the driver must not write it)", in->bytes, m->data(), n);
  if (m != nullptr && cyclic.uses % kStrayCheck == 0) lookForStrayBytes(cyclic, entryName(r.code), s.index, s.cycle);
  return rc;
}

void Replayer::run() {
  const std::size_t width = c_.pointerWidth;
  ServiceState st;
  st.board = board_.get();
  g_svc = &st;
  const std::size_t tableBytes = kTableWords * width;
  // Armed for the whole run (the replay itself reaches the windows only
  // through the board's own view, which is not watched): two protection
  // changes per watched window for the run, not per call.
  if (windowsSeen_ && tracer_) tracer_->arm();
  // What the capture saw, the same for every call.
  const bool seesRtt =
      (c_.visible & (capture::kSeesFindPhysMem | capture::kSeesReserveVirtual | capture::kSeesMapMem)) != 0;
  const bool seesProg = (c_.visible & capture::kSeesHostLookup) != 0;
  const bool seesServices = (c_.visible & capture::kSeesServices) != 0;
  for (std::size_t k = 0;; ++k) {
    steps_.release(k);
    const Step* next = steps_.step(k, true);
    if (next == nullptr) {
      // A capture that cannot be read on is refused whole (runReplay).
      if (steps_.error.empty() && steps_.tooLarge) {
        stopped = "record " + std::to_string(steps_.tooLargeAt) + ": the calls of one entry pass " +
                  std::to_string(StepStream::kMaxHeld >> 20) + " MiB of records: the replay stops there";
        refused = stopped;
      }
      break;
    }
    step_ = k;
    const Step& s = *next;
    const Record& r = *s.entry;
    lastRecord_ = s.index;
    lastCycle_ = s.cycle;
    // An entry call before any IODrvInit would be a call through an empty
    // table word: the capture is refused whole (runReplay).
    if (steps_.early && s.index >= steps_.earlyIndex) break;
    if (!r.complete()) {
      stopped = "record " + std::to_string(s.index) + " (" + entryName(r.code) +
                ") had not returned when the capture was written: the replay stops before it";
      break;
    }
    if (r.code == capture::kEntryStartReadInputs) ++cycles_;
    if (r.code == capture::kEntryIODrvInit && r.args.size() > 3) {
      recTables_ = {{r.args[1], tableBytes, "table", width}, {r.args[3], tableBytes, "table", width}};
      if (const Blob* after = r.find(capture::kBlobTableAfter, 1); after != nullptr && halvex_)
        recArea_ = wordOf(after->bytes, IODRV_OFS(IODrvTableOffset::ulIOOffset) / sizeof(IODrvWord) * width, width);
    }
    st.recorded.clear();
    for (const std::size_t i : s.services) st.recorded.push_back(&steps_.record(i));
    st.next.clear();
    st.made.clear();
    // The platform calls the driver makes, counted where the capture saw
    // them (only those are compared).
    int rtt[3] = {}, prog[4] = {};
    if (seesRtt)
      for (int i = 0; i < 3; ++i) rtt[i] = rtt32SimCallCount(i);
    if (seesProg)
      for (int i = 0; i < 4; ++i) prog[i] = progCount(i);
    // The host buffers handed over, by argument; the tables and the process
    // area are added only where a service call is compared (their names
    // stand for addresses in printed text).
    std::vector<AddressRange>& recAddr = recAddr_;
    std::vector<AddressRange>& repAddr = repAddr_;
    recAddr.clear();
    repAddr.clear();
    const std::uint64_t diffsBefore = diffCount_;
    const std::size_t shownBefore = diffs_.size();
    if (windowsSeen_) {
      trace::clearRecords();
      trace::setRecording(true);
    }
    handed_ = false;
    if (r.code < capture::kEntryStartWriteOutputs || r.code > capture::kEntryDoneReadInputs) {
      quiet::release();
      quietTried_ = false;
    }
    const std::int64_t result = call(s, recAddr, repAddr);
    std::string invented;
    if (windowsSeen_) {
      trace::setRecording(false);
      invented = inventedReads();
      if (tracer_ && tracer_->refused()) {
        untraced_ = tracer_->refusal();
        windowsSeen_ = false;
      }
      seedPortWrites(s);
    }
    if (!refused.empty()) {
      stopped = refused;
      break;
    }
    if (r.code >= perCode_.size()) perCode_.resize(r.code + 1u);
    ++perCode_[r.code];
    const bool servicesCompared = seesServices && (!s.services.empty() || !st.made.empty());
    if (servicesCompared) {
      if (handed_) {
        recAddr.push_back(handedRec_);
        repAddr.push_back(handedRep_);
      }
      for (AddressRange& a : repAddr)
        a.lo = reinterpret_cast<std::uintptr_t>(d_.seen(reinterpret_cast<const void*>(a.lo)));
      const std::size_t repWidth = d_.isDll() ? 4 : sizeof(IODrvWord);
      const auto repTable = static_cast<std::uint64_t>(d_.wordAddress(0));
      recAddr.insert(recAddr.begin(), recTables_.begin(), recTables_.end());
      repAddr.insert(repAddr.begin(), {repTable, kTableWords * repWidth, "table", repWidth});
    }
    // The cyclic calls' buffers go after the call; the others stay, in case
    // the driver keeps a pointer it was handed.
    if (r.code == capture::kEntryWriteOutputs || r.code == capture::kEntryReadInputs) keep_.releaseAll();
    if (seesRtt)
      for (int i = 0; i < 3; ++i) rtt[i] = rtt32SimCallCount(i) - rtt[i];
    if (seesProg)
      for (int i = 0; i < 4; ++i) prog[i] = progCount(i) - prog[i];
    ++entries_;
    if (result != r.result)
      differ(s.index, s, "result: recorded " + std::to_string(r.result) + ", replay " + std::to_string(result));
    if (halvex_ && servicesCompared) {
      if (recArea_ != 0) recAddr.push_back({recArea_, 1, "process area"});
      if (const IODrvWord a = d_.word(IODrvTableOffset::ulIOOffset); a != 0) repAddr.push_back({a, 1, "process area"});
    }
    const bool last = c_.dropped != 0 && steps_.step(k + 1, false) == nullptr;
    if (servicesCompared) compareServices(s, st, last, recAddr, repAddr);
    // With no platform call recorded in the entry and none made, there is
    // nothing to compare.
    // (The counts stay 0 where the capture did not see them.)
    if (!s.platform.empty() || (seesRtt && (rtt[0] != 0 || rtt[1] != 0 || rtt[2] != 0)) ||
        (seesProg && (prog[0] != 0 || prog[1] != 0 || prog[2] != 0 || prog[3] != 0)))
      comparePlatform(s, rtt, prog, last);
    if (!invented.empty()) {
      inventedDiffs_ += diffCount_ - diffsBefore;
      for (std::size_t i = shownBefore; i < diffs_.size(); ++i)
        diffs_[i].invented = invented + ", read by " + entryName(r.code);
    }
  }
  for (int k = 0; k < 2; ++k)
    lookForStrayBytes(cyclic_[k], k == 0 ? "IODrvFctWriteOutputs" : "IODrvFctReadInputs", lastRecord_, lastCycle_);
  quiet::release();
  if (tracer_) {
    tracer_->disarm();
    rtt32SimSetMapHook(nullptr);
    g_replayTracer = nullptr;
  }
  g_svc = nullptr;
}

// A capture's records as a range, read one at a time; a record that cannot
// be read ends it, with error set.
class RecordsOf {
 public:
  RecordsOf(capture::RecordStream& s, capture::ReadError& e) : s_(s), e_(e) {}
  class iterator {
   public:
    explicit iterator(RecordsOf* o) : o_(o) { ++*this; }
    iterator() = default;
    const Record& operator*() const { return r_; }
    iterator& operator++() {
      // The record before is done with: its bytes go.
      if (o_ != nullptr) o_->s_.release(r_.offset + r_.length);
      if (o_ != nullptr && !o_->s_.next(r_, o_->e_)) o_ = nullptr;
      return *this;
    }
    bool operator!=(const iterator& other) const { return o_ != other.o_; }

   private:
    RecordsOf* o_ = nullptr;
    Record r_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  capture::RecordStream& s_;
  capture::ReadError& e_;
};

// The driver's entries are in the table only once IODrvInit has filled it:
// a capture with an entry call through the table before that is no session
// a driver could have served.
int refuseEarly(const std::string& capture, std::uint64_t offset, std::size_t index, std::uint16_t code) {
  std::fprintf(stderr,
               "iodrv-sim: %s: offset %llu: record %zu (%s) is an entry call before any IODrvInit, whose table "
               "would hold no entries: nothing to replay\n",
               capture.c_str(), static_cast<unsigned long long>(offset), index, entryName(code));
  return 3;
}

}  // namespace

// The capture is read a record at a time: once to replay it, checked as it
// is read (a qmxdrv capture once before that as well, for the board its
// recorded selection implies), and once more, only as far as needed, for
// the records shown with the differences. What the replay prints is kept
// until the whole capture has been read: a capture that cannot be read is
// refused whole, as before anything was replayed.
int runReplay(const ReplayOptions& o) {
  capture::ReadError e;
  Selection sel;
  capture::RecordStream stream;
  if (!stream.openFile(o.capture, e)) {
    std::fprintf(stderr, "iodrv-sim: %s: %s\n", o.capture.c_str(), e.message().c_str());
    return 3;
  }
  const capture::CaptureHeader c = stream.header();
  if (c.deliverable != capture::kHalvex) {
    capture::RecordStream check;
    if (check.openFile(o.capture, e)) sel = selectionOf(RecordsOf(check, e));
    if (!e.what.empty()) {
      std::fprintf(stderr, "iodrv-sim: %s: %s\n", o.capture.c_str(), e.message().c_str());
      return 3;
    }
    if (sel.early) return refuseEarly(o.capture, sel.earlyOffset, sel.earlyIndex, sel.earlyCode);
  }
  StepStream steps(stream);
  // The text printed, kept until the capture has been read to its end.
  char* text = nullptr;
  std::size_t textBytes = 0;
  std::FILE* out = open_memstream(&text, &textBytes);
  if (out == nullptr) {
    std::fprintf(stderr, "iodrv-sim: no memory for the replay's text\n");
    return 1;
  }
  std::uint64_t records = 0;
  // The rest of the capture read and checked; the header line and the text
  // printed, and STATUS returned; or 3 for a capture that cannot be read.
  const auto finish = [&](int status) {
    steps.drain();
    std::fclose(out);
    const std::string body(text != nullptr ? text : "", textBytes);
    std::free(text);
    if (!steps.error.empty()) {
      std::fprintf(stderr, "iodrv-sim: %s: %s\n", o.capture.c_str(), steps.error.c_str());
      return 3;
    }
    if (steps.early) return refuseEarly(o.capture, steps.earlyOffset, steps.earlyIndex, steps.earlyCode);
    records = stream.count();
    std::printf(
        "== replay of %s (%s, recorded on a %d-bit host, %llu records%s)\n", o.capture.c_str(), c.deliverableName(),
        c.pointerWidth * 8, static_cast<unsigned long long>(records),
        (std::string(c.dropped != 0 ? ", " + std::to_string(c.dropped) + " dropped: the proxy's buffer was full" : "") +
         (c.unfinished ? ", unfinished: its host ended before the proxy finished the capture" : ""))
            .c_str());
    std::fwrite(body.data(), 1, body.size(), stdout);
    return status;
  };
  const std::string library =
      o.dllDir.empty() ? o.libDir + "/" + c.deliverableName() + ".so" : o.dllDir + "/" + c.deliverableName() + ".dll";
  std::fprintf(out, "driver: %s%s\n", library.c_str(), o.dllDir.empty() ? "" : ", on the emulated i386 CPU");
  if ((c.visible & capture::kSeesEntries) == 0) {
    const int status = finish(1);
    if (status == 1)
      std::fprintf(stderr, "iodrv-sim: %s: the capture holds no entry calls: nothing to replay\n", o.capture.c_str());
    return status;
  }
  LoadedDriver driver(library);
  if (!readyToRun(driver)) return finish(1);
  Replayer replay(c, steps, o, driver);
  if (!replay.prepare(out, sel)) return finish(1);
  replay.run();
  // The capture read to its end before anything is said of it.
  steps.drain();
  if (!steps.error.empty() || steps.early) return finish(1);
  records = stream.count();

  std::fprintf(out, "-- calls\n");
  for (const auto& [name, n] : replay.callsPerEntry()) std::fprintf(out, "  %-28s %zu\n", name.c_str(), n);
  std::fprintf(out, "cycles: %llu\n", static_cast<unsigned long long>(replay.cycles()));
  std::fprintf(out, "compared: %zu entry calls, %zu service calls\n", replay.entriesCompared(),
               replay.servicesCompared());
  if (!replay.windowsTraced() && !replay.untraced().empty())
    std::fprintf(out, "invented: which window bytes the driver read is not known: %s\n", replay.untraced().c_str());
  else if (replay.windowsTraced())
    std::fprintf(out,
                 "invented: %llu window bytes the capture does not hold were read by the driver; differences in "
                 "calls that read them: %llu%s%s\n",
                 static_cast<unsigned long long>(replay.inventedBytes()),
                 static_cast<unsigned long long>(replay.inventedDiffs()),
                 replay.untraced().empty() ? "" : "; not all reads seen: ", replay.untraced().c_str());
  if (!replay.stopped.empty()) std::fprintf(out, "stopped: %s\n", replay.stopped.c_str());
  // A capture whose buffer filled before anything could be compared is no
  // evidence of sameness.
  if (replay.diffCount() == 0 && replay.refused.empty() && replay.entriesCompared() == 0 &&
      replay.servicesCompared() == 0) {
    std::fprintf(out, "nothing compared: the capture holds no call the replay could compare%s\n",
                 c.dropped != 0 ? " (its records were dropped: the proxy's buffer was full)" : "");
    return finish(1);
  }
  if (replay.diffCount() == 0 && replay.refused.empty()) {
    std::fprintf(out, "identical\n");
    return finish(0);
  }
  if (replay.diffCount() == 0) {
    std::fprintf(out, "not replayed to the end\n");
    return finish(1);
  }
  std::fprintf(out, "different: %llu differences, the first %zu below\n",
               static_cast<unsigned long long>(replay.diffCount()), replay.diffs().size());
  // The dump lines of the records shown: each difference's and the calls
  // before it.
  std::map<std::size_t, std::string> lines;
  for (const Difference& d : replay.diffs())
    for (std::size_t k = d.record > kCallsBefore ? d.record - kCallsBefore : 0; k <= d.record; ++k) lines[k];
  {
    capture::RecordStream again;
    capture::Dumper dumper(false);
    capture::Record r;
    if (!lines.empty() && again.openFile(o.capture, e))
      for (std::size_t k = 0; k <= lines.rbegin()->first && again.next(r, e); ++k) {
        std::string line = dumper.line(r, k);
        if (const auto it = lines.find(k); it != lines.end()) it->second = std::move(line);
      }
  }
  for (std::size_t i = 0; i < replay.diffs().size(); ++i) {
    const Difference& d = replay.diffs()[i];
    std::fprintf(out, "-- difference %zu: record %zu, cycle %llu, %s: %s\n", i + 1, d.record,
                 static_cast<unsigned long long>(d.cycle), d.entry.c_str(), d.what.c_str());
    if (!d.invented.empty())
      std::fprintf(
          out,
          "   the call read window bytes the replay invented (the capture does not hold them): the difference may "
          "come from them, not from the driver: %s\n",
          d.invented.c_str());
    const std::size_t from = d.record > kCallsBefore ? d.record - kCallsBefore : 0;
    for (std::size_t k = from; k <= d.record && k < records; ++k) {
      std::string line = lines[k];
      if (line.size() > 200) line = line.substr(0, 197) + "...";
      std::fprintf(out, "   %s %s\n", k == d.record ? ">" : " ", line.c_str());
    }
  }
  return finish(1);
}
