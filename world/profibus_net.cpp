/*
 * Reads a net file into a ProfibusNet and lays out each slave's settings as the fixed-size blocks
 * and pointer records halvex takes. It also provides the bus-side lookups that work on them.
 * loadNet splits each line into words. It sends a bus line's param=, desc= and entry= to the
 * byte-list parser and each slave word to a per-key parser, then checks that stations are unique
 * and warns on overlapping ranges. Only once the slave list is final does it call buildBlocks on
 * each slave and buildBusDesc on the net, because both store pointers into those objects.
 */
#include "profibus_net.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "load.h"

namespace {

// Hex bytes separated by commas ("0B,1F,02"), at most max of them.
bool parseBytes(const std::string& text, std::size_t max, std::vector<std::uint8_t>& out) {
  // out is cleared first, so a parse never mixes with an earlier list. Empty items are skipped, so
  // "0B,,1F" and a trailing comma still give two bytes, and empty text gives an empty list. max is
  // checked only after every item is read.
  out.clear();
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    // Each item is one or two hex digits, so "0x0B", "123", a sign or a space all fail even where
    // strtoul alone would accept them.
    if (item.size() > 2 || !std::all_of(item.begin(), item.end(),
                                        [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      return false;
    out.push_back(static_cast<std::uint8_t>(std::strtoul(item.c_str(), nullptr, 16)));
  }
  return out.size() <= max;
}

template <class T>
bool parseField(const std::string& text, std::uint64_t max, T& field) {
  std::uint64_t v = 0;
  if (!parseNumber(text, max, v)) return false;
  // parseNumber has already bounded v by max, so the narrowing cast keeps the value; a bool field
  // with max 1 gets false or true.
  field = static_cast<T>(v);
  return true;
}

// START/BITS in the host's process image: whole bytes, at most what a DP
// slave can exchange, and inside the 32-bit bit space.
bool parseRange(const std::string& text, std::uint32_t& start, std::uint32_t& bits) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::uint64_t s = 0, n = 0;
  // START may be any 32-bit bit address; BITS is at most kMaxSlaveBytes * 8 = 1952.
  if (!parseNumber(text.substr(0, slash), UINT32_MAX, s) || !parseNumber(text.substr(slash + 1), kMaxSlaveBytes * 8, n))
    return false;
  // The end is summed in 64 bits so it cannot wrap. For example, "64/16" (bytes 8..9) passes,
  // "4294967288/16" ends at 2^32 + 8 and fails, and "3/8" fails as not byte aligned.
  if (s % 8 != 0 || n % 8 != 0 || s + n > (std::uint64_t{1} << 32)) return false;
  start = static_cast<std::uint32_t>(s);
  bits = static_cast<std::uint32_t>(n);
  return true;
}

const char* const kSlaveKeys =
    "station=, ident=, in=, out=, status=, wd=, tsdr=, userprm=, cfg=, group=, iodesc=, block16=, block492=, "
    "block102=, silent=, late=, badfcs=, cfgfault=, extdiag=, dropout=";

// What each key of a slave line takes, for the messages.
std::string allowed(const std::string& key) {
  // An empty return marks an unknown key: loadNet rejects words by allowed(key).empty(), so a new
  // key needs a line here as well as a parse branch in loadNet.
  const std::string numbers = " (decimal, or hexadecimal with 0x)";
  if (key == "station") return "a station address from 0 to " + std::to_string(kMaxStation) + numbers;
  if (key == "ident") return "an Ident_Number from 0 to 65535 (0xFFFF)" + numbers;
  if (key == "in" || key == "out")
    return "START/BITS in bits: whole bytes, at most " + std::to_string(kMaxSlaveBytes * 8) + " bits (" +
           std::to_string(kMaxSlaveBytes) + " bytes), ending at or below bit 2^32" + numbers;
  if (key == "status" || key == "tsdr") return "a byte from 0 to 255" + numbers;
  if (key == "wd") return "two bytes from 0 to 255 as WD_FACT_1,WD_FACT_2" + numbers;
  if (key == "userprm") return "at most 242 hex bytes separated by commas (00,0A)";
  if (key == "cfg") return "at most 255 hex bytes separated by commas (11,21)";
  if (key == "group") return "a Group_Ident byte from 0 to 255" + numbers;
  if (key == "iodesc") return "at most 10 hex bytes separated by commas (the descriptor's bytes 1..8 and 17..18)";
  if (key == "block16") return "at most 16 hex bytes separated by commas";
  if (key == "block492") return "at most 492 hex bytes separated by commas";
  if (key == "block102") return "at most 102 hex bytes separated by commas";
  if (key == "silent" || key == "cfgfault") return "0 or 1";
  if (key == "late") return "bit times from 0 to 65535" + numbers;
  if (key == "badfcs") return "N from 0 to 65535 (every Nth answer; 0 none)" + numbers;
  if (key == "extdiag") return "at most 32 hex bytes separated by commas";
  if (key == "dropout") return "N,M: data exchanges before it drops out, requests it stays silent (each 0 to 65535)";
  return "";
}

void put32(std::uint8_t* p, std::uint32_t v) {
  // Stores the low byte first, unlike the Ident_Number in the parameter block, which is stored
  // high byte first.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void NetSlave::buildBlocks() {
  // The descriptor holds the station at byte 0 and four-byte fields at bytes 9, 13, 19 and 23:
  // input start, input bits, output start and output bits. Bytes 1..8 and 17..18 are left for
  // ioCarried.
  ioDesc[0] = static_cast<std::uint8_t>(station);
  put32(&ioDesc[9], inStart);
  put32(&ioDesc[13], inBits);
  put32(&ioDesc[19], outStart);
  put32(&ioDesc[23], outBits);
  // Each length field counts its own header: 9 bytes before User_Prm_Data and 2 before the
  // configuration, stored low byte first. For example, 242 user bytes give 251 (FB,00), and 255
  // cfg bytes give 257 (01,01).
  const std::size_t prmLen = 9 + userPrm.size();
  prmData[0] = static_cast<std::uint8_t>(prmLen);
  prmData[1] = static_cast<std::uint8_t>(prmLen >> 8);
  prmData[2] = status;
  prmData[3] = wdFact1;
  prmData[4] = wdFact2;
  prmData[5] = minTsdr;
  prmData[6] = static_cast<std::uint8_t>(ident >> 8);  // Ident_Number, high byte first
  prmData[7] = static_cast<std::uint8_t>(ident);
  if (!userPrm.empty()) std::memcpy(&prmData[9], userPrm.data(), userPrm.size());
  const std::size_t cfgLen = 2 + cfg.size();
  cfgData[0] = static_cast<std::uint8_t>(cfgLen);
  cfgData[1] = static_cast<std::uint8_t>(cfgLen >> 8);
  if (!cfg.empty()) std::memcpy(&cfgData[2], cfg.data(), cfg.size());
  prmData[8] = groupIdent;
  // Carried byte i goes to descriptor byte 1 + i while i is below 8, and to 17 + (i - 8) after
  // that, so items 8 and 9 land in bytes 17 and 18.
  for (std::size_t i = 0; i < ioCarried.size(); ++i) ioDesc[i < 8 ? 1 + i : 17 + (i - 8)] = ioCarried[i];
  // The carried lists are copied from byte 0 only; the rest of each block keeps the zero from
  // value-initialisation, as long as buildBlocks runs once on a fresh slave.
  std::copy(carried16.begin(), carried16.end(), block16.begin());
  std::copy(carried492.begin(), carried492.end(), block492.begin());
  std::copy(carried102.begin(), carried102.end(), block102.begin());
  // The record holds addresses of this slave's own arrays. A copy or move of the NetSlave made
  // afterwards keeps pointers to the original's blocks.
  record = {ioDesc.data(), block16.data(), prmData.data(), cfgData.data(), block492.data(), block102.data()};
}

void ProfibusNet::buildBusDesc(const std::vector<std::uint8_t>& busParam) {
  // A parameter list shorter than abBusParam leaves the remaining bytes as they were (zero on a
  // fresh net); a longer one is cut.
  if (!busParam.empty())
    std::memcpy(busDesc.abBusParam, busParam.data(), std::min(busParam.size(), sizeof busDesc.abBusParam));
  // The first bytes of desc= fill abCarried0; any byte past it goes to ucCarried74, with the last
  // such byte winning.
  for (std::size_t i = 0; i < busCarried.size(); ++i) {
    if (i < sizeof busDesc.abCarried0)
      busDesc.abCarried0[i] = busCarried[i];
    else
      busDesc.ucCarried74 = busCarried[i];
  }
  // entry= bytes past abCarried0 continue in abCarried61 from its index 0.
  for (std::size_t i = 0; i < entryCarried.size(); ++i) {
    if (i < sizeof firstEntry.abCarried0)
      firstEntry.abCarried0[i] = entryCarried[i];
    else
      firstEntry.abCarried61[i - sizeof firstEntry.abCarried0] = entryCarried[i];
  }
  // The first entry lists no entries of its own.
  firstEntry.usEntryCount = 0;
  firstEntry.ppEntries = nullptr;
  // busDesc points at a member of this same ProfibusNet, so the net has to stay in place once
  // built.
  busDesc.pFirstEntry = &firstEntry;
}

bool loadNet(const std::string& path, ProfibusNet& net, std::string& error) {
  std::vector<std::string> lines;
  if (!readInputFile(path, "net file", lines, error)) return false;
  std::vector<std::uint8_t> busParam;
  int busLine = 0;
  // Indexed by station 0..kMaxStation, this holds the line on which each station was first given.
  // 0 means unused, which works because line numbers start at 1.
  int stationLine[kMaxStation + 1] = {};
  const auto fail = [&](int lineNo, const std::string& why) {
    error = path + ":" + std::to_string(lineNo) + ": " + why;
    return false;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i + 1);
    std::string line = lines[i];
    // Everything from '#' on is dropped before the line is split on whitespace, so blank and
    // comment-only lines are skipped.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::stringstream ss(line);
    std::vector<std::string> words;
    for (std::string w; ss >> w;) words.push_back(w);
    if (words.empty()) continue;
    if (words[0] == "bus") {
      if (busLine != 0)
        return fail(lineNo,
                    "a second bus line (the first is line " + std::to_string(busLine) + "); a net has at most one");
      busLine = lineNo;
      std::vector<std::string> busSeen;
      for (std::size_t k = 1; k < words.size(); ++k) {
        const std::string& w = words[k];
        const std::size_t eq = w.find('=');
        const std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (eq == std::string::npos || (key != "param" && key != "desc" && key != "entry"))
          return fail(lineNo, "the bus line takes param=BYTES (and desc=BYTES, entry=BYTES), not " + quoted(w));
        if (std::find(busSeen.begin(), busSeen.end(), key) != busSeen.end())
          return fail(lineNo, key + "= given twice; the bus line takes each setting once");
        busSeen.push_back(key);
        // desc= and entry= parse straight into the net's own lists, while param= goes into a local
        // that buildBusDesc copies at the end.
        std::vector<std::uint8_t>& into = key == "param" ? busParam : key == "desc" ? net.busCarried : net.entryCarried;
        const std::size_t most = key == "param"  ? BUS_PARAM_SIZE
                                 : key == "desc" ? kBusCarriedBytes
                                                 : kEntryCarriedBytes;
        if (!parseBytes(value, most, into))
          return fail(lineNo, key + ": at most " + std::to_string(most) +
                                  " hex bytes separated by commas (0B,1F), not " + quoted(value));
      }
      continue;
    }
    // Any line not starting with bus is a slave line, so its first word is itself a key=value
    // setting.
    NetSlave slave;
    slave.line = lineNo;
    std::vector<std::string> seen;
    for (const std::string& word : words) {
      const std::size_t eq = word.find('=');
      const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
      // Unknown keys and words without '=' are both caught here, the latter because the key is
      // then the whole word.
      if (eq == std::string::npos || allowed(key).empty())
        return fail(lineNo, quoted(word) + " is no slave setting; a slave line takes " + kSlaveKeys +
                                " (a bus line starts with bus)");
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        return fail(lineNo, key + "= given twice; a line describes one slave, each setting once");
      seen.push_back(key);
      bool ok = false;
      if (key == "station")
        ok = parseField(value, kMaxStation, slave.station);
      else if (key == "ident")
        ok = parseField(value, 0xFFFF, slave.ident);
      else if (key == "in")
        ok = parseRange(value, slave.inStart, slave.inBits);
      else if (key == "out")
        ok = parseRange(value, slave.outStart, slave.outBits);
      else if (key == "status")
        ok = parseField(value, 0xFF, slave.status);
      else if (key == "tsdr")
        ok = parseField(value, 0xFF, slave.minTsdr);
      else if (key == "wd") {
        const std::size_t comma = value.find(',');
        // Both parts must be present, so "wd=2" fails for lack of a comma. With a second comma,
        // "3,4" is left as WD_FACT_2's text, which is not a whole number.
        ok = comma != std::string::npos && parseField(value.substr(0, comma), 0xFF, slave.wdFact1) &&
             parseField(value.substr(comma + 1), 0xFF, slave.wdFact2);
      } else if (key == "userprm")
        ok = parseBytes(value, 242, slave.userPrm);
      else if (key == "cfg")
        ok = parseBytes(value, 255, slave.cfg);
      else if (key == "group")
        ok = parseField(value, 0xFF, slave.groupIdent);
      else if (key == "iodesc")
        ok = parseBytes(value, kIoCarriedBytes, slave.ioCarried);
      else if (key == "block16")
        ok = parseBytes(value, BLOCK16_SIZE, slave.carried16);
      else if (key == "block492")
        ok = parseBytes(value, BLOCK492_SIZE, slave.carried492);
      else if (key == "block102")
        ok = parseBytes(value, BLOCK102_SIZE, slave.carried102);
      else if (key == "silent")
        ok = parseField(value, 1, slave.faults.silent);
      else if (key == "cfgfault")
        ok = parseField(value, 1, slave.faults.cfgFault);
      else if (key == "late")
        ok = parseField(value, 0xFFFF, slave.faults.late);
      else if (key == "badfcs")
        ok = parseField(value, 0xFFFF, slave.faults.badFcs);
      else if (key == "extdiag")
        ok = parseBytes(value, 32, slave.faults.extDiag) && !slave.faults.extDiag.empty();
      else if (key == "dropout") {
        const std::size_t comma = value.find(',');
        // dropout=0,M is refused because the exchange count must be at least 1; the silent count
        // may be 0.
        ok = comma != std::string::npos && parseField(value.substr(0, comma), 0xFFFF, slave.faults.dropAfter) &&
             parseField(value.substr(comma + 1), 0xFFFF, slave.faults.dropFor) && slave.faults.dropAfter != 0;
      }
      if (!ok) return fail(lineNo, key + ": " + allowed(key) + ", not " + quoted(value));
    }
    // station= is checked after the whole line is read, so it may come anywhere among the words,
    // and the default station 0 never stands in for a missing one.
    if (std::find(seen.begin(), seen.end(), "station") == seen.end())
      return fail(lineNo, "a slave line needs station=N (0 to " + std::to_string(kMaxStation) + ")");
    if (stationLine[slave.station] != 0)
      return fail(lineNo, "station " + std::to_string(slave.station) + " is already on line " +
                              std::to_string(stationLine[slave.station]) + "; each station once");
    stationLine[slave.station] = lineNo;
    // This test comes after the station test, so a duplicate station is reported before an
    // over-full net.
    if (net.slaves.size() == MAX_MODULES)
      return fail(lineNo, "more than " + std::to_string(MAX_MODULES) + " slaves; halvex stores at most that many");
    net.slaves.push_back(std::move(slave));
  }
  if (net.slaves.empty()) {
    error = path + ": the net file names no slave; it needs at least one line station=N ...";
    return false;
  }
  // Overlapping ranges are legal for halvex: the module stored first serves
  // a request both hold, so the later one never sees it.
  for (std::size_t a = 0; a < net.slaves.size(); ++a)
    for (std::size_t b = a + 1; b < net.slaves.size(); ++b)
      for (const bool in : {true, false}) {
        // Each pair is tested once, with the earlier line as x, for inputs and then outputs, as
        // half-open bit intervals in 64 bits. For example, in=0/32 and in=16/32 give from 16 and
        // to 32, reported as bits 16..31.
        const NetSlave &x = net.slaves[a], &y = net.slaves[b];
        const std::uint64_t xs = in ? x.inStart : x.outStart, xn = in ? x.inBits : x.outBits;
        const std::uint64_t ys = in ? y.inStart : y.outStart, yn = in ? y.inBits : y.outBits;
        const std::uint64_t from = std::max(xs, ys), to = std::min(xs + xn, ys + yn);
        // An empty range overlaps nothing.
        if (xn == 0 || yn == 0 || from >= to) continue;
        net.warnings.push_back(path + ":" + std::to_string(x.line) + " and " + std::to_string(y.line) + ": the " +
                               (in ? "input" : "output") + " ranges of stations " + std::to_string(x.station) +
                               " and " + std::to_string(y.station) + " overlap in bits " + std::to_string(from) + ".." +
                               std::to_string(to - 1) + "; halvex serves a request both hold from station " +
                               std::to_string(x.station) + " (line " + std::to_string(x.line) + "), stored first");
      }
  // The records point into the slaves, so build them once the list is final.
  for (NetSlave& s : net.slaves) s.buildBlocks();
  // The bus description is built even without a bus line; the parameter bytes are then left
  // untouched.
  net.buildBusDesc(busParam);
  return true;
}

int slaveHolding(const ProfibusNet& net, bool inputs, std::uint64_t address, std::uint64_t count,
                 std::uint32_t& offset) {
  for (std::size_t i = 0; i < net.slaves.size(); ++i) {
    const NetSlave& s = net.slaves[i];
    const std::uint64_t start = inputs ? s.inStart : s.outStart, bits = inputs ? s.inBits : s.outBits;
    // address and count are in bytes and the range is in bits, so the request is scaled by 8. For
    // example, in=64/32 (bytes 8..11) holds address 9, count 2 (bits 72..87), giving offset 1. A
    // count of 0 matches any address from the first byte up to one past the last.
    if (address * 8 >= start && (address + count) * 8 <= start + bits) {
      // parseRange keeps start a multiple of 8, so start / 8 is exact.
      offset = static_cast<std::uint32_t>(address - start / 8);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void loopbackArea(ProcessArea& area) {
  // Only records whose ucInUse is 0xFF are copied, each filling the whole of abInputs from the
  // start of abOutputs.
  for (ModuleRecord& rec : area.aModule)
    if (rec.ucInUse == 0xFF) std::memcpy(rec.abInputs, rec.abOutputs, sizeof rec.abInputs);
}
